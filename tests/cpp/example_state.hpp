// The small state whose body is spelt out byte for byte in the format description, shared by
// the suites that need a whole, valid state.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "router/state.hpp"

inline kivr::KivRouterState example_state() {
    kivr::KivRouterState s;
    s.codebook.cquant = {0.6f, 0.8f, 1.0f, 0.0f};
    s.codebook.n_fine = 2;
    s.codebook.dim = 2;
    s.codebook.cindex_labels = {0, 1};
    s.codebook.n_coarse = 2;
    s.codebook.centroid_dists = {0.0f, 0.8944272f, 0.8944272f, 0.0f};
    s.codebook.idf = {0.0f, 0.6931472f};
    s.doc_profiles = {kivr::DocProfile{{1, 1}, {1}}, kivr::DocProfile{{}, {}}};
    s.doc_ids = {7, std::numeric_limits<std::uint64_t>::max()};
    s.postings.lists = {{}, {0}};
    s.postings.cluster_reps = {std::nullopt, 0u};
    s.ctop_r = 3;
    s.flat_codes.codes = {1, 1};
    s.flat_codes.offsets = {0, 2};
    s.flat_codes.lengths = {2, 0};
    return s;
}
