// The method bodies: state check, matrix checks, then the router-level work.
#include <string>

#include "common/fault.hpp"
#include "router/router.hpp"

namespace kivr::router {

void RouterCore::reset_scratch(std::vector<float> fresh) {
    std::lock_guard<std::mutex> lock(score_scratch.mutex);
    score_scratch.buffer.swap(fresh);
    // The old buffer is released here, after the unlock, as `fresh` goes out of scope.
}

void check_matrix(const MatrixView& m, std::uint64_t dim) {
    if (m.cols != dim) {
        throw UserError("dimension mismatch: expected " + std::to_string(dim) + ", got " +
                        std::to_string(m.cols));
    }
    if (m.rows == 0 || m.cols == 0) return;
    const bool cols_ok = m.cols == 1 || m.col_stride == 1;
    const bool rows_ok = m.rows == 1 || m.row_stride == static_cast<std::int64_t>(m.cols);
    if (!cols_ok || !rows_ok) throw UserError("array must be C-contiguous");
}

std::uint64_t matrix_value_count(const MatrixView& m) {
    if (m.rows == 0 || m.cols == 0) return 0;
    return m.rows * m.cols;
}

namespace {

const KivRouterState& require_state(const RouterCore& core) {
    if (!core.state) throw UserError("router not built");
    return *core.state;
}

}  // namespace

void build(RouterCore& core, const MatrixView& all_vectors, std::vector<std::uint64_t> doc_ids,
           std::span<const DocRange> doc_offsets, std::uint64_t n_fine, std::uint64_t n_coarse,
           std::uint64_t max_kmeans_iter, std::uint64_t ctop_r) {
    check_matrix(all_vectors, core.dim);
    (void)doc_ids;
    (void)doc_offsets;
    (void)n_fine;
    (void)n_coarse;
    (void)max_kmeans_iter;
    (void)ctop_r;
    raise_fault("build is not implemented yet");
}

void add_documents(RouterCore& core, const MatrixView& new_vectors,
                   std::span<const std::uint64_t> new_doc_ids,
                   std::span<const DocRange> doc_offsets) {
    if (!core.state) throw UserError("router not built yet; call build() first");
    check_matrix(new_vectors, core.dim);
    (void)new_doc_ids;
    (void)doc_offsets;
    raise_fault("add_documents is not implemented yet");
}

std::vector<std::pair<std::uint64_t, float>> route_query(RouterCore& core,
                                                         const MatrixView& query_vectors,
                                                         std::uint64_t n_probes,
                                                         std::uint64_t max_candidates) {
    require_state(core);
    check_matrix(query_vectors, core.dim);
    (void)n_probes;
    (void)max_candidates;
    raise_fault("route_query is not implemented yet");
}

std::vector<std::uint64_t> get_cluster_entries(const RouterCore& core,
                                               const MatrixView& query_vectors,
                                               std::uint64_t n_probes) {
    require_state(core);
    check_matrix(query_vectors, core.dim);
    (void)n_probes;
    raise_fault("get_cluster_entries is not implemented yet");
}

QueryProfile compute_query_profile(const RouterCore& core, const MatrixView& query_vectors,
                                   std::uint64_t n_probes) {
    require_state(core);
    check_matrix(query_vectors, core.dim);
    (void)n_probes;
    raise_fault("compute_query_profile is not implemented yet");
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> query_cluster_overlaps(
    const RouterCore& core, const MatrixView& query_vectors, std::uint64_t n_probes) {
    require_state(core);
    check_matrix(query_vectors, core.dim);
    (void)n_probes;
    raise_fault("query_cluster_overlaps is not implemented yet");
}

}  // namespace kivr::router
