/*
 * Checks document indexing, candidate gathering, scoring and query routing against results small
 * enough to work out by hand. Most tests start from axis_state, a hand-filled codebook with empty
 * postings, then add documents and compare postings, flat codes or ranked ids. The fixture goes a
 * step further and wraps five indexed documents in a RouterCore, so route_query runs from its
 * input checks through scoring to id mapping. Refusals are matched on their exact text, with
 * InternalFault for broken ranges or indexes and UserError for unusable input.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codebook/codebook.hpp"
#include "common/fault.hpp"
#include "router/router.hpp"

namespace {

using kivr::InternalFault;
using kivr::KivRouterState;
using kivr::UserError;
using kivr::router::DocRange;
using kivr::router::MatrixView;

// Comparing bit patterns demands the identical float32 result, with no tolerance, and also tells
// 0.0 from -0.0.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The strides count elements, not bytes: one row is cols floats on and one column is 1 on, which
// is the C-contiguous layout. The view borrows v's storage, so v must outlive it, and rows * cols
// is not checked against v.size().
MatrixView view(const std::vector<float>& v, std::uint64_t rows, std::uint64_t cols) {
    return MatrixView{v.data(), rows, cols, static_cast<std::int64_t>(cols), 1};
}

// Four axis-aligned unit centroids in 2-D, each its own coarse cluster, so every encoding
// and every C_top can be worked out by hand.
KivRouterState axis_state(std::uint64_t slots, std::uint64_t ctop_r) {
    // The centroids are (1,0), (0,1), (-1,0) and (0,-1), and the identity labels make a fine id
    // equal its coarse cluster. With every idf at 1, a cluster's weight in a document is simply
    // its number of codes there. slots may be below the 4 coarse clusters, which leaves some
    // clusters without a posting list.
    KivRouterState s;
    auto& cb = s.codebook;
    cb.cquant = {1, 0, 0, 1, -1, 0, 0, -1};
    cb.n_fine = 4;
    cb.dim = 2;
    cb.cindex_labels = {0, 1, 2, 3};
    cb.n_coarse = 4;
    cb.centroid_dists.assign(16, 0.0f);
    cb.idf = {1.0f, 1.0f, 1.0f, 1.0f};
    s.ctop_r = ctop_r;
    s.postings.lists.resize(slots);
    s.postings.cluster_reps.resize(slots);
    return s;
}

TEST(RouterIdf, WeightsFollowDocumentFrequency) {
    const std::vector<std::vector<std::uint32_t>> docs = {{0, 0, 1, 9}, {1}, {}};
    const auto idf = kivr::router::compute_idf(docs, 3);
    ASSERT_EQ(idf.size(), 3u);
    // Three documents: numerator 4; a repeat inside a document counts once; id 9 is ignored.
    EXPECT_EQ(bits(idf[0]), bits(logf(4.0f / 2.0f)));
    // Id 1 occurs in two of the three documents, so the divisor is 2 + 1; id 2 occurs in none and
    // keeps a divisor of 1, which avoids a division by zero.
    EXPECT_EQ(bits(idf[1]), bits(logf(4.0f / 3.0f)));
    EXPECT_EQ(bits(idf[2]), bits(logf(4.0f)));
    // With no documents, the pattern above would give log(1/1) = 0, yet the expected weight is
    // positive for both ids.
    const auto empty = kivr::router::compute_idf({}, 2);
    EXPECT_EQ(empty[0], 0.6931472f);
    EXPECT_EQ(empty[1], 0.6931472f);
}

TEST(RouterRanges, BadRangeTextsInCheckingOrder) {
    const std::vector<std::uint32_t> codes(10, 0);
    struct Case {
        DocRange range;
        std::string text;
    };
    // The second case breaks two rules, since 12 is past the end and also above 5; the start
    // message wins, so the start is checked against the length before the order of the two ends.
    const std::vector<Case> cases = {
        {{12, 15}, "range start index 12 out of range for slice of length 10"},
        {{12, 5}, "range start index 12 out of range for slice of length 10"},
        {{5, 3}, "slice index starts at 5 but ends at 3"},
        {{3, 12}, "range end index 12 out of range for slice of length 10"},
    };
    for (const auto& c : cases) {
        // A good range comes first and another bad one last, so the text must come from the first
        // bad range and not from {20, 30}.
        const std::vector<DocRange> ranges = {{0, 2}, c.range, {20, 30}};
        testing::internal::CaptureStderr();
        try {
            kivr::router::cut_ranges(codes, ranges);
            ADD_FAILURE() << "no fault for " << c.text;
        } catch (const InternalFault& f) {
            EXPECT_EQ(f.text(), c.text);
        }
        // The capture has to be ended on each pass, because gtest allows one stderr capturer at a
        // time; the captured text itself is dropped.
        testing::internal::GetCapturedStderr();
    }
    // A start equal to the length is legal when the range is empty, as {10, 10} shows, and empty
    // ranges still count in the result.
    const std::vector<DocRange> fine = {{10, 10}, {0, 10}, {4, 2 + 2}};
    EXPECT_EQ(kivr::router::cut_ranges(codes, fine).size(), 3u);
}

TEST(RouterIndex, PostsRepresentsAndFlattens) {
    KivRouterState s = axis_state(/*slots=*/2, /*ctop_r=*/2);
    const std::vector<std::uint32_t> a = {1, 1, 0};  // clusters 1 (2.0) then 0 (1.0)
    const std::vector<std::uint32_t> b = {3, 0};     // clusters 0 and 3 tie: 0 first; 3 has no slot
    const std::vector<std::uint32_t> empty;
    kivr::router::index_document(s, 0, a);
    kivr::router::index_document(s, 1, b);
    kivr::router::index_document(s, 2, empty);
    EXPECT_EQ(s.doc_profiles[0].ctop, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(s.doc_profiles[1].ctop, (std::vector<std::uint32_t>{0, 3}));
    EXPECT_TRUE(s.doc_profiles[2].ctop.empty());
    // Document 1 reaches cluster 3 as well, but with two slots that cluster is kept in its ctop
    // and posted nowhere. Document 0 stays the representative of cluster 0 after document 1 joins
    // the list.
    EXPECT_EQ(s.postings.lists[0], (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(s.postings.lists[1], (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(s.postings.cluster_reps[0], 0u);
    EXPECT_EQ(s.postings.cluster_reps[1], 0u);
    EXPECT_EQ(s.flat_codes.codes, (std::vector<std::uint16_t>{1, 1, 0, 3, 0}));
    // Offsets hold one start per document and no closing total. The empty document gets offset 5,
    // the end of the codes so far, with length 0, so the three arrays stay aligned by document
    // index.
    EXPECT_EQ(s.flat_codes.offsets, (std::vector<std::uint32_t>{0, 3, 5}));
    EXPECT_EQ(s.flat_codes.lengths, (std::vector<std::uint16_t>{3, 2, 0}));
}

TEST(RouterGather, OrderedByHitsThenIndex) {
    kivr::ClusterPostings p;
    p.lists = {{0, 2, 5}, {2, 3}, {5, 2}};
    p.cluster_reps.resize(3);
    // Probe 7 has no slot and adds nothing.
    const std::vector<std::uint32_t> probes = {0, 7, 1, 2};
    // Document 2 is in all three lists, 5 is in two, 0 and 3 are in one each. The tie between 0
    // and 3 goes to the lower index, and the unsorted list {5, 2} makes no difference.
    EXPECT_EQ(kivr::router::gather_candidates(p, probes),
              (std::vector<std::uint32_t>{2, 5, 0, 3}));
    EXPECT_TRUE(kivr::router::gather_candidates(p, std::vector<std::uint32_t>{}).empty());
}

TEST(RouterScore, FormulaInFloat32Order) {
    // The value fits 1 / (1 + distance) + 0.2 * hits / probes: 1 / 1.3 = 0.76923 plus 0.2 * 2 / 3
    // = 0.13333 gives 0.90256.
    EXPECT_EQ(kivr::router::proxy_score(0.30000001f, 2, 3), 0.9025641f);
    // A document without codes scores exactly its overlap term.
    EXPECT_EQ(bits(kivr::router::proxy_score(kivr::codebook::NO_CODES_DISTANCE, 1, 1)),
              bits(0.2f));
    // No probes: the quotient is taken over 1.
    EXPECT_EQ(kivr::router::proxy_score(1.0f, 0, 0), 0.5f);
}

// Holds a core with five documents whose external ids are 100 plus their index. Documents 0 and 3
// use the same two centroids in opposite order, which gives an exact score tie, and document 4 is
// empty. Tests may alter the state freely, as gtest builds a new fixture for each one.
class RouteFixture : public testing::Test {
protected:
    void SetUp() override {
        core.state = axis_state(/*slots=*/4, /*ctop_r=*/2);
        auto& s = *core.state;
        const std::vector<std::vector<std::uint32_t>> docs = {{0, 1}, {0}, {2}, {1, 0}, {}};
        // Documents are indexed in ascending order from 0, so that an index names the same
        // document in the profiles, the postings and doc_ids.
        for (std::uint32_t d = 0; d < docs.size(); ++d) kivr::router::index_document(s, d, docs[d]);
        s.doc_ids = {100, 101, 102, 103, 104};
        core.reset_scratch(std::vector<float>(kivr::router::SCRATCH_QUERY_ROWS * 4, 0.0f));
    }
    kivr::router::RouterCore core{2};
};

TEST_F(RouteFixture, RanksByProxyScoreStably) {
    // Row 0 encodes to centroid 0 and row 1 to centroid 1; bests 0.9 and 0.5 for docs 0 and 3.
    const std::vector<float> q = {0.9f, 0.0f, 0.0f, 0.5f};
    // Clusters 0 and 1 are probed. Documents 0 and 3 hit both and document 1 hits one, so the
    // candidates are 0, 3, 1. Document 2 lies in cluster 2 and document 4 has no codes, so neither
    // is a candidate.
    const auto result = kivr::router::route_query(core, view(q, 2, 2), 0, 500);
    ASSERT_EQ(result.size(), 3u);
    // Docs 0 and 3 tie exactly (same codes, both probes): candidate order keeps 0 first.
    EXPECT_EQ(result[0].first, 100u);
    EXPECT_EQ(result[1].first, 103u);
    EXPECT_EQ(result[2].first, 101u);
    // The distance is 1 minus the mean over query rows of each row's best similarity to the
    // document's centroids. Here that is 1 - 0.7 = 0.3; document 1 lacks centroid 1, so its second
    // row adds 0 and the distance is 0.55.
    const float dist = 1.0f - (0.9f + 0.5f) / 2.0f;
    EXPECT_EQ(bits(result[0].second), bits(kivr::router::proxy_score(dist, 2, 2)));
    EXPECT_EQ(bits(result[1].second), bits(result[0].second));
    const float dist1 = 1.0f - (0.9f + 0.0f) / 2.0f;
    EXPECT_EQ(bits(result[2].second), bits(kivr::router::proxy_score(dist1, 1, 2)));

    // The last argument caps the result: 1 keeps the best document and 0 gives an empty list, as
    // does a query without rows.
    EXPECT_EQ(kivr::router::route_query(core, view(q, 2, 2), 0, 1).size(), 1u);
    EXPECT_TRUE(kivr::router::route_query(core, view(q, 2, 2), 0, 0).empty());
    EXPECT_TRUE(kivr::router::route_query(core, view(q, 0, 2), 4, 10).empty());
}

TEST_F(RouteFixture, ScratchGrowsButNeverShrinks) {
    EXPECT_EQ(core.score_scratch.buffer.size(), 64u * 4u);
    std::vector<float> big(100 * 2, 0.25f);
    kivr::router::route_query(core, view(big, 100, 2), 4, 10);
    // The table needs one float per query row and fine centroid, so 100 rows over 4 centroids grow
    // it to 400. The 10-row query needs 40 and leaves that size in place, so the buffer's size
    // must not be read as the current query's size.
    EXPECT_EQ(core.score_scratch.buffer.size(), 100u * 4u);
    std::vector<float> small(10 * 2, 0.25f);
    kivr::router::route_query(core, view(small, 10, 2), 4, 10);
    EXPECT_EQ(core.score_scratch.buffer.size(), 100u * 4u);
}

TEST_F(RouteFixture, MissingIdFaultsOnlyWhenKept) {
    core.state->doc_ids = {100, 101};  // docs 2..4 have no id
    const std::vector<float> q = {0.9f, 0.0f, 0.0f, 0.5f};
    // Kept candidates 0 and 3: index 3 has no id.
    testing::internal::CaptureStderr();
    try {
        // A cap of 2 keeps documents 0 and 3. Index 0 maps to id 100, then index 3 runs past the
        // two ids. Under the later cap of 1, only document 0 is mapped.
        kivr::router::route_query(core, view(q, 2, 2), 0, 2);
        ADD_FAILURE() << "no fault";
    } catch (const InternalFault& f) {
        EXPECT_EQ(f.text(), "index out of bounds: the len is 2 but the index is 3");
    }
    testing::internal::GetCapturedStderr();
    // Cut off before mapping: no fault, and the scratch mutex was released by the fault.
    EXPECT_EQ(kivr::router::route_query(core, view(q, 2, 2), 0, 1).size(), 1u);
}

TEST_F(RouteFixture, ChecksComeInOrder) {
    kivr::router::RouterCore empty{2};
    const std::vector<float> q(6, 1.0f);
    struct Case {
        kivr::router::RouterCore* core;
        MatrixView m;
        std::string message;
    };
    // The first case has a wrong width too, so the missing state must be reported before the
    // dimension. The third is a column-major layout, with steps of 1 between rows and 3 between
    // columns; the fourth walks its rows backwards.
    const std::vector<Case> cases = {
        {&empty, view(q, 2, 3), "router not built"},
        {&core, view(q, 2, 3), "dimension mismatch: expected 2, got 3"},
        {&core, MatrixView{q.data(), 3, 2, 1, 3}, "array must be C-contiguous"},
        {&core, MatrixView{q.data(), 2, 2, -2, 1}, "array must be C-contiguous"},
    };
    for (const auto& c : cases) {
        try {
            kivr::router::route_query(*c.core, c.m, 4, 10);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const UserError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // One row with any row stride, and no rows at all, pass the layout check.
    EXPECT_NO_THROW(kivr::router::route_query(core, MatrixView{q.data(), 1, 2, 99, 1}, 4, 10));
    EXPECT_NO_THROW(kivr::router::route_query(core, MatrixView{q.data(), 0, 2, -7, 5}, 4, 10));
}

TEST_F(RouteFixture, AppendRefusesAllOrNothing) {
    // A full copy taken before the call is what the state is compared with after each refusal.
    const KivRouterState before = *core.state;
    const std::vector<std::uint32_t> codes = {0, 1, 2};
    // The first range is valid and the second ends at 4 in a slice of 3. Appending range by range
    // would already have stored the first document when the fault came, so all ranges must be
    // checked before the state is touched.
    const std::vector<DocRange> ranges = {{0, 1}, {2, 4}, {0, 0}};
    const std::vector<std::uint64_t> ids = {7, 8, 9};
    testing::internal::CaptureStderr();
    EXPECT_THROW(kivr::router::append_documents(*core.state, codes, ids, ranges), InternalFault);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(core.state->doc_profiles.size(), before.doc_profiles.size());
    EXPECT_EQ(core.state->doc_ids, before.doc_ids);
    EXPECT_EQ(core.state->flat_codes.codes, before.flat_codes.codes);
    EXPECT_EQ(core.state->postings.lists, before.postings.lists);

    // A document longer than a 16-bit length is refused, not narrowed.
    const std::vector<std::uint32_t> many(65536, 0);
    const std::vector<DocRange> whole = {{0, 65536}};
    try {
        kivr::router::append_documents(*core.state, many, ids, whole);
        ADD_FAILURE() << "accepted";
    } catch (const UserError& e) {
        EXPECT_EQ(e.message(),
                  "document of 65536 vectors exceeds the limit of 65535 vectors per document");
    }
    EXPECT_EQ(core.state->doc_ids, before.doc_ids);

    const std::vector<DocRange> ok = {{1, 3}, {0, 0}};
    // One id is passed for two ranges and the call still succeeds: both profiles are added, and 7
    // is the last id.
    kivr::router::append_documents(*core.state, codes, std::vector<std::uint64_t>{7}, ok);
    EXPECT_EQ(core.state->doc_profiles.size(), before.doc_profiles.size() + 2);
    EXPECT_EQ(core.state->doc_ids.back(), 7u);
    // Doc 5 holds fine ids 1 and 2; cluster 2 already had doc 2 as its representative.
    EXPECT_EQ(core.state->postings.lists[2].back(), 5u);
    EXPECT_EQ(core.state->postings.cluster_reps[2], 2u);
}

// More query rows and centroids than one tile of the product holds, neither a multiple of the
// tile: every entry must land at its own (row, centroid) place, whatever the pool size.
TEST(RouterRoute, TiledSimilarityTableMatchesDotProducts) {
    constexpr std::uint64_t rows = 600, n_fine = 1100, dim = 5;
    KivRouterState s;
    auto& cb = s.codebook;
    cb.n_fine = n_fine;
    cb.dim = dim;
    cb.n_coarse = 2;
    // The modulus spreads repeatable values from -0.5 to just under 0.5 over the centroids, so an
    // entry written to the wrong place is likely to differ from its own dot product.
    for (std::uint64_t j = 0; j < n_fine * dim; ++j) {
        cb.cquant.push_back(static_cast<float>((j * 7919) % 23) / 23.0f - 0.5f);
    }
    for (std::uint64_t j = 0; j < n_fine; ++j) cb.cindex_labels.push_back(j % 2);
    cb.centroid_dists.assign(n_fine * n_fine, 0.0f);
    cb.idf.assign(n_fine, 1.0f);
    s.ctop_r = 2;
    // The posting lists stay empty, so no document can be returned; the table left in the scratch
    // buffer is what gets tested.
    s.postings.lists.resize(2);
    s.postings.cluster_reps.resize(2);
    std::vector<float> q;
    for (std::uint64_t i = 0; i < rows * dim; ++i) {
        q.push_back(static_cast<float>((i * 104729) % 31) / 31.0f - 0.5f);
    }
    std::vector<std::vector<float>> tables;
    for (int threads : {1, 3}) {
        omp_set_num_threads(threads);
        // A fresh scratch for each thread count starts without earlier contents, so the second
        // table cannot inherit values from the first.
        kivr::router::ScoreScratch scratch;
        kivr::router::route(s, scratch, view(q, rows, dim), 4, 10);
        ASSERT_EQ(scratch.buffer.size(), rows * n_fine);
        tables.push_back(scratch.buffer);
    }
    // The thread count set in the loop outlives it, so it is put back to the processor count for
    // tests that run later in this process.
    omp_set_num_threads(omp_get_num_procs());
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t j = 0; j < n_fine; ++j) {
            double dot = 0;
            for (std::uint64_t t = 0; t < dim; ++t) dot += double{q[r * dim + t]} * cb.cquant[j * dim + t];
            // The reference sum is in double while the table is float32, hence the tolerance. The
            // comparison of the two tables below has none: the thread count must not change a
            // single value.
            ASSERT_NEAR(tables[0][r * n_fine + j], dot, 1e-5) << r << ", " << j;
        }
    }
    EXPECT_EQ(tables[0], tables[1]);
}

// Many documents appended at once are indexed exactly as one at a time.
TEST(RouterIndex, BatchAppendEqualsOneByOne) {
    const std::vector<std::uint32_t> codes = {0, 1, 1, 2, 3, 3, 0, 2, 1};
    const std::vector<DocRange> ranges = {{0, 3}, {3, 3}, {2, 7}, {8, 9}, {0, 9}, {4, 6}};
    KivRouterState batch = axis_state(/*slots=*/3, /*ctop_r=*/2);
    // The copy is taken before anything is appended, so both states start out equal.
    KivRouterState single = batch;
    kivr::router::append_documents(batch, codes, std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6},
                                   ranges);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // Each call passes the whole code array with one range, so ranges keep their absolute
        // positions, and i + 1 repeats the ids of the batch.
        kivr::router::append_documents(single, codes, std::vector<std::uint64_t>{i + 1},
                                       std::span(ranges).subspan(i, 1));
    }
    EXPECT_EQ(batch.doc_ids, single.doc_ids);
    EXPECT_EQ(batch.postings.lists, single.postings.lists);
    EXPECT_EQ(batch.postings.cluster_reps, single.postings.cluster_reps);
    EXPECT_EQ(batch.flat_codes.codes, single.flat_codes.codes);
    EXPECT_EQ(batch.flat_codes.offsets, single.flat_codes.offsets);
    EXPECT_EQ(batch.flat_codes.lengths, single.flat_codes.lengths);
    ASSERT_EQ(batch.doc_profiles.size(), ranges.size());
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        EXPECT_EQ(batch.doc_profiles[d].centroid_ids, single.doc_profiles[d].centroid_ids);
        EXPECT_EQ(batch.doc_profiles[d].ctop, single.doc_profiles[d].ctop);
    }
    // Cluster 3 has no slot; no document reaches cluster 2.
    EXPECT_EQ(batch.postings.lists[0], (std::vector<std::uint32_t>{0, 2, 4}));
    EXPECT_EQ(batch.postings.lists[1], (std::vector<std::uint32_t>{0, 3, 4}));
    EXPECT_FALSE(batch.postings.cluster_reps[2].has_value());
}

TEST(RouterBuild, RefusalsBeforeTraining) {
    kivr::router::RouterCore core{0};
    const std::vector<float> none;
    struct Case {
        std::uint64_t rows;
        std::uint64_t n_fine;
        std::string message;
    };
    // The last case has enough rows, so the centroid limit is what stops it; 65536 is the number
    // of ids that the 16-bit flat codes can hold.
    const std::vector<Case> cases = {
        {0, 256, "cannot train a codebook from fewer than 2 vectors, got 0"},
        {1, 256, "cannot train a codebook from fewer than 2 vectors, got 1"},
        {70000, 70000, "n_fine of 70000 exceeds the limit of 65536 fine centroids"},
    };
    for (const auto& c : cases) {
        try {
            // The view claims rows that have no data behind them, so these refusals must depend on
            // the counts alone.
            kivr::router::build(core, MatrixView{none.data(), c.rows, 0, 0, 1}, {}, {}, c.n_fine,
                                32, 30, 3);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const UserError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // The same core serves all cases, and a refused build must leave it without a state.
        EXPECT_FALSE(core.state.has_value());
    }
}

}  // namespace
