// The 8-wide proxy distance (compiled with -mavx2, never -mfma). It returns the scalar form's
// bits: a row's best is the maximum of its non-NaN entries, which no grouping changes, and the
// only difference the lanes can make, the sign of a zero best, vanishes in the sum. This file
// calls no inline function of a shared header, so no AVX2-encoded copy of one can reach the
// generic code through the linker.
#include <immintrin.h>

#include <cstdint>

#include "codebook/codebook.hpp"

namespace kivr::codebook::detail {

float proxy_distance_avx2_raw(const float* table, std::uint64_t q, std::uint64_t n_fine,
                              const std::uint16_t* codes, std::uint64_t n) {
    const float no_best = -__builtin_inff();
    // Codes are 16-bit, so a width of 65536 or more lets every code through.
    const std::uint64_t limit = n_fine < 65536 ? n_fine : 65536;
    const __m256i width = _mm256_set1_epi32(static_cast<int>(limit));
    const __m256 minus_inf = _mm256_set1_ps(no_best);
    const std::uint64_t grouped = n - n % 8;

    float sum = 0.0f;
    for (std::uint64_t row = 0; row < q; ++row) {
        const float* entries = table + row * n_fine;
        __m256 lane_max = minus_inf;
        for (std::uint64_t i = 0; i < grouped; i += 8) {
            const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
            const __m256i idx = _mm256_cvtepu16_epi32(packed);
            const __m256i valid = _mm256_cmpgt_epi32(width, idx);
            // Masked lanes read nothing and yield -inf, which never beats a lane maximum.
            const __m256 got = _mm256_mask_i32gather_ps(minus_inf, entries, idx,
                                                        _mm256_castsi256_ps(valid), 4);
            const __m256 gt = _mm256_cmp_ps(got, lane_max, _CMP_GT_OQ);
            lane_max = _mm256_blendv_ps(lane_max, got, gt);
        }
        float lanes[8];
        _mm256_storeu_ps(lanes, lane_max);
        float best = no_best;
        for (int l = 0; l < 8; ++l) {
            if (lanes[l] > best) best = lanes[l];
        }
        for (std::uint64_t i = grouped; i < n; ++i) {
            const std::uint16_t c = codes[i];
            if (c < n_fine && entries[c] > best) best = entries[c];
        }
        if (best != no_best) sum = sum + best;
    }
    const float rows = static_cast<float>(q);
    const float mean = sum / rows;
    return 1.0f - mean;
}

}  // namespace kivr::codebook::detail
