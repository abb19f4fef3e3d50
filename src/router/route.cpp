// Query routing: probes, candidate gathering, the similarity product and proxy scoring.
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "codebook/codebook.hpp"
#include "common/fault.hpp"
#include "common/parallel.hpp"
#include "router/router.hpp"

namespace kivr::router {

namespace {

struct ScoredCandidate {
    std::uint32_t doc;
    float score;
};

// Descending by score; a NaN score (only from overflowing query values) sorts after every
// number so the order stays a strict weak ordering.
bool better(const ScoredCandidate& a, const ScoredCandidate& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
}

// The product's bits must not depend on the pool. OpenBLAS picks its blocking and its split of
// the work from its thread count, so it only ever runs on one thread here, on tiles of a fixed
// size that the pool shares out; a tile's bits then depend on the operands alone.
constexpr std::uint64_t TILE_ROWS = 256;
constexpr std::uint64_t TILE_CENTROIDS = 512;

// OpenBLAS runs on one thread inside an active parallel region and otherwise on as many as the
// calling task's pool size, which is therefore set to one around each call.
class OneBlasThread {
public:
    OneBlasThread() : pool_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneBlasThread() { omp_set_num_threads(pool_); }
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;

private:
    int pool_;
};

// C = Q x n_fine dot products of the raw query rows with the fine centroids.
void similarity_table(const MatrixView& q, const TwoStageCodebook& cb, float* out) {
    const std::uint64_t rows = q.rows;
    const std::uint64_t n_fine = cb.n_fine;
    const std::uint64_t dim = cb.dim;
    if (rows == 0) return;
    if (dim == 0) {
        std::fill(out, out + rows * n_fine, 0.0f);
        return;
    }
    if (rows > INT_MAX || n_fine > INT_MAX || dim > INT_MAX) {
        raise_fault("similarity product too large: " + std::to_string(rows) + " x " +
                    std::to_string(n_fine) + " x " + std::to_string(dim));
    }
    if (cb.cquant.size() / dim < n_fine) {
        raise_fault("codebook shape mismatch: cquant holds " + std::to_string(cb.cquant.size()) +
                    " values, fewer than n_fine x dim");
    }
    const std::uint64_t row_tiles = (rows + TILE_ROWS - 1) / TILE_ROWS;
    const std::uint64_t centroid_tiles = (n_fine + TILE_CENTROIDS - 1) / TILE_CENTROIDS;
    const auto tile = [&](std::uint64_t t) {
        const std::uint64_t r0 = (t / centroid_tiles) * TILE_ROWS;
        const std::uint64_t c0 = (t % centroid_tiles) * TILE_CENTROIDS;
        const std::uint64_t m = std::min(TILE_ROWS, rows - r0);
        const std::uint64_t n = std::min(TILE_CENTROIDS, n_fine - c0);
        const OneBlasThread one;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m),
                    static_cast<int>(n), static_cast<int>(dim), 1.0f, q.data + r0 * dim,
                    static_cast<int>(dim), cb.cquant.data() + c0 * dim, static_cast<int>(dim),
                    0.0f, out + r0 * n_fine + c0, static_cast<int>(n_fine));
    };
    parallel_for(row_tiles * centroid_tiles, tile, 1);
}

std::span<const std::uint16_t> doc_codes(const FlatDocCodes& flat, std::uint32_t d) {
    if (d >= flat.offsets.size()) raise_index_fault(flat.offsets.size(), d);
    if (d >= flat.lengths.size()) raise_index_fault(flat.lengths.size(), d);
    const std::uint64_t start = flat.offsets[d];
    const std::uint64_t end = start + flat.lengths[d];
    if (end > flat.codes.size()) raise_index_fault(flat.codes.size(), end);
    return {flat.codes.data() + start, flat.lengths[d]};
}

}  // namespace

QueryProfile query_profile(const KivRouterState& state, const MatrixView& q,
                           std::uint64_t n_probes) {
    QueryProfile profile;
    profile.fine_ids = codebook::encode(state.codebook, q.data, matrix_value_count(q), q.rows);
    const std::uint64_t probe_count = std::max(n_probes, state.ctop_r);
    profile.probes = codebook::compute_ctop(state.codebook, profile.fine_ids, probe_count);
    return profile;
}

std::vector<std::uint32_t> gather_candidates(const ClusterPostings& postings,
                                             std::span<const std::uint32_t> probes) {
    // Sorting the posted indices and counting runs keeps memory proportional to the
    // candidates and gives an order that no hash iteration can disturb.
    std::vector<std::uint32_t> posted;
    for (std::uint32_t c : probes) {
        if (c >= postings.lists.size()) continue;
        const auto& list = postings.lists[c];
        posted.insert(posted.end(), list.begin(), list.end());
    }
    std::sort(posted.begin(), posted.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hits;  // (doc, probe hits)
    for (std::size_t i = 0; i < posted.size();) {
        std::size_t j = i;
        while (j < posted.size() && posted[j] == posted[i]) ++j;
        hits.emplace_back(posted[i], static_cast<std::uint32_t>(j - i));
        i = j;
    }
    if (hits.size() >= 2) {
        std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
            if (a.second != b.second) return a.second > b.second;
            return a.first < b.first;
        });
    }
    std::vector<std::uint32_t> candidates;
    candidates.reserve(hits.size());
    for (const auto& h : hits) candidates.push_back(h.first);
    return candidates;
}

std::uint64_t count_overlap(std::span<const std::uint32_t> probes,
                            std::span<const std::uint32_t> ctop) {
    std::uint64_t h = 0;
    for (std::uint32_t p : probes) {
        if (std::find(ctop.begin(), ctop.end(), p) != ctop.end()) ++h;
    }
    return h;
}

float proxy_score(float dist, std::uint64_t h, std::uint64_t p) {
    const float a = dist + 1.0f;
    const float b = 1.0f / a;
    const float c = static_cast<float>(h) / static_cast<float>(std::max<std::uint64_t>(p, 1));
    const float e = c * OVERLAP_WEIGHT;
    return e + b;
}

std::vector<std::pair<std::uint64_t, float>> route(const KivRouterState& state,
                                                   ScoreScratch& scratch, const MatrixView& q,
                                                   std::uint64_t n_probes,
                                                   std::uint64_t max_candidates) {
    const QueryProfile profile = query_profile(state, q, n_probes);
    const std::vector<std::uint32_t> candidates = gather_candidates(state.postings, profile.probes);
    const std::uint64_t n_fine = state.codebook.n_fine;
    const std::uint64_t p = profile.probes.size();

    std::vector<ScoredCandidate> scored(candidates.size());
    {
        std::lock_guard<std::mutex> lock(scratch.mutex);
        const std::uint64_t needed = n_fine * q.rows;
        if (scratch.buffer.size() < needed) scratch.buffer.resize(needed, 0.0f);
        similarity_table(q, state.codebook, scratch.buffer.data());
        const float* table = scratch.buffer.data();
        parallel_for(candidates.size(), [&](std::uint64_t i) {
            const std::uint32_t d = candidates[i];
            const float dist = codebook::proxy_distance(table, q.rows, n_fine,
                                                        doc_codes(state.flat_codes, d));
            if (d >= state.doc_profiles.size()) raise_index_fault(state.doc_profiles.size(), d);
            const std::uint64_t h = count_overlap(profile.probes, state.doc_profiles[d].ctop);
            scored[i] = ScoredCandidate{d, proxy_score(dist, h, p)};
        });
    }
    if (scored.size() >= 2) std::stable_sort(scored.begin(), scored.end(), better);
    if (scored.size() > max_candidates) scored.resize(max_candidates);

    std::vector<std::pair<std::uint64_t, float>> result;
    result.reserve(scored.size());
    for (const auto& s : scored) {
        if (s.doc >= state.doc_ids.size()) raise_index_fault(state.doc_ids.size(), s.doc);
        result.emplace_back(state.doc_ids[s.doc], s.score);
    }
    return result;
}

}  // namespace kivr::router
