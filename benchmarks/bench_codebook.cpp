// Throughput of encoding and k-means at the default codebook size: N = 100 000 vectors of
// D = 128 values, 256 centroids, with one worker thread and with all of them.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "codebook/codebook.hpp"

namespace {

namespace cb = kivr::codebook;

constexpr std::uint64_t N = 100000;
constexpr std::uint64_t D = 128;
constexpr std::uint64_t K = 256;
constexpr std::uint64_t KMEANS_ITERS = 3;
constexpr int REPEATS = 3;
constexpr std::uint64_t REFERENCE_ROWS = 5000;

// Row-major standard normal values. The standard fixes the output of mt19937 but not the algorithm
// of normal_distribution, so a seed repeats the same rows only under the same standard library.
std::vector<float> random_rows(std::uint64_t rows, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(rows * D);
    for (auto& x : v) x = dist(gen);
    return v;
}

template <class Body>
double best_seconds(int repeats, Body&& body) {
    // Starts above any real duration, so the first run replaces it; the minimum then drops runs
    // slowed by other work on the machine.
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main() {
    const std::vector<float> vectors = random_rows(N, 1);
    const std::vector<float> unit = cb::l2_normalize_rows(vectors.data(), N, D);
    kivr::TwoStageCodebook book;
    // Seed 2 rather than 1: the same seed would make the centroids the first K input rows,
    // normalised. The shape must agree with n_fine and dim below, 256 x 128 = 32768 floats.
    book.cquant = cb::l2_normalize_rows(random_rows(K, 2).data(), K, D);
    book.n_fine = K;
    book.dim = D;

    const int all_threads = omp_get_num_procs();
    std::printf("codebook benchmark: N = %llu, D = %llu, %llu centroids, AVX2 %s\n",
                static_cast<unsigned long long>(N), static_cast<unsigned long long>(D),
                static_cast<unsigned long long>(K), cb::cpu_has_avx2() ? "yes" : "no");

    // The plain one-row scan, for scale: what encoding would cost without the 8-row kernel.
    {
        omp_set_num_threads(1);
        // Volatile, so each index found has to be stored and the optimiser cannot drop the scan as
        // unused.
        volatile std::uint32_t sink = 0;
        const double s = best_seconds(1, [&] {
            for (std::uint64_t i = 0; i < REFERENCE_ROWS; ++i) {
                const float* row = unit.data() + i * D;
                sink = sink + cb::nearest_centroid(row, D, book.cquant.data(), K, D);
            }
        });
        std::printf("  one-row scan reference, 1 thread:   %12.0f vectors/s (%llu rows)\n",
                    REFERENCE_ROWS / s, static_cast<unsigned long long>(REFERENCE_ROWS));
    }

    // The reference above left OpenMP at one thread, so each pass sets its own count; all_threads
    // comes from the processor count, which that setting does not change.
    for (int threads : {1, all_threads}) {
        omp_set_num_threads(threads);
        const double s = best_seconds(REPEATS, [&] {
            const auto ids = cb::encode(book, vectors.data(), vectors.size(), N);
            if (ids.size() != N) std::abort();
        });
        std::printf("  encode, %2d thread(s):               %12.0f vectors/s "
                    "(best of %d: %.3f s)\n",
                    threads, N / s, REPEATS, s);
    }

    for (int threads : {1, all_threads}) {
        omp_set_num_threads(threads);
        const double s = best_seconds(1, [&] {
            const auto r = cb::kmeans(unit.data(), N, D, K, KMEANS_ITERS, cb::FINE_KMEANS_SEED);
            if (r.labels.size() != N) std::abort();
        });
        // The time covers the whole kmeans call, and the rate divides it over the iterations asked
        // for: 300 000 row passes in 1.5 s print as 200 000 vectors/s.
        std::printf("  k-means, %llu iterations, %2d thread(s): %10.0f vectors/s per iteration "
                    "(%.3f s total)\n",
                    static_cast<unsigned long long>(KMEANS_ITERS), threads,
                    static_cast<double>(N * KMEANS_ITERS) / s, s);
    }
    return 0;
}
