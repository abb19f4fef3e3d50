// The nearest-centroid scan, 8 input rows per register (compiled with -mavx2, never -mfma).
// Every lane does the scalar scan's subtract, square and add one by one in the same order, so
// its distances and its winner are the scalar form's. This file calls no inline function of a
// shared header: the linker could otherwise keep an AVX2-encoded copy for the generic code.
#include <immintrin.h>

#include <cstdint>

#include "codebook/codebook.hpp"

namespace kivr::codebook::detail {

namespace {

// G centroids at once: G independent add chains hide the adder's latency.
template <int G>
inline void scan_group(const float* xt, std::uint64_t m, const float* c0, std::uint64_t w,
                       __m256 (&acc)[G]) {
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    for (std::uint64_t t = 0; t < m; ++t) {
        const __m256 xv = _mm256_loadu_ps(xt + t * SCAN_LANES);
        for (int g = 0; g < G; ++g) {
            const __m256 d = _mm256_sub_ps(xv, _mm256_broadcast_ss(c0 + g * w + t));
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(d, d));
        }
    }
}

inline void take_if_less(__m256 s, std::uint64_t r, __m256& best, __m256& index) {
    // Ordered strict less-than: a NaN distance never wins, an equal one keeps the earlier row.
    const __m256 lt = _mm256_cmp_ps(s, best, _CMP_LT_OQ);
    best = _mm256_blendv_ps(best, s, lt);
    const __m256 row = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(r)));
    index = _mm256_blendv_ps(index, row, lt);
}

}  // namespace

void scan_block_avx2(const float* xt, std::uint64_t m, const float* centroids, std::uint64_t k,
                     std::uint64_t w, std::uint32_t* out) {
    __m256 best = _mm256_set1_ps(__FLT_MAX__);
    __m256 index = _mm256_castsi256_ps(_mm256_setzero_si256());
    constexpr int G = 8;
    std::uint64_t r = 0;
    for (; r + G <= k; r += G) {
        __m256 acc[G];
        scan_group<G>(xt, m, centroids + r * w, w, acc);
        for (int g = 0; g < G; ++g) take_if_less(acc[g], r + g, best, index);
    }
    for (; r < k; ++r) {
        __m256 acc[1];
        scan_group<1>(xt, m, centroids + r * w, w, acc);
        take_if_less(acc[0], r, best, index);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_castps_si256(index));
}

}  // namespace kivr::codebook::detail
