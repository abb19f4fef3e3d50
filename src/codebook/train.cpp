// Training the two-stage codebook: fine k-means over the normalised vectors, coarse k-means over
// the fine centroids (only its labels are kept), and the fine centroids' distance matrix.
#include <cmath>
#include <string>

#include "codebook/codebook.hpp"
#include "common/fault.hpp"

namespace kivr::codebook {

std::vector<float> compute_centroid_dists(const float* centroids, std::uint64_t k,
                                          std::uint64_t d) {
    std::vector<float> dists(k * k, 0.0f);
    for (std::uint64_t i = 0; i < k; ++i) {
        const float* a = centroids + i * d;
        for (std::uint64_t j = i; j < k; ++j) {
            const float* b = centroids + j * d;
            // -0.0 start: an empty row gives the square root of -0.0.
            float s = -0.0f;
            for (std::uint64_t t = 0; t < d; ++t) {
                const float diff = a[t] - b[t];
                const float sq = diff * diff;
                s = s + sq;
            }
            const float dist = std::sqrt(s);
            dists[i * k + j] = dist;
            dists[j * k + i] = dist;
        }
    }
    return dists;
}

std::uint64_t fine_centroid_count(std::uint64_t n, std::uint64_t n_fine) {
    const std::uint64_t wanted = n < n_fine ? n : n_fine;
    return wanted > MIN_CLUSTERS ? wanted : MIN_CLUSTERS;
}

TwoStageCodebook train(const float* values, std::uint64_t values_len, std::uint64_t n,
                       std::uint64_t d, std::uint64_t n_fine, std::uint64_t n_coarse,
                       std::uint64_t max_kmeans_iter) {
    const std::uint64_t k_fine = fine_centroid_count(n, n_fine);
    const std::uint64_t half = k_fine / 2;
    const std::uint64_t wanted_coarse = half < n_coarse ? half : n_coarse;
    const std::uint64_t k_coarse = wanted_coarse > MIN_CLUSTERS ? wanted_coarse : MIN_CLUSTERS;

    if (n != 0 && d != 0) {
        std::uint64_t needed = 0;
        if (__builtin_mul_overflow(n, d, &needed) || values_len < needed) {
            raise_fault("vector shape mismatch: buffer holds " + std::to_string(values_len) +
                        " values for " + std::to_string(n) + " rows x dim " + std::to_string(d));
        }
    }

    std::vector<float> normalized = l2_normalize_rows(values, n, d);
    KmeansResult fine = kmeans(normalized.data(), n, d, k_fine, max_kmeans_iter,
                               FINE_KMEANS_SEED);
    normalized = {};
    // Fewer than k_fine rows only when training saw fewer than two vectors: the record then
    // says n_fine = 2 over fewer rows, and encoding refuses it as a codebook shape mismatch.
    const std::uint64_t k_rows = n < k_fine ? n : k_fine;

    KmeansResult coarse = kmeans(fine.centroids.data(), k_rows, d, k_coarse, max_kmeans_iter,
                                 COARSE_KMEANS_SEED);

    TwoStageCodebook codebook;
    codebook.centroid_dists = compute_centroid_dists(fine.centroids.data(), k_rows, d);
    codebook.cquant = std::move(fine.centroids);
    codebook.n_fine = k_fine;
    codebook.dim = d;
    codebook.cindex_labels.reserve(coarse.labels.size());
    for (std::uint64_t label : coarse.labels) {
        codebook.cindex_labels.push_back(static_cast<std::uint32_t>(label));
    }
    codebook.n_coarse = k_coarse;
    codebook.idf.assign(k_fine, 1.0f);
    return codebook;
}

}  // namespace kivr::codebook
