// Router index and queries: the bodies of the PyKivRouter methods, free of Python.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "router/state.hpp"

namespace kivr::router {

inline constexpr std::uint64_t SCRATCH_QUERY_ROWS = 64;
inline constexpr std::uint64_t DEFAULT_N_FINE = 256;
inline constexpr std::uint64_t DEFAULT_N_COARSE = 32;
inline constexpr std::uint64_t DEFAULT_MAX_KMEANS_ITER = 30;
inline constexpr std::uint64_t DEFAULT_CTOP_R = 3;
inline constexpr std::uint64_t DEFAULT_N_PROBES = 4;
inline constexpr std::uint64_t DEFAULT_MAX_CANDIDATES = 500;
// The float32 nearest to 0.2.
inline constexpr float OVERLAP_WEIGHT = 0.2f;
// Fine ids are stored in 16 bits in the flat codes.
inline constexpr std::uint64_t MAX_FINE_CENTROIDS = 65536;
// Coarse ids, and so posting slots, are 32-bit.
inline constexpr std::uint64_t MAX_COARSE_SLOTS = 4294967295;

// A two-dimensional float32 array as the caller handed it: never copied, strides in elements.
struct MatrixView {
    const float* data = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 1;
};

using DocRange = std::pair<std::uint64_t, std::uint64_t>;  // (start inclusive, end exclusive)

// The query-by-fine-centroid similarity buffer; grow-only, guarded by its mutex.
struct ScoreScratch {
    std::mutex mutex;
    std::vector<float> buffer;
};

// What a PyKivRouter object holds besides its borrow flag.
struct RouterCore {
    explicit RouterCore(std::uint64_t dim_) : dim(dim_) {}
    std::optional<KivRouterState> state;
    ScoreScratch score_scratch;
    std::uint64_t dim;

    // Swaps in a buffer prepared before the lock is taken (see fresh_scratch).
    void reset_scratch(std::vector<float> fresh);
};

// What build and load install: room for SCRATCH_QUERY_ROWS query rows, all zeros.
std::vector<float> fresh_scratch(std::uint64_t n_fine);

// The common checks of every matrix argument, after the state check: width, then layout.
// Throws UserError with "dimension mismatch: ..." or "array must be C-contiguous".
void check_matrix(const MatrixView& m, std::uint64_t dim);

// Values readable as consecutive rows (rows x cols), for the encoder.
std::uint64_t matrix_value_count(const MatrixView& m);

// ---- build and indexing ----

std::vector<float> compute_idf(const std::vector<std::vector<std::uint32_t>>& doc_codes,
                               std::uint64_t n_fine);
void index_document(KivRouterState& state, std::uint32_t d, std::span<const std::uint32_t> ids);
// Faults on the first range with end < start or end > n.
void check_ranges(std::uint64_t n, std::span<const DocRange> ranges);
// Cuts codes[start, end) for every range once every range has passed check_ranges and the
// limits of the data model (UserError) for a state that already holds the given counts.
std::vector<std::vector<std::uint32_t>> cut_ranges(std::span<const std::uint32_t> codes,
                                                   std::span<const DocRange> ranges,
                                                   std::uint64_t existing_docs = 0,
                                                   std::uint64_t existing_codes = 0);
KivRouterState build_router_state(TwoStageCodebook codebook, const float* vectors,
                                  std::uint64_t values_len, std::uint64_t n,
                                  std::vector<std::uint64_t> doc_ids,
                                  std::span<const DocRange> doc_offsets, std::uint64_t n_coarse,
                                  std::uint64_t ctop_r);
void append_documents(KivRouterState& state, std::span<const std::uint32_t> codes,
                      std::span<const std::uint64_t> new_doc_ids,
                      std::span<const DocRange> doc_offsets);

// ---- queries ----

struct QueryProfile {
    std::vector<std::uint32_t> fine_ids;
    std::vector<std::uint32_t> probes;
};
QueryProfile query_profile(const KivRouterState& state, const MatrixView& q,
                           std::uint64_t n_probes);
std::vector<std::uint32_t> gather_candidates(const ClusterPostings& postings,
                                             std::span<const std::uint32_t> probes);
std::uint64_t count_overlap(std::span<const std::uint32_t> probes,
                            std::span<const std::uint32_t> ctop);
// 1 / (1 + dist) + (h / max(p, 1)) x 0.2, one float32 operation at a time in this order.
float proxy_score(float dist, std::uint64_t h, std::uint64_t p);
// Ranked (doc_id, proxy_score) pairs; holds the scratch mutex from its growth to the end of
// scoring.
std::vector<std::pair<std::uint64_t, float>> route(const KivRouterState& state,
                                                   ScoreScratch& scratch, const MatrixView& q,
                                                   std::uint64_t n_probes,
                                                   std::uint64_t max_candidates);

// ---- method bodies (state check, matrix checks, work) ----

void build(RouterCore& core, const MatrixView& all_vectors, std::vector<std::uint64_t> doc_ids,
           std::span<const DocRange> doc_offsets, std::uint64_t n_fine, std::uint64_t n_coarse,
           std::uint64_t max_kmeans_iter, std::uint64_t ctop_r);
void add_documents(RouterCore& core, const MatrixView& new_vectors,
                   std::span<const std::uint64_t> new_doc_ids,
                   std::span<const DocRange> doc_offsets);
std::vector<std::pair<std::uint64_t, float>> route_query(RouterCore& core,
                                                         const MatrixView& query_vectors,
                                                         std::uint64_t n_probes,
                                                         std::uint64_t max_candidates);
std::vector<std::uint64_t> get_cluster_entries(const RouterCore& core,
                                               const MatrixView& query_vectors,
                                               std::uint64_t n_probes);
QueryProfile compute_query_profile(const RouterCore& core, const MatrixView& query_vectors,
                                   std::uint64_t n_probes);
std::vector<std::pair<std::uint64_t, std::uint64_t>> query_cluster_overlaps(
    const RouterCore& core, const MatrixView& query_vectors, std::uint64_t n_probes);

}  // namespace kivr::router
