// The C_top of a bag of fine ids: coarse clusters ranked by the summed idf of the bag's ids.
#include <algorithm>

#include "codebook/codebook.hpp"
#include "common/fault.hpp"

namespace kivr::codebook {

namespace {

struct ClusterScore {
    std::uint64_t cluster;
    float score;
};

}  // namespace

std::vector<std::uint32_t> compute_ctop(const TwoStageCodebook& codebook,
                                        std::span<const std::uint32_t> ids, std::uint64_t r) {
    const std::uint64_t n_coarse = codebook.n_coarse;
    std::vector<float> score(n_coarse, 0.0f);
    for (std::uint32_t c : ids) {
        // Ids and labels beyond the codebook's counts can only come from a loaded file: skipped.
        if (c >= codebook.n_fine) continue;
        if (c >= codebook.cindex_labels.size()) raise_index_fault(codebook.cindex_labels.size(), c);
        const std::uint64_t g = codebook.cindex_labels[c];
        if (g >= n_coarse) continue;
        if (c >= codebook.idf.size()) raise_index_fault(codebook.idf.size(), c);
        score[g] = score[g] + codebook.idf[c];
    }

    std::vector<ClusterScore> candidates;
    for (std::uint64_t g = 0; g < n_coarse; ++g) {
        // Strictly positive only: zeros of either sign, negatives and NaN never rank.
        if (score[g] > 0.0f) candidates.push_back({g, score[g]});
    }
    // Stable: equal scores keep increasing cluster id.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ClusterScore& a, const ClusterScore& b) {
                         return a.score > b.score;
                     });

    const std::uint64_t kept = std::min<std::uint64_t>(r, candidates.size());
    std::vector<std::uint32_t> ctop(kept);
    for (std::uint64_t i = 0; i < kept; ++i) {
        ctop[i] = static_cast<std::uint32_t>(candidates[i].cluster);
    }
    return ctop;
}

}  // namespace kivr::codebook
