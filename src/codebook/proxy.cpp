// The proxy distance of a document against a query-by-fine-centroid similarity table.
#include <limits>

#include "codebook/codebook.hpp"

namespace kivr::codebook {

bool cpu_has_avx2() {
    // Asked once per process; every later call reads the cached answer.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

float proxy_distance_scalar(const float* table, std::uint64_t q, std::uint64_t n_fine,
                            std::span<const std::uint16_t> codes) {
    if (codes.empty() || q == 0) return NO_CODES_DISTANCE;
    constexpr float NO_BEST = -std::numeric_limits<float>::infinity();
    float sum = 0.0f;
    for (std::uint64_t row = 0; row < q; ++row) {
        const float* entries = table + row * n_fine;
        float best = NO_BEST;
        for (std::uint16_t c : codes) {
            // Ordered strict greater-than: NaN never taken, an equal entry never replaces.
            if (c < n_fine && entries[c] > best) best = entries[c];
        }
        if (best != NO_BEST) sum = sum + best;
    }
    const float rows = static_cast<float>(q);
    const float mean = sum / rows;
    return 1.0f - mean;
}

float proxy_distance_avx2(const float* table, std::uint64_t q, std::uint64_t n_fine,
                          std::span<const std::uint16_t> codes) {
    return detail::proxy_distance_avx2_raw(table, q, n_fine, codes.data(), codes.size());
}

float proxy_distance(const float* table, std::uint64_t q, std::uint64_t n_fine,
                     std::span<const std::uint16_t> codes) {
    if (codes.empty() || q == 0) return NO_CODES_DISTANCE;
    if (cpu_has_avx2()) return detail::proxy_distance_avx2_raw(table, q, n_fine, codes.data(),
                                                               codes.size());
    return proxy_distance_scalar(table, q, n_fine, codes);
}

}  // namespace kivr::codebook
