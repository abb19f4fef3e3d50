// Seeded Lloyd k-means. A pure function of data, k, the iteration limit and the seed: the
// initial rows come from the shuffle, only the assignment runs in parallel, and every sum is
// taken in row order.
#include <cstring>

#include "codebook/codebook.hpp"

namespace kivr::codebook {

KmeansResult kmeans(const float* data, std::uint64_t n, std::uint64_t d, std::uint64_t k,
                    std::uint64_t max_iter, std::uint64_t seed) {
    const std::uint64_t k_eff = n < k ? n : k;
    ChaCha12Rng rng = seed_generator(seed);
    // All n indices are permuted whatever k_eff is, so the draws do not depend on k.
    const std::vector<std::uint64_t> idx = shuffle_row_indices(n, rng);

    std::vector<float> centroids(k_eff * d);
    for (std::uint64_t c = 0; c < k_eff; ++c) {
        if (d > 0) std::memcpy(centroids.data() + c * d, data + idx[c] * d, d * sizeof(float));
    }

    std::vector<std::uint64_t> labels(n, 0);
    std::vector<std::uint32_t> found(n);
    std::vector<float> sums;
    std::vector<std::uint64_t> counts;
    for (std::uint64_t iter = 1; iter <= max_iter; ++iter) {
        detail::nearest_centroid_rows(data, n, d, centroids.data(), k_eff, d, found.data(), false);
        bool unchanged = true;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (labels[i] != found[i]) {
                unchanged = false;
                break;
            }
        }
        if (unchanged) break;
        for (std::uint64_t i = 0; i < n; ++i) labels[i] = found[i];

        sums.assign(k_eff * d, 0.0f);
        counts.assign(k_eff, 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t c = labels[i];
            float* sum = sums.data() + c * d;
            const float* row = data + i * d;
            for (std::uint64_t t = 0; t < d; ++t) sum[t] = sum[t] + row[t];
            counts[c] += 1;
        }
        for (std::uint64_t c = 0; c < k_eff; ++c) {
            // An empty cluster keeps its previous centroid.
            if (counts[c] == 0) continue;
            const float count = static_cast<float>(counts[c]);
            const float* sum = sums.data() + c * d;
            float* centroid = centroids.data() + c * d;
            for (std::uint64_t t = 0; t < d; ++t) centroid[t] = sum[t] / count;
        }
    }

    KmeansResult result;
    result.centroids = l2_normalize_rows(centroids.data(), k_eff, d);
    result.labels = std::move(labels);
    return result;
}

}  // namespace kivr::codebook
