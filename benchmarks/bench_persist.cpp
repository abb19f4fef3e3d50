// Throughput of the state file: save and load of a synthetic but valid state of 100 000
// documents (64 codes each, n_fine 256, dim 128, n_coarse 32, 3 clusters per C_top), in MB/s
// of body, with the in-memory encode and decode shown apart from the file system.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "persist/persist.hpp"

namespace {

constexpr std::uint64_t N_DOCS = 100000;
constexpr std::uint64_t CODES_PER_DOC = 64;
constexpr std::uint64_t N_FINE = 256;
constexpr std::uint64_t DIM = 128;
constexpr std::uint64_t N_COARSE = 32;
constexpr std::uint64_t CTOP = 3;
constexpr int REPEATS = 5;

// Builds a state by hand, without training, in a shape meant for validate_state: the per-document
// vectors grow in step, one entry each per document, and flat_codes repeats the ids held in the
// profiles. One generator with a fixed seed drives the random draws, so their order is part of the
// result.
kivr::KivRouterState synthetic_state() {
    std::mt19937_64 rng(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    kivr::KivRouterState s;
    auto& cb = s.codebook;
    cb.n_fine = N_FINE;
    cb.dim = DIM;
    cb.n_coarse = N_COARSE;
    cb.cquant.resize(N_FINE * DIM);
    for (std::uint64_t r = 0; r < N_FINE; ++r) {
        float norm = 0.0f;
        for (std::uint64_t t = 0; t < DIM; ++t) {
            const float x = normal(rng);
            cb.cquant[r * DIM + t] = x;
            norm += x * x;
        }
        norm = std::sqrt(norm);
        for (std::uint64_t t = 0; t < DIM; ++t) cb.cquant[r * DIM + t] /= norm;
    }
    for (std::uint64_t r = 0; r < N_FINE; ++r) {
        // Round robin: with 256 fine and 32 coarse ids each cluster gets 8 fine centroids, so none
        // is empty; id 33 lands in cluster 1.
        cb.cindex_labels.push_back(static_cast<std::uint32_t>(r % N_COARSE));
    }
    cb.centroid_dists.resize(N_FINE * N_FINE);
    for (std::uint64_t i = 0; i < N_FINE; ++i) {
        for (std::uint64_t j = 0; j < N_FINE; ++j) {
            float acc = 0.0f;
            for (std::uint64_t t = 0; t < DIM; ++t) {
                const float d = cb.cquant[i * DIM + t] - cb.cquant[j * DIM + t];
                acc += d * d;
            }
            // Row-major n_fine x n_fine table of plain Euclidean distances; it comes out symmetric
            // with a zero diagonal.
            cb.centroid_dists[i * N_FINE + j] = std::sqrt(acc);
        }
    }
    for (std::uint64_t r = 0; r < N_FINE; ++r) {
        cb.idf.push_back(std::log(1.0f + static_cast<float>(r)));
    }

    s.ctop_r = CTOP;
    s.postings.lists.resize(N_COARSE);
    s.postings.cluster_reps.resize(N_COARSE);
    for (std::uint64_t d = 0; d < N_DOCS; ++d) {
        kivr::DocProfile p;
        for (std::uint64_t k = 0; k < CODES_PER_DOC; ++k) {
            p.centroid_ids.push_back(static_cast<std::uint32_t>(rng() % N_FINE));
        }
        const auto first = static_cast<std::uint32_t>(rng() % N_COARSE);
        for (std::uint32_t k = 0; k < CTOP; ++k) {
            // Steps of 7 modulo 32 keep the three clusters distinct, so a document enters a
            // posting list at most once: first = 30 gives 30, 5, 12.
            p.ctop.push_back(static_cast<std::uint32_t>((first + 7 * k) % N_COARSE));
        }
        const auto index = static_cast<std::uint32_t>(d);
        for (std::uint32_t c : p.ctop) {
            s.postings.lists[c].push_back(index);
            // The representative is an optional index, so document 0 counts as set; the first
            // document posted to a cluster stays its representative.
            if (!s.postings.cluster_reps[c]) s.postings.cluster_reps[c] = index;
        }
        // The offset has to be taken before this document's codes are appended, as it marks where
        // they start: document 2 gets 128. The last one is 6 399 936, well within 32 bits.
        s.flat_codes.offsets.push_back(static_cast<std::uint32_t>(s.flat_codes.codes.size()));
        s.flat_codes.lengths.push_back(static_cast<std::uint16_t>(CODES_PER_DOC));
        for (std::uint32_t id : p.centroid_ids) {
            s.flat_codes.codes.push_back(static_cast<std::uint16_t>(id));
        }
        s.doc_ids.push_back(rng());
        s.doc_profiles.push_back(std::move(p));
    }
    return s;
}

template <class Body>
double best_seconds(Body&& body) {
    double best = 1e300;
    for (int r = 0; r < REPEATS; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

void report(const char* what, double bytes, double seconds) {
    // MB here means 10^6 bytes: 5e7 bytes in 0.05 s print as 50.0 ms and 1000.0 MB/s.
    std::printf("%-8s %8.1f ms  %8.1f MB/s\n", what, seconds * 1e3, bytes / seconds / 1e6);
}

}  // namespace

int main() {
    kivr::router::RouterCore core(DIM);
    core.state = synthetic_state();
    if (const auto problem = kivr::persist::validate_state(*core.state)) {
        std::fprintf(stderr, "synthetic state is invalid: %s\n", problem->c_str());
        return 1;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivr_bench_persist_XXXXXX";
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs the string's own writable
    // buffer; path can be formed only afterwards.
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = dir + "/state.bin";

    std::string body;
    // Each run replaces body with a fresh encoding; the last one supplies the byte count, the
    // input to decode and the reference for the final comparison.
    const double encode_s =
        best_seconds([&] { body = kivr::persist::encode_router_state(*core.state); });
    const double bytes = static_cast<double>(body.size());
    const double decode_s = best_seconds([&] { (void)kivr::persist::decode_router_state(body); });
    const double save_s = best_seconds([&] { kivr::persist::save(core, path); });
    kivr::router::RouterCore loaded(0);
    const double load_s = best_seconds([&] { kivr::persist::load(loaded, path); });

    std::printf("state: %llu documents x %llu codes, n_fine %llu, dim %llu, n_coarse %llu\n",
                static_cast<unsigned long long>(N_DOCS),
                static_cast<unsigned long long>(CODES_PER_DOC),
                static_cast<unsigned long long>(N_FINE), static_cast<unsigned long long>(DIM),
                static_cast<unsigned long long>(N_COARSE));
    std::printf("body: %.1f MB; best of %d runs, MB/s of body\n", bytes / 1e6, REPEATS);
    report("encode", bytes, encode_s);
    report("decode", bytes, decode_s);
    report("save", bytes, save_s);
    report("load", bytes, load_s);

    // Tests that a state is present before dereferencing it, then compares encodings, which covers
    // the whole body without a field-by-field comparison. The result is kept so that the file and
    // folder are removed before either exit below.
    const bool same = loaded.state && kivr::persist::encode_router_state(*loaded.state) == body;
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    if (!same) {
        std::fprintf(stderr, "loaded state differs from the saved one\n");
        return 1;
    }
    return 0;
}
