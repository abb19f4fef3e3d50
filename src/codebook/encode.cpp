// Row norms, normalisation, the nearest-centroid scan and encoding.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "codebook/codebook.hpp"
#include "common/fault.hpp"
#include "common/parallel.hpp"

namespace kivr::codebook {

namespace {

constexpr float LARGEST_FINITE = std::numeric_limits<float>::max();

// a * b when it fits a signed 64-bit size.
bool checked_size(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
    return !__builtin_mul_overflow(a, b, &product) &&
           product <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

float row_norm(const float* x, std::uint64_t m) {
    if (m == 0) return NORM_FLOOR;
    // Eight independent partial sums over strides of eight, combined in a fixed tree; this is
    // the order the stored norms were made with, not a left-to-right sum.
    float p[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const std::uint64_t groups = m / 8;
    for (std::uint64_t g = 0; g < groups; ++g) {
        const float* v = x + 8 * g;
        for (int j = 0; j < 8; ++j) {
            const float sq = v[j] * v[j];
            p[j] = p[j] + sq;
        }
    }
    float s = (((p[0] + p[4]) + (p[1] + p[5])) + (p[2] + p[6])) + (p[3] + p[7]);
    for (std::uint64_t t = 8 * groups; t < m; ++t) {
        const float sq = x[t] * x[t];
        s = s + sq;
    }
    const float norm = std::sqrt(s);
    // Written so that a NaN norm stays NaN.
    return NORM_FLOOR > norm ? NORM_FLOOR : norm;
}

// The worker's lane-interleaved copy of the rows it scans; reused across blocks.
thread_local std::vector<float> scan_scratch;

}  // namespace

std::vector<float> row_norms(const float* data, std::uint64_t rows, std::uint64_t cols) {
    std::vector<float> norms(rows);
    for (std::uint64_t i = 0; i < rows; ++i) norms[i] = row_norm(data + i * cols, cols);
    return norms;
}

std::vector<float> l2_normalize_rows(const float* data, std::uint64_t rows, std::uint64_t cols) {
    const std::vector<float> norms = row_norms(data, rows, cols);
    std::vector<float> out(rows * cols);
    for (std::uint64_t i = 0; i < rows; ++i) {
        const float norm = norms[i];
        const float* src = data + i * cols;
        float* dst = out.data() + i * cols;
        // A true division per element: a reciprocal multiply would change the bits.
        for (std::uint64_t t = 0; t < cols; ++t) dst[t] = src[t] / norm;
    }
    return out;
}

std::uint32_t nearest_centroid(const float* x, std::uint64_t len, const float* centroids,
                               std::uint64_t k, std::uint64_t w) {
    const std::uint64_t m = len < w ? len : w;
    float best = LARGEST_FINITE;
    std::uint64_t index = 0;
    for (std::uint64_t r = 0; r < k; ++r) {
        const float* c = centroids + r * w;
        float s = 0.0f;
        for (std::uint64_t t = 0; t < m; ++t) {
            const float d = x[t] - c[t];
            const float sq = d * d;
            s = s + sq;
        }
        if (s < best) {
            best = s;
            index = r;
        }
    }
    return static_cast<std::uint32_t>(index);
}

namespace detail {

namespace {

// G centroids at a time keep G independent add chains in flight per lane.
template <std::uint64_t G>
void scan_group_portable(const float* xt, std::uint64_t m, const float* c0, std::uint64_t w,
                         float (&acc)[G][SCAN_LANES]) {
    for (std::uint64_t g = 0; g < G; ++g) {
        for (std::uint64_t l = 0; l < SCAN_LANES; ++l) acc[g][l] = 0.0f;
    }
    for (std::uint64_t t = 0; t < m; ++t) {
        const float* xv = xt + t * SCAN_LANES;
        for (std::uint64_t g = 0; g < G; ++g) {
            const float c = c0[g * w + t];
            for (std::uint64_t l = 0; l < SCAN_LANES; ++l) {
                const float d = xv[l] - c;
                const float sq = d * d;
                acc[g][l] = acc[g][l] + sq;
            }
        }
    }
}

}  // namespace

void scan_block_portable(const float* xt, std::uint64_t m, const float* centroids,
                         std::uint64_t k, std::uint64_t w, std::uint32_t* out) {
    float best[SCAN_LANES];
    std::uint64_t index[SCAN_LANES];
    for (std::uint64_t l = 0; l < SCAN_LANES; ++l) {
        best[l] = LARGEST_FINITE;
        index[l] = 0;
    }
    constexpr std::uint64_t G = 4;
    std::uint64_t r = 0;
    for (; r + G <= k; r += G) {
        float acc[G][SCAN_LANES];
        scan_group_portable<G>(xt, m, centroids + r * w, w, acc);
        // Compared in increasing row order, exactly as the one-row scan does.
        for (std::uint64_t g = 0; g < G; ++g) {
            for (std::uint64_t l = 0; l < SCAN_LANES; ++l) {
                if (acc[g][l] < best[l]) {
                    best[l] = acc[g][l];
                    index[l] = r + g;
                }
            }
        }
    }
    for (; r < k; ++r) {
        float acc[1][SCAN_LANES];
        scan_group_portable<1>(xt, m, centroids + r * w, w, acc);
        for (std::uint64_t l = 0; l < SCAN_LANES; ++l) {
            if (acc[0][l] < best[l]) {
                best[l] = acc[0][l];
                index[l] = r;
            }
        }
    }
    for (std::uint64_t l = 0; l < SCAN_LANES; ++l) out[l] = static_cast<std::uint32_t>(index[l]);
}

void nearest_centroid_rows(const float* rows, std::uint64_t n, std::uint64_t len,
                           const float* centroids, std::uint64_t k, std::uint64_t w,
                           std::uint32_t* out, bool normalize) {
    const std::uint64_t m = len < w ? len : w;
    const bool avx2 = cpu_has_avx2();
    const std::uint64_t blocks = (n + SCAN_LANES - 1) / SCAN_LANES;
    // Each body owns rows [8b, 8b + 8) and writes only their slots; the lanes past the last row
    // scan zeros and are dropped.
    parallel_for(blocks, [&](std::uint64_t b) {
        const std::uint64_t first = b * SCAN_LANES;
        const std::uint64_t count = n - first < SCAN_LANES ? n - first : SCAN_LANES;
        std::vector<float>& xt = scan_scratch;
        if (xt.size() < m * SCAN_LANES) xt.resize(m * SCAN_LANES);
        for (std::uint64_t l = 0; l < SCAN_LANES; ++l) {
            if (l < count) {
                const float* x = rows + (first + l) * len;
                if (normalize) {
                    // The same norm and division as l2_normalize_rows, row by row.
                    const float norm = row_norm(x, len);
                    for (std::uint64_t t = 0; t < m; ++t) xt[t * SCAN_LANES + l] = x[t] / norm;
                } else {
                    for (std::uint64_t t = 0; t < m; ++t) xt[t * SCAN_LANES + l] = x[t];
                }
            } else {
                for (std::uint64_t t = 0; t < m; ++t) xt[t * SCAN_LANES + l] = 0.0f;
            }
        }
        std::uint32_t found[SCAN_LANES];
        if (avx2) {
            scan_block_avx2(xt.data(), m, centroids, k, w, found);
        } else {
            scan_block_portable(xt.data(), m, centroids, k, w, found);
        }
        for (std::uint64_t l = 0; l < count; ++l) out[first + l] = found[l];
    });
}

}  // namespace detail

std::vector<std::uint32_t> encode(const TwoStageCodebook& codebook, const float* values,
                                  std::uint64_t values_len, std::uint64_t n) {
    const std::uint64_t k = codebook.n_fine;
    const std::uint64_t dim = codebook.dim;
    std::uint64_t needed = 0;
    if (!checked_size(k, dim, needed)) {
        raise_fault("codebook shape mismatch: n_fine " + std::to_string(k) + " x dim " +
                    std::to_string(dim) + " does not fit a 64-bit size");
    }
    if (codebook.cquant.size() < needed) {
        raise_fault("codebook shape mismatch: cquant holds " +
                    std::to_string(codebook.cquant.size()) + " values but n_fine " +
                    std::to_string(k) + " x dim " + std::to_string(dim) + " needs " +
                    std::to_string(needed));
    }
    std::uint64_t wanted = 0;
    if (!checked_size(n, dim, wanted)) {
        raise_fault("vector shape mismatch: " + std::to_string(n) + " rows x dim " +
                    std::to_string(dim) + " does not fit a 64-bit size");
    }
    if (values_len < wanted) {
        raise_fault("vector shape mismatch: buffer holds " + std::to_string(values_len) +
                    " values but " + std::to_string(n) + " rows x dim " + std::to_string(dim) +
                    " need " + std::to_string(wanted));
    }
    // Each row is normalised exactly as l2_normalize_rows would, but inside the parallel loop
    // and into the worker's small block buffer: no normalised copy of the whole input is made.
    std::vector<std::uint32_t> ids(n);
    detail::nearest_centroid_rows(values, n, dim, codebook.cquant.data(), k, dim, ids.data(),
                                  true);
    return ids;
}

}  // namespace kivr::codebook
