// Tests of the two-stage codebook: generator, normalisation, encoding, k-means, training, C_top
// and the proxy distance. Exact expectations are float bits: every result of this library is
// bit-reproducible, so a looser comparison would hide the faults that matter.
#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codebook/codebook.hpp"
#include "common/fault.hpp"

namespace {

namespace cb = kivr::codebook;
using kivr::InternalFault;
using kivr::TwoStageCodebook;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Runs body with the worker pool sized to `threads`, restoring the previous size afterwards.
template <class Body>
auto with_threads(int threads, Body&& body) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    auto result = body();
    omp_set_num_threads(before);
    return result;
}

// Deterministic values in [-1, 1).
std::vector<float> pseudo_random(std::uint64_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(gen);
    return v;
}

// The text of the internal fault thrown by body, with the stderr report swallowed.
template <class Body>
std::string fault_text(Body&& body) {
    testing::internal::CaptureStderr();
    try {
        body();
    } catch (const InternalFault& f) {
        testing::internal::GetCapturedStderr();
        return f.text();
    }
    testing::internal::GetCapturedStderr();
    return "<no fault>";
}

// ---------------------------------------------------------------- generator

TEST(RngSeed, ExpansionWords) {
    const struct {
        std::uint64_t seed;
        std::array<std::uint32_t, 8> words;
    } cases[] = {
        {42, {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d,
              0xf220dfe4}},
        {43, {0xa76f9d22, 0x04d8b198, 0x2c59b7d9, 0xd9cf8d38, 0x0eda8372, 0xfa7716fd, 0x92a99af4,
              0xb31b055a}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cb::seed_generator(c.seed).seed_words(), c.words) << "seed " << c.seed;
    }
}

TEST(RngSeed, FirstDrawsOfSeed42) {
    cb::ChaCha12Rng rng = cb::seed_generator(42);
    EXPECT_EQ(rng.draw_u64(), 0x86cc7763222724a2ULL);
    EXPECT_EQ(rng.draw_u64(), 0x8af00a133fad517dULL);
    EXPECT_EQ(rng.draw_u64(), 0xa2ef6071de5134d1ULL);
}

TEST(RngShuffle, WorkedPermutations) {
    const struct {
        std::uint64_t n;
        std::uint64_t seed;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {10, 42, {7, 4, 1, 2, 8, 6, 9, 3, 0, 5}},
        {10, 43, {4, 9, 1, 5, 2, 6, 0, 8, 3, 7}},
        {5, 42, {4, 2, 1, 0, 3}},
        // 106 words: well past the first refill of the generator's block buffer.
        {40, 42, {22, 17, 10, 16, 18, 33, 20, 26, 5,  31, 23, 2, 38, 12, 9,  6,  3,  27, 8,  7,
                  37, 32, 19, 29, 35, 13, 30, 34, 11, 36, 0,  4, 28, 25, 14, 1,  15, 24, 39, 21}},
        {1, 42, {0}},
        {0, 42, {}},
    };
    for (const auto& c : cases) {
        cb::ChaCha12Rng rng = cb::seed_generator(c.seed);
        EXPECT_EQ(cb::shuffle_row_indices(c.n, rng), c.expected)
            << "n " << c.n << " seed " << c.seed;
    }
}

TEST(RngShuffle, NoDrawsForZeroOrOneRow) {
    for (std::uint64_t n : {0u, 1u}) {
        cb::ChaCha12Rng rng(42);
        cb::shuffle_row_indices(n, rng);
        EXPECT_EQ(rng.draw_u64(), 0x86cc7763222724a2ULL) << "n " << n;
    }
}

TEST(RngIndex, ConservativeZoneRefusesAndRetries) {
    // Seed 42, one generator for the whole sequence. Expected values and the number of 64-bit
    // draws each call consumes were computed independently. The last three calls are refused at
    // least once; for r = 3 an exact threshold would have refused only a low word of 0.
    const struct {
        std::uint64_t i;
        std::uint64_t expected;
    } calls[] = {
        {1, 1},                                       // 1 draw
        {2, 1},                                       // 1 draw
        {4, 3},                                       // 1 draw
        {1000, 406},                                  // 1 draw
        {1ULL << 62, 1913650685803749482ULL},         // 2 draws
        {(1ULL << 63) + 5, 29995294563048719ULL},     // 4 draws
        {2, 1},                                       // 2 draws
    };
    cb::ChaCha12Rng rng(42);
    for (const auto& c : calls) EXPECT_EQ(rng.draw_index_inclusive(c.i), c.expected) << "i " << c.i;
    EXPECT_EQ(rng.draw_u64(), 0x64019743ddd2f652ULL);  // the 13th draw: nothing skipped
}

// ---------------------------------------------------------------- norms and normalisation

TEST(NormRows, SeventeenValuesUseThePartialSumOrder) {
    // Rows of 1 and a few 2^-12 (squares 2^-24, half an ulp of 1). Alone, each tiny square is a
    // tie that rounds back to 1; only the pairs that the partial sums and their combination tree
    // form first survive, giving 1 + 2^-22 and the norm 1 + 2^-23 (0x3f800001). Each row is
    // built so that another order (plain left to right, or another pairing of the partial sums)
    // gives the norm 1.0 instead. The 17th value is added alone after the tree.
    const float e = 0x1p-12f;
    const struct {
        const char* name;
        std::vector<std::uint64_t> tiny;  // positions of e; position 0 holds 1
        float last;                       // position 16
    } cases[] = {
        {"partial sums vs left to right", {1, 2, 9, 10}, e},
        {"combination tree vs adjacent pairs", {1, 2, 5, 6}, 0x1p-13f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> row(17, 0.0f);
        row[0] = 1.0f;
        for (std::uint64_t at : c.tiny) row[at] = e;
        row[16] = c.last;
        const std::vector<float> norms = cb::row_norms(row.data(), 1, 17);
        EXPECT_EQ(bits(norms[0]), 0x3f800001u);
        const std::vector<float> unit = cb::l2_normalize_rows(row.data(), 1, 17);
        EXPECT_EQ(bits(unit[0]), bits(1.0f / from_bits(0x3f800001u)));
    }
    // The orders that must not be used really give the norm 1.0 on these rows.
    const float h = e * e;
    const float sq[17] = {1.0f, h, h, 0, 0, 0, 0, 0, 0, h, h, 0, 0, 0, 0, 0, h};  // first row
    float left_to_right = 0.0f;
    for (float v : sq) left_to_right = left_to_right + v;
    EXPECT_EQ(std::sqrt(left_to_right), 1.0f);
    const float p[8] = {1.0f, h, h, 0, 0, h, h, 0};  // second row's partial sums
    const float paired = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    EXPECT_EQ(std::sqrt(paired + 0x1p-13f * 0x1p-13f), 1.0f);
}

TEST(NormRows, SpecialRows) {
    const float floor = cb::NORM_FLOOR;
    const struct {
        const char* name;
        std::vector<float> row;
        std::uint32_t norm_bits;
        std::vector<std::uint32_t> unit_bits;
    } cases[] = {
        {"zeros keep their sign", {0.0f, -0.0f, 0.0f}, bits(floor),
         {0x00000000u, 0x80000000u, 0x00000000u}},
        {"below the floor is divided by the floor", {1e-10f, 1e-10f, 1e-10f, 1e-10f}, bits(floor),
         {bits(1e-10f / floor), bits(1e-10f / floor), bits(1e-10f / floor), bits(1e-10f / floor)}},
        // Independently computed: a reciprocal multiply gives 0x3f7c8450 for the second value.
        {"one division per element", {1.0f, 6.0f}, 0x40c2a5feu, {0x3e285835u, 0x3f7c844fu}},
        {"3-4-5", {3.0f, 4.0f}, bits(5.0f), {bits(0.6f), bits(0.8f)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = c.row.size();
        EXPECT_EQ(bits(cb::row_norms(c.row.data(), 1, m)[0]), c.norm_bits);
        const std::vector<float> unit = cb::l2_normalize_rows(c.row.data(), 1, m);
        ASSERT_EQ(unit.size(), m);
        for (std::size_t t = 0; t < m; ++t) EXPECT_EQ(bits(unit[t]), c.unit_bits[t]) << "t " << t;
    }
}

TEST(NormRows, NanAndInfinityRowsNormaliseToNan) {
    const std::vector<float> rows = {1.0f, QNAN, 2.0f,  //
                                     1.0f, INF, 2.0f};
    const std::vector<float> norms = cb::row_norms(rows.data(), 2, 3);
    EXPECT_TRUE(std::isnan(norms[0]));
    EXPECT_EQ(norms[1], INF);
    const std::vector<float> unit = cb::l2_normalize_rows(rows.data(), 2, 3);
    for (int t = 0; t < 3; ++t) EXPECT_TRUE(std::isnan(unit[t])) << t;
    EXPECT_TRUE(std::isnan(unit[4]));  // inf / inf
    EXPECT_EQ(bits(unit[3]), 0u);      // finite / inf
}

TEST(NormRows, ZeroColumnsAndZeroRows) {
    const std::vector<float> norms = cb::row_norms(nullptr, 3, 0);
    ASSERT_EQ(norms.size(), 3u);
    for (float n : norms) EXPECT_EQ(bits(n), bits(cb::NORM_FLOOR));
    EXPECT_TRUE(cb::l2_normalize_rows(nullptr, 3, 0).empty());
    EXPECT_TRUE(cb::row_norms(nullptr, 0, 5).empty());
}

// ---------------------------------------------------------------- nearest centroid

TEST(CodebookNearest, TiesAndNonWinningDistances) {
    const float big = std::numeric_limits<float>::max();
    const struct {
        const char* name;
        std::vector<float> x;
        std::vector<float> centroids;  // rows of x.size() values
        std::uint32_t expected;
    } cases[] = {
        {"equal distances: lowest row", {0.0f, 0.0f}, {5, 5, 1, 1, 1, -1, -1, 1}, 1},
        {"NaN distance never wins", {0.0f, 0.0f}, {QNAN, 0, 3, 3, 2, 2}, 2},
        {"infinite distance never wins", {0.0f}, {INF, -INF}, 0},
        // Row 1's distance rounds to exactly the largest finite float, the starting best.
        {"largest finite distance never wins",
         {0.0f, 0.0f},
         {QNAN, 0, from_bits(0x5f7fffff), 0x1p52f},
         0},
        {"overflowing distance never wins", {0.0f}, {std::sqrt(big) * 2, big, 1.0f}, 2},
        {"no row wins", {QNAN, 1.0f}, {0, 0, 1, 1}, 0},
        {"no rows", {1.0f}, {}, 0},
    };
    for (const auto& c : cases) {
        const std::uint64_t w = c.x.size();
        const std::uint64_t k = c.centroids.size() / w;
        EXPECT_EQ(cb::nearest_centroid(c.x.data(), w, c.centroids.data(), k, w), c.expected)
            << c.name;
    }
}

TEST(CodebookNearest, ComparesOnlyTheCommonWidth) {
    const std::vector<float> x = {1.0f, 100.0f};
    const std::vector<float> centroids = {0.0f, 0.0f, 0.0f, 1.0f, 9.0f, 9.0f};  // 2 rows of 3
    EXPECT_EQ(cb::nearest_centroid(x.data(), 1, centroids.data(), 2, 3), 1u);
    EXPECT_EQ(cb::nearest_centroid(x.data(), 2, centroids.data(), 2, 3), 1u);
    EXPECT_EQ(cb::nearest_centroid(x.data(), 0, centroids.data(), 2, 3), 0u);
}

// The block kernels must pick, lane by lane, what the one-row scan picks. The inputs are built
// so that distances tie (duplicated rows), overflow, and turn NaN.
TEST(CodebookNearest, BlockKernelsMatchOneRowScan) {
    std::mt19937 gen(5);
    for (std::uint64_t m : {0u, 1u, 3u, 8u, 13u, 33u}) {
        for (std::uint64_t k : {0u, 1u, 3u, 7u, 8u, 9u, 17u, 40u}) {
            std::vector<float> c = pseudo_random(k * m, static_cast<std::uint32_t>(m * 100 + k));
            for (std::uint64_t r = 1; r < k; r += 3) {  // duplicated centroid rows
                for (std::uint64_t t = 0; t < m; ++t) c[r * m + t] = c[(r - 1) * m + t];
            }
            if (k > 2 && m > 0) {
                c[2 * m] = QNAN;
                c[1 * m] = 3e38f;
            }
            std::vector<float> xt(m * cb::detail::SCAN_LANES);
            std::vector<std::vector<float>> lanes(cb::detail::SCAN_LANES, std::vector<float>(m));
            for (std::uint64_t l = 0; l < cb::detail::SCAN_LANES; ++l) {
                for (std::uint64_t t = 0; t < m; ++t) {
                    float v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen);
                    if (l == 1 && k > 0) v = c[((k - 1) / 2) * m + t];  // exactly on a centroid
                    if (l == 2 && t == 0) v = QNAN;
                    if (l == 3 && t == 0) v = INF;
                    if (l == 4) v = -3e38f;
                    if (l == 5) v = (t % 2) ? -0.0f : 0.0f;
                    lanes[l][t] = v;
                    xt[t * cb::detail::SCAN_LANES + l] = v;
                }
            }
            std::uint32_t portable[8];
            std::uint32_t avx2[8];
            cb::detail::scan_block_portable(xt.data(), m, c.data(), k, m, portable);
            if (cb::cpu_has_avx2()) cb::detail::scan_block_avx2(xt.data(), m, c.data(), k, m, avx2);
            for (std::uint64_t l = 0; l < cb::detail::SCAN_LANES; ++l) {
                const std::uint32_t one = cb::nearest_centroid(lanes[l].data(), m, c.data(), k, m);
                EXPECT_EQ(portable[l], one) << "m " << m << " k " << k << " lane " << l;
                if (cb::cpu_has_avx2()) {
                    EXPECT_EQ(avx2[l], one) << "avx2 m " << m << " k " << k << " lane " << l;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- encoding

TwoStageCodebook codebook_of(std::vector<float> cquant, std::uint64_t n_fine, std::uint64_t dim) {
    TwoStageCodebook book;
    book.cquant = std::move(cquant);
    book.n_fine = n_fine;
    book.dim = dim;
    return book;
}

TEST(EncodeShape, FaultsNameTheMismatch) {
    const std::vector<float> buffer(24, 1.0f);  // 3 rows of width 8
    const struct {
        const char* name;
        TwoStageCodebook book;
        std::uint64_t n;
        std::string prefix;
    } cases[] = {
        // What training from a single vector of width 4 records: n_fine 2 over one row.
        {"one trained row", codebook_of(std::vector<float>(4, 0.5f), 2, 4), 3,
         "codebook shape mismatch: "},
        {"size overflow", codebook_of({}, 1ULL << 40, 1ULL << 40), 0, "codebook shape mismatch: "},
        {"rows wider than given", codebook_of(std::vector<float>(32, 0.25f), 2, 16), 3,
         "vector shape mismatch: "},
        {"row count overflow", codebook_of(std::vector<float>(8, 0.25f), 2, 4), 1ULL << 62,
         "vector shape mismatch: "},
    };
    for (const auto& c : cases) {
        const std::string text =
            fault_text([&] { cb::encode(c.book, buffer.data(), buffer.size(), c.n); });
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << ": " << text;
        EXPECT_GT(text.size(), c.prefix.size()) << c.name;
    }
}

TEST(EncodeShape, ReadsRowsWithTheCodebookWidth) {
    // 3 rows of width 8 read with dim 4: the first 12 values, as 3 rows of 4.
    std::vector<float> buffer(24, 9.0f);
    const float rows[3][4] = {{0, 1, 0, 0}, {0, 0, 0, 2}, {3, 0, 0, 0}};
    for (int i = 0; i < 3; ++i)
        for (int t = 0; t < 4; ++t) buffer[i * 4 + t] = rows[i][t];
    // Centroids: the four unit axes, then a row past n_fine that would match everything.
    std::vector<float> cquant = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 9, 9, 9, 9};
    const auto book = codebook_of(cquant, 4, 4);
    EXPECT_EQ(cb::encode(book, buffer.data(), buffer.size(), 3),
              (std::vector<std::uint32_t>{1, 3, 0}));
}

TEST(EncodeShape, DegenerateShapesEncodeToZero) {
    const std::vector<float> buffer = {1.0f, 2.0f, 3.0f, 4.0f};
    EXPECT_TRUE(cb::encode(codebook_of({1, 0}, 2, 1), buffer.data(), 4, 0).empty());
    EXPECT_EQ(cb::encode(codebook_of({}, 5, 0), buffer.data(), 4, 3),
              (std::vector<std::uint32_t>{0, 0, 0}));
    EXPECT_EQ(cb::encode(codebook_of({}, 5, 0), nullptr, 0, 2), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(cb::encode(codebook_of({1, 1}, 0, 2), buffer.data(), 4, 2),
              (std::vector<std::uint32_t>{0, 0}));
}

TEST(EncodeRows, SpecialRowsAndCentroidsUsedAsStored) {
    // cquant is used as stored (not normalised again): row 1 is long but nearest to (0, 1).
    const auto book = codebook_of({1, 0, 0, 1.5f, 0, 1}, 3, 2);
    const std::vector<float> rows = {0, 5, 0, 0, QNAN, 1, INF, 1, 0, -0.0f};
    // (0,5) -> (0,1): distance 0 to row 2, 0.25 to row 1; zeros tie rows 0 and 2 -> 0;
    // NaN and infinity rows -> 0.
    EXPECT_EQ(cb::encode(book, rows.data(), rows.size(), 5),
              (std::vector<std::uint32_t>{2, 0, 0, 0, 0}));
}

TEST(EncodeRows, MatchesNormaliseThenScanForEveryRow) {
    const std::uint64_t n = 1003, dim = 19, k = 37;  // neither a multiple of 8
    const std::vector<float> values = pseudo_random(n * dim + 5, 11);
    const std::vector<float> raw = pseudo_random(k * dim, 12);
    const std::vector<float> cquant = cb::l2_normalize_rows(raw.data(), k, dim);
    const auto book = codebook_of(cquant, k, dim);
    const std::vector<std::uint32_t> ids = cb::encode(book, values.data(), values.size(), n);
    const std::vector<float> unit = cb::l2_normalize_rows(values.data(), n, dim);
    ASSERT_EQ(ids.size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(ids[i], cb::nearest_centroid(unit.data() + i * dim, dim, cquant.data(), k, dim))
            << "row " << i;
    }
}

TEST(EncodeRows, SameIdsWithOneAndSixteenThreads) {
    const std::uint64_t n = 4099, dim = 24, k = 61;
    const std::vector<float> values = pseudo_random(n * dim, 21);
    const auto book = codebook_of(cb::l2_normalize_rows(pseudo_random(k * dim, 22).data(), k, dim),
                                  k, dim);
    const auto run = [&] { return cb::encode(book, values.data(), values.size(), n); };
    const auto one = with_threads(1, run);
    const auto many = with_threads(16, run);
    EXPECT_TRUE(same_bytes(one, many));
}

// ---------------------------------------------------------------- k-means

// 20 rows of 3 values whose sums round, so the order of every sum shows in the bits.
// Expectations computed independently of this library.
std::vector<float> small_data() {
    std::vector<float> d(60);
    for (int i = 0; i < 20; ++i) {
        for (int t = 0; t < 3; ++t) {
            const float step = static_cast<float>((i * 37 + t * 11) % 23) * 0.1f;
            d[i * 3 + t] = step - 1.1f;
        }
    }
    return d;
}

TEST(KmeansWorked, IterationLimitAndStopRule) {
    const std::vector<float> data = small_data();
    const std::vector<std::uint64_t> labels_first = {2, 3, 2, 1, 2, 2, 3, 2, 1, 2,
                                                     2, 3, 2, 0, 3, 2, 3, 2, 0, 3};
    std::vector<std::uint64_t> labels_settled = labels_first;
    labels_settled[16] = 1;
    const std::vector<std::uint32_t> after_one = {
        0x3f3cc6e2, 0xbdd7beb9, 0x3f2acc52, 0x3f376a38, 0xbe970c2f, 0x3f21d632,
        0xbf23346a, 0x3f17c074, 0xbefbf716, 0x3ebc1c78, 0xbf646bb6, 0x3e865d7b};
    const std::vector<std::uint32_t> settled = {
        0x3f3cc6e2, 0xbdd7beb9, 0x3f2acc52, 0x3f31b106, 0xbec8de61, 0x3f1a83ac,
        0xbf23346a, 0x3f17c074, 0xbefbf716, 0x3e9e6d23, 0xbf6da3b3, 0x3e533c2e};
    const struct {
        std::uint64_t max_iter;
        const std::vector<std::uint64_t>& labels;
        const std::vector<std::uint32_t>& centroid_bits;
    } cases[] = {
        // The limit stops the run with labels still changing: centroids are the means of the
        // last assignment, which row 16 would leave.
        {1, labels_first, after_one},
        {2, labels_settled, settled},
        // The third assignment changes nothing: the stop rule ends the run there.
        {10, labels_settled, settled},
        {1000, labels_settled, settled},
    };
    for (const auto& c : cases) {
        const cb::KmeansResult r = cb::kmeans(data.data(), 20, 3, 4, c.max_iter, 42);
        EXPECT_EQ(r.labels, c.labels) << "max_iter " << c.max_iter;
        ASSERT_EQ(r.centroids.size(), 12u);
        for (std::size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(bits(r.centroids[i]), c.centroid_bits[i])
                << "max_iter " << c.max_iter << " i " << i;
        }
    }
}

TEST(KmeansWorked, NoIterationKeepsSampledRows) {
    // Seed 42 over 10 rows samples rows 7, 4, 1 first.
    std::vector<float> data(20);
    for (int i = 0; i < 10; ++i) {
        data[2 * i] = static_cast<float>(i + 1);
        data[2 * i + 1] = static_cast<float>(2 * i - 7);
    }
    const cb::KmeansResult r = cb::kmeans(data.data(), 10, 2, 3, 0, 42);
    EXPECT_EQ(r.labels, std::vector<std::uint64_t>(10, 0));
    std::vector<float> sampled;
    for (int row : {7, 4, 1}) sampled.insert(sampled.end(), {data[2 * row], data[2 * row + 1]});
    EXPECT_TRUE(same_bytes(r.centroids, cb::l2_normalize_rows(sampled.data(), 3, 2)));
}

TEST(KmeansWorked, OneClusterStopsWithTheSampledRowNotTheMean) {
    // k = 1: the first assignment is all zeros like the initial labels, so nothing is averaged.
    const std::vector<float> data = {1, 0, 0, 1, 3, 3, 2, 0, 0, 5};
    const cb::KmeansResult r = cb::kmeans(data.data(), 5, 2, 1, 30, 42);  // samples row 4 first
    EXPECT_EQ(r.labels, std::vector<std::uint64_t>(5, 0));
    EXPECT_EQ(r.centroids, (std::vector<float>{0.0f, 1.0f}));
}

TEST(KmeansWorked, MoreClustersThanRowsUsesEveryRowInShuffledOrder) {
    const std::vector<float> data = {1, 0, 0, 1, -1, 0, 0, -1, 1, 1};
    const cb::KmeansResult r = cb::kmeans(data.data(), 5, 2, 9, 0, 42);  // 4, 2, 1, 0, 3
    std::vector<float> sampled;
    for (int row : {4, 2, 1, 0, 3}) {
        sampled.insert(sampled.end(), {data[2 * row], data[2 * row + 1]});
    }
    EXPECT_TRUE(same_bytes(r.centroids, cb::l2_normalize_rows(sampled.data(), 5, 2)));
}

TEST(KmeansWorked, EmptyClusterKeepsItsCentroid) {
    // Rows 7 and 4 are identical and sampled as centroids 0 and 1: every tie goes to 0, so
    // centroid 1 receives nothing and keeps its sampled row, while centroid 0 becomes a mean.
    std::vector<float> data = {4, 1, -1, 3, 4, 2, -2, 2, 3, 1, -1, 4, -2, 3, 3, 1, -1, 2, -3, 2};
    const cb::KmeansResult r = cb::kmeans(data.data(), 10, 2, 3, 1, 42);
    for (std::uint64_t label : r.labels) EXPECT_NE(label, 1u);
    EXPECT_EQ(r.labels[7], 0u);
    EXPECT_EQ(r.labels[4], 0u);
    const std::vector<float> mean = {3.5f, 1.25f};  // rows 0, 2, 4, 7
    const std::vector<float> sampled = {3.0f, 1.0f};
    const std::vector<float> unit_mean = cb::l2_normalize_rows(mean.data(), 1, 2);
    const std::vector<float> unit_sampled = cb::l2_normalize_rows(sampled.data(), 1, 2);
    EXPECT_EQ(bits(r.centroids[0]), bits(unit_mean[0]));
    EXPECT_EQ(bits(r.centroids[1]), bits(unit_mean[1]));
    EXPECT_EQ(bits(r.centroids[2]), bits(unit_sampled[0]));
    EXPECT_EQ(bits(r.centroids[3]), bits(unit_sampled[1]));
}

TEST(KmeansDegenerate, EmptyShapes) {
    const std::vector<float> data = {1, 2, 3, 4, 5, 6};
    const struct {
        const char* name;
        std::uint64_t n, d, k;
        std::uint64_t centroid_values;
    } cases[] = {
        {"no rows", 0, 2, 3, 0},
        {"no columns", 3, 0, 2, 0},
        {"no clusters", 3, 2, 0, 0},
    };
    for (const auto& c : cases) {
        const cb::KmeansResult r = cb::kmeans(data.data(), c.n, c.d, c.k, 30, 42);
        EXPECT_EQ(r.labels, std::vector<std::uint64_t>(c.n, 0)) << c.name;
        EXPECT_EQ(r.centroids.size(), c.centroid_values) << c.name;
    }
}

TEST(KmeansThreads, SameResultWithOneAndSixteenThreads) {
    const std::uint64_t n = 3001, d = 16, k = 37;
    const std::vector<float> data = cb::l2_normalize_rows(pseudo_random(n * d, 31).data(), n, d);
    const auto run = [&] { return cb::kmeans(data.data(), n, d, k, 8, 42); };
    const cb::KmeansResult one = with_threads(1, run);
    const cb::KmeansResult many = with_threads(16, run);
    EXPECT_TRUE(same_bytes(one.centroids, many.centroids));
    EXPECT_TRUE(same_bytes(one.labels, many.labels));
}

// ---------------------------------------------------------------- training

TEST(TrainCounts, WorkedCounts) {
    const struct {
        std::uint64_t n, n_fine, n_coarse;
        std::uint64_t k_fine, k_coarse;
    } cases[] = {
        {10000, 256, 32, 256, 32}, {100, 256, 32, 100, 32}, {40, 256, 32, 40, 20},
        {5, 256, 32, 5, 2},        {9, 0, 32, 2, 2},        {9, 1, 32, 2, 2},
        {9, 8, 0, 8, 2},           {9, 8, 1, 8, 2},         {2, 256, 32, 2, 2},
    };
    for (const auto& c : cases) {
        const std::uint64_t d = 3;
        const std::vector<float> v = pseudo_random(c.n * d, static_cast<std::uint32_t>(c.n));
        const TwoStageCodebook book =
            cb::train(v.data(), v.size(), c.n, d, c.n_fine, c.n_coarse, 0);
        SCOPED_TRACE("n " + std::to_string(c.n) + " n_fine " + std::to_string(c.n_fine) +
                     " n_coarse " + std::to_string(c.n_coarse));
        EXPECT_EQ(book.n_fine, c.k_fine);
        EXPECT_EQ(book.n_coarse, c.k_coarse);
        EXPECT_EQ(book.dim, d);
        EXPECT_EQ(book.cquant.size(), c.k_fine * d);
        EXPECT_EQ(book.cindex_labels.size(), c.k_fine);
        EXPECT_EQ(book.centroid_dists.size(), c.k_fine * c.k_fine);
        EXPECT_EQ(book.idf, std::vector<float>(c.k_fine, 1.0f));
    }
}

TEST(TrainLevels, NoIterationNormalisesSampledRowsTwice) {
    // 10 rows, seed 42 samples 7, 4, 1: the fine centroids are those input rows normalised once
    // as training input and once more as centroids, which need not equal one normalisation.
    const std::uint64_t n = 10, d = 5;
    const std::vector<float> v = pseudo_random(n * d, 41);
    const TwoStageCodebook book = cb::train(v.data(), v.size(), n, d, 3, 2, 0);
    const std::vector<float> once = cb::l2_normalize_rows(v.data(), n, d);
    std::vector<float> sampled;
    for (int row : {7, 4, 1}) {
        sampled.insert(sampled.end(), once.begin() + row * d, once.begin() + (row + 1) * d);
    }
    EXPECT_TRUE(same_bytes(book.cquant, cb::l2_normalize_rows(sampled.data(), 3, d)));
    EXPECT_EQ(book.cindex_labels, (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST(TrainLevels, TwoDistinctVectorsEndInTwoCoarseClusters) {
    const std::vector<float> v = {1, 0, 0, 0, 3, 0};
    const TwoStageCodebook book = cb::train(v.data(), v.size(), 2, 3, 256, 32, 5);
    ASSERT_EQ(book.cindex_labels.size(), 2u);
    EXPECT_NE(book.cindex_labels[0], book.cindex_labels[1]);
    EXPECT_EQ(bits(book.centroid_dists[0]), 0u);
    EXPECT_EQ(bits(book.centroid_dists[3]), 0u);
    EXPECT_EQ(bits(book.centroid_dists[1]), bits(std::sqrt(2.0f)));
    EXPECT_EQ(bits(book.centroid_dists[2]), bits(std::sqrt(2.0f)));
}

TEST(TrainLevels, ZeroWidthVectors) {
    const TwoStageCodebook book = cb::train(nullptr, 0, 4, 0, 256, 32, 30);
    EXPECT_EQ(book.n_fine, 4u);
    EXPECT_TRUE(book.cquant.empty());
    EXPECT_EQ(book.cindex_labels, std::vector<std::uint32_t>(4, 0));
    ASSERT_EQ(book.centroid_dists.size(), 16u);
    for (float v : book.centroid_dists) EXPECT_EQ(bits(v), 0x80000000u);  // sqrt(-0.0)
}

TEST(TrainLevels, CentroidDistances) {
    const std::vector<float> rows = {0, 0, 3, 4, 3, 0};
    const std::vector<float> dist = cb::compute_centroid_dists(rows.data(), 3, 2);
    const std::vector<float> expected = {0, 5, 3, 5, 0, 4, 3, 4, 0};
    EXPECT_TRUE(same_bytes(dist, expected));  // +0.0 diagonal: -0.0 + 0.0 is +0.0
}

TEST(TrainLevels, FewerThanTwoVectorsDoNotCrash) {
    // One vector: the record says n_fine 2 over a single row, which encoding refuses.
    const std::vector<float> one = {1, 2, 3, 4};
    const TwoStageCodebook book = cb::train(one.data(), one.size(), 1, 4, 256, 32, 30);
    EXPECT_EQ(book.n_fine, 2u);
    EXPECT_EQ(book.cquant.size(), 4u);
    EXPECT_EQ(book.cindex_labels.size(), 1u);
    EXPECT_EQ(book.centroid_dists.size(), 1u);
    EXPECT_EQ(book.idf.size(), 2u);
    EXPECT_EQ(fault_text([&] { cb::encode(book, one.data(), one.size(), 1); })
                  .rfind("codebook shape mismatch: ", 0),
              0u);
    const TwoStageCodebook none = cb::train(nullptr, 0, 0, 4, 256, 32, 30);
    EXPECT_EQ(none.n_fine, 2u);
    EXPECT_TRUE(none.cquant.empty());
    EXPECT_TRUE(none.cindex_labels.empty());
}

TEST(TrainLevels, ShortInputIsAFault) {
    const std::vector<float> v(11, 1.0f);
    const std::string text = fault_text([&] { cb::train(v.data(), v.size(), 4, 3, 2, 2, 1); });
    EXPECT_EQ(text.rfind("vector shape mismatch", 0), 0u) << text;
}

TEST(TrainThreads, SameCodebookWithOneAndSixteenThreads) {
    const std::uint64_t n = 2500, d = 12;
    const std::vector<float> v = pseudo_random(n * d, 51);
    const auto run = [&] { return cb::train(v.data(), v.size(), n, d, 64, 8, 6); };
    const TwoStageCodebook one = with_threads(1, run);
    const TwoStageCodebook many = with_threads(16, run);
    EXPECT_TRUE(same_bytes(one.cquant, many.cquant));
    EXPECT_TRUE(same_bytes(one.cindex_labels, many.cindex_labels));
    EXPECT_TRUE(same_bytes(one.centroid_dists, many.centroid_dists));
}

// ---------------------------------------------------------------- C_top

// A codebook of 8 fine ids over 4 coarse clusters with the given labels and weights.
TwoStageCodebook ctop_book(std::vector<std::uint32_t> labels, std::vector<float> idf) {
    TwoStageCodebook book;
    book.n_fine = 8;
    book.n_coarse = 4;
    book.cindex_labels = std::move(labels);
    book.idf = std::move(idf);
    return book;
}

TEST(CtopRanking, Cases) {
    const float e = 0x1p-24f;
    const struct {
        const char* name;
        std::vector<std::uint32_t> labels;
        std::vector<float> idf;
        std::vector<std::uint32_t> bag;
        std::uint64_t r;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"worked example r=3",
         {0, 0, 0, 0, 0, 1, 0, 2}, {0, 0, 0, 0, 0, 0.5f, 0, 0.8f}, {5, 5, 7}, 3, {1, 2}},
        {"worked example r=1",
         {0, 0, 0, 0, 0, 1, 0, 2}, {0, 0, 0, 0, 0, 0.5f, 0, 0.8f}, {5, 5, 7}, 1, {1}},
        {"r=0", {0, 0, 0, 0, 0, 1, 0, 2}, {1, 1, 1, 1, 1, 1, 1, 1}, {5, 7}, 0, {}},
        {"empty bag", {0, 1, 2, 3, 0, 1, 2, 3}, {1, 1, 1, 1, 1, 1, 1, 1}, {}, 3, {}},
        {"equal scores: lower id first",
         {3, 1, 0, 0, 0, 0, 0, 0}, {0.5f, 0.5f, 0, 0, 0, 0, 0, 0}, {0, 1}, 3, {1, 3}},
        {"zero weight never ranks",
         {0, 1, 2, 3, 0, 1, 2, 3}, {0, 0.1f, 0, 0, 0, 0, 0, 0}, {0, 1, 4}, 3, {1}},
        {"negative and -0.0 scores left out",
         {0, 1, 2, 3, 0, 1, 2, 3}, {-1, -0.0f, 2, 0, 0, 0, 0, 0}, {0, 1, 2}, 4, {2}},
        {"ids past n_fine and labels past n_coarse skipped",
         {0, 9, 2, 3, 0, 1, 2, 3}, {1, 5, 2, 3, 1, 1, 1, 1}, {1, 8, 100, 2}, 4, {2}},
        {"NaN score left out",
         {0, 1, 2, 3, 0, 1, 2, 3}, {QNAN, 1, 0, 0, 0, 0, 0, 0}, {0, 1}, 4, {1}},
        {"infinite scores first, by id",
         {0, 1, 2, 3, 0, 1, 2, 3}, {1, 2, INF, INF, 0, 0, 0, 0}, {0, 1, 3, 2}, 4, {2, 3, 1, 0}},
        // Cluster 1 gets 1 + e + e: in this order each e rounds away and it ties cluster 0.
        {"bag order: ties",
         {0, 1, 1, 1, 0, 0, 0, 0}, {1, 1, e, e, 0, 0, 0, 0}, {0, 1, 2, 3}, 2, {0, 1}},
        {"bag order: sum first",
         {0, 1, 1, 1, 0, 0, 0, 0}, {1, 1, e, e, 0, 0, 0, 0}, {0, 2, 3, 1}, 2, {1, 0}},
    };
    for (const auto& c : cases) {
        const TwoStageCodebook book = ctop_book(c.labels, c.idf);
        EXPECT_EQ(cb::compute_ctop(book, c.bag, c.r), c.expected) << c.name;
    }
}

TEST(CtopRanking, ShortTablesAreIndexFaults) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> labels;
        std::vector<float> idf;
        std::string text;
    } cases[] = {
        {"labels",
         {0, 1, 2},
         std::vector<float>(8, 1.0f),
         "index out of bounds: the len is 3 but the index is 5"},
        {"idf",
         std::vector<std::uint32_t>(8, 1),
         {1, 1},
         "index out of bounds: the len is 2 but the index is 5"},
    };
    for (const auto& c : cases) {
        const TwoStageCodebook book = ctop_book(c.labels, c.idf);
        const std::vector<std::uint32_t> bag = {1, 5};
        EXPECT_EQ(fault_text([&] { cb::compute_ctop(book, bag, 3); }), c.text) << c.name;
    }
    // A short idf is not read for an id whose cluster is skipped.
    const TwoStageCodebook skipped = ctop_book(std::vector<std::uint32_t>(8, 7), {});
    const std::vector<std::uint32_t> bag = {5};
    EXPECT_TRUE(cb::compute_ctop(skipped, bag, 3).empty());
}

// ---------------------------------------------------------------- proxy distance

using ProxyFn = float (*)(const float*, std::uint64_t, std::uint64_t,
                          std::span<const std::uint16_t>);

// The forms to check on this processor: the dispatching entry, the scalar form and, when the
// processor has it, the 8-wide form.
std::vector<std::pair<const char*, ProxyFn>> proxy_forms() {
    std::vector<std::pair<const char*, ProxyFn>> forms = {{"dispatch", cb::proxy_distance},
                                                          {"scalar", cb::proxy_distance_scalar}};
    if (cb::cpu_has_avx2()) forms.push_back({"avx2", cb::proxy_distance_avx2});
    return forms;
}

TEST(ProxyWorked, Examples) {
    // Tables of 8 columns; the 8-wide form needs a list of 8 or more to use its lanes, so each
    // list is also checked padded with codes past n_fine, which must change nothing.
    std::vector<float> one_row(8, 0.0f);
    one_row[2] = 0.3f;
    one_row[5] = 0.7f;
    std::vector<float> two_rows(16, -1.0f);
    two_rows[1] = 0.9f;
    two_rows[8 + 3] = 0.5f;
    std::vector<float> nan_row(16, QNAN);
    nan_row[1] = 0.5f;
    nan_row[8 + 0] = QNAN;
    std::vector<float> inf_row(16, 0.25f);
    inf_row[8 + 4] = INF;
    const struct {
        const char* name;
        const std::vector<float>& table;
        std::uint64_t q;
        std::vector<std::uint16_t> codes;
        std::uint32_t expected;
    } cases[] = {
        {"codes 2, 2, 5", one_row, 1, {2, 2, 5}, bits(0.30000001f)},
        {"bests 0.9 and 0.5", two_rows, 2, {1, 3}, bits(0.30000001f)},
        {"NaN row counts but adds nothing", nan_row, 2, {0, 1}, bits(0.75f)},
        {"infinite best", inf_row, 2, {4, 0}, bits(-INF)},
        {"every code past n_fine", one_row, 1, {8, 9, 65535}, bits(1.0f)},
    };
    for (const auto& [form, fn] : proxy_forms()) {
        for (const auto& c : cases) {
            for (std::size_t pad : {0u, 8u, 13u}) {
                std::vector<std::uint16_t> codes = c.codes;
                codes.insert(codes.begin(), pad, std::uint16_t{8});
                EXPECT_EQ(bits(fn(c.table.data(), c.q, 8, codes)), c.expected)
                    << form << ": " << c.name << " pad " << pad;
            }
        }
    }
}

TEST(ProxyWorked, NoCodesOrNoRows) {
    const std::vector<float> table(8, 0.5f);
    const std::vector<std::uint16_t> codes = {1};
    EXPECT_EQ(bits(cb::proxy_distance(table.data(), 1, 8, {})), 0x7f7fffffu);
    EXPECT_EQ(bits(cb::proxy_distance(nullptr, 0, 8, codes)), 0x7f7fffffu);
    EXPECT_EQ(bits(cb::proxy_distance_scalar(table.data(), 0, 8, codes)), 0x7f7fffffu);
}

TEST(ProxyWorked, NanNeverBestWhereverItStands) {
    // One row: 0.2 at code 3, NaN at code 1; the NaN moves through every place of the list, in
    // and out of the groups of 8.
    std::vector<float> table(8, -0.5f);
    table[1] = QNAN;
    table[3] = 0.2f;
    for (std::size_t len : {2u, 7u, 8u, 9u, 16u, 17u}) {
        for (std::size_t at = 0; at < len; ++at) {
            std::vector<std::uint16_t> codes(len, 3);
            codes[at] = 1;
            for (const auto& [form, fn] : proxy_forms()) {
                EXPECT_EQ(bits(fn(table.data(), 1, 8, codes)), bits(1.0f - 0.2f))
                    << form << " len " << len << " at " << at;
            }
        }
    }
}

// The 8-wide form against the scalar form, bit for bit, over lengths around the group size with
// NaN, infinities, signed zeros, repeated and out-of-range codes.
TEST(ProxyForms, Avx2MatchesScalarBitForBit) {
    if (!cb::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 gen(77);
    const std::vector<std::size_t> lengths = {1,  2,  3,  4,  5,  6,  7,   8,   9,
                                              15, 16, 17, 24, 31, 64, 100, 1000};
    const struct {
        std::uint64_t q, n_fine;
    } shapes[] = {{1, 37}, {3, 37}, {5, 8}, {2, 70000}};
    for (const auto& shape : shapes) {
        std::vector<float> table(shape.q * shape.n_fine);
        for (auto& v : table) {
            const unsigned kind = gen() % 16;
            v = kind == 0 ? QNAN : kind == 1 ? INF : kind == 2 ? -INF : kind == 3 ? -0.0f
                : kind == 4 ? 0.0f : std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen);
        }
        // A row entirely NaN or -inf at every column must add nothing in both forms.
        for (std::uint64_t j = 0; j < shape.n_fine && shape.q > 2; ++j) {
            table[j] = QNAN;
            table[shape.n_fine + j] = (j % 2) ? -INF : QNAN;
        }
        for (std::size_t len : lengths) {
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<std::uint16_t> codes(len);
                const std::uint64_t span = shape.n_fine < 60000 ? shape.n_fine + 6 : 65536;
                for (auto& c : codes) c = static_cast<std::uint16_t>(gen() % span);
                if (trial % 4 == 0) {  // only zeros of both signs available
                    for (auto& c : codes) c = static_cast<std::uint16_t>(c % 2 ? shape.n_fine : 0);
                }
                const auto [q, n_fine] = shape;
                const float scalar = cb::proxy_distance_scalar(table.data(), q, n_fine, codes);
                const float wide = cb::proxy_distance_avx2(table.data(), q, n_fine, codes);
                ASSERT_EQ(bits(wide), bits(scalar))
                    << "q " << q << " n_fine " << n_fine << " len " << len << " trial " << trial;
            }
        }
    }
}

TEST(ProxyForms, SignedZeroBestsGiveTheSameBits) {
    // Row 0's best is a zero whose sign depends on which comparison saw it first.
    std::vector<float> table = {-0.0f, 0.0f, -0.0f, 0.0f, -0.25f, -0.5f, -0.75f, -1.0f};
    for (std::size_t len : {1u, 2u, 8u, 9u, 16u}) {
        std::vector<std::uint16_t> codes(len);
        for (std::size_t i = 0; i < len; ++i) codes[i] = static_cast<std::uint16_t>(i % 4);
        for (const auto& [form, fn] : proxy_forms()) {
            EXPECT_EQ(bits(fn(table.data(), 1, 8, codes)), bits(1.0f)) << form << " len " << len;
        }
    }
}

}  // namespace
