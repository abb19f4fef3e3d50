// The reader fuzzer's routine on every input kept in the repository: the seed corpus and each
// input that ever made the fuzzer fail.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "example_state.hpp"
#include "persist/persist.hpp"
#include "state_check.hpp"

namespace {

using kivr::KivRouterState;
namespace persist = kivr::persist;
namespace fuzz = kivr::fuzz;

// The regular files of a folder of the fuzzer's inputs, by name; dot files are not inputs.
std::vector<std::string> inputs_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegressions, EveryKeptFailureInputPasses) {
    for (const std::string& path : inputs_in(KIVR_FUZZ_DIR "/regressions")) {
        const auto finding = fuzz::check_body(read_file(path));
        EXPECT_EQ(finding, std::nullopt) << path;
    }
}

// The seeds are states that load installs, so they reach the queries, add_documents and both
// round trips, not only the reader.
TEST(FuzzRegressions, SeedCorpusLoadsAndPasses) {
    const std::vector<std::string> seeds = inputs_in(KIVR_FUZZ_DIR "/corpus");
    ASSERT_GE(seeds.size(), 3u);
    for (const std::string& path : seeds) {
        const std::string body = read_file(path);
        const KivRouterState state = persist::decode_router_state(body);
        EXPECT_EQ(persist::validate_state(state), std::nullopt) << path;
        EXPECT_EQ(persist::encode_router_state_for_save(state), body) << path;
        EXPECT_EQ(fuzz::check_body(body), std::nullopt) << path;
    }
}

// A re-encoding that loses anything must show as a difference, however small.
TEST(FuzzCheck, StateDifferenceNamesTheFirstChangedField) {
    struct Case {
        std::function<void(KivRouterState&)> change;
        const char* expected;
    };
    const Case cases[] = {
        {[](KivRouterState& s) { s.codebook.cquant[3] = -0.0f; },
         "codebook.cquant[3]: 0x00000000 vs 0x80000000"},
        {[](KivRouterState& s) { s.codebook.idf[1] = std::nextafter(s.codebook.idf[1], 1.0f); },
         "codebook.idf[1]: 0x3f317218 vs 0x3f317219"},
        {[](KivRouterState& s) { s.codebook.dim = 3; }, "codebook.dim: 2 vs 3"},
        {[](KivRouterState& s) { s.codebook.centroid_dists.pop_back(); },
         "codebook.centroid_dists: 4 entries vs 3"},
        {[](KivRouterState& s) { s.doc_profiles[1].ctop = {0}; },
         "doc_profiles[1].ctop: 0 entries vs 1"},
        {[](KivRouterState& s) { s.doc_profiles.pop_back(); }, "doc_profiles: 2 entries vs 1"},
        {[](KivRouterState& s) { s.doc_ids[1] = 9; }, "doc_ids[1]: 18446744073709551615 vs 9"},
        {[](KivRouterState& s) { s.postings.lists[1] = {1}; }, "postings.lists[1][0]: 0 vs 1"},
        {[](KivRouterState& s) { s.postings.cluster_reps[1].reset(); },
         "postings.cluster_reps[1]: 0 vs null"},
        {[](KivRouterState& s) { s.ctop_r = 0; }, "ctop_r: 3 vs 0"},
        {[](KivRouterState& s) { s.flat_codes.lengths[1] = 1; },
         "flat_codes.lengths[1]: 0 vs 1"},
        {[](KivRouterState& s) {
             s.codebook.cquant[0] = 0.5f;
             s.flat_codes.codes[0] = 0;
         },
         "codebook.cquant[0]: 0x3f19999a vs 0x3f000000"},
    };
    const KivRouterState base = example_state();
    EXPECT_EQ(fuzz::state_difference(base, base), std::nullopt);
    for (const Case& c : cases) {
        KivRouterState changed = base;
        c.change(changed);
        EXPECT_EQ(fuzz::state_difference(base, changed), c.expected);
    }
}

// What the reader can produce beyond what build makes: an infinity from a number beyond the
// float32 range, which save must refuse rather than write as an unreadable null, and zeros of
// either sign, tiny subnormals and the extremes, which must come back bit for bit.
TEST(FuzzCheck, RoundTripOfReadableValues) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::function<void(KivRouterState&)> change;
    };
    const Case cases[] = {
        {"as built", [](KivRouterState&) {}},
        {"signed zeros and extremes",
         [](KivRouterState& s) {
             s.codebook.cquant = {-0.0f, std::numeric_limits<float>::denorm_min(),
                                  std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::min()};
         }},
        {"an infinity in centroid_dists", [&](KivRouterState& s) { s.codebook.centroid_dists[2] = -inf; }},
        {"infinities in idf and cquant",
         [&](KivRouterState& s) {
             s.codebook.idf[0] = inf;
             s.codebook.cquant[1] = inf;
         }},
    };
    for (const Case& c : cases) {
        KivRouterState s = example_state();
        c.change(s);
        EXPECT_EQ(fuzz::round_trip_problem(s), std::nullopt) << c.name;
    }
    // The body the reader turns into that infinity.
    KivRouterState s = example_state();
    std::string body = persist::encode_router_state(s);
    body.replace(body.find("0.6931472"), 9, "1e39");
    EXPECT_TRUE(std::isinf(persist::decode_router_state(body).codebook.idf[1]));
    EXPECT_EQ(fuzz::check_body(body), std::nullopt);
}

}  // namespace
