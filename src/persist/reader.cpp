// The body reader: one pass over the JSON text straight into the records, no document tree.
// Every message and position reaches the caller of load, so both are kept exact.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "persist/persist.hpp"

namespace kivr::persist {

// Turns the JSON body of a state file into a KivRouterState in one forward pass, or throws
// BodyDecodeError for the first problem met. The readers share one cursor, pos_: a reader skips
// white space before its value and leaves the cursor just after the last byte it consumed, which
// is also where errors are placed. Records are read through a table of field names and a callback
// that takes the field index, lists through a callback per element, and unknown keys go to a
// skipper that keeps no value. Only syntax, types and integer ranges are tested here; whether
// counts and ids fit together is left to validate_state.
std::string BodyError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// depth_ starts here and enter fails when it reaches 0, so 127 levels may be open and the 128th is
// refused. The records themselves open at most four: the state, postings, lists and one inner
// list. Skipped values do not count, as skip_value keeps its own stack.
constexpr std::uint8_t JSON_DEPTH_LIMIT = 128;
constexpr std::uint64_t U16_MAX = 0xFFFF;
constexpr std::uint64_t U32_MAX = 0xFFFFFFFF;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

constexpr char CONTROL_CHARACTER[] =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which hex4 turns into an "invalid escape".
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts the empty string and strict UTF-8 only. Lead bytes 0xC0 and 0xC1 are left out of the
// first range because they could only start overlong forms of ASCII characters.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Compares what is left with len before the continuation bytes are read, so a sequence cut
        // off by the end of s is refused without reading past it.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The lead byte alone does not rule out overlong forms, surrogates or values past
        // U+10FFFF. For example ED A0 80 decodes to 0xD800 and F4 90 80 80 to 0x110000, and both
        // are refused here.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += len;
    }
    return true;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which decode_escape ensures. For
// example 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A found string as the messages show it: quotes and backslashes escaped, control
// characters spelt out so the message stays one printable line.
std::string quote_found_string(std::string_view s) {
    std::string out = "string \"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// A scanned number in the form its text calls for; only the member that belongs to kind means
// anything. Integers from 0 up are U64, negative ones down to -2^63 are I64, and F64 takes
// fractions, exponents, "-0" and integers outside those ranges.
struct Number {
    enum class Kind { U64, I64, F64 };
    Kind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

std::string found_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64: break;
    }
    return "floating point `" + format_f64(n.f) + "`";
}

// Gives the nearest float32, or an infinity where the value is too large for one: 1e39 is a valid
// double and comes back as infinity, not as an error. A result that rests on a tie is settled
// later, in read_f32.
float to_f32(const Number& n) {
    switch (n.kind) {
        // Straight from the integer, so it rounds once from its exact value.
        case Number::Kind::U64: return static_cast<float>(n.u);
        case Number::Kind::I64: return static_cast<float>(n.i);
        case Number::Kind::F64: break;
    }
    // Beyond the float32 overflow threshold (the largest finite value plus half an ulp,
    // which ties to the even "next" value) the nearest float32 is an infinity.
    if (std::fabs(n.f) >= 0x1.ffffffp+127) return std::copysign(INFINITY, static_cast<float>(n.f));
    return static_cast<float>(n.f);
}

// What the record readers need to know about one record type. The position of a name in names is
// the field index handed to the callback, so the order here must match the case numbers in the
// function that reads the record, and it is also the order of the array form. K may not exceed 32,
// the number of bits in the mask read_object_form keeps.
template <std::size_t K>
struct RecordDesc {
    const char* expected;    // "struct DocProfile"
    const char* array_text;  // "struct DocProfile with 2 elements"
    std::array<std::string_view, K> names;
};

constexpr RecordDesc<6> STATE_DESC{
    "struct KivRouterState",
    "struct KivRouterState with 6 elements",
    {"codebook", "doc_profiles", "doc_ids", "postings", "ctop_r", "flat_codes"}};
constexpr RecordDesc<7> CODEBOOK_DESC{
    "struct TwoStageCodebook",
    "struct TwoStageCodebook with 7 elements",
    {"cquant", "n_fine", "dim", "cindex_labels", "n_coarse", "centroid_dists", "idf"}};
constexpr RecordDesc<2> DOC_PROFILE_DESC{
    "struct DocProfile", "struct DocProfile with 2 elements", {"centroid_ids", "ctop"}};
constexpr RecordDesc<2> POSTINGS_DESC{"struct ClusterPostings",
                                      "struct ClusterPostings with 2 elements",
                                      {"lists", "cluster_reps"}};
constexpr RecordDesc<3> FLAT_CODES_DESC{"struct FlatDocCodes",
                                        "struct FlatDocCodes with 3 elements",
                                        {"codes", "offsets", "lengths"}};

// Reads one body and is then done with: neither the cursor nor depth_ is set back, and after a
// throw both stay where they were. The reader keeps a pointer into the body, not a copy, so the
// text must outlive it.
class BodyReader {
public:
    explicit BodyReader(std::string_view body) : p_(body.data()), len_(body.size()) {}

    KivRouterState decode() {
        KivRouterState state;
        read_state(state);
        skip_ws();
        if (!at_end()) fail_byte("trailing characters");
        return state;
    }

private:
    // ---- positions and errors ----

    // p is the byte index the error is reported at; line and column follow from the line
    // feeds before it (columns count bytes).
    [[noreturn]] void fail_at(std::size_t p, std::string message) const {
        std::uint64_t line = 1;
        std::size_t line_start = 0;
        std::size_t i = 0;
        while (i < p) {
            const void* lf = std::memchr(p_ + i, '\n', p - i);
            if (lf == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - p_);
            ++line;
            line_start = at + 1;
            i = at + 1;
        }
        throw BodyDecodeError(BodyError{std::move(message), line, p - line_start});
    }
    // At the byte under pos_ (its own column).
    [[noreturn]] void fail_byte(std::string message) const {
        // Adding 1 makes the column count the offending byte itself, so pos_ must be on a real
        // byte; the end of the body is reported through fail_eof instead. A raw line feed inside a
        // string is itself counted, which places that error at column 0 of the next line.
        fail_at(pos_ + 1, std::move(message));
    }
    // After reading: just after the last byte consumed.
    [[noreturn]] void fail_here(std::string message) const { fail_at(pos_, std::move(message)); }
    [[noreturn]] void fail_eof(std::string message) const { fail_at(len_, std::move(message)); }

    bool at_end() const { return pos_ >= len_; }
    // Needs pos_ < len_: the body has no terminator to rely on, so at_end is tested before each
    // new byte is looked at.
    unsigned char peek() const { return static_cast<unsigned char>(p_[pos_]); }

    void skip_ws() {
        while (pos_ < len_) {
            const char c = p_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++pos_;
        }
    }

    // Consumes the bracket or brace under pos_ as one nesting level.
    void enter() {
        // Checked before pos_ moves, so the error points at the bracket that went too deep.
        if (--depth_ == 0) fail_byte("recursion limit exceeded");
        ++pos_;
    }
    void leave() { ++depth_; }

    // The rest of a literal whose first byte was consumed.
    void expect_ident(std::string_view rest) {
        // A body that ends inside the word and a wrong letter get different messages: "nul" is an
        // EOF, "nulx" fails at the x. What follows the word is not looked at, so the x of "nullx"
        // is left for the caller to refuse.
        for (const char want : rest) {
            if (at_end()) fail_eof("EOF while parsing a value");
            if (p_[pos_] != want) fail_byte("expected ident");
            ++pos_;
        }
    }

    // ---- numbers ----

    // The number under pos_ (a '-' or a digit), by the JSON grammar.
    Number scan_number() {
        // Walks the grammar first and gathers the integer value on the way; to_double goes over
        // the same text again from start when the number turns out to be no plain integer.
        const std::size_t start = pos_;
        const bool neg = p_[pos_] == '-';
        if (neg) ++pos_;
        if (at_end()) fail_eof("EOF while parsing a value");
        std::uint64_t sig = 0;
        bool overflow = false;
        const unsigned char first = peek();
        if (first == '0') {
            ++pos_;
            // JSON allows no leading zeros, so "01" fails at the 1.
            if (!at_end() && is_digit(peek())) fail_byte("invalid number");
        } else if (first >= '1' && first <= '9') {
            while (!at_end() && is_digit(peek())) {
                const unsigned d = peek() - '0';
                if (!overflow) {
                    // Tests whether sig * 10 + d would pass U64_MAX without computing it. With sig
                    // 1844674407370955161, a next digit of 5 gives exactly U64_MAX and is kept,
                    // while 6 sets overflow. The remaining digits are still consumed, since the
                    // text has to be read to its end.
                    if (sig > (U64_MAX - d) / 10) {
                        overflow = true;
                    } else {
                        sig = sig * 10 + d;
                    }
                }
                ++pos_;
            }
        } else {
            fail_byte("invalid number");
        }
        // An integer too long for 64 bits is treated as a double from here on, so an error message
        // shows it as a floating point number.
        bool is_float = overflow;
        if (!at_end() && peek() == '.') {
            ++pos_;
            is_float = true;
            scan_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            is_float = true;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            scan_digits();
        }
        Number n{};
        if (!is_float) {
            if (!neg) {
                n.kind = Number::Kind::U64;
                n.u = sig;
                return n;
            }
            constexpr std::uint64_t I64_MIN_MAGNITUDE = std::uint64_t{1} << 63;
            if (sig != 0 && sig <= I64_MIN_MAGNITUDE) {
                n.kind = Number::Kind::I64;
                // The magnitude 2^63 has no positive int64_t to negate, so the smallest value is
                // given directly.
                n.i = sig == I64_MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(sig);
                return n;
            }
            // "-0" and negative integers below the i64 range are floats.
        }
        n.kind = Number::Kind::F64;
        n.f = to_double(start, neg);
        return n;
    }

    // One or more digits (of a fraction or an exponent).
    void scan_digits() {
        // At least one digit is required: "1." at the end of the body is an EOF, and "1.e5" fails
        // at the e.
        if (at_end()) fail_eof("EOF while parsing a value");
        if (!is_digit(peek())) fail_byte("invalid number");
        while (!at_end() && is_digit(peek())) ++pos_;
    }

    double to_double(std::size_t start, bool neg) const {
        // from_chars ignores the locale and rounds correctly, and it takes the leading minus
        // itself. scan_number has already checked the grammar, so a failure here can only concern
        // the range.
        double v = 0.0;
        const auto res = std::from_chars(p_ + start, p_ + pos_, v);
        if (res.ec == std::errc() && res.ptr == p_ + pos_) return v;
        // from_chars reports underflow and overflow alike; only overflow is an error.
        if (decimal_exponent(start) > 0) fail_here("number out of range");
        // An underflow becomes a zero that keeps its sign: "1e-400" gives 0 and "-1e-400" gives
        // -0.0, while "1e400" was refused on the line above.
        return neg ? -0.0 : 0.0;
    }

    // Decimal exponent of the first significant digit of the number text [start, pos_)
    // (saturated; only its sign matters).
    std::int64_t decimal_exponent(std::size_t start) const {
        // Finds the first nonzero digit in the integer part, or failing that in the fraction, and
        // adds the written exponent. "12300" gives 4. "0.00123e5" has its first nonzero digit in
        // the third decimal place, so -3 + 5 gives 2, which fits its value of 123.
        std::size_t i = start;
        if (p_[i] == '-') ++i;
        std::int64_t e10 = 0;
        bool found = false;
        std::int64_t int_digits = 0;
        std::int64_t first_nz = -1;
        for (; i < pos_ && is_digit(static_cast<unsigned char>(p_[i])); ++i) {
            if (first_nz < 0 && p_[i] != '0') first_nz = int_digits;
            ++int_digits;
        }
        if (first_nz >= 0) {
            e10 = int_digits - 1 - first_nz;
            found = true;
        }
        if (i < pos_ && p_[i] == '.') {
            ++i;
            std::int64_t k = 0;
            for (; i < pos_ && is_digit(static_cast<unsigned char>(p_[i])); ++i) {
                ++k;
                if (!found && p_[i] != '0') {
                    e10 = -k;
                    found = true;
                }
            }
        }
        std::int64_t exp = 0;
        if (i < pos_ && (p_[i] == 'e' || p_[i] == 'E')) {
            ++i;
            bool eneg = false;
            // Reading p_[i] after the e needs no bounds test, because scan_digits has already
            // demanded a digit there.
            if (p_[i] == '+' || p_[i] == '-') eneg = p_[i++] == '-';
            for (; i < pos_; ++i) {
                // Stops growing once it reaches 10^9, so an exponent of any length stays far
                // inside the int64_t range and keeps its sign.
                if (exp < 1'000'000'000) exp = exp * 10 + (p_[i] - '0');
            }
            if (eneg) exp = -exp;
        }
        return e10 + exp;
    }

    // Returns a value no larger than max, which is what makes the narrowing casts in read_u32 and
    // read_u16 lossless. A whole number out of range is an "invalid value" (70000 or -5 for a
    // u16), while 2.0 is an "invalid type" even though it equals an integer.
    std::uint64_t read_unsigned(std::uint64_t max, const char* expected) {
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a value");
        const unsigned char c = peek();
        if (c != '-' && !is_digit(c)) invalid_type(expected);
        if (c != '-') {
            // The common case, a plain integer of at most 19 digits, cannot overflow.
            std::uint64_t v = c - '0';
            std::size_t i = pos_ + 1;
            // After a leading 0 no digit is taken, so "01" meets the test below with a digit next
            // and goes to scan_number, which gives the proper error.
            if (c != '0') {
                // Nineteen nines are still below 2^64, so v cannot wrap. A twentieth digit ends
                // the loop early and sends the number to scan_number, with its overflow test.
                const std::size_t stop = std::min(len_, pos_ + 19);
                while (i < stop && is_digit(static_cast<unsigned char>(p_[i]))) {
                    v = v * 10 + static_cast<unsigned>(p_[i] - '0');
                    ++i;
                }
            }
            if (i == len_ || !ends_integer_early(static_cast<unsigned char>(p_[i]))) {
                pos_ = i;
                if (v <= max) return v;
                fail_here("invalid value: integer `" + std::to_string(v) + "`, expected " +
                          expected);
            }
        }
        // pos_ has not moved on the fast path, so the slow path starts again from the first byte
        // of the number.
        const Number n = scan_number();
        switch (n.kind) {
            case Number::Kind::U64:
                if (n.u <= max) return n.u;
                [[fallthrough]];
            case Number::Kind::I64:
                fail_here("invalid value: " + found_number(n) + ", expected " + expected);
            case Number::Kind::F64: break;
        }
        fail_here("invalid type: " + found_number(n) + ", expected " + expected);
    }

    // A byte that continues a number the fast path does not finish: a digit, a fraction
    // or an exponent.
    static bool ends_integer_early(unsigned char c) {
        return is_digit(c) || c == '.' || c == 'e' || c == 'E';
    }

    std::uint32_t read_u32() { return static_cast<std::uint32_t>(read_unsigned(U32_MAX, "u32")); }
    std::uint16_t read_u16() { return static_cast<std::uint16_t>(read_unsigned(U16_MAX, "u16")); }

    float read_f32() {
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a value");
        const unsigned char c = peek();
        if (c != '-' && !is_digit(c)) invalid_type("f32");
        // Kept so that the same text can be parsed a second time if the double turns out to be a
        // tie.
        const std::size_t start = pos_;
        const Number n = scan_number();
        const float f = to_f32(n);
        // Rounding the text to a double first can land exactly halfway between two float32
        // values when the text itself is not (the shortest text of 7.038531e-26 does), and the
        // tie would then undo a value that save wrote. Only the text can say which is nearer.
        if (n.kind == Number::Kind::F64 && is_f32_midpoint(n.f)) {
            // For example "16777217.0000000001" rounds to the double 16777217, halfway between
            // 16777216 and 16777218. The cast would pick the even 16777216, but the text lies
            // above the middle, and parsing it directly as a float gives 16777218.
            float exact = 0.0f;
            const auto res = std::from_chars(p_ + start, p_ + pos_, exact);
            // An underflow to zero is reported as out of range; f is that zero already.
            if (res.ec == std::errc() && res.ptr == p_ + pos_) return exact;
        }
        return f;
    }

    // d lies exactly halfway between two adjacent finite float32 values.
    static bool is_f32_midpoint(double d) {
        // f is one neighbour of d and g the next float32 on the other side of it. The sum and half
        // of two adjacent float32 values are exact in a double, so comparing with == is right. A d
        // that is itself a float32 is no midpoint, and one without a finite neighbour on the far
        // side is left as to_f32 made it.
        const float f = static_cast<float>(d);
        if (!std::isfinite(f) || static_cast<double>(f) == d) return false;
        const float g = std::nextafter(f, d > f ? INFINITY : -INFINITY);
        if (!std::isfinite(g)) return false;
        return d == (static_cast<double>(f) + static_cast<double>(g)) / 2;
    }

    std::optional<std::uint32_t> read_optional_u32() {
        skip_ws();
        // An n commits to null, so "nope" is reported as a bad word and not as a wrong type.
        // Everything else, the end of the body included, is left to read_u32, whose messages name
        // u32.
        if (!at_end() && peek() == 'n') {
            ++pos_;
            expect_ident("ull");
            return std::nullopt;
        }
        return read_u32();
    }

    // A value of another type than wanted (pos_ at its first byte): read it as far as
    // needed to name it, then fail.
    [[noreturn]] void invalid_type(const char* expected) {
        // Reading the value also checks it, so a broken one fails with its own syntax error and
        // never reaches the type message. Lists and objects are named from their bracket alone,
        // which is not consumed, so their column is the one just before it.
        std::string found;
        switch (peek()) {
            case 'n':
                ++pos_;
                expect_ident("ull");
                found = "null";
                break;
            case 't':
                ++pos_;
                expect_ident("rue");
                found = "boolean `true`";
                break;
            case 'f':
                ++pos_;
                expect_ident("alse");
                found = "boolean `false`";
                break;
            case '"':
                ++pos_;
                // The view from read_string may point into scratch_, so it is copied into the
                // message at once.
                found = quote_found_string(read_string());
                break;
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default:
                if (peek() == '-' || is_digit(peek())) {
                    found = found_number(scan_number());
                    break;
                }
                fail_byte("expected value");
        }
        fail_here("invalid type: " + found + ", expected " + expected);
    }

    // ---- strings ----

    // Four hex digits of a \u escape.
    std::uint32_t hex4() {
        // With fewer than four bytes left the string cannot be complete, so this is an EOF even if
        // a closing quote is among them.
        if (len_ - pos_ < 4) {
            pos_ = len_;
            fail_eof("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(static_cast<unsigned char>(p_[pos_ + k]));
            if (h < 0) ok = false;
            v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        // All four bytes are consumed before the verdict, which places "invalid escape" after the
        // fourth one and not at the first bad digit.
        pos_ += 4;
        if (!ok) fail_here("invalid escape");
        return v;
    }

    // The escape after a consumed backslash, decoded into scratch_.
    void decode_escape() {
        if (at_end()) fail_eof("EOF while parsing a string");
        const char c = p_[pos_++];
        switch (c) {
            case '"': scratch_ += '"'; return;
            case '\\': scratch_ += '\\'; return;
            case '/': scratch_ += '/'; return;
            case 'b': scratch_ += '\b'; return;
            case 'f': scratch_ += '\f'; return;
            case 'n': scratch_ += '\n'; return;
            case 'r': scratch_ += '\r'; return;
            case 't': scratch_ += '\t'; return;
            case 'u': break;
            default: fail_here("invalid escape");
        }
        std::uint32_t cp = hex4();
        // A low surrogate with no high one before it stands for no character and has no valid
        // UTF-8 form.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) fail_eof("EOF while parsing a string");
            if (p_[pos_] != '\\') fail_byte("unexpected end of hex escape");
            ++pos_;
            if (at_end()) fail_eof("EOF while parsing a string");
            if (p_[pos_] != 'u') fail_byte("unexpected end of hex escape");
            ++pos_;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
    }

    // Moves over the bytes that need no attention inside a string and returns the next one: a
    // quote, a backslash or a control byte.
    unsigned char scan_plain_string_bytes() {
        // The returned byte is not consumed, so the caller can report an error at it or step over
        // it.
        while (pos_ < len_) {
            const auto c = static_cast<unsigned char>(p_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) return c;
            ++pos_;
        }
        fail_eof("EOF while parsing a string");
    }

    // A string after its consumed opening quote: where it lies in the body when it has no
    // escapes, else decoded into scratch_. Valid UTF-8.
    std::string_view read_string() {
        // start marks the first byte not yet copied. For a\nb the run "a" is copied when the
        // backslash is met, decode_escape adds the line feed, start moves to the b, and the
        // closing quote adds that last run. The returned view holds only until the next string is
        // read, as scratch_ is then cleared.
        std::size_t start = pos_;
        bool copied = false;
        scratch_.clear();
        for (;;) {
            const unsigned char c = scan_plain_string_bytes();
            if (c == '"') {
                std::string_view s(p_ + start, pos_ - start);
                if (copied) {
                    scratch_.append(s);
                    s = scratch_;
                }
                ++pos_;
                // Checked on the decoded text as a whole and after the closing quote, so the
                // reported position is the end of the string and not the bad byte.
                if (!valid_utf8(s)) fail_here("invalid unicode code point");
                return s;
            }
            if (c != '\\') fail_byte(CONTROL_CHARACTER);
            scratch_.append(p_ + start, pos_ - start);
            copied = true;
            ++pos_;
            decode_escape();
            start = pos_;
        }
    }

    // A skipped string: escapes and control bytes checked, nothing decoded or validated.
    void skip_string() {
        // Looser than read_string: a lone surrogate escape or bytes that are no valid UTF-8 pass
        // here, since the text is thrown away.
        for (;;) {
            const unsigned char c = scan_plain_string_bytes();
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c != '\\') fail_byte(CONTROL_CHARACTER);
            ++pos_;
            if (at_end()) fail_eof("EOF while parsing a string");
            switch (p_[pos_++]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    break;
                case 'u': hex4(); break;
                default: fail_here("invalid escape");
            }
        }
    }

    // ---- the skipper: any well-formed value, any depth, its own bracket stack ----

    // After a comma the body's end is reported as the field readers report it there.
    void skip_key_and_colon(bool after_comma) {
        skip_ws();
        if (at_end()) {
            fail_eof(after_comma ? "EOF while parsing a value" : "EOF while parsing an object");
        }
        // Inside a skipped object a comma before the closing brace ends up here, because the brace
        // is no key; read_object_form calls the same slip a "trailing comma".
        if (peek() != '"') fail_byte("key must be a string");
        ++pos_;
        skip_string();
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing an object");
        if (peek() != ':') fail_byte("expected `:`");
        ++pos_;
    }

    void skip_value() {
        // Holds the brackets still open, innermost last, in place of recursion, so deep nesting in
        // an unknown field uses heap memory and not the call stack. For [1,{}] the [ is pushed, 1
        // ends a value, the comma leads to the next one, {} is pushed and popped at once, and the
        // ] empties the stack and returns.
        std::vector<char>& open = skip_stack_;
        open.clear();
        for (;;) {
            // A value is due.
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a value");
            // True when a whole value has just ended, which includes an empty list or object;
            // false only after an opening bracket with content, when the next value is due.
            bool scalar = true;
            switch (peek()) {
                case 'n': ++pos_; expect_ident("ull"); break;
                case 't': ++pos_; expect_ident("rue"); break;
                case 'f': ++pos_; expect_ident("alse"); break;
                case '"': ++pos_; skip_string(); break;
                case '[':
                case '{': {
                    const char bracket = static_cast<char>(peek());
                    ++pos_;
                    open.push_back(bracket);
                    skip_ws();
                    if (at_end()) {
                        fail_eof(bracket == '[' ? "EOF while parsing a list"
                                                : "EOF while parsing an object");
                    }
                    if (peek() == (bracket == '[' ? ']' : '}')) {
                        ++pos_;
                        open.pop_back();
                    } else {
                        // In an object each value comes after a key and colon, so the first key is
                        // consumed here and the later ones after their commas.
                        if (bracket == '{') skip_key_and_colon(false);
                        scalar = false;
                    }
                    break;
                }
                default:
                    if (peek() == '-' || is_digit(peek())) {
                        skip_number();
                        break;
                    }
                    fail_byte("expected value");
            }
            if (!scalar) continue;
            // A value ended: close what it ends, or go on after a comma.
            for (;;) {
                // The outermost value is complete. White space after it is left for the caller,
                // which skips it anyway.
                if (open.empty()) return;
                skip_ws();
                const bool list = open.back() == '[';
                if (at_end()) {
                    fail_eof(list ? "EOF while parsing a list" : "EOF while parsing an object");
                }
                const unsigned char c = peek();
                if (c == ',') {
                    ++pos_;
                    if (!list) skip_key_and_colon(true);
                    // Leaves the inner loop only, so the outer one reads the value after the
                    // comma.
                    break;
                }
                if (c == (list ? ']' : '}')) {
                    ++pos_;
                    open.pop_back();
                    continue;
                }
                fail_byte(list ? "expected `,` or `]`" : "expected `,` or `}`");
            }
        }
    }

    // The grammar of a number without its value: a skipped number is never out of range.
    void skip_number() {
        // Follows the same grammar and messages as scan_number, so a change to one belongs in the
        // other too; "1e400" passes here because nothing is converted.
        if (peek() == '-') ++pos_;
        if (at_end()) fail_eof("EOF while parsing a value");
        const unsigned char first = peek();
        if (first == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) fail_byte("invalid number");
        } else if (first >= '1' && first <= '9') {
            while (!at_end() && is_digit(peek())) ++pos_;
        } else {
            fail_byte("invalid number");
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            scan_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            scan_digits();
        }
    }

    // ---- records and lists ----

    template <std::size_t K, typename ReadField>
    void read_record(const RecordDesc<K>& desc, ReadField&& read_field) {
        // A record may be written as an object or as an array of its fields in order. In both
        // forms read_field gets an index below K and must consume exactly one value.
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a value");
        const unsigned char c = peek();
        if (c == '{') {
            enter();
            read_object_form(desc, read_field);
        } else if (c == '[') {
            enter();
            read_array_form(desc, read_field);
        } else {
            invalid_type(desc.expected);
        }
        leave();
    }

    template <std::size_t K, typename ReadField>
    void read_object_form(const RecordDesc<K>& desc, ReadField& read_field) {
        // Bit i is set once field i has been read. With "codebook" (0) and "ctop_r" (4) done it
        // holds 17, so a second "ctop_r" is refused and the other four names would be reported as
        // missing.
        std::uint32_t seen = 0;
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing an object");
            unsigned char c = peek();
            if (c == '}') break;
            if (!first) {
                if (c != ',') fail_byte("expected `,` or `}`");
                ++pos_;
                skip_ws();
                if (at_end()) fail_eof("EOF while parsing a value");
                c = peek();
                if (c == '}') fail_byte("trailing comma");
            }
            if (c != '"') fail_byte("key must be a string");
            first = false;
            ++pos_;
            const std::string_view key = read_string();
            // K stands for a name that is not in the table; its value goes to skip_value, and
            // repeated unknown names are not noticed.
            std::size_t field = K;
            for (std::size_t i = 0; i < K; ++i) {
                if (desc.names[i] == key) {
                    field = i;
                    break;
                }
            }
            skip_ws();
            // Tested before the colon and the value, so a repeated field never overwrites what the
            // first one stored.
            if (field < K && (seen >> field & 1u)) {
                fail_here("duplicate field `" + std::string(desc.names[field]) + "`");
            }
            if (at_end()) fail_eof("EOF while parsing an object");
            if (peek() != ':') fail_byte("expected `:`");
            ++pos_;
            if (field < K) {
                read_field(field);
                seen |= 1u << field;
            } else {
                skip_value();
            }
        }
        ++pos_;  // the brace, so a missing field is reported just after it
        // No field has a default, not even a list that could be empty. If several are missing, the
        // first in the table's order is named.
        for (std::size_t i = 0; i < K; ++i) {
            if (!(seen >> i & 1u)) fail_here("missing field `" + std::string(desc.names[i]) + "`");
        }
    }

    template <std::size_t K, typename ReadField>
    void read_array_form(const RecordDesc<K>& desc, ReadField& read_field) {
        for (std::size_t i = 0; i < K; ++i) {
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a list");
            if (peek() == ']') {
                ++pos_;
                // i is the number of elements read so far, so an empty array gives "invalid length
                // 0".
                fail_here("invalid length " + std::to_string(i) + ", expected " + desc.array_text);
            }
            if (i > 0) {
                if (peek() != ',') fail_byte("expected `,` or `]`");
                ++pos_;
                skip_ws();
                if (at_end()) fail_eof("EOF while parsing a value");
                if (peek() == ']') fail_byte("trailing comma");
            }
            read_field(i);
        }
        // All K fields are in, and only the closing bracket may follow. A comma and then the
        // bracket is a "trailing comma"; a comma and then a further value fails at that value's
        // first byte.
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a list");
        const unsigned char c = peek();
        if (c == ']') {
            ++pos_;
            return;
        }
        if (c == ',') {
            ++pos_;
            skip_ws();
            if (at_end()) fail_eof("trailing characters");
            if (peek() == ']') fail_byte("trailing comma");
        }
        fail_byte("trailing characters");
    }

    template <typename ReadElement>
    void read_list(ReadElement&& read_element) {
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a value");
        if (peek() != '[') invalid_type("a sequence");
        // Counts the list as one level until leave. read_element must consume one whole value,
        // since the loop then expects a comma or the closing bracket; an empty list is accepted
        // and never calls it.
        enter();
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a list");
            if (peek() == ']') {
                ++pos_;
                break;
            }
            if (!first) {
                if (peek() != ',') fail_byte("expected `,` or `]`");
                ++pos_;
                skip_ws();
                if (at_end()) fail_eof("EOF while parsing a value");
                if (peek() == ']') fail_byte("trailing comma");
            }
            first = false;
            read_element();
        }
        leave();
    }

    // Elements gather in a buffer kept across lists (a list of scalars never nests another),
    // so each list is allocated once, at its final size.
    template <typename T, typename ReadOne>
    void read_vector(std::vector<T>& out, ReadOne read_one) {
        // The buffer is chosen by element type, so each T needs its own entry in element_buffers_,
        // and that type may appear there only once. Two calls with the same T must not be active
        // at the same time, or the inner one would clear the outer one's elements.
        std::vector<T>& buf = std::get<std::vector<T>>(element_buffers_);
        buf.clear();
        read_list([&] { buf.push_back(read_one()); });
        // Copied and not moved, so buf keeps its capacity for the next list. Whatever out held
        // before is replaced.
        out.assign(buf.begin(), buf.end());
    }

    // ---- the records of the body ----

    void read_state(KivRouterState& s) {
        // The case numbers are positions in STATE_DESC. read_record passes only indexes below 6,
        // so default can only be the last field, flat_codes; a new field needs both a name there
        // and a case here.
        read_record(STATE_DESC, [&](std::size_t field) {
            switch (field) {
                case 0: read_codebook(s.codebook); break;
                case 1: decode_doc_profiles(s.doc_profiles); break;
                case 2: read_vector(s.doc_ids, [this] { return read_u64(); }); break;
                case 3: decode_cluster_postings(s.postings); break;
                case 4: s.ctop_r = read_usize(); break;
                default: decode_flat_doc_codes(s.flat_codes); break;
            }
        });
    }

    void read_codebook(TwoStageCodebook& c) {
        // The numbers follow CODEBOOK_DESC. Sizes such as n_fine are stored as read and not
        // compared with the lists, because the fields may come in any order. A null among the
        // floats is refused as an invalid type.
        read_record(CODEBOOK_DESC, [&](std::size_t field) {
            switch (field) {
                case 0: read_vector(c.cquant, [this] { return read_f32(); }); break;
                case 1: c.n_fine = read_usize(); break;
                case 2: c.dim = read_usize(); break;
                case 3: read_vector(c.cindex_labels, [this] { return read_u32(); }); break;
                case 4: c.n_coarse = read_usize(); break;
                case 5: read_vector(c.centroid_dists, [this] { return read_f32(); }); break;
                default: read_vector(c.idf, [this] { return read_f32(); }); break;
            }
        });
    }

    void decode_doc_profiles(std::vector<DocProfile>& profiles) {
        read_list([&] {
            // The reference stays good while this record is read, because profiles grows only when
            // the next element starts.
            DocProfile& p = profiles.emplace_back();
            read_record(DOC_PROFILE_DESC, [&](std::size_t field) {
                if (field == 0) {
                    read_vector(p.centroid_ids, [this] { return read_u32(); });
                } else {
                    read_vector(p.ctop, [this] { return read_u32(); });
                }
            });
        });
    }

    void decode_cluster_postings(ClusterPostings& postings) {
        read_record(POSTINGS_DESC, [&](std::size_t field) {
            if (field == 0) {
                read_list([&] {
                    // Each inner list gets its slot before it is read. This is a list of lists, so
                    // the outer level uses read_list directly and only the inner one takes the
                    // shared buffer.
                    read_vector(postings.lists.emplace_back(), [this] { return read_u32(); });
                });
            } else {
                // A null entry is kept as an empty optional, so positions still match those of
                // lists.
                read_vector(postings.cluster_reps, [this] { return read_optional_u32(); });
            }
        });
    }

    void decode_flat_doc_codes(FlatDocCodes& flat) {
        read_record(FLAT_CODES_DESC, [&](std::size_t field) {
            switch (field) {
                // codes and lengths are 16 bits wide and offsets 32. A larger number such as 70000
                // in codes fails here with its position and is never cut down to fit.
                case 0: read_vector(flat.codes, [this] { return read_u16(); }); break;
                case 1: read_vector(flat.offsets, [this] { return read_u32(); }); break;
                default: read_vector(flat.lengths, [this] { return read_u16(); }); break;
            }
        });
    }

    std::uint64_t read_u64() { return read_unsigned(U64_MAX, "u64"); }
    // Takes the same full 64-bit range as read_u64; only the type name in the messages differs.
    std::uint64_t read_usize() { return read_unsigned(U64_MAX, "usize"); }

    const char* p_;
    std::size_t len_;
    std::size_t pos_ = 0;
    // Levels still free, counted down by enter and up again by leave.
    std::uint8_t depth_ = JSON_DEPTH_LIMIT;
    // Text of the last string that had escapes; the next read_string clears it, so views into it
    // are short-lived.
    std::string scratch_;
    std::vector<char> skip_stack_;
    std::tuple<std::vector<float>, std::vector<std::uint16_t>, std::vector<std::uint32_t>,
               std::vector<std::uint64_t>, std::vector<std::optional<std::uint32_t>>>
        element_buffers_;
};

}  // namespace

// The state owns all its data and holds no view into body, so the text may be released as soon as
// this returns.
KivRouterState decode_router_state(std::string_view body) { return BodyReader(body).decode(); }

}  // namespace kivr::persist
