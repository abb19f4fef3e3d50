// The method bodies: state check, matrix checks, then the router-level work.
#include <algorithm>
#include <string>

#include "codebook/codebook.hpp"

#include "common/fault.hpp"
#include "router/router.hpp"

namespace kivr::router {

// Turns the caller's matrices and ids into calls on the codebook, indexing and routing code, with
// `RouterCore` holding what survives between calls. `build` trains a codebook, assembles a state
// from it and installs that in `core.state`; `add_documents` extends that state, and the query
// functions read it. All of them except `build` refuse to run while the state is empty, and that
// check comes before the matrix checks. The scratch buffer is shared by scoring calls, so its
// mutex must be held to replace it.
void RouterCore::reset_scratch(std::vector<float> fresh) {
    std::lock_guard<std::mutex> lock(score_scratch.mutex);
    // Swapping only exchanges the vectors' internals, so nothing is allocated or copied while the
    // lock is held.
    score_scratch.buffer.swap(fresh);
    // The old buffer is released here, after the unlock, as `fresh` goes out of scope.
}

// With 256 fine centroids this is 64 x 256 = 16384 floats; `route` grows the buffer when a query
// has more rows.
std::vector<float> fresh_scratch(std::uint64_t n_fine) {
    return std::vector<float>(SCRATCH_QUERY_ROWS * n_fine, 0.0f);
}

void check_matrix(const MatrixView& m, std::uint64_t dim) {
    if (m.cols != dim) {
        throw UserError("dimension mismatch: expected " + std::to_string(dim) + ", got " +
                        std::to_string(m.cols));
    }
    // The width test has already run, so an empty matrix of the wrong width still throws; its
    // strides do not matter.
    if (m.rows == 0 || m.cols == 0) return;
    // An axis of length 1 is never stepped along, so its stride may be anything. A 3 x 4 matrix
    // needs col_stride 1 and row_stride 4, because later code reads the rows as one consecutive
    // run.
    const bool cols_ok = m.cols == 1 || m.col_stride == 1;
    const bool rows_ok = m.rows == 1 || m.row_stride == static_cast<std::int64_t>(m.cols);
    if (!cols_ok || !rows_ok) throw UserError("array must be C-contiguous");
}

std::uint64_t matrix_value_count(const MatrixView& m) {
    if (m.rows == 0 || m.cols == 0) return 0;
    return m.rows * m.cols;
}

namespace {

// The reference points into `core.state`, so do not keep it across a `build`.
const KivRouterState& require_state(const RouterCore& core) {
    if (!core.state) throw UserError("router not built");
    return *core.state;
}

}  // namespace

// Works on locals until the last two statements, so a throw during checks, training or assembly
// leaves the earlier state in place.
void build(RouterCore& core, const MatrixView& all_vectors, std::vector<std::uint64_t> doc_ids,
           std::span<const DocRange> doc_offsets, std::uint64_t n_fine, std::uint64_t n_coarse,
           std::uint64_t max_kmeans_iter, std::uint64_t ctop_r) {
    check_matrix(all_vectors, core.dim);
    const std::uint64_t n = all_vectors.rows;
    // Training on one vector would record two fine centroids over a single row, a shape that
    // encoding refuses.
    if (n < codebook::MIN_CLUSTERS) {
        throw UserError("cannot train a codebook from fewer than 2 vectors, got " +
                        std::to_string(n));
    }
    // Fine ids are stored in 16 bits: refuse before the training run, not after it.
    const std::uint64_t k_fine = codebook::fine_centroid_count(n, n_fine);
    // Tests the count derived for this n, not the raw argument. Exactly 65536 passes, since ids
    // then end at 65535.
    if (k_fine > MAX_FINE_CENTROIDS) {
        throw UserError("n_fine of " + std::to_string(k_fine) + " exceeds the limit of " +
                        std::to_string(MAX_FINE_CENTROIDS) + " fine centroids");
    }
    // The raw argument is tested because postings get one slot per cluster requested, even if
    // training yields fewer.
    if (n_coarse > MAX_COARSE_SLOTS) {
        throw UserError("n_coarse of " + std::to_string(n_coarse) + " exceeds the limit of " +
                        std::to_string(MAX_COARSE_SLOTS) + " coarse clusters");
    }
    const std::uint64_t values = matrix_value_count(all_vectors);
    TwoStageCodebook cb = codebook::train(all_vectors.data, values, n, all_vectors.cols, n_fine,
                                          n_coarse, max_kmeans_iter);
    KivRouterState state = build_router_state(std::move(cb), all_vectors.data, values, n,
                                              std::move(doc_ids), doc_offsets, n_coarse, ctop_r);
    // Allocating the buffer can throw, so it happens before the new state is installed.
    core.reset_scratch(fresh_scratch(state.codebook.n_fine));
    core.state = std::move(state);
}

void add_documents(RouterCore& core, const MatrixView& new_vectors,
                   std::span<const std::uint64_t> new_doc_ids,
                   std::span<const DocRange> doc_offsets) {
    if (!core.state) throw UserError("router not built yet; call build() first");
    check_matrix(new_vectors, core.dim);
    KivRouterState& state = *core.state;
    // The existing codebook is reused without retraining. Encoding finishes before the state is
    // changed, so a fault here adds nothing.
    const std::vector<std::uint32_t> codes = codebook::encode(
        state.codebook, new_vectors.data, matrix_value_count(new_vectors), new_vectors.rows);
    append_documents(state, codes, new_doc_ids, doc_offsets);
}

// Takes a mutable core only because `route` writes similarities into the shared scratch buffer.
std::vector<std::pair<std::uint64_t, float>> route_query(RouterCore& core,
                                                         const MatrixView& query_vectors,
                                                         std::uint64_t n_probes,
                                                         std::uint64_t max_candidates) {
    const KivRouterState& state = require_state(core);
    check_matrix(query_vectors, core.dim);
    return route(state, core.score_scratch, query_vectors, n_probes, max_candidates);
}

std::vector<std::uint64_t> get_cluster_entries(const RouterCore& core,
                                               const MatrixView& query_vectors,
                                               std::uint64_t n_probes) {
    const KivRouterState& state = require_state(core);
    check_matrix(query_vectors, core.dim);
    const QueryProfile profile = query_profile(state, query_vectors, n_probes);
    std::vector<std::uint64_t> ids;
    for (std::uint32_t c : profile.probes) {
        if (c >= state.postings.cluster_reps.size()) continue;
        const auto& rep = state.postings.cluster_reps[c];
        // A cluster without documents has no representative, so the result can be shorter than the
        // probe list. With reps {none, 0} and doc_ids {7, 9}, probes {1, 0} give {7}.
        if (!rep || *rep >= state.doc_ids.size()) continue;
        ids.push_back(state.doc_ids[*rep]);
    }
    return ids;
}

// `query_profile` raises n_probes to the state's `ctop_r` if it is lower, so 1 becomes 3 when
// `ctop_r` is 3.
QueryProfile compute_query_profile(const RouterCore& core, const MatrixView& query_vectors,
                                   std::uint64_t n_probes) {
    const KivRouterState& state = require_state(core);
    check_matrix(query_vectors, core.dim);
    return query_profile(state, query_vectors, n_probes);
}

// Gives one pair per document in index order, zero overlaps included and unsorted. Probes {1, 2}
// against a ctop of {1} count 1.
std::vector<std::pair<std::uint64_t, std::uint64_t>> query_cluster_overlaps(
    const RouterCore& core, const MatrixView& query_vectors, std::uint64_t n_probes) {
    const KivRouterState& state = require_state(core);
    check_matrix(query_vectors, core.dim);
    const QueryProfile profile = query_profile(state, query_vectors, n_probes);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> overlaps;
    overlaps.reserve(state.doc_profiles.size());
    for (std::size_t i = 0; i < state.doc_profiles.size(); ++i) {
        const std::uint64_t h = count_overlap(profile.probes, state.doc_profiles[i].ctop);
        // Unlike the skip in `get_cluster_entries`, a profile without a matching id is a fault
        // here.
        if (i >= state.doc_ids.size()) raise_index_fault(state.doc_ids.size(), i);
        overlaps.emplace_back(state.doc_ids[i], h);
    }
    return overlaps;
}

}  // namespace kivr::router
