#include "codebook/codebook.hpp"
