// The trained two-level codebook, as held in the router state and in the state file.
#pragma once

#include <cstdint>
#include <vector>

namespace kivr {

struct TwoStageCodebook {
    std::vector<float> cquant;           // n_fine rows of dim values, row-major, each row normalised
    std::uint64_t n_fine = 0;            // fine centroids: requested count, at most N, at least 2
    std::uint64_t dim = 0;               // vector width of the training matrix
    std::vector<std::uint32_t> cindex_labels;  // coarse cluster of each fine centroid
    std::uint64_t n_coarse = 0;          // coarse clusters: at most n_fine / 2, at least 2
    std::vector<float> centroid_dists;   // K x K Euclidean distances between fine centroids
    std::vector<float> idf;              // weight of each fine id
};

}  // namespace kivr
