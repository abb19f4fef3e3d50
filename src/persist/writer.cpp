// The body writer: compact JSON, keys in declaration order, shortest float digits.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "persist/persist.hpp"

namespace kivr::persist {

namespace {

// Shortest round-trip digits of a positive finite value and the decimal exponent of the
// first digit. to_chars in scientific form without a precision gives exactly those digits,
// closest to the value and with an even last digit on a tie.
struct Digits {
    // The digits carry no point and no terminating NUL; n says how many are valid. 0.00125 is held
    // as "125" with n = 3 and exp = -3.
    char digits[24];
    int n = 0;
    int exp = 0;
};

// Needs x positive and finite: the parse expects a digit first and an 'e' later, so float_text
// strips the sign and handles zero beforehand. 1.5e-7 prints as "1.5e-07" and becomes digits "15",
// exp -7.
template <typename F>
Digits shortest_digits(F x) {
    char buf[48];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    Digits d;
    const char* p = buf;
    d.digits[d.n++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') d.digits[d.n++] = *p++;
    }
    ++p;  // 'e'
    const bool neg = *p == '-';
    ++p;
    int e = 0;
    // to_chars writes no terminator, so res.ptr bounds the loop. The exponent's padding zero, as
    // in "07", adds nothing to e.
    for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
    d.exp = neg ? -e : e;
    return d;
}

// Lays out n digits with first-digit exponent e into out (room for 32 bytes): positional for
// lo <= e <= hi, else d1[.d2...]e(+|-)|e|. Returns the end.
char* lay_out(char* out, const char* digits, int n, int e, int lo, int hi) {
    if (e >= lo && e <= hi) {
        // All digits stand left of the point, so zeros fill up to the units place: "12" with e = 3
        // gets 3 + 1 - 2 = 2 zeros and gives 1200.0.
        if (n <= e + 1) {
            out = std::copy(digits, digits + n, out);
            out = std::fill_n(out, e + 1 - n, '0');
            *out++ = '.';
            *out++ = '0';
        } else if (e < 0) {
            *out++ = '0';
            *out++ = '.';
            // With e = -3, two zeros follow the point before the first digit, so "125" gives
            // 0.00125.
            out = std::fill_n(out, -e - 1, '0');
            out = std::copy(digits, digits + n, out);
        } else {
            // The point falls inside the digits, after e + 1 of them: "125" with e = 1 gives 12.5.
            out = std::copy(digits, digits + e + 1, out);
            *out++ = '.';
            out = std::copy(digits + e + 1, digits + n, out);
        }
        return out;
    }
    *out++ = digits[0];
    if (n >= 2) {
        *out++ = '.';
        out = std::copy(digits + 1, digits + n, out);
    }
    *out++ = 'e';
    *out++ = e > 0 ? '+' : '-';
    // The sign is already out, so only the magnitude is written, without padding: 1e-7, not 1e-07.
    // Both callers' ranges include 0, so e is never 0 here.
    return std::to_chars(out, out + 8, e > 0 ? e : -e).ptr;
}

// The text of a finite value into out (room for 32 bytes); returns the end.
template <typename F>
char* float_text(char* out, F x, int lo, int hi) {
    // signbit also catches negative zero, which x < 0 would miss; it comes out as -0.0.
    if (std::signbit(x)) {
        *out++ = '-';
        x = -x;
    }
    if (x == 0) {
        *out++ = '0';
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    const Digits d = shortest_digits(x);
    return lay_out(out, d.digits, d.n, d.exp, lo, hi);
}

// The longest text is a double such as -d.(16 digits)e-308: sign, 17 digits, point and five
// exponent bytes, 24 in all.
constexpr std::size_t FLOAT_ROOM = 32;

// One growable buffer written through a cursor; its size is fixed when the body is done.
class BodyWriter {
public:
    explicit BodyWriter(bool refuse_non_finite) : refuse_non_finite_(refuse_non_finite) {}

    // Cuts off the unused room behind the cursor, which would otherwise end up in the body. The
    // writer is spent afterwards, since len_ is not reset.
    std::string take() {
        out_.resize(len_);
        return std::move(out_);
    }

    void state(const KivRouterState& s) {
        presize(s);
        put("{\"codebook\":");
        codebook(s.codebook);
        put(",\"doc_profiles\":[");
        for (std::size_t i = 0; i < s.doc_profiles.size(); ++i) {
            if (i) put(',');
            put("{\"centroid_ids\":");
            uints(std::span<const std::uint32_t>(s.doc_profiles[i].centroid_ids));
            put(",\"ctop\":");
            uints(std::span<const std::uint32_t>(s.doc_profiles[i].ctop));
            put('}');
        }
        put("],\"doc_ids\":");
        uints(std::span<const std::uint64_t>(s.doc_ids));
        put(",\"postings\":{\"lists\":[");
        for (std::size_t i = 0; i < s.postings.lists.size(); ++i) {
            if (i) put(',');
            uints(std::span<const std::uint32_t>(s.postings.lists[i]));
        }
        put("],\"cluster_reps\":[");
        for (std::size_t i = 0; i < s.postings.cluster_reps.size(); ++i) {
            if (i) put(',');
            const auto& rep = s.postings.cluster_reps[i];
            // A list without a representative still takes a slot, so later entries keep their
            // index.
            if (rep) {
                put_u64(*rep);
            } else {
                put("null");
            }
        }
        put("]},\"ctop_r\":");
        put_u64(s.ctop_r);
        put(",\"flat_codes\":{\"codes\":");
        uints(std::span<const std::uint16_t>(s.flat_codes.codes));
        put(",\"offsets\":");
        uints(std::span<const std::uint32_t>(s.flat_codes.offsets));
        put(",\"lengths\":");
        uints(std::span<const std::uint16_t>(s.flat_codes.lengths));
        put("}}");
    }

private:
    void codebook(const TwoStageCodebook& c) {
        put("{\"cquant\":");
        floats(c.cquant, "cquant");
        put(",\"n_fine\":");
        put_u64(c.n_fine);
        put(",\"dim\":");
        put_u64(c.dim);
        put(",\"cindex_labels\":");
        uints(std::span<const std::uint32_t>(c.cindex_labels));
        put(",\"n_coarse\":");
        put_u64(c.n_coarse);
        put(",\"centroid_dists\":");
        floats(c.centroid_dists, "centroid_dists");
        put(",\"idf\":");
        floats(c.idf, "idf");
        put('}');
    }

    // A first guess at the body's size, so that a large body is rarely moved while it grows.
    void presize(const KivRouterState& s) {
        const TwoStageCodebook& c = s.codebook;
        std::size_t ints = c.cindex_labels.size() + s.doc_ids.size() +
                           s.postings.cluster_reps.size() + s.flat_codes.codes.size() +
                           s.flat_codes.offsets.size() + s.flat_codes.lengths.size();
        for (const DocProfile& p : s.doc_profiles) ints += p.centroid_ids.size() + p.ctop.size();
        for (const auto& l : s.postings.lists) ints += l.size();
        const std::size_t floats = c.cquant.size() + c.centroid_dists.size() + c.idf.size();
        // A low guess costs only a regrowth in room(), and a high one is trimmed by take(). 1000
        // integers and 1000 floats alone give 512 + 4000 + 12000 = 16512 bytes.
        out_.resize(512 + 4 * ints + 12 * floats + 40 * s.doc_profiles.size() +
                    4 * s.postings.lists.size());
    }

    // Room for n more bytes at the cursor.
    char* room(std::size_t n) {
        // len_ never exceeds the size, so the subtraction cannot wrap. The resize may move the
        // buffer, so a pointer from room() holds only until the next call.
        if (out_.size() - len_ < n) out_.resize(std::max(out_.size() * 2, len_ + n + 4096));
        return out_.data() + len_;
    }
    // Commits what was written through a room() pointer; end must lie in the current buffer.
    void advance_to(const char* end) { len_ = static_cast<std::size_t>(end - out_.data()); }

    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        len_ += s.size();
    }
    void put_u64(std::uint64_t v) {
        // 20 bytes hold the largest 64-bit value, 18446744073709551615.
        char* p = room(20);
        advance_to(std::to_chars(p, p + 20, v).ptr);
    }

    template <typename U>
    void uints(std::span<const U> v) {
        put('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            // One byte for the comma and 20 for the digits, so a single room check covers both;
            // the cursor passes them together.
            char* p = room(21);
            if (i) *p++ = ',';
            advance_to(std::to_chars(p, p + 20, v[i]).ptr);
        }
        put(']');
    }

    void floats(const std::vector<float>& v, const char* field) {
        put('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) put(',');
            if (std::isfinite(v[i])) {
                // Positional from 1e-6 up to below 1e13: 1e12 gives 1000000000000.0, while 1e13
                // gives 1e+13.
                advance_to(float_text(room(FLOAT_ROOM), v[i], -6, 12));
            } else if (refuse_non_finite_) {
                // save encodes the whole body before opening a temporary file, so this refusal
                // leaves an existing target untouched.
                throw PersistError::serialization("non-finite value in " + std::string(field) +
                                                  " at index " + std::to_string(i));
            } else {
                // JSON has no NaN or infinity; as null, the two can no longer be told apart.
                put("null");
            }
        }
        put(']');
    }

    bool refuse_non_finite_;
    std::string out_;
    std::size_t len_ = 0;
};

}  // namespace

// x must be finite, as float_text requires; the layout matches the floats in the body.
void append_f32(std::string& out, float x) {
    char buf[FLOAT_ROOM];
    out.append(buf, float_text(buf, x, -6, 12));
}

std::string format_f32(float x) {
    std::string out;
    append_f32(out, x);
    return out;
}

// Doubles stay positional over a different range than floats: 1e15 gives 1000000000000000.0 and
// 1e16 gives 1e+16, but 1e-6 is already exponential.
std::string format_f64(double x) {
    char buf[FLOAT_ROOM];
    return std::string(buf, float_text(buf, x, -5, 15));
}

std::string encode_router_state(const KivRouterState& state) {
    BodyWriter w(false);
    w.state(state);
    return w.take();
}

std::string encode_router_state_for_save(const KivRouterState& state) {
    BodyWriter w(true);
    w.state(state);
    return w.take();
}

// Magic, version and body length, in the order read_state_file takes them back.
std::array<unsigned char, STATE_HEADER_LEN> encode_state_header(std::uint64_t body_len) {
    std::array<unsigned char, STATE_HEADER_LEN> h{};
    h[0] = 'K';
    h[1] = 'I';
    h[2] = 'V';
    h[3] = 'R';
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<unsigned char>(STATE_FILE_VERSION >> (8 * i));
    }
    // Shifting fixes the order as little-endian on any host, matching le64: a length of 300
    // (0x12C) puts 0x2C in h[8] and 0x01 in h[9].
    for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<unsigned char>(body_len >> (8 * i));
    return h;
}

}  // namespace kivr::persist
