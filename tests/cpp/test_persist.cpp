/*
 * Pins how a router state is written to and read from disk, down to single bytes, error texts and
 * positions. EXAMPLE_BODY and example_state() are the text and the object form of one state; many
 * cases make one edit to either and compare the exact outcome. The tests climb from float texts
 * through the body writer and reader and the rules of validate_state to save and load on real
 * files. File tests work in a temporary directory that the TempDir fixture makes and removes. The
 * allocation hook, umask, working directory and file size limit are process-wide, so a test that
 * changes one puts it back.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.hpp"
#include "example_state.hpp"
#include "persist/persist.hpp"
#include "state_check.hpp"

// Allocation failure on demand, for the paths that must release a descriptor or a file when an
// allocation fails: the next allocation of exactly this many bytes throws std::bad_alloc.
static std::atomic<std::size_t> fail_next_allocation_of{0};

// Out of line, so that the compiler does not pair the malloc and free inside with new and delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
    // A copy is compared because compare_exchange_strong overwrites its first argument with the
    // current value on a mismatch. On a match the counter goes back to 0, so exactly one
    // allocation fails, even with several threads allocating. The n != 0 test keeps a zero-byte
    // request from matching the idle value 0.
    std::size_t armed = n;
    if (n != 0 && fail_next_allocation_of.compare_exchange_strong(armed, 0)) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // give a non-null pointer for zero bytes too; hence the request for 1 byte.
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation can also be the one that is made to
// fail.
void* operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow forms too, so that every allocation the replaced deletes free came from malloc
// (std::stable_sort's buffer is one).
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    // Does not look at fail_next_allocation_of, so a nothrow request of the armed size neither
    // fails nor uses up the armed failure.
    return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    return ::operator new(n, tag);
}
// Pairs with the malloc in the replaced forms of new; free accepts null, as delete must. The sized
// forms below ignore the size. The forms for over-aligned types are not replaced, so those keep
// the library's own pair of new and delete.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kivr::ClusterPostings;
using kivr::DocProfile;
using kivr::FlatDocCodes;
using kivr::KivRouterState;
using kivr::TwoStageCodebook;
using kivr::UserError;
namespace persist = kivr::persist;
using namespace std::string_literals;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------------------------
// Shared fixtures

const std::string EXAMPLE_BODY =
    R"({"codebook":{"cquant":[0.6,0.8,1.0,0.0],"n_fine":2,"dim":2,"cindex_labels":[0,1],)"
    R"("n_coarse":2,"centroid_dists":[0.0,0.8944272,0.8944272,0.0],"idf":[0.0,0.6931472]},)"
    R"("doc_profiles":[{"centroid_ids":[1,1],"ctop":[1]},{"centroid_ids":[],"ctop":[]}],)"
    R"("doc_ids":[7,18446744073709551615],"postings":{"lists":[[],[0]],"cluster_reps":[null,0]},)"
    R"("ctop_r":3,"flat_codes":{"codes":[1,1],"offsets":[0,2],"lengths":[2,0]}})";

// Field by field; floats by their bits, so -0.0 and 0.0 differ.
void expect_same_state(const KivRouterState& a, const KivRouterState& b) {
    // state_difference names the first field that differs, so a failure prints that field and both
    // values instead of a bare mismatch.
    EXPECT_EQ(kivr::fuzz::state_difference(a, b), std::nullopt);
}

// The reader's error text for a body, or "" when it decodes.
std::string decode_error(const std::string& body) {
    // Only BodyDecodeError is turned into text. An exception of another type passes through and
    // fails the test, so a wrong kind of error cannot be mistaken for a message.
    try {
        persist::decode_router_state(body);
    } catch (const persist::BodyDecodeError& e) {
        return e.what();
    }
    return "";
}

// Edits the first occurrence only, so the pattern must be long enough to single out the intended
// place. A pattern that is not there fails the test, since the case would otherwise run on an
// unedited body without anyone noticing.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Float texts

TEST(FormatF32, ExampleTexts) {
    // The layout rule: digits are written out in full while the decimal exponent e lies in -6..12,
    // and as d.ddde+x outside it; whole numbers in the positional form get ".0". The digits are
    // the shortest that read back. 123456789 is stored as 123456792, and 12345679 x 10 is closer
    // to it than to any other float32, hence "123456790.0". For 2097151.75 both .7 and .8 are 0.05
    // away and read back, so the even digit 8 wins.
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {3.0f, "3.0"},
        {100.0f, "100.0"},
        {-2.5f, "-2.5"},
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {12.5f, "12.5"},
        {1.0f / 3.0f, "0.33333334"},
        {16777216.0f, "16777216.0"},
        {123456789.0f, "123456790.0"},
        {1e12f, "1000000000000.0"},  // e = 12: still positional
        {1e13f, "1e+13"},
        {1.5e13f, "1.5e+13"},
        {-1.5e13f, "-1.5e+13"},
        {1e-6f, "0.000001"},  // e = -6: still positional
        {1e-7f, "1e-7"},
        {-1e-7f, "-1e-7"},
        {0.000123f, "0.000123"},
        {std::ldexp(1.0f, -20), "9.536743e-7"},
        {FLT_MAX, "3.4028235e+38"},
        {-FLT_MAX, "-3.4028235e+38"},
        {FLT_MIN, "1.1754944e-38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        // Ties between two shortest candidates go to the even last digit.
        {2097151.75f, "2097151.8"},
        {2.36328125f, "2.3632812"},
    };
    // The message carries the bits in hex, since the decimal value of a failing float may print
    // the same as its neighbour's.
    for (const auto& c : cases) {
        EXPECT_EQ(persist::format_f32(c.value), c.text) << "bits " << std::hex
                                                        << std::bit_cast<std::uint32_t>(c.value);
    }
}

// Every finite float32 text reads back to the same bits, and no text one digit shorter does:
// the digits are the shortest (the nearest shorter decimal is the only one that could).
TEST(FormatF32, RandomValuesRoundTripWithShortestDigits) {
    // The fixed seed gives the same values in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    int checked = 0;
    while (checked < 200000) {
        // Random bit patterns spread the values evenly over all exponents, subnormals included,
        // which a uniform range of numbers would hardly reach.
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        // About one pattern in 256 has the exponent of the infinities and NaNs. They have no
        // number text and are not counted, so 200000 finite values are really tested.
        if (!std::isfinite(x)) continue;
        ++checked;
        const std::string text = persist::format_f32(x);
        float back = 0;
        // from_chars converts straight to float32, so no rounding through a double can hide a
        // wrong digit. The end pointer is compared as well, because from_chars stops quietly at
        // the first character it cannot use.
        const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(x)) << text;

        // Counts significant digits: zeros before the first nonzero digit are skipped, and the
        // count stops at 'e' so that exponent digits stay out. "0.000123" gives 3 and "1.5e+13"
        // gives 2.
        int digits = 0;
        bool leading = true;
        for (char c : text) {
            if (c == 'e') break;
            if (c >= '1' && c <= '9') leading = false;
            if (c >= '0' && c <= '9' && !leading) ++digits;
        }
        // Trailing zeros of the positional form ("100.0") are layout, not digits.
        std::string mantissa = text.substr(0, text.find('e'));
        // With the point removed, zeros at the end can be stripped in one loop. "100.0" was
        // counted as 4 digits; its mantissa "1000" loses three zeros, which leaves 1.
        mantissa.erase(std::remove(mantissa.begin(), mantissa.end(), '.'), mantissa.end());
        while (!mantissa.empty() && mantissa.back() == '0') {
            mantissa.pop_back();
            --digits;
        }
        // A single digit cannot be shortened. A zero has no nonzero digit, its count ends below 1,
        // and it skips this check too.
        if (digits > 1) {
            char shorter[64];
            // "%.*e" prints one digit before the point, so a precision of digits - 2 gives digits
            // - 1 significant digits. "0.33333334" has 8, and the candidate tried is 3.333333e-01
            // with 7. The cast to double is exact, so this rounds the float's true value.
            std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, static_cast<double>(x));
            const float s = std::strtof(shorter, nullptr);
            ASSERT_NE(std::bit_cast<std::uint32_t>(s), std::bit_cast<std::uint32_t>(x))
                << text << " could be " << shorter;
        }
    }
}

TEST(FormatF64, FoundTextLayout) {
    // These bounds differ from the float32 ones: the positional form runs from e = -5 to e = 15,
    // so 0.000001 is "1e-6" here but "0.000001" there. This is the form in which the reader quotes
    // a number in an error, as in "floating point `1e+16`".
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {0.00001, "0.00001"},  // e = -5: positional
        {0.000001, "1e-6"},
        {1e15, "1000000000000000.0"},  // e = 15: positional
        {1e16, "1e+16"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        {1e-7, "1e-7"},
        {-2.5e-300, "-2.5e-300"},
    };
    for (const auto& c : cases) EXPECT_EQ(persist::format_f64(c.value), c.text);
}

// ---------------------------------------------------------------------------------------------
// Body writer

TEST(BodyWriter, ExampleBodyByteForByte) {
    // The size is pinned on its own because other tests build on the 406, as a length in the
    // header and as a column in error positions.
    const std::string body = persist::encode_router_state(example_state());
    EXPECT_EQ(body.size(), 406u);
    EXPECT_EQ(body, EXAMPLE_BODY);

    // The header is 16 bytes: the four letters KIVR, the version as a little-endian 32-bit number
    // and the body length as a little-endian 64-bit one. 406 is 0x196, so the length starts with
    // the bytes 96 01.
    const auto header = persist::encode_state_header(body.size());
    const unsigned char expected[16] = {0x4B, 0x49, 0x56, 0x52, 0x01, 0x00, 0x00, 0x00,
                                        0x96, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(header.data(), expected, 16), 0);
}

// The writer puts null both for a missing representative and for a float that is NaN or infinite.
// The two are not alike on the way back: the reader takes null in cluster_reps, but refuses it
// where an f32 is expected. The sign of a negative zero is kept.
TEST(BodyWriter, EmptyStateAndNonFiniteValues) {
    KivRouterState s;
    s.postings.lists = {{}, {}};
    s.postings.cluster_reps = {std::nullopt, std::nullopt};
    s.codebook.idf = {1.0f, NAN, INFINITY, -INFINITY, -0.0f};
    EXPECT_EQ(persist::encode_router_state(s),
              R"({"codebook":{"cquant":[],"n_fine":0,"dim":0,"cindex_labels":[],"n_coarse":0,)"
              R"("centroid_dists":[],"idf":[1.0,null,null,null,-0.0]},"doc_profiles":[],)"
              R"("doc_ids":[],"postings":{"lists":[[],[]],"cluster_reps":[null,null]},"ctop_r":0,)"
              R"("flat_codes":{"codes":[],"offsets":[],"lengths":[]}})");
}

// ---------------------------------------------------------------------------------------------
// Body reader: failures, each with its exact message and position

TEST(BodyReaderErrors, MessagesAndPositions) {
    const struct {
        // Numbers fall into kinds before they meet the field's type. An integer within the 64-bit
        // range is an "invalid value" if the field cannot hold it: 4294967296 for a u32, -1 for a
        // usize. One beyond that range, such as 18446744073709551616, has become a floating point
        // number and is an "invalid type"; so are -0 and anything with a point or an exponent.
        // 1e400 is beyond a double and is out of range before any type matters.
        std::string body;
        const char* error;
    } cases[] = {
        // the state record
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {"null", "invalid type: null, expected struct KivRouterState at line 1 column 4"},
        {"{}", "missing field `codebook` at line 1 column 2"},
        {"[]",
         "invalid length 0, expected struct KivRouterState with 6 elements at line 1 column 2"},
        {R"({"ctop_r":3})", "missing field `codebook` at line 1 column 12"},
        {"{\n\"ctop_r\":3\n}", "missing field `codebook` at line 3 column 1"},
        {R"({"ctop_r":1,"ctop_r":2})", "duplicate field `ctop_r` at line 1 column 20"},
        {R"({"ctop_r":1,"ctop_r"  :2})", "duplicate field `ctop_r` at line 1 column 22"},
        {R"({"ctop_r":1,"ctop_r")", "duplicate field `ctop_r` at line 1 column 20"},
        {R"({"ctop_r":-1})", "invalid value: integer `-1`, expected usize at line 1 column 12"},
        {R"({"ctop_r":1.5})",
         "invalid type: floating point `1.5`, expected usize at line 1 column 13"},
        {R"({"ctop_r":01})", "invalid number at line 1 column 12"},
        {R"({"ctop_r":3,})", "trailing comma at line 1 column 13"},
        {R"({"ctop_r":3 "x":1})", "expected `,` or `}` at line 1 column 13"},
        {R"({"ctop_r":3,)", "EOF while parsing a value at line 1 column 12"},
        {R"({"ctop_r":3)", "EOF while parsing an object at line 1 column 11"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{,", "key must be a string at line 1 column 2"},
        {"{1}", "key must be a string at line 1 column 2"},
        {R"({"a"1})", "expected `:` at line 1 column 5"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "invalid type: integer `1`, expected struct TwoStageCodebook at line 1 column 2"},
        {"[{}]", "missing field `cquant` at line 1 column 3"},
        {"{\n  \"ctop_r\": x}", "expected value at line 2 column 13"},
        {R"({"Codebook":1})", "missing field `codebook` at line 1 column 14"},
        {R"({"c\u006fdebook":1})",
         "invalid type: integer `1`, expected struct TwoStageCodebook at line 1 column 18"},
        // the codebook and the number kinds
        {R"({"codebook":1})",
         "invalid type: integer `1`, expected struct TwoStageCodebook at line 1 column 13"},
        {R"({"codebook":{"cquant":[null]}})",
         "invalid type: null, expected f32 at line 1 column 27"},
        {R"({"codebook":{"idf":[1e400]}})", "number out of range at line 1 column 25"},
        {R"({"codebook":{"idf":[-1e400]}})", "number out of range at line 1 column 26"},
        {R"({"codebook":{"idf":[1e39]}})", "missing field `cquant` at line 1 column 26"},
        {R"({"codebook":{"cindex_labels":[-1]}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 32"},
        {R"({"codebook":{"cindex_labels":[4294967296]}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
        {R"({"codebook":[[],1,2,[],3,[]]})",
         "invalid length 6, expected struct TwoStageCodebook with 7 elements at line 1 column 28"},
        {R"({"codebook":[[],1,2,[],3,[],[],9]})", "trailing characters at line 1 column 32"},
        {R"({"codebook":[[],1,2,[],3,[],[],]})", "trailing comma at line 1 column 32"},
        {R"({"codebook":[[],1,2,[],3,[],[],)", "trailing characters at line 1 column 31"},
        {R"({"codebook":[[],1,2,[],3,[],[])", "EOF while parsing a list at line 1 column 30"},
        {R"({"codebook":[[] 1]})", "expected `,` or `]` at line 1 column 17"},
        {R"({"codebook":[[],])", "trailing comma at line 1 column 17"},
        {R"({"codebook":{"n_fine":1e2}})",
         "invalid type: floating point `100.0`, expected usize at line 1 column 25"},
        {R"({"codebook":{"dim":1e15}})",
         "invalid type: floating point `1000000000000000.0`, expected usize at line 1 column 23"},
        {R"({"codebook":{"dim":1e16}})",
         "invalid type: floating point `1e+16`, expected usize at line 1 column 23"},
        {R"({"codebook":{"dim":1e-7}})",
         "invalid type: floating point `1e-7`, expected usize at line 1 column 23"},
        {R"({"codebook":{"dim":0.00001}})",
         "invalid type: floating point `0.00001`, expected usize at line 1 column 26"},
        {R"({"codebook":{"dim":-9223372036854775808}})",
         "invalid value: integer `-9223372036854775808`, expected usize at line 1 column 39"},
        {R"({"codebook":{"dim":-9223372036854775809}})",
         "invalid type: floating point `-9.223372036854776e+18`, expected usize at line 1 "
         "column 39"},
        {R"({"codebook":{"dim":18446744073709551616}})",
         "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 "
         "column 39"},
        {R"({"codebook":{"dim":true}})",
         "invalid type: boolean `true`, expected usize at line 1 column 23"},
        {R"({"codebook":{"dim":false}})",
         "invalid type: boolean `false`, expected usize at line 1 column 24"},
        {R"({"codebook":{"dim":"x\"y\\"}})",
         R"(invalid type: string "x\"y\\", expected usize at line 1 column 27)"},
        {R"({"codebook":{"dim":[1]}})",
         "invalid type: sequence, expected usize at line 1 column 19"},
        {R"({"codebook":{"dim":{}}})", "invalid type: map, expected usize at line 1 column 19"},
        {R"({"codebook":{"dim":tru}})", "expected ident at line 1 column 23"},
        {R"({"codebook":{"dim":nul)", "EOF while parsing a value at line 1 column 22"},
        {R"({"codebook":{"dim":-}})", "invalid number at line 1 column 21"},
        {R"({"codebook":{"dim":-)", "EOF while parsing a value at line 1 column 20"},
        {R"({"codebook":{"dim":1.}})", "invalid number at line 1 column 22"},
        {R"({"codebook":{"dim":1e+}})", "invalid number at line 1 column 23"},
        {R"({"codebook":{"dim":1e)", "EOF while parsing a value at line 1 column 21"},
        {R"({"codebook":{"dim":+1}})", "expected value at line 1 column 20"},
        {R"({"codebook":{"cquant":[NaN]}})", "expected value at line 1 column 24"},
        // lists
        {R"({"doc_ids":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
        {R"({"doc_ids":[1,]})", "trailing comma at line 1 column 15"},
        {R"({"doc_ids":[1 2]})", "expected `,` or `]` at line 1 column 15"},
        {R"({"doc_ids":[1)", "EOF while parsing a list at line 1 column 13"},
        {"{\"doc_ids\":[1,\n\n", "EOF while parsing a value at line 3 column 0"},
        {R"({"doc_ids":[1.0]})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 15"},
        // the document records
        {R"({"doc_profiles":5})",
         "invalid type: integer `5`, expected a sequence at line 1 column 17"},
        {R"({"doc_profiles":[5]})",
         "invalid type: integer `5`, expected struct DocProfile at line 1 column 18"},
        {R"({"doc_profiles":[[]]})",
         "invalid length 0, expected struct DocProfile with 2 elements at line 1 column 19"},
        {R"({"doc_profiles":[[[1]]]})",
         "invalid length 1, expected struct DocProfile with 2 elements at line 1 column 22"},
        {R"({"doc_profiles":[[[],[],[]]]})", "trailing characters at line 1 column 25"},
        {R"({"doc_profiles":[{}]})", "missing field `centroid_ids` at line 1 column 19"},
        {R"({"doc_profiles":[{"centroid_ids":[]}]})", "missing field `ctop` at line 1 column 36"},
        {R"({"doc_profiles":[{"ctop":[],"ctop":5}]})",
         "duplicate field `ctop` at line 1 column 34"},
        {R"({"doc_profiles":[{"ctop":[null]}]})",
         "invalid type: null, expected u32 at line 1 column 30"},
        {R"({"postings":{"cluster_reps":[-1]}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 31"},
        {R"({"postings":{"cluster_reps":[nul]}})", "expected ident at line 1 column 33"},
        {R"({"postings":{"cluster_reps":[n)", "EOF while parsing a value at line 1 column 30"},
        {R"({"postings":{"cluster_reps":[true]}})",
         "invalid type: boolean `true`, expected u32 at line 1 column 33"},
        {R"({"postings":{"lists":[null]}})",
         "invalid type: null, expected a sequence at line 1 column 26"},
        {R"({"postings":{"lists":[2]}})",
         "invalid type: integer `2`, expected a sequence at line 1 column 23"},
        {R"({"postings":{}})", "missing field `lists` at line 1 column 14"},
        {R"({"postings":{"lists":[]}})", "missing field `cluster_reps` at line 1 column 24"},
        {R"({"flat_codes":{"codes":[65536]}})",
         "invalid value: integer `65536`, expected u16 at line 1 column 29"},
        {R"({"flat_codes":{"offsets":[4294967296]}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
        {R"({"flat_codes":{"lengths":[3.0]}})",
         "invalid type: floating point `3.0`, expected u16 at line 1 column 29"},
        {R"({"flat_codes":{"codes":[-0]}})",
         "invalid type: floating point `-0.0`, expected u16 at line 1 column 26"},
        {R"({"flat_codes":{"offsets":[18446744073709551616]}})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 46"},
        {R"({"flat_codes":[[],[]]})",
         "invalid length 2, expected struct FlatDocCodes with 3 elements at line 1 column 21"},
        {R"({"flat_codes":null})",
         "invalid type: null, expected struct FlatDocCodes at line 1 column 18"},
        {R"({"flat_codes":{}})", "missing field `codes` at line 1 column 16"},
        {R"({"flat_codes":{"codes":[]}})", "missing field `offsets` at line 1 column 26"},
        {R"({"flat_codes":{"codes":[],"offsets":[]}})",
         "missing field `lengths` at line 1 column 39"},
        // strings: keys and found strings
        {R"({"abc)", "EOF while parsing a string at line 1 column 5"},
        {R"({"\u12)", "EOF while parsing a string at line 1 column 6"},
        {R"({"a\)", "EOF while parsing a string at line 1 column 4"},
        {R"({"\x"})", "invalid escape at line 1 column 4"},
        {R"({"\uZZZZ"})", "invalid escape at line 1 column 8"},
        {R"({"\uD800"})", "unexpected end of hex escape at line 1 column 9"},
        {R"({"\uD800\n"})", "unexpected end of hex escape at line 1 column 10"},
        {R"({"\uD800)", "EOF while parsing a string at line 1 column 8"},
        {R"({"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"({"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"({"\uD83D\uDE00":1})", "missing field `codebook` at line 1 column 18"},
        {"{\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"{\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"\xff\"}", "invalid unicode code point at line 1 column 4"},
        {"{\"\xed\xa0\x80\":1}", "invalid unicode code point at line 1 column 6"},
        {"{\"ok\xc3\xa9\":1}", "missing field `codebook` at line 1 column 10"},
        {"{\"codebook\":\"\xc3\"}", "invalid unicode code point at line 1 column 15"},
        {R"({"codebook":"a\u00e9\t"})",
         "invalid type: string \"a\xc3\xa9\\t\", expected struct TwoStageCodebook at line 1 "
         "column 23"},
        // the values of extra keys are skipped by their own rules
        {R"({"extra":[1,]})", "expected value at line 1 column 13"},
        {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {R"({"x":{"a":1 "b"}})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
        {R"({"x":{"a":1,)", "EOF while parsing a value at line 1 column 12"},
        {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
        {R"({"x":})", "expected value at line 1 column 6"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\u12"})", "invalid escape at line 1 column 12"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":nul})", "expected ident at line 1 column 9"},
        {R"({"x":[1,{"a":[{}],"b":"c"},null,true,false,-1.5e-3]})",
         "missing field `codebook` at line 1 column 52"},
        // skipped strings are not decoded: lone surrogates and raw bytes pass, so does 1e400
        {R"({"x":"\uD800"})", "missing field `codebook` at line 1 column 14"},
        {"{\"x\":\"\xff\"}", "missing field `codebook` at line 1 column 9"},
        {R"({"x":1e400})", "missing field `codebook` at line 1 column 11"},
    };
    // The empty text stands for a body that decoded, so a body that is wrongly accepted fails its
    // case like any wrong message.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error(c.body), c.error) << "body: " << c.body;
    }
}

TEST(BodyReaderErrors, FirstFaultOfACompleteBodyWins) {
    // The same fault deep inside an otherwise complete body: the earlier fields decode first.
    EXPECT_EQ(decode_error(replace_once(EXAMPLE_BODY, "\"offsets\":[0,2]", "\"offsets\":[0,-2]")),
              "invalid value: integer `-2`, expected u32 at line 1 column 388");
    // After a complete state only whitespace may follow; a form feed is no whitespace.
    EXPECT_EQ(decode_error(EXAMPLE_BODY + " \t\r\n\n"), "");
    EXPECT_EQ(decode_error(EXAMPLE_BODY + "\n\n  x"), "trailing characters at line 3 column 3");
    EXPECT_EQ(decode_error(EXAMPLE_BODY + "\x0c"), "trailing characters at line 1 column 407");
    EXPECT_EQ(decode_error(EXAMPLE_BODY + "{}"), "trailing characters at line 1 column 407");
    // The added "dim" comes before the example's own, so it is the original key that is the
    // duplicate. Its closing quote is byte 64.
    EXPECT_EQ(decode_error(replace_once(EXAMPLE_BODY, "\"n_fine\":2", "\"n_fine\":2,\"dim\":2")),
              "duplicate field `dim` at line 1 column 64");
}

// ---------------------------------------------------------------------------------------------
// Body reader: every accepted form reads to the same state

TEST(BodyReader, AcceptedFormsReadToTheSameState) {
    // Every record as an array, with the fields in the writer's order. Position alone tells them
    // apart, so the order of the fields is part of the format and cannot be changed without
    // breaking such bodies.
    const std::string array_form =
        R"([[[0.6,0.8,1.0,0.0],2,2,[0,1],2,[0.0,0.8944272,0.8944272,0.0],[0.0,0.6931472]],)"
        R"([[[1,1],[1]],[[],[]]],[7,18446744073709551615],[[[],[0]],[null,0]],3,)"
        R"([[1,1],[0,2],[2,0]]])";
    // Keys in reverse order at every level, and other spellings of the same numbers: 0 and 0E0 for
    // 0.0, 8.944272e-1 for 0.8944272. They must give the same float bits, as the comparison is by
    // bits.
    const std::string reversed =
        R"({"flat_codes":{"lengths":[2,0],"offsets":[0,2],"codes":[1,1]},"ctop_r":3,)"
        R"("postings":{"cluster_reps":[null,0],"lists":[[],[0]]},)"
        R"("doc_ids":[7,18446744073709551615],)"
        R"("doc_profiles":[{"ctop":[1],"centroid_ids":[1,1]},{"ctop":[],"centroid_ids":[]}],)"
        R"("codebook":{"idf":[0.0,0.6931472],"centroid_dists":[0,0.8944272,8.944272e-1,0],)"
        R"("n_coarse":2,"cindex_labels":[0,1],"dim":2,"n_fine":2,"cquant":[6e-1,0.80,1,0E0]}})";
    // Whitespace before, between and after the tokens, with records in array form inside records
    // in object form: the choice is made anew for each record.
    const std::string spaced =
        " \t\r\n{ \"codebook\" :\n[ [0.6 , 0.8,1.0,0.0 ]\t,2,2,[0,1],2,"
        "[0.0,0.8944272,0.8944272,0.0],[0.0,0.6931472] ] ,\r\n"
        "\"doc_profiles\":[ {\"centroid_ids\":[1,1],\"ctop\":[1]} , "
        "[[],[]] ],\"doc_ids\":[7,18446744073709551615],\"postings\":[[[],[0]],[null,0]],"
        "\"ctop_r\":3,\"flat_codes\":{\"codes\":[1,1],\"offsets\":[0,2],\"lengths\":[2,0]} }\n\n ";
    // Extra keys at the top level, in a document record and in flat_codes. "Codebook" differs from
    // a real key by case, "idf" is a field of another record, and the escaped key decodes to
    // "lengths2", which only begins like a real one. None may touch the state or count as a
    // duplicate.
    const std::string extras = replace_once(
        replace_once(replace_once(EXAMPLE_BODY, "{\"codebook\":",
                                  "{\"Codebook\":[1,{\"a\":[]}],\"idf\":null,\"codebook\":"),
                     "{\"centroid_ids\":[]",
                     "{\"note\":{\"deep\":{\"x\":[1,2,\"\\u0041\"]}},\"centroid_ids\":[]"),
        "\"lengths\":[2,0]", "\"lengths\":[2,0],\"\\u006cengths2\":-0.5e+3");
    const std::string escaped_keys =
        replace_once(replace_once(EXAMPLE_BODY, "\"codebook\"", "\"c\\u006fdebook\""),
                     "\"ctop_r\"", "\"ctop\\u005fr\"");

    const KivRouterState expected = example_state();
    for (const std::string& body :
         {EXAMPLE_BODY, array_form, reversed, spaced, extras, escaped_keys}) {
        // Adds the body to any failure below, which otherwise would not tell which of the six
        // forms was being read.
        SCOPED_TRACE(body);
        expect_same_state(persist::decode_router_state(body), expected);
    }
}

TEST(BodyReader, SkipsExtraValuesNestedDeeperThanTheDepthLimit) {
    // 200 nested arrays, and below 300 nested objects around a 1. The values of unknown keys are
    // skipped, not built, and skipping must work at depths where a limit on nesting would refuse
    // them.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "{\"k\":";
        s += "1";
        for (int i = 0; i < 300; ++i) s += "}";
        return s;
    }();
    for (const std::string& value : {deep, deep_objects}) {
        // The deep value goes in front of "codebook", so the reader has to find its exact end: one
        // bracket too few or too many and the rest of the body would not decode.
        const std::string body =
            replace_once(EXAMPLE_BODY, "{\"codebook\":", "{\"x\":" + value + ",\"codebook\":");
        expect_same_state(persist::decode_router_state(body), example_state());
    }
}

TEST(BodyReader, NumberConversionToFloat32) {
    // The first number is 2^60 + 2^36 + 1. Near 2^60 the float32 values are 2^37 apart, so it lies
    // just above the middle and rounds up. A double there has steps of 256 and drops the 1, which
    // leaves a tie that goes down to 2^60. 16777217 and 16777219 are real ties and go to the even
    // neighbours 16777216 and 16777220.
    const struct {
        const char* text;
        // A number that fits a double but not a float32 reads as an infinity of its sign, not as
        // an error; beyond a double it is refused, as 1e400 in the error table. So a state can
        // hold infinities after reading, and save has its own check for them.
        float value;
    } cases[] = {
        // An integer rounds once from its exact value (through a double it would round twice
        // and give 2^60).
        {"1152921573326323713", std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37)},
        {"-1152921573326323713", -(std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37))},
        {"18446744073709551615", std::ldexp(1.0f, 64)},
        {"-9223372036854775808", -std::ldexp(1.0f, 63)},
        {"16777217", 16777216.0f},
        {"16777219", 16777220.0f},
        {"0.1", 0.1f},
        {"-0", -0.0f},
        {"-0.0", -0.0f},
        {"0e5", 0.0f},
        {"1e-45", std::numeric_limits<float>::denorm_min()},
        {"1e-46", 0.0f},  // below half the smallest subnormal
        {"3.4028235e38", FLT_MAX},
        {"3.4028235677973362e38", FLT_MAX},   // just below the overflow threshold
        {"3.4028235677973366e38", INFINITY},  // the threshold itself ties to "even" infinity
        {"1e39", INFINITY},
        {"-1e39", -INFINITY},
        {"1.7976931348623157e308", INFINITY},
        // Decimal underflow gives a zero of the number's sign, not an error.
        {"1e-400", 0.0f},
        {"-1e-400", -0.0f},
        {"-0.0000000000000000000000000000000000000000000000000000000000000000000000000001e-300",
         -0.0f},
        {"2.5E+2", 250.0f},
        // Texts just off a float32 midpoint whose double is the midpoint itself: the tie of
        // the double would go to the even neighbour on the wrong side.
        {"1.000000059604644775390626", 1.0f + std::ldexp(1.0f, -23)},
        {"1.000000178813934326171874", 1.0f + std::ldexp(1.0f, -23)},
        {"1.000000059604644775390625", 1.0f},  // a real tie goes to even
        // The writer's own texts of the two float32 values where that happens.
        {"7.038531e-26", std::bit_cast<float>(0x15ae43fdu)},
        {"-7.038531e-26", std::bit_cast<float>(0x95ae43fdu)},
    };
    for (const auto& c : cases) {
        // The number becomes the only entry of cquant. Such a body decodes although n_fine x dim
        // asks for 4 entries, because the reader checks form and types and leaves table sizes to
        // validate_state.
        const std::string body =
            replace_once(EXAMPLE_BODY, "\"cquant\":[0.6,0.8,1.0,0.0]",
                         std::string("\"cquant\":[") + c.text + "]");
        const KivRouterState s = persist::decode_router_state(body);
        // Fatal on purpose: the next line reads entry 0, which must exist.
        ASSERT_EQ(s.codebook.cquant.size(), 1u) << c.text;
        // Compared by bits, because == would take -0.0 for 0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(s.codebook.cquant[0]),
                  std::bit_cast<std::uint32_t>(c.value))
            << c.text << " read as " << s.codebook.cquant[0];
    }
}

TEST(BodyReader, IntegerKindBounds) {
    // The largest value of each integer kind: 65535 for u16, 4294967295 for u32 and 2^64 - 1 for
    // usize. The error table holds the other side, with the first value past each of them refused.
    const std::string body = replace_once(
        replace_once(replace_once(EXAMPLE_BODY, "\"codes\":[1,1]", "\"codes\":[65535,0]"),
                     "\"offsets\":[0,2]", "\"offsets\":[4294967295,0]"),
        "\"ctop_r\":3", "\"ctop_r\":18446744073709551615");
    const KivRouterState s = persist::decode_router_state(body);
    EXPECT_EQ(s.flat_codes.codes, (std::vector<std::uint16_t>{65535, 0}));
    EXPECT_EQ(s.flat_codes.offsets, (std::vector<std::uint32_t>{4294967295u, 0}));
    EXPECT_EQ(s.ctop_r, U64_MAX);
}

// ---------------------------------------------------------------------------------------------
// Round trips of random states

KivRouterState random_state(std::mt19937_64& rng) {
    // A draw from 0..n-1, and 0 when n is 0. The fields of this state are drawn independently, so
    // its table sizes need not agree; it is meant for the encoder and the decoder alone and would
    // generally fail validate_state.
    auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
    // Values at the edges of the float texts: both zeros, the extremes, subnormals, the first
    // exponents written in scientific form at either end, and a tie between two shortest texts.
    // Random bits would seldom hit them.
    const float specials[] = {-0.0f,
                              0.0f,
                              FLT_MAX,
                              -FLT_MAX,
                              FLT_MIN,
                              std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(),
                              std::bit_cast<float>(0x007FFFFFu),  // largest subnormal
                              1e-7f,
                              1e13f,
                              2097151.75f};
    auto a_float = [&] {
        // One float in four comes from the table, the rest from random bits.
        if (below(4) == 0) return specials[below(std::size(specials))];
        for (;;) {
            const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
            // Only finite values may leave the loop: the writer turns the others into null, which
            // the reader refuses for a float, so the round trip could not hold.
            if (std::isfinite(f)) return f;
        }
    };
    // A third of the draws are the largest u32, a third any 32 bits and a third a small number, so
    // that texts of one digit and of ten are both common.
    auto a_u32 = [&]() -> std::uint32_t {
        const std::uint64_t k = below(3);
        if (k == 0) return 0xFFFFFFFFu;
        return static_cast<std::uint32_t>(k == 1 ? rng() : below(10));
    };
    KivRouterState s;
    auto& cb = s.codebook;
    // The count is drawn once, when the loop starts, and gives 0 to 39 entries. Empty lists
    // therefore turn up too, here and in the loops below.
    for (std::uint64_t i = below(40); i > 0; --i) cb.cquant.push_back(a_float());
    // Half the states carry the largest 64-bit value, which a reader that goes through a double or
    // a signed integer would not bring back.
    cb.n_fine = below(2) ? U64_MAX : below(1000);
    cb.dim = rng();
    for (std::uint64_t i = below(20); i > 0; --i) cb.cindex_labels.push_back(a_u32());
    cb.n_coarse = rng();
    for (std::uint64_t i = below(30); i > 0; --i) cb.centroid_dists.push_back(a_float());
    for (std::uint64_t i = below(20); i > 0; --i) cb.idf.push_back(a_float());
    for (std::uint64_t d = below(12); d > 0; --d) {
        DocProfile p;
        for (std::uint64_t i = below(8); i > 0; --i) p.centroid_ids.push_back(a_u32());
        for (std::uint64_t i = below(4); i > 0; --i) p.ctop.push_back(a_u32());
        s.doc_profiles.push_back(p);
    }
    for (std::uint64_t i = below(12); i > 0; --i) s.doc_ids.push_back(below(2) ? U64_MAX : rng());
    for (std::uint64_t c = below(6); c > 0; --c) {
        std::vector<std::uint32_t> list;
        for (std::uint64_t i = below(5); i > 0; --i) list.push_back(a_u32());
        s.postings.lists.push_back(list);
    }
    for (std::uint64_t c = below(7); c > 0; --c) {
        // Half the slots are empty, so null and numbers are mixed in one list. The cast gives both
        // branches the same type.
        s.postings.cluster_reps.push_back(below(2) ? std::nullopt
                                                   : std::optional<std::uint32_t>(a_u32()));
    }
    s.ctop_r = below(3) == 0 ? 0 : rng();
    for (std::uint64_t i = below(30); i > 0; --i) {
        s.flat_codes.codes.push_back(below(2) ? 65535 : static_cast<std::uint16_t>(rng()));
    }
    for (std::uint64_t i = below(12); i > 0; --i) s.flat_codes.offsets.push_back(a_u32());
    for (std::uint64_t i = below(12); i > 0; --i) {
        s.flat_codes.lengths.push_back(static_cast<std::uint16_t>(rng()));
    }
    return s;
}

TEST(PersistRoundTrip, RandomStatesReadBackUnchanged) {
    // A fixed seed, so a failing round is the same round in the next run.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const KivRouterState s = random_state(rng);
        const std::string body = persist::encode_router_state(s);
        const KivRouterState back = persist::decode_router_state(body);
        expect_same_state(back, s);
        // Encoding again must give the same bytes: the text depends on the state alone, not on how
        // the state came about.
        EXPECT_EQ(persist::encode_router_state(back), body);
        // One broken rule would fail in nearly every round; stopping at the first keeps the output
        // readable.
        if (testing::Test::HasFailure()) break;
    }
}

// ---------------------------------------------------------------------------------------------
// Invariants a loaded state must keep

struct InvariantCase {
    const char* name;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*mutate)(KivRouterState&);
    // The text validate_state must give. The table of accepted states puts nullptr here and does
    // not read it.
    const char* problem;
};

// Each case edits a copy of a valid state, and the exact text also fixes which rule speaks first
// when an edit breaks several. With n_fine at 65537 the tables have the wrong sizes too, but the
// limit is what is reported. The document count is the length of doc_profiles, so dropping a
// profile makes flat_codes.offsets the list with one entry too many: 2 against 1.
TEST(PersistInvariants, RefusesStatesThatWouldReadOutsideATable) {
    const InvariantCase cases[] = {
        {"cquant short", [](KivRouterState& s) { s.codebook.cquant.pop_back(); },
         "cquant holds 3 values, expected n_fine x dim = 4"},
        {"no fine centroids",
         [](KivRouterState& s) {
             // All the tables are emptied along with the codebook, so their sizes agree with
             // n_fine = 0 and the zero count itself is the one thing left to refuse.
             s.codebook = TwoStageCodebook{};
             s.codebook.n_coarse = 2;
             s.doc_profiles.clear();
             s.postings = ClusterPostings{};
             s.flat_codes = FlatDocCodes{};
         },
         "n_fine is 0, expected at least 2"},
        {"n_fine too large", [](KivRouterState& s) { s.codebook.n_fine = 65537; },
         "n_fine is 65537, at most 65536 is supported"},
        {"n_coarse too large", [](KivRouterState& s) { s.codebook.n_coarse = 65537; },
         "n_coarse is 65537, at most 65536 is supported"},
        {"cquant size overflows",
         [](KivRouterState& s) { s.codebook.dim = std::uint64_t{1} << 63; },
         "n_fine x dim = 2 x 9223372036854775808 is too large"},
        {"cquant wraps to its size",
         [](KivRouterState& s) {
             // 4 x (2^62 + 1) wraps to 4: the product must not be taken modulo 2^64.
             s.codebook.n_fine = 4;
             // The table really holds 4 values, so a wrapped product would match it exactly and
             // the state would pass.
             s.codebook.dim = (std::uint64_t{1} << 62) + 1;
         },
         "n_fine x dim = 4 x 4611686018427387905 is too large"},
        {"labels long", [](KivRouterState& s) { s.codebook.cindex_labels.push_back(0); },
         "cindex_labels holds 3 entries, expected n_fine = 2"},
        {"label beyond n_coarse", [](KivRouterState& s) { s.codebook.cindex_labels[1] = 2; },
         "cindex_labels[1] is 2, expected below n_coarse = 2"},
        {"dists short", [](KivRouterState& s) { s.codebook.centroid_dists.pop_back(); },
         "centroid_dists holds 3 values, expected n_fine x n_fine = 4"},
        {"idf long", [](KivRouterState& s) { s.codebook.idf.push_back(1.0f); },
         "idf holds 3 entries, expected n_fine = 2"},
        {"fine id beyond n_fine", [](KivRouterState& s) { s.doc_profiles[0].centroid_ids[1] = 2; },
         "doc_profiles[0].centroid_ids[1] is 2, expected below n_fine = 2"},
        {"ctop id beyond n_coarse", [](KivRouterState& s) { s.doc_profiles[1].ctop = {5}; },
         "doc_profiles[1].ctop[0] is 5, expected below n_coarse = 2"},
        {"offsets short", [](KivRouterState& s) { s.flat_codes.offsets.pop_back(); },
         "flat_codes.offsets holds 1 entries, expected one per document = 2"},
        {"lengths long", [](KivRouterState& s) { s.flat_codes.lengths.push_back(0); },
         "flat_codes.lengths holds 3 entries, expected one per document = 2"},
        {"profiles short", [](KivRouterState& s) { s.doc_profiles.pop_back(); },
         "flat_codes.offsets holds 2 entries, expected one per document = 1"},
        {"codes beyond the end", [](KivRouterState& s) { s.flat_codes.lengths[0] = 3; },
         "the codes of document 0 (offset 0, length 3) end beyond the 2 entries of "
         "flat_codes.codes"},
        {"offset + length wraps in 32 bits",
         [](KivRouterState& s) {
             // 4294967295 + 3 is 2 when cut to 32 bits, which is just the size of codes. The sum
             // has to be taken in a wider type, or this range far outside the table would be
             // accepted.
             s.flat_codes.offsets[1] = 0xFFFFFFFFu;
             s.flat_codes.lengths[1] = 3;
         },
         "the codes of document 1 (offset 4294967295, length 3) end beyond the 2 entries of "
         "flat_codes.codes"},
        {"code beyond n_fine", [](KivRouterState& s) { s.flat_codes.codes[1] = 2; },
         "flat_codes.codes[1] is 2, expected below n_fine = 2"},
        {"reps short", [](KivRouterState& s) { s.postings.cluster_reps.pop_back(); },
         "postings.cluster_reps holds 1 entries, expected one per slot of postings.lists = 2"},
        {"posted document beyond the count",
         [](KivRouterState& s) { s.postings.lists[1] = {0, 2}; },
         "postings.lists[1][1] is 2, expected below the document count 2"},
        {"representative beyond the count",
         [](KivRouterState& s) { s.postings.cluster_reps[0] = 2u; },
         "postings.cluster_reps[0] is 2, expected below the document count 2"},
    };
    // If the starting state were refused, the cases below would report its problem instead of
    // their own.
    ASSERT_EQ(persist::validate_state(example_state()), std::nullopt);
    for (const auto& c : cases) {
        KivRouterState s = example_state();
        c.mutate(s);
        // The placeholder for an accepted state equals none of the expected texts, so a missing
        // refusal shows plainly in the output.
        EXPECT_EQ(persist::validate_state(s).value_or("<accepted>"), c.problem) << c.name;
    }
}

// The counterpart of the refusals: these states look odd but index nothing outside a table, so
// refusing them would reject files that save can write. The length of doc_ids is not tied to the
// document count, which other tests use to size and label their states.
TEST(PersistInvariants, AcceptsEveryShapeBuildAndAddDocumentsMake) {
    const InvariantCase cases[] = {
        {"doc_ids shorter", [](KivRouterState& s) { s.doc_ids.clear(); }, nullptr},
        {"doc_ids longer", [](KivRouterState& s) { s.doc_ids = {1, 2, 3, 4, 5}; }, nullptr},
        {"more slots than clusters",
         [](KivRouterState& s) {
             // resize fills the new slots with empty lists and null representatives. More slots
             // than n_coarse are accepted, but both lists must grow together, since their lengths
             // are compared with each other.
             s.postings.lists.resize(5);
             s.postings.cluster_reps.resize(5);
         },
         nullptr},
        {"no slots (n_coarse argument 0)",
         [](KivRouterState& s) {
             // Both lists are emptied for the same reason: no slots at all is accepted, one list
             // without the other is not.
             s.postings.lists.clear();
             s.postings.cluster_reps.clear();
         },
         nullptr},
        {"ctop_r 0 and 1 with longer C_tops",
         [](KivRouterState& s) {
             // ctop_r is not compared with the lengths of the ctop lists; only the ids in them
             // must be below n_coarse.
             s.ctop_r = 0;
             s.doc_profiles[0].ctop = {1, 0};
         },
         nullptr},
        {"unsorted, repeated postings and any representative",
         [](KivRouterState& s) {
             // Posted ids may repeat and come in any order. Their one bound is the document count,
             // 2 here, so 0 and 1 are the ids allowed. A representative need not appear in its own
             // list.
             s.postings.lists = {{1, 0, 1}, {}};
             s.postings.cluster_reps = {1u, 0u};
         },
         nullptr},
        {"codes that differ from centroid_ids",
         [](KivRouterState& s) { s.flat_codes.codes = {0, 0}; }, nullptr},
        {"a document whose codes end at the end of codes",
         [](KivRouterState& s) {
             // Both documents use the codes 0..1. A range may end exactly at the end, as 0 + 2 = 2
             // does, and ranges may overlap.
             s.flat_codes.offsets = {0, 0};
             s.flat_codes.lengths = {2, 2};
         },
         nullptr},
        {"no documents",
         [](KivRouterState& s) {
             // With no documents there is no id below the count, so the posting lists must be
             // empty and the representatives null, while the slots themselves may stay.
             s.doc_profiles.clear();
             s.flat_codes = {};
             s.postings.lists = {{}, {}};
             s.postings.cluster_reps = {std::nullopt, std::nullopt};
         },
         nullptr},
        {"D = 0 codebook",
         [](KivRouterState& s) {
             // n_fine x 0 = 0, so cquant has to be empty. The other tables do not depend on dim:
             // the labels still need n_fine = 2 entries and the distances 2 x 2 = 4.
             s.codebook.dim = 0;
             s.codebook.cquant.clear();
             s.codebook.cindex_labels = {0, 0};
             s.codebook.centroid_dists = {-0.0f, -0.0f, -0.0f, -0.0f};
         },
         nullptr},
        {"non-finite floats", [](KivRouterState& s) { s.codebook.idf[0] = NAN; }, nullptr},
    };
    // Here a problem text is the failure, and it is printed with the case name.
    for (const auto& c : cases) {
        KivRouterState s = example_state();
        c.mutate(s);
        EXPECT_EQ(persist::validate_state(s), std::nullopt) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// The state file on disk

class TempDir : public testing::Test {
protected:
    // mkdtemp replaces the six X in place, so it needs a buffer it can write to. dir_ is set after
    // it has succeeded; if it fails, the test body is skipped, but TearDown still runs with an
    // empty dir_, for which remove_tree finds nothing and returns.
    void SetUp() override {
        // An empty TMPDIR counts as unset, or the directory would land in the root.
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/kivr_persist_XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { remove_tree(dir_); }

    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

    // Removes depth first, as rmdir works on an empty directory only. lstat makes a symbolic link
    // count as a link, so the link goes and what it points to stays. The chmod is there because a
    // test leaves a directory without write permission, from which nothing could be deleted.
    // Failures are ignored: this is clean-up.
    static void remove_tree(const std::string& p) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            ::chmod(p.c_str(), 0700);
            if (DIR* d = ::opendir(p.c_str())) {
                while (const dirent* e = ::readdir(d)) {
                    const std::string name = e->d_name;
                    // Without this test the walk would recurse into the directory itself and then
                    // into its parent, outside the temporary tree.
                    if (name != "." && name != "..") remove_tree(p + "/" + name);
                }
                ::closedir(d);
            }
            ::rmdir(p.c_str());
        } else {
            ::unlink(p.c_str());
        }
    }

    // lstat again, so a dangling link exists. The test that nothing was created behind such a link
    // asks for the name the link points to.
    static bool exists(const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0;
    }
    // The sorted names in a directory below the temporary one ("" for itself).
    std::vector<std::string> listing(const std::string& rel = "") const {
        // A directory that cannot be opened gives an empty list, the same as an empty one.
        std::vector<std::string> names;
        if (DIR* d = ::opendir(rel.empty() ? dir_.c_str() : path(rel).c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(d);
        }
        // readdir promises no order, and the results are compared with fixed lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    static struct stat lstat_of(const std::string& p) {
        // Zeroed first, because a failed lstat does not end the test and the caller goes on to
        // read the fields.
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    static bool is_dir(const std::string& p) {
        struct stat st;
        // Unlike exists, this follows links: a link to a directory is a directory here.
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as "", so the
    // comparison with the expected content is what catches it.
    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write_file(const std::string& p, const std::string& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        // Written by size, so that NUL bytes in a header do not cut the content short.
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Builds the 16 header bytes apart from encode_state_header, so an error in that function
    // cannot hide on both sides of a comparison. It also takes versions and lengths that do not
    // fit the body. The shifts put the low byte first: 406 becomes 96 01 and six zeros.
    static std::string header(std::uint32_t version, std::uint64_t body_len) {
        std::string h = "KIVR";
        for (int i = 0; i < 4; ++i) h += static_cast<char>(version >> (8 * i));
        for (int i = 0; i < 8; ++i) h += static_cast<char>(body_len >> (8 * i));
        return h;
    }

    // The caller owns the result and puts it in a unique_ptr. dim is passed on its own and need
    // not equal state.codebook.dim, which lets a test see whether load replaces it.
    static kivr::router::RouterCore* core_with(KivRouterState s, std::uint64_t dim) {
        auto* core = new kivr::router::RouterCore(dim);
        core->state = std::move(s);
        return core;
    }

    std::string dir_;
};

// Other exceptions pass through: std::bad_alloc, for one, must not look like a message to the
// user. The text for no error equals no expected message, so a call that wrongly succeeds fails
// its case.
std::string user_error(auto&& f) {
    try {
        f();
    } catch (const UserError& e) {
        return e.message();
    }
    return "<no error>";
}

using StateFile = TempDir;

using Names = std::vector<std::string>;

TEST(StateFilePaths, TempPathRule) {
    // The suffix is 1 + 16 + 4 = 21 bytes, and 255 - 21 = 234.
    const std::string cut(234, 'n');  // 255 bytes less ".<16 hex>.tmp"
    const std::string hex9 = ".0000000000000009.tmp";
    const std::string euro = "\xe2\x82\xac";
    // The name is the last component once trailing slashes and "/." are dropped, so "a/b.bin/."
    // gives a file beside b.bin, not inside it. The unique number is written as 16 hex digits,
    // padded with zeros. The suffix is added to the whole name, extension and all.
    const struct {
        std::string path;
        std::uint64_t unique;
        // Empty for a path that names no file: one that ends in "..", the root, the current
        // directory or nothing. For the cut, 231 letters and the three bytes of the euro sign make
        // exactly 234 and stay. With 232 letters the sign would end at byte 235, so it is dropped
        // and the name is cut back to 232.
        std::optional<std::string> temp;
    } cases[] = {
        {"a/router.bin", 0x0123456789abcdefu, "a/router.bin.0123456789abcdef.tmp"},
        {"/var/lib/x/state.json", 1, "/var/lib/x/state.json.0000000000000001.tmp"},
        {"router", U64_MAX, "router.ffffffffffffffff.tmp"},
        {".hidden", 2, ".hidden.0000000000000002.tmp"},
        {"x.tmp", 3, "x.tmp.0000000000000003.tmp"},
        {"out/", 4, "out.0000000000000004.tmp"},
        {"a//b.bin", 5, "a//b.bin.0000000000000005.tmp"},
        {"a/b.bin/.", 6, "a/b.bin.0000000000000006.tmp"},
        {"./x.bin", 7, "./x.bin.0000000000000007.tmp"},
        {"...", 8, "....0000000000000008.tmp"},
        // Long names are shortened to keep the temporary name within 255 bytes...
        {"d/" + cut, 9, "d/" + cut + hex9},
        {"d/" + cut + "x", 9, "d/" + cut + hex9},
        {std::string(255, 'n'), 9, cut + hex9},
        // ... never through a UTF-8 sequence: a euro sign across byte 234 goes whole.
        {std::string(233, 'u') + euro + ".bin", 9, std::string(233, 'u') + hex9},
        {std::string(232, 'u') + euro + ".bin", 9, std::string(232, 'u') + hex9},
        {std::string(231, 'u') + euro + ".bin", 9, std::string(231, 'u') + euro + hex9},
        {"a/..", 0, std::nullopt},
        {"..", 0, std::nullopt},
        {"/", 0, std::nullopt},
        {"", 0, std::nullopt},
        {".", 0, std::nullopt},
        {"./", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(persist::temp_path_for(c.path, c.unique), c.temp) << c.path;
    }
}

TEST_F(StateFile, SaveWritesHeaderAndBodyThroughNestedDirectories) {
    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    // None of the three directories exists yet; save has to make them all.
    const std::string target = path("out/deep/dir/router.bin");
    persist::save(*core, target);
    EXPECT_TRUE(is_dir(path("out/deep/dir")));
    // The exact listing also proves that the temporary file is gone after a successful save.
    EXPECT_EQ(listing("out/deep/dir"), Names{"router.bin"});
    const std::string bytes = read_file(target);
    // 16 bytes of header and 406 of body.
    ASSERT_EQ(bytes.size(), 422u);
    EXPECT_EQ(bytes.substr(0, 16), header(1, 406));
    EXPECT_EQ(bytes.substr(16), EXAMPLE_BODY);

    // Made with a dim of 0 and no state, so whatever it holds afterwards came from the file. load
    // takes dim from the codebook and sizes the scratch anew, with 128 zeros for n_fine = 2.
    kivr::router::RouterCore fresh(0);
    persist::load(fresh, target);
    ASSERT_TRUE(fresh.state.has_value());
    expect_same_state(*fresh.state, example_state());
    EXPECT_EQ(fresh.dim, 2u);
    EXPECT_EQ(fresh.score_scratch.buffer, std::vector<float>(128, 0.0f));
}

TEST_F(StateFile, RelativeTargetInTheCurrentDirectory) {
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    // The working directory belongs to the whole process. It is changed for the saves and loads
    // alone and put back before the listing and before TearDown removes the directory.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    persist::save(*core, "a/b/c/state.bin");
    persist::save(*core, "./plain.bin");
    kivr::router::RouterCore back(0);
    persist::load(back, "a/b/c/state.bin");
    // The file saved as "./plain.bin" must be found under its shorter name.
    persist::load(back, "plain.bin");
    ASSERT_EQ(::chdir(old_cwd), 0);
    EXPECT_EQ(listing("a/b/c"), Names{"state.bin"});
    EXPECT_EQ(listing(), (Names{"a", "plain.bin"}));
}

// Bodies on both sides of the 8192-byte buffer (8176 after the header) are written whole.
TEST_F(StateFile, BodiesAroundTheBufferSizeAreWrittenWhole) {
    KivRouterState s = example_state();
    // Measures the body with an empty doc_ids, so that any target size can be reached by adding
    // ids. Nothing else in the state depends on the length of this list.
    s.doc_ids.clear();
    const std::size_t empty_ids = persist::encode_router_state(s).size();
    for (std::size_t target : {8175u, 8176u, 8177u, 8191u, 8192u, 8193u, 20000u}) {
        // "[]" grows by 1 byte for a first id 7 or 2 for a first id 10, then by 2 per ",7".
        KivRouterState t = s;
        // The empty body has 384 bytes. For 8175 there are 7791 to add: an odd number, so a 7 (1
        // byte) and (7791 - 1) / 2 = 3895 times ",7". For 8176 there are 7792: a 10 (2 bytes) and
        // (7792 - 2) / 2 = 3895 times ",7". Picking the first id by parity is what makes every
        // size reachable.
        const std::size_t extra = target - empty_ids;
        t.doc_ids.push_back(extra % 2 ? 7 : 10);
        t.doc_ids.resize(1 + (extra - (extra % 2 ? 1 : 2)) / 2, 7);
        const std::string body = persist::encode_router_state(t);
        // Guards the arithmetic above: with another size the case would no longer sit at the edge
        // it is meant for.
        ASSERT_EQ(body.size(), target);
        std::unique_ptr<kivr::router::RouterCore> core(core_with(t, 2));
        persist::save(*core, path("b.bin"));
        EXPECT_EQ(read_file(path("b.bin")), header(1, body.size()) + body) << body.size();
        kivr::router::RouterCore back(0);
        persist::load(back, path("b.bin"));
        ASSERT_TRUE(back.state.has_value());
        EXPECT_EQ(back.state->doc_ids, t.doc_ids);
    }
}

TEST_F(StateFile, SaveFailures) {
    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    // A regular file used as if it were a directory in the cases below, and checked at the end for
    // being unchanged.
    write_file(path("notes.txt"), "notes");
    ::mkdir(path("target_dir").c_str(), 0777);
    // The code shows which step fails. Making a directory at the name of an existing file gives
    // 17, and making one below a file gives 20. A trailing slash asks for a directory, so a new
    // file cannot be renamed to such a name and the error is 20 as well.
    const struct {
        // A std::string with its own length, needed for the targets with a NUL inside; their
        // literals carry the s suffix, without which they would end at the NUL. Such a path is
        // refused as a whole: the first one leaves no directory "new" behind.
        std::string target;
        std::string error;
    } cases[] = {
        {path("notes.txt/router.bin"), "save failed: IO error: File exists (os error 17)"},
        {path("notes.txt/sub/router.bin"), "save failed: IO error: Not a directory (os error 20)"},
        {path("new\0dir/router.bin"s),
         "save failed: IO error: file name contained an unexpected NUL byte"},
        {path("router\0.bin"s),
         "save failed: IO error: file name contained an unexpected NUL byte"},
        {path("router.b\0n"s), "save failed: IO error: file name contained an unexpected NUL byte"},
        {path("notes.txt/"), "save failed: IO error: Not a directory (os error 20)"},
        {path("missing.bin/"), "save failed: IO error: Not a directory (os error 20)"},
        // A directory is refused by the rename, in its words for each spelling.
        {path("target_dir"), "save failed: IO error: Is a directory (os error 21)"},
        {path("target_dir/"), "save failed: IO error: Not a directory (os error 20)"},
        {path("target_dir//"), "save failed: IO error: Not a directory (os error 20)"},
        {path("target_dir/."), "save failed: IO error: Device or resource busy (os error 16)"},
        // Paths that name no file.
        {"", "save failed: IO error: No such file or directory (os error 2)"},
        {"/", "save failed: IO error: Is a directory (os error 21)"},
        {path("target_dir/.."), "save failed: IO error: Is a directory (os error 21)"},
        {path("made/.."), "save failed: IO error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        // All cases share one directory, so anything a failed save left would show in the listing
        // after the loop.
        EXPECT_EQ(user_error([&] { persist::save(*core, c.target); }), c.error) << c.target;
    }
    // Nothing is left behind but the directory made above "made/..".
    EXPECT_EQ(listing(), (Names{"made", "notes.txt", "target_dir"}));
    EXPECT_EQ(listing("target_dir"), Names{});
    EXPECT_EQ(listing("made"), Names{});
    EXPECT_EQ(read_file(path("notes.txt")), "notes");
}

// A write the system refuses part way (here: past a file size limit) leaves the target as it
// was and removes the temporary file; the buffered and the direct path alike.
TEST_F(StateFile, WriteFailureLeavesTargetAndNoTemporaryFile) {
    // 5000 ids of one digit take 9999 bytes with their commas, which brings the body to 10383.
    KivRouterState big = example_state();
    big.doc_ids.assign(5000, 7);  // a body of more than 8192 bytes is written directly
    for (const KivRouterState& s : {example_state(), big}) {
        // Written before the limit is lowered, and again in each round, so both kinds of body
        // start from the same old target.
        write_file(path("router.bin"), "old");
        std::unique_ptr<kivr::router::RouterCore> core(core_with(s, 2));
        struct rlimit old_limit;
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        struct rlimit small = old_limit;
        // Only the soft limit is lowered. An unprivileged process may raise it again up to the
        // hard limit, which stays as it was. 100 bytes is less than the 422 of the small file, so
        // both sizes run into it.
        small.rlim_cur = 100;
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with error 27
        // instead, which is what the test wants to see; so this has to come before the limit.
        auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The result is kept, and limit and signal handler are put back before any check runs: the
        // limit would also hold for files the test framework writes.
        const std::string error = user_error([&] { persist::save(*core, path("router.bin")); });
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(error, "save failed: IO error: File too large (os error 27)");
        EXPECT_EQ(read_file(path("router.bin")), "old");
        EXPECT_EQ(listing(), Names{"router.bin"});
    }
}

TEST_F(StateFile, SaveWithoutStateTouchesNothing) {
    kivr::router::RouterCore core(3);
    // The missing state is noticed before the path is touched, so not even the directory "x" is
    // made.
    EXPECT_EQ(user_error([&] { persist::save(core, path("x/y.bin")); }),
              "no state to save; call build() first");
    EXPECT_FALSE(exists(path("x")));
}

// Files that only look like temporary files are someone else's.
TEST_F(StateFile, SaveReplacesTargetAndLeavesOtherFilesAlone) {
    write_file(path("router.bin"), "old state");
    // The third name has exactly the form of save's own temporary files, for the number 0. The
    // form of a name is no reason to delete a file: save must remove only what it created itself.
    const std::vector<std::string> others = {"router.tmp", "router.bin.tmp",
                                             "router.bin.0000000000000000.tmp", "x.tmp"};
    for (const std::string& name : others) write_file(path(name), "keep " + name);
    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    persist::save(*core, path("router.bin"));
    persist::save(*core, path("x.bin"));
    EXPECT_EQ(read_file(path("router.bin")), header(1, 406) + EXAMPLE_BODY);
    EXPECT_EQ(read_file(path("x.bin")), header(1, 406) + EXAMPLE_BODY);
    for (const std::string& name : others) EXPECT_EQ(read_file(path(name)), "keep " + name);
    // The others and the two targets, 4 + 2 = 6 entries: neither a lost file nor a leftover.
    EXPECT_EQ(listing().size(), others.size() + 2);
}

TEST_F(StateFile, TargetNamedTmpIsNotItsOwnTemporaryFile) {
    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    persist::save(*core, path("x.tmp"));
    // The temporary name is made by adding to "x.tmp", so it differs from the target even though
    // both end in .tmp.
    EXPECT_EQ(read_file(path("x.tmp")), header(1, 406) + EXAMPLE_BODY);
    EXPECT_EQ(listing(), Names{"x.tmp"});

    // A directory at the old rule's name is no obstacle, and is left as it is.
    write_file(path("y.tmp"), "precious");
    ::mkdir(path("y.tmp.tmp").c_str(), 0777);
    persist::save(*core, path("y.tmp"));
    EXPECT_EQ(read_file(path("y.tmp")), header(1, 406) + EXAMPLE_BODY);
    EXPECT_TRUE(is_dir(path("y.tmp.tmp")));

    // Behind a trailing separator the target is not a directory; it is kept whole.
    write_file(path("z.tmp"), "precious");
    // The temporary file is made beside z.tmp, and it is the rename to "z.tmp/" that fails. The
    // old content must survive and the temporary file must go.
    EXPECT_EQ(user_error([&] { persist::save(*core, path("z.tmp/")); }),
              "save failed: IO error: Not a directory (os error 20)");
    EXPECT_EQ(read_file(path("z.tmp")), "precious");
    EXPECT_EQ(listing(), (Names{"x.tmp", "y.tmp", "y.tmp.tmp", "z.tmp"}));
}

TEST(StateFilePaths, TempPathLiesBesideTheTargetAndNeverNamesIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // target, the directory part both share
        {"a/router.bin", "a/"}, {"x.tmp", ""},  {"x.tmp/", ""},
        {"a/x.tmp/.", "a/"},    {".tmp", ""},   {"x.0000000000000000.tmp", ""},
        {"/r.bin", "/"},        {"a//b/c", "a//b/"},
    };
    for (const auto& [target, dir] : cases) {
        // The smallest, the next and the largest number. The target "x.0000000000000000.tmp"
        // together with 0 is the pair most likely to clash.
        for (std::uint64_t u : {std::uint64_t{0}, std::uint64_t{1}, U64_MAX}) {
            const std::optional<std::string> temp = persist::temp_path_for(target, u);
            ASSERT_TRUE(temp.has_value()) << target;
            // If the two were equal, save would write into the very file it must leave alone until
            // the new one is complete.
            EXPECT_NE(*temp, target);
            EXPECT_TRUE(temp->starts_with(dir)) << *temp;
            // No further slash after the shared part means the same directory. A rename replaces
            // the target in one step only within one file system, and a neighbour in the same
            // directory is on it.
            EXPECT_EQ(temp->find('/', dir.size()), std::string::npos) << *temp;
        }
    }
}

// Save's names come from this sequence while an object of this type lives.
class CountedUniqueParts {
public:
    // The counter is set to 0 before the source is installed, so the first number drawn is 0. The
    // source is a lambda without captures, which is why the counter is static; two objects alive
    // at once would share it.
    CountedUniqueParts() {
        next_ = 0;
        persist::set_temp_unique_source([] { return next_++; });
    }
    // Runs when the test ends, also after a fatal failure, so later tests do not draw from this
    // counter.
    ~CountedUniqueParts() { persist::set_temp_unique_source(nullptr); }
    // Starts the sequence again without installing the source a second time.
    static void restart() { next_ = 0; }

private:
    // Atomic, so that saves on several threads would still draw different numbers.
    static inline std::atomic<std::uint64_t> next_{0};
};

// Whatever waits at the names save draws (a link to a victim, a dangling link, someone's file, a
// directory) is never opened or followed: save moves on to a fresh name, and gives up with the
// system's error only when every name it tries is taken.
TEST_F(StateFile, PlantedEntriesAtTemporaryNamesAreNeverOpened) {
    write_file(path("victim"), "victim");
    write_file(path("router.bin"), "old");
    const std::string target = path("router.bin");
    // The path save will try for the number u, worked out by the same function, so the obstacles
    // lie exactly where save looks.
    const auto name = [&](std::uint64_t u) { return *persist::temp_path_for(target, u); };
    ASSERT_EQ(::symlink(path("victim").c_str(), path("router.tmp").c_str()), 0);  // the old name
    ASSERT_EQ(::symlink(path("victim").c_str(), name(0).c_str()), 0);
    ASSERT_EQ(::symlink(path("victim").c_str(), name(1).c_str()), 0);
    // A dangling link is the case a check for existence by stat would miss: it reports no file,
    // and creating one there would make "nowhere".
    ASSERT_EQ(::symlink(path("nowhere").c_str(), name(2).c_str()), 0);
    write_file(name(3), "someone's file");
    ASSERT_EQ(::mkdir(name(4).c_str(), 0777), 0);
    // Taken before the save. router.bin is already in it, so after the save the list must be the
    // same, with no entry more or less.
    const Names planted = listing();

    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    CountedUniqueParts counted;
    // The numbers 0 to 4 are taken, so the sixth try, with 5, succeeds and is renamed to the
    // target.
    persist::save(*core, target);
    EXPECT_EQ(read_file(target), header(1, 406) + EXAMPLE_BODY);
    EXPECT_EQ(read_file(path("victim")), "victim");
    EXPECT_EQ(read_file(name(3)), "someone's file");
    EXPECT_FALSE(exists(path("nowhere")));
    EXPECT_EQ(listing(), planted);

    // All 16 names taken: the clash is reported and nothing changes.
    for (std::uint64_t u = 5; u < 16; ++u) {
        // Adds 5 to 15 to the five entries already there, which makes 16.
        ASSERT_EQ(::symlink(path("victim").c_str(), name(u).c_str()), 0);
    }
    write_file(target, "old");
    const Names all = listing();
    // The first save has drawn 0 to 5. Without the restart the next one would begin at 6 and find
    // 16 free.
    CountedUniqueParts::restart();
    EXPECT_EQ(user_error([&] { persist::save(*core, target); }),
              "save failed: IO error: File exists (os error 17)");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(path("victim")), "victim");
    EXPECT_EQ(listing(), all);
}

// A device, FIFO or socket at the target is refused before anything is created or changed.
TEST_F(StateFile, TargetsThatAreNotFilesAreRefusedUntouched) {
    // Opening a FIFO to write can block until someone reads from it, so a save that opened its
    // target could hang here.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = path("sock");
    // sun_path is a small fixed array. With a long TMPDIR the path would not fit, and the copy
    // below, which includes the closing NUL, would run over its end.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    // bind is what creates the entry in the directory. It stays after the descriptor is closed, so
    // no listener is needed.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    // The type is named in the message, so each kind of entry has its own text.
    struct {
        std::string name;
        std::string error;
    } cases[] = {
        {"fifo", "target is a FIFO, not a regular file"},
        {"sock", "target is a socket, not a regular file"},
        {"chr", "target is a character device, not a regular file"},  // what /dev/full is
        {"blk", "target is a block device, not a regular file"},
    };
    // Device nodes need root, or a container that allows them.
    const bool devices = ::mknod(path("chr").c_str(), S_IFCHR | 0666, ::makedev(1, 7)) == 0 &&
                         ::mknod(path("blk").c_str(), S_IFBLK | 0600, ::makedev(7, 0)) == 0;
    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    const Names before = listing();
    for (const auto& c : cases) {
        // Where the nodes could not be made, these two cases have nothing to save to.
        if (!devices && (c.name == "chr" || c.name == "blk")) continue;
        // Inode, mode and device number are compared before and after. A target replaced by rename
        // would have another inode even if all else looked the same.
        const struct stat old_st = lstat_of(path(c.name));
        EXPECT_EQ(user_error([&] { persist::save(*core, path(c.name)); }),
                  "save failed: IO error: " + c.error);
        const struct stat st = lstat_of(path(c.name));
        EXPECT_EQ(st.st_ino, old_st.st_ino) << c.name;
        EXPECT_EQ(st.st_mode, old_st.st_mode) << c.name;
        EXPECT_EQ(st.st_rdev, old_st.st_rdev) << c.name;
        EXPECT_EQ(listing(), before);
    }
    // A link to one is a link: replaced by the new file, the FIFO behind it untouched.
    ASSERT_EQ(::symlink(path("fifo").c_str(), path("link").c_str()), 0);
    // The entry itself is judged, not what it leads to, so a link to a FIFO is replaced like any
    // other link.
    persist::save(*core, path("link"));
    EXPECT_TRUE(S_ISREG(lstat_of(path("link")).st_mode));
    EXPECT_TRUE(S_ISFIFO(lstat_of(path("fifo")).st_mode));
    // Comes last, so the cases that could run have run; the skip records that the test was not
    // complete.
    if (!devices) GTEST_SKIP() << "no device nodes here: only the FIFO and the socket were tried";
}

// A regular target's permission bits pass to the new file whatever the umask; a new target, or a
// symbolic link, gets 0666 less the umask.
TEST_F(StateFile, PermissionBitsOfTheTarget) {
    // New files get 0666 with the umask bits taken off: 022 gives 0644, 077 gives 0600. For an
    // existing file the umask must not count: 0751 survives even a umask of 0777, which would
    // strip every bit of a file created in the plain way.
    const struct {
        const char* name;
        // Signed and wider than the mode, so that -1 can stand apart from the valid mode 0000.
        int existing;  // -1: no file yet
        mode_t umask;
        mode_t want;
    } cases[] = {
        {"private.bin", 0600, 022, 0600}, {"open.bin", 0666, 022, 0666},
        {"group.bin", 0640, 077, 0640},   {"exec.bin", 0751, 0777, 0751},
        {"none.bin", 0000, 022, 0000},    {"new.bin", -1, 022, 0644},
        {"new2.bin", -1, 077, 0600},      {"new3.bin", -1, 0, 0666},
    };
    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    for (const auto& c : cases) {
        if (c.existing >= 0) {
            write_file(path(c.name), "old");
            ASSERT_EQ(::chmod(path(c.name).c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        // The umask is process-wide as well, so it is set for the two saves and then put back.
        const mode_t old_umask = ::umask(c.umask);
        persist::save(*core, path(c.name));
        // The second save finds a regular file whose bits it must carry over. For none.bin that
        // file can be neither read nor written by its owner, so replacing it must not depend on
        // opening it.
        persist::save(*core, path(c.name));  // and once more over the file save made
        ::umask(old_umask);
        const struct stat st = lstat_of(path(c.name));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask takes in the set-id and sticky bits, which must not appear on the new file.
        EXPECT_EQ(st.st_mode & 07777, c.want) << c.name;
    }

    // A link is replaced, not written through; where it pointed stays as it was.
    write_file(path("dest.bin"), "dest");
    ::chmod(path("dest.bin").c_str(), 0600);
    // The link text is relative, so it is resolved from the directory the link lies in, not from
    // the working directory.
    ASSERT_EQ(::symlink("dest.bin", path("link.bin").c_str()), 0);
    ASSERT_EQ(::symlink("gone.bin", path("dangling.bin").c_str()), 0);
    // 022 gives 0644, which differs from the 0600 of dest.bin. If save took the bits from the file
    // behind the link, the check below would see it.
    const mode_t old_umask = ::umask(022);
    persist::save(*core, path("link.bin"));
    persist::save(*core, path("dangling.bin"));
    ::umask(old_umask);
    for (const char* link : {"link.bin", "dangling.bin"}) {
        const struct stat st = lstat_of(path(link));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << link;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << link;
        EXPECT_EQ(read_file(path(link)), header(1, 406) + EXAMPLE_BODY);
    }
    EXPECT_EQ(read_file(path("dest.bin")), "dest");
    EXPECT_EQ(lstat_of(path("dest.bin")).st_mode & 07777, 0600u);
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(exists(path("gone.bin")));
}

// Threads saving to one target and to a sibling with the same stem, while another thread loads:
// every call succeeds and every file holds one whole state that was saved to it.
TEST_F(StateFile, ConcurrentSavesEachLeaveAWholeStateOfTheirOwn) {
    // The ids serve as a label: they tell which state a file holds, and their number is free, so
    // the state stays valid.
    const auto with_ids = [](std::vector<std::uint64_t> ids) {
        KivRouterState s = example_state();
        s.doc_ids = std::move(ids);
        return s;
    };
    // Bodies on both sides of the write buffer, so both write paths race.
    const std::vector<std::vector<std::uint64_t>> bin_ids = {
        {1}, std::vector<std::uint64_t>(3000, 2), {3, 3}};
    const std::vector<std::uint64_t> json_ids(5, 4);
    std::vector<std::unique_ptr<kivr::router::RouterCore>> cores;
    for (const auto& ids : bin_ids) cores.emplace_back(core_with(with_ids(ids), 2));
    std::unique_ptr<kivr::router::RouterCore> json_core(core_with(with_ids(json_ids), 2));
    // Saved before the threads start, so the loading thread finds a file from its first round on.
    // From then on a rename replaces it, and there must be no moment without one.
    persist::save(*cores[0], path("a.bin"));

    constexpr int ROUNDS = 150;
    // Three savers for a.bin and one for a.json. The loading thread runs until this reaches 0.
    std::atomic<int> savers_left{static_cast<int>(cores.size()) + 1};
    // One slot per thread: three for a.bin, one for a.json and the last for the loader. No slot is
    // shared and the vector does not grow, so no lock is needed and the references stay valid.
    std::vector<std::string> errors(cores.size() + 2);
    std::vector<std::thread> threads;
    const auto saver = [&](const kivr::router::RouterCore& core, std::string target,
                           std::string& error) {
        // Stops at its first error, which is the one worth reading.
        for (int i = 0; i < ROUNDS && error.empty(); ++i) {
            try {
                persist::save(core, target);
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        // Reached after an error as well, because the exception is caught inside the loop.
        // Otherwise the loader would wait for ever and the join would hang.
        --savers_left;
    };
    for (std::size_t i = 0; i < cores.size(); ++i) {
        // std::thread copies its arguments, so the core and the error slot are passed as
        // references explicitly. The path is copied, as the temporary string is gone after this
        // statement.
        threads.emplace_back(saver, std::cref(*cores[i]), path("a.bin"), std::ref(errors[i]));
    }
    threads.emplace_back(saver, std::cref(*json_core), path("a.json"),
                         std::ref(errors[cores.size()]));
    // A plain int is enough: the loader alone changes it, and it is read after the join.
    int loads = 0;
    threads.emplace_back([&] {
        std::string& error = errors.back();
        while (savers_left > 0 && error.empty()) {
            // A new object in each round, so a state from the round before cannot stand in for one
            // that was not loaded.
            kivr::router::RouterCore back(0);
            try {
                persist::load(back, path("a.bin"));
                // A file with the bytes of two saves mixed would fail to decode or to validate, or
                // give ids that are none of the three lists.
                if (std::find(bin_ids.begin(), bin_ids.end(), back.state->doc_ids) ==
                    bin_ids.end()) {
                    error = "a.bin holds a state not saved to it";
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
            ++loads;
        }
    });
    for (std::thread& t : threads) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    EXPECT_GT(loads, 0);

    kivr::router::RouterCore back(0);
    persist::load(back, path("a.json"));
    EXPECT_EQ(back.state->doc_ids, json_ids);
    persist::load(back, path("a.bin"));
    // Any of the three savers may have been the last, so the test asks for one of their states and
    // not for a certain one.
    EXPECT_NE(std::find(bin_ids.begin(), bin_ids.end(), back.state->doc_ids), bin_ids.end());
    EXPECT_EQ(listing(), (Names{"a.bin", "a.json"}));
}

// The count includes "." and ".." and the descriptor that opendir itself uses. That is the same
// surplus on each call, so the number means something only when compared with another call.
std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// When the buffer of the writer or of the reader cannot be allocated, the descriptor is closed
// and save's temporary file removed.
TEST_F(StateFile, FailedBufferAllocationReleasesTheFile) {
    write_file(path("router.bin"), "old");
    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    // Taken before anything fails; both counts below are compared with it.
    const std::size_t fds = open_descriptors();
    // Arms the hook with exactly the size of the file buffer. Only a request of that size sets it
    // off, so the small allocations before it go through and the failure comes when a file is
    // already open.
    fail_next_allocation_of = persist::IO_BUFFER_CAPACITY;
    EXPECT_THROW(persist::save(*core, path("router.bin")), std::bad_alloc);
    EXPECT_EQ(fail_next_allocation_of, 0u);  // it was the writer's buffer that failed
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(listing(), Names{"router.bin"});
    EXPECT_EQ(read_file(path("router.bin")), "old");

    // The hook has disarmed itself, so this save works, and it gives the load below a valid file
    // to fail on.
    persist::save(*core, path("router.bin"));
    kivr::router::RouterCore back(0);
    fail_next_allocation_of = persist::IO_BUFFER_CAPACITY;
    EXPECT_THROW(persist::load(back, path("router.bin")), std::bad_alloc);
    EXPECT_EQ(fail_next_allocation_of, 0u);
    EXPECT_EQ(open_descriptors(), fds);
    // A load that fails must not leave part of a state.
    EXPECT_FALSE(back.state.has_value());
}

TEST_F(StateFile, NonFiniteValuesAreRefusedBeforeAnyFileExists) {
    // Each message gives the table and the index of the value. The second case poisons two tables,
    // and centroid_dists is named although idf was bad too: the tables are looked at in the order
    // of the body, not of the edits.
    const struct {
        void (*poison)(KivRouterState&);
        const char* error;
    } cases[] = {
        {[](KivRouterState& s) { s.codebook.cquant[2] = NAN; },
         "save failed: serialization error: non-finite value in cquant at index 2"},
        {[](KivRouterState& s) {
             s.codebook.idf[0] = NAN;
             s.codebook.centroid_dists[3] = INFINITY;
         },
         "save failed: serialization error: non-finite value in centroid_dists at index 3"},
        {[](KivRouterState& s) { s.codebook.idf[1] = -INFINITY; },
         "save failed: serialization error: non-finite value in idf at index 1"},
    };
    for (const auto& c : cases) {
        KivRouterState s = example_state();
        c.poison(s);
        std::unique_ptr<kivr::router::RouterCore> core(core_with(s, 2));
        EXPECT_EQ(user_error([&] { persist::save(*core, path("sub/state.bin")); }), c.error);
        // Holds when "sub" is empty and also when it was not made at all.
        EXPECT_EQ(listing("sub"), Names{});
    }
    // The writer itself keeps the format's null for them.
    KivRouterState s = example_state();
    s.codebook.idf[1] = NAN;
    // So the refusal belongs to save. Whoever calls the encoder directly gets a body with null,
    // which the reader does not take back.
    EXPECT_NE(persist::encode_router_state(s).find("\"idf\":[0.0,null]"), std::string::npos);
}

TEST_F(StateFile, PermissionDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
    // 0500 allows listing and entering, but no new entries. The first save fails when it makes
    // "sub", the second when it makes its temporary file; both report 13.
    ASSERT_EQ(::mkdir(path("locked").c_str(), 0500), 0);
    std::unique_ptr<kivr::router::RouterCore> core(core_with(example_state(), 2));
    EXPECT_EQ(user_error([&] { persist::save(*core, path("locked/sub/r.bin")); }),
              "save failed: IO error: Permission denied (os error 13)");
    EXPECT_EQ(user_error([&] { persist::save(*core, path("locked/r.bin")); }),
              "save failed: IO error: Permission denied (os error 13)");
    write_file(path("unreadable.bin"), header(1, 406) + EXAMPLE_BODY);
    ::chmod(path("unreadable.bin").c_str(), 0);
    kivr::router::RouterCore back(0);
    EXPECT_EQ(user_error([&] { persist::load(back, path("unreadable.bin")); }),
              "load failed: IO error: Permission denied (os error 13)");
}

TEST_F(StateFile, LoadFailures) {
    ::mkdir(path("a_dir").c_str(), 0777);
    const std::string good = header(1, 406) + EXAMPLE_BODY;
    // The cases fix the order of the checks. Three wrong bytes are too short to judge, four are a
    // wrong magic. Eight bytes with version 2 are refused for the version, although the length is
    // missing. With 405 as the length the reader sees all but the last brace, and the error is at
    // column 405.
    const struct {
        std::string bytes;  // written to the file unless empty
        // A length larger than the file, even 2^64 - 1, must end as a short read: the number in
        // the header is not proof that so many bytes exist.
        std::string error;
    } cases[] = {
        {"KIV", "load failed: IO error: failed to fill whole buffer"},
        {"XYZ", "load failed: IO error: failed to fill whole buffer"},
        {"XYZW", "load failed: invalid file magic"},
        {"KIVX", "load failed: invalid file magic"},
        {"kIVR" + good.substr(4), "load failed: invalid file magic"},
        {"KIVR", "load failed: IO error: failed to fill whole buffer"},
        {"KIVR\1\0\0", "load failed: IO error: failed to fill whole buffer"},
        {header(0, 406) + EXAMPLE_BODY, "load failed: unsupported version 0"},
        {header(2, 406).substr(0, 8), "load failed: unsupported version 2"},
        {header(0xFFFFFFFFu, 0), "load failed: unsupported version 4294967295"},
        {header(1, 406).substr(0, 15), "load failed: IO error: failed to fill whole buffer"},
        {header(1, U64_MAX) + EXAMPLE_BODY, "load failed: IO error: failed to fill whole buffer"},
        {header(1, 407) + EXAMPLE_BODY, "load failed: IO error: failed to fill whole buffer"},
        {header(1, 0),
         "load failed: serialization error: EOF while parsing a value at line 1 column 0"},
        {header(1, 0) + EXAMPLE_BODY,
         "load failed: serialization error: EOF while parsing a value at line 1 column 0"},
        {header(1, 405) + EXAMPLE_BODY,
         "load failed: serialization error: EOF while parsing an object at line 1 column 405"},
        {header(1, 2) + "{}",
         "load failed: serialization error: missing field `codebook` at line 1 column 2"},
        {header(1, 406) +
             replace_once(EXAMPLE_BODY, "\"cquant\":[0.6,", "\"cquant\":[null,"),
         "load failed: serialization error: invalid type: null, expected f32 at line 1 column "
         "27"},
    };
    for (const auto& c : cases) {
        write_file(path("f.bin"), c.bytes);
        // 9 occurs nowhere in the files, so a dim that was changed by a failed load would be seen.
        kivr::router::RouterCore core(9);
        EXPECT_EQ(user_error([&] { persist::load(core, path("f.bin")); }), c.error)
            << "file of " << c.bytes.size() << " bytes";
        EXPECT_FALSE(core.state.has_value());
        EXPECT_EQ(core.dim, 9u);
    }
    kivr::router::RouterCore core(9);
    EXPECT_EQ(user_error([&] { persist::load(core, path("missing.bin")); }),
              "load failed: IO error: No such file or directory (os error 2)");
    EXPECT_EQ(user_error([&] { persist::load(core, path("a_dir")); }),
              "load failed: IO error: Is a directory (os error 21)");
    EXPECT_EQ(user_error([&] { persist::load(core, ""); }),
              "load failed: IO error: No such file or directory (os error 2)");
    // The NUL is appended as a string of length 1, since a literal would end before it. f.bin
    // exists, so a path cut at the NUL would open it and give another result.
    EXPECT_EQ(user_error([&] { persist::load(core, path("f.bin") + std::string(1, '\0')); }),
              "load failed: IO error: file name contained an unexpected NUL byte");
}

TEST_F(StateFile, LoadIgnoresBytesAfterTheBody) {
    // The length in the header decides where the body ends: 406 bytes are decoded, and the rest
    // would be "trailing characters" if it reached the reader.
    write_file(path("f.bin"), header(1, 406) + EXAMPLE_BODY + "garbage\xff after the body");
    kivr::router::RouterCore core(0);
    persist::load(core, path("f.bin"));
    ASSERT_TRUE(core.state.has_value());
    expect_same_state(*core.state, example_state());
}

TEST_F(StateFile, LoadReadsLargeBodies) {
    std::mt19937_64 rng(5);
    KivRouterState s = example_state();
    // Makes a body many times the size of the file buffer, with all ids in range so that load
    // accepts it.
    for (int d = 0; d < 20000; ++d) {
        s.doc_profiles.push_back(DocProfile{{0, 1, 1, 0}, {0, 1}});
        // The offset is the number of codes so far, so it must be taken before this document's
        // four are added. The example has 2 codes, so the first new document starts at 2 and the
        // next at 6.
        s.flat_codes.offsets.push_back(static_cast<std::uint32_t>(s.flat_codes.codes.size()));
        s.flat_codes.lengths.push_back(4);
        for (int k = 0; k < 4; ++k) s.flat_codes.codes.push_back(k & 1);
        // Random 64-bit ids differ in length, so the edges of the buffer fall at ever different
        // places in the text.
        s.doc_ids.push_back(rng());
    }
    std::unique_ptr<kivr::router::RouterCore> core(core_with(s, 2));
    persist::save(*core, path("big.bin"));
    kivr::router::RouterCore back(0);
    persist::load(back, path("big.bin"));
    ASSERT_TRUE(back.state.has_value());
    expect_same_state(*back.state, s);
}

// ---------------------------------------------------------------------------------------------
// load installs the whole state or nothing

class PersistLoad : public TempDir {
protected:
    // A built object: its own state, a dim that differs from the file's, a grown scratch.
    void SetUp() override {
        // The base version makes the directory and must run first; overriding it without this call
        // would leave dir_ empty.
        TempDir::SetUp();
        KivRouterState mine = example_state();
        mine.doc_ids = {42};
        mine.ctop_r = 9;
        // 5 is neither the 2 in the file nor the value in this state's own codebook, so it shows
        // whether load has set it.
        core_.reset(core_with(mine, 5));
        core_->score_scratch.buffer.assign(1000, 0.5f);
        // A copy as text is enough to compare by, since encoding keeps every finite float exactly.
        before_ = persist::encode_router_state(*core_->state);
    }

    // State, dim and scratch are looked at together, because a load that had changed one of them
    // before it failed would leave an object whose parts do not fit each other.
    void expect_unchanged() const {
        ASSERT_TRUE(core_->state.has_value());
        EXPECT_EQ(persist::encode_router_state(*core_->state), before_);
        EXPECT_EQ(core_->dim, 5u);
        EXPECT_EQ(core_->score_scratch.buffer, std::vector<float>(1000, 0.5f));
    }

    std::unique_ptr<kivr::router::RouterCore> core_;
    std::string before_;
};

TEST_F(PersistLoad, SuccessReplacesStateDimAndScratch) {
    write_file(path("s.bin"), header(1, 406) + EXAMPLE_BODY);
    persist::load(*core_, path("s.bin"));
    ASSERT_TRUE(core_->state.has_value());
    expect_same_state(*core_->state, example_state());
    EXPECT_EQ(core_->dim, 2u);
    // The old buffer held 1000 values of 0.5. It must shrink to the new size and be zeroed, not
    // just be kept because it is large enough.
    EXPECT_EQ(core_->score_scratch.buffer, std::vector<float>(64 * 2, 0.0f));
}

TEST_F(PersistLoad, FailuresLeaveTheObjectUnchanged) {
    // One file for each later stage at which load can fail: the magic, the decoding of the body
    // and the check of the decoded state. The fourth case has no file at all.
    write_file(path("magic.bin"), "NOPE" + header(1, 406).substr(4) + EXAMPLE_BODY);
    write_file(path("body.bin"), header(1, 3) + "{x}");
    // Code 7 is a valid u16, so this body decodes without error and only validate_state finds it,
    // the last moment before the state would be installed.
    const std::string bad_code =
        replace_once(EXAMPLE_BODY, "\"codes\":[1,1]", "\"codes\":[1,7]");
    write_file(path("state.bin"), header(1, bad_code.size()) + bad_code);
    const struct {
        std::string file;
        const char* error;
    } cases[] = {
        {path("missing.bin"), "load failed: IO error: No such file or directory (os error 2)"},
        {path("magic.bin"), "load failed: invalid file magic"},
        {path("body.bin"),
         "load failed: serialization error: key must be a string at line 1 column 2"},
        {path("state.bin"),
         "load failed: invalid state: flat_codes.codes[1] is 7, expected below n_fine = 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_error([&] { persist::load(*core_, c.file); }), c.error);
        // The same object goes through all cases, so a change made by one would also show in those
        // after it.
        expect_unchanged();
    }
}

// The state is tested before the scratch is sized from n_fine: a count too large for any
// scratch is an invalid state like any other, not an internal fault.
TEST_F(PersistLoad, HugeFineCountsAreInvalidStatesAndChangeNothing) {
    // 65537 is the first count past the limit. The scratch takes 64 floats per fine centroid, so
    // 2^55 = 36028797018963968 would need 2^61 floats or 2^63 bytes, just too much for a vector,
    // and the count before it just fits. For 2^63 the product 64 x n_fine wraps to 0 in 64 bits
    // and would look harmless.
    for (const char* n_fine : {"65537", "36028797018963967", "36028797018963968",
                               "9223372036854775808", "18446744073709551615"}) {
        const std::string body =
            replace_once(EXAMPLE_BODY, "\"n_fine\":2", "\"n_fine\":"s + n_fine);
        write_file(path("huge.bin"), header(1, body.size()) + body);
        // An internal fault would report on stderr, so the stream is captured around the call and
        // must be empty.
        testing::internal::CaptureStderr();
        EXPECT_EQ(user_error([&] { persist::load(*core_, path("huge.bin")); }),
                  "load failed: invalid state: n_fine is "s + n_fine +
                      ", at most 65536 is supported");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no fault report
        expect_unchanged();
    }
}

TEST_F(PersistLoad, FailureOnANewObjectLeavesItWithoutState) {
    // No state, a dim of 4 and an empty scratch: each must still be so after the refused file.
    kivr::router::RouterCore fresh(4);
    write_file(path("v2.bin"), header(2, 406) + EXAMPLE_BODY);
    EXPECT_EQ(user_error([&] { persist::load(fresh, path("v2.bin")); }),
              "load failed: unsupported version 2");
    EXPECT_FALSE(fresh.state.has_value());
    EXPECT_EQ(fresh.dim, 4u);
    EXPECT_TRUE(fresh.score_scratch.buffer.empty());
}

}  // namespace
