#include "persist/persist.hpp"
