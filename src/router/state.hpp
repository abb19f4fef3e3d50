// The router state records. Plain data; the field order is the order of the state file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codebook/two_stage_codebook.hpp"

namespace kivr {

struct DocProfile {
    std::vector<std::uint32_t> centroid_ids;  // fine id of each vector, in row order, repeats kept
    std::vector<std::uint32_t> ctop;          // coarse ids, best first, at most ctop_r
};

struct ClusterPostings {
    // One slot per coarse cluster asked for by build's n_coarse argument (not the trained count).
    std::vector<std::vector<std::uint32_t>> lists;       // ascending document indices
    std::vector<std::optional<std::uint32_t>> cluster_reps;  // lowest document index per slot
};

struct FlatDocCodes {
    std::vector<std::uint16_t> codes;    // every document's fine ids, concatenated
    std::vector<std::uint32_t> offsets;  // start of each document in codes
    std::vector<std::uint16_t> lengths;  // number of codes of each document
};

struct KivRouterState {
    TwoStageCodebook codebook;
    std::vector<DocProfile> doc_profiles;
    std::vector<std::uint64_t> doc_ids;
    ClusterPostings postings;
    std::uint64_t ctop_r = 0;
    FlatDocCodes flat_codes;
};

}  // namespace kivr
