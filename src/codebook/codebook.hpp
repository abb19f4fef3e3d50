// The two-stage codebook: normalisation, encoding, seeded k-means, training, C_top and the
// proxy distance. Every float operation is single precision, one at a time, in a fixed order, so
// results are bit-identical whatever the number of worker threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codebook/two_stage_codebook.hpp"

namespace kivr::codebook {

// The float32 nearest to 1e-8: the smallest value a row is ever divided by.
inline constexpr float NORM_FLOOR = 1e-8f;
inline constexpr std::uint64_t MIN_CLUSTERS = 2;
inline constexpr std::uint64_t FINE_KMEANS_SEED = 42;
inline constexpr std::uint64_t COARSE_KMEANS_SEED = 43;
// Result of proxy_distance for a document without codes or a query without rows (0x7F7FFFFF).
inline constexpr float NO_CODES_DISTANCE = 3.40282347e+38f;

// ---- normalisation and encoding ----

// Euclidean norm of each of `rows` rows of `cols` contiguous values (eight partial sums).
std::vector<float> row_norms(const float* data, std::uint64_t rows, std::uint64_t cols);

// A normalised copy: every element divided by its row's norm (floored at NORM_FLOOR).
std::vector<float> l2_normalize_rows(const float* data, std::uint64_t rows, std::uint64_t cols);

// Index of the row of `centroids` (k rows of w values) nearest to x (len values): squared
// distance over min(len, w) values, strict less-than, first minimum; 0 when no row wins.
std::uint32_t nearest_centroid(const float* x, std::uint64_t len, const float* centroids,
                               std::uint64_t k, std::uint64_t w);

// Fine id of each of n rows of codebook.dim values read from `values` (values_len floats
// available). Faults "codebook shape mismatch: ..." / "vector shape mismatch: ...".
std::vector<std::uint32_t> encode(const TwoStageCodebook& codebook, const float* values,
                                  std::uint64_t values_len, std::uint64_t n);

// ---- random generator: ChaCha12 keyed by PCG32-step seed expansion ----

class ChaCha12Rng {
public:
    explicit ChaCha12Rng(std::uint64_t seed);
    const std::array<std::uint32_t, 8>& seed_words() const { return key_; }
    std::uint32_t next_u32();
    std::uint64_t draw_u64();
    // Uniform in 0 ..= i, by the conservative-zone widening multiply.
    std::uint64_t draw_index_inclusive(std::uint64_t i);

private:
    void refill();
    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;  // next block to compute
    static constexpr std::size_t kBlocks = 4;
    std::array<std::uint32_t, 16 * kBlocks> buffer_{};
    std::size_t pos_ = buffer_.size();
};

ChaCha12Rng seed_generator(std::uint64_t seed);

// 0 .. n-1 permuted by swaps from the top (n - 1 draws at least).
std::vector<std::uint64_t> shuffle_row_indices(std::uint64_t n, ChaCha12Rng& rng);

// ---- k-means ----

struct KmeansResult {
    std::vector<float> centroids;        // k_eff rows of d values, each normalised
    std::vector<std::uint64_t> labels;   // one per input row, below k_eff
};

KmeansResult kmeans(const float* data, std::uint64_t n, std::uint64_t d, std::uint64_t k,
                    std::uint64_t max_iter, std::uint64_t seed);

// ---- training ----

std::vector<float> compute_centroid_dists(const float* centroids, std::uint64_t k,
                                          std::uint64_t d);

// The number of fine centroids that training makes from n vectors when n_fine are asked for.
std::uint64_t fine_centroid_count(std::uint64_t n, std::uint64_t n_fine);

// Trains on n rows of d values read from `values` (values_len floats available). The idf of
// the result is provisional (all ones); build replaces it.
TwoStageCodebook train(const float* values, std::uint64_t values_len, std::uint64_t n,
                       std::uint64_t d, std::uint64_t n_fine, std::uint64_t n_coarse,
                       std::uint64_t max_kmeans_iter);

// ---- C_top ----

// At most r coarse ids, best first: clusters ranked by the summed idf of the bag's ids.
std::vector<std::uint32_t> compute_ctop(const TwoStageCodebook& codebook,
                                        std::span<const std::uint32_t> ids, std::uint64_t r);

// ---- proxy distance ----

// 1 - mean over the q table rows of the best entry among the codes (codes >= n_fine skipped).
// Dispatches to the AVX2 form when the processor has it (detected once per process).
float proxy_distance(const float* table, std::uint64_t q, std::uint64_t n_fine,
                     std::span<const std::uint16_t> codes);
float proxy_distance_scalar(const float* table, std::uint64_t q, std::uint64_t n_fine,
                            std::span<const std::uint16_t> codes);
// Requires q >= 1, at least one code and AVX2.
float proxy_distance_avx2(const float* table, std::uint64_t q, std::uint64_t n_fine,
                          std::span<const std::uint16_t> codes);
bool cpu_has_avx2();

// ---- internals shared by the files of this library (and its tests) ----

namespace detail {

// Rows scanned together by the nearest-centroid kernels. Each lane is one input row and sums its
// own squared differences left to right, so a lane's distances are the scalar form's bits.
inline constexpr std::uint64_t SCAN_LANES = 8;

// Nearest centroid of each lane of a lane-interleaved block: value t of lane l sits at
// xt[t * SCAN_LANES + l], for t < m; the centroids are k rows of w >= m values, row-major.
// out[l] receives what nearest_centroid gives for lane l. The AVX2 form requires AVX2.
void scan_block_portable(const float* xt, std::uint64_t m, const float* centroids,
                         std::uint64_t k, std::uint64_t w, std::uint32_t* out);
void scan_block_avx2(const float* xt, std::uint64_t m, const float* centroids,
                     std::uint64_t k, std::uint64_t w, std::uint32_t* out);

// nearest_centroid of each of n rows (len values each, contiguous) on the worker pool; out[i]
// receives row i's index. With `normalize`, each row is first normalised as l2_normalize_rows
// does (same norm, same division), without a normalised copy of all rows.
void nearest_centroid_rows(const float* rows, std::uint64_t n, std::uint64_t len,
                           const float* centroids, std::uint64_t k, std::uint64_t w,
                           std::uint32_t* out, bool normalize);

// The 8-wide proxy distance on raw pointers (n >= 1 codes, q >= 1, AVX2 required).
float proxy_distance_avx2_raw(const float* table, std::uint64_t q, std::uint64_t n_fine,
                              const std::uint16_t* codes, std::uint64_t n);

}  // namespace detail

}  // namespace kivr::codebook
