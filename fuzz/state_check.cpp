/*
 * Runs one body through the life of a router state: decode, install, save round trip, queries, a
 * batch of added documents, validation, then round trip and queries again. A step returns an empty
 * optional when it went well or a text naming the problem, and the first text ends the run and
 * becomes the result. The queries and the batch are drawn from a generator seeded with a hash of
 * the body, so the same body replays the same calls. Floats are compared by their bits, because a
 * saved state has to come back exactly.
 */
#include "state_check.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/fault.hpp"
#include "persist/persist.hpp"
#include "router/router.hpp"

namespace kivr::fuzz {

namespace {

namespace persist = kivr::persist;
namespace router = kivr::router;

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string hex_bits(float f) {
    static const char digits[] = "0123456789abcdef";
    const auto bits = std::bit_cast<std::uint32_t>(f);
    std::string out = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(bits >> shift) & 0xF];
    return out;
}

// A non-template overload wins over the template for a float; through num the value would be
// converted to an integer and 0.25 would be reported as 0.
std::string value_text(float f) { return hex_bits(f); }
template <typename T>
std::string value_text(const T& v) {
    return num(v);
}
std::string value_text(const std::optional<std::uint32_t>& v) {
    return v ? num(*v) : std::string("null");
}

template <typename T>
bool same_value(const T& a, const T& b) {
    return a == b;
}
// Compared by bits because == misleads both ways here: a NaN differs from itself, and 0.0f equals
// -0.0f although their bytes differ.
bool same_value(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

template <typename T>
std::optional<std::string> vector_difference(const std::string& field, const std::vector<T>& a,
                                             const std::vector<T>& b) {
    if (a.size() != b.size()) {
        return field + ": " + num(a.size()) + " entries vs " + num(b.size());
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) {
            return field + "[" + num(i) + "]: " + value_text(a[i]) + " vs " + value_text(b[i]);
        }
    }
    return std::nullopt;
}

std::optional<std::string> scalar_difference(const char* field, std::uint64_t a,
                                             std::uint64_t b) {
    if (a == b) return std::nullopt;
    return std::string(field) + ": " + num(a) + " vs " + num(b);
}

// The first NaN or infinity in the order the writer meets them, as save names it.
std::optional<std::string> first_non_finite(const TwoStageCodebook& cb) {
    const std::pair<const char*, const std::vector<float>*> fields[] = {
        {"cquant", &cb.cquant}, {"centroid_dists", &cb.centroid_dists}, {"idf", &cb.idf}};
    for (const auto& [name, values] : fields) {
        for (std::size_t i = 0; i < values->size(); ++i) {
            // round_trip_problem compares this text with the detail of the error from save, so
            // wording, field names and field order must match what save reports.
            if (!std::isfinite((*values)[i])) return std::string(name) + " at index " + num(i);
        }
    }
    return std::nullopt;
}

// ---- the queries and the batch, made from the body so that they follow its mutations ----

// splitmix64: a stream of values from one seed.
struct Stream {
    std::uint64_t x;
    std::uint64_t next() {
        std::uint64_t z = (x += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    float unit() {  // in [-1, 1)
        // The top 24 bits give 0 to 16777215; divided by 2^23 and shifted down by one, the largest
        // becomes 1 - 2^-23, which a float holds exactly, so rounding never reaches 1.
        return static_cast<float>(static_cast<double>(next() >> 40) / 8388608.0 - 1.0);
    }
};

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xCBF29CE484222325u;
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // give another hash and so other queries for the same body.
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
    return h;
}

// Row-major rows x dim values, held as a NumPy array would hold them: never a null pointer,
// even when empty.
struct Matrix {
    std::vector<float> values;
    std::uint64_t rows = 0;
    std::uint64_t dim = 0;

    // An empty vector may return null from data(), so at least one float is allocated while rows
    // and dim still report the true shape. The size uses the parameters because values is
    // initialised before rows and dim.
    Matrix(std::uint64_t rows_, std::uint64_t dim_)
        : values(std::max<std::uint64_t>(rows_ * dim_, 1), 0.0f), rows(rows_), dim(dim_) {}
    float& at(std::uint64_t r, std::uint64_t c) { return values[r * dim + c]; }
    router::MatrixView view() const {
        return {values.data(), rows, dim, static_cast<std::int64_t>(dim), 1};
    }
};

// Requires n_fine of at least 1, since the row pick is a remainder by it, and cquant of n_fine x
// dim values. The order of the draws from s fixes which queries a body leads to.
std::vector<Matrix> make_queries(const TwoStageCodebook& cb, Stream& s) {
    const std::uint64_t dim = cb.dim;
    std::vector<Matrix> queries;
    queries.emplace_back(0, dim);

    Matrix centroid(1, dim);  // a fine centroid itself
    const std::uint64_t row = s.next() % cb.n_fine;
    for (std::uint64_t c = 0; c < dim; ++c) centroid.at(0, c) = cb.cquant[row * dim + c];
    queries.push_back(std::move(centroid));

    Matrix noise(3, dim);
    for (float& v : noise.values) v = s.unit();
    queries.push_back(std::move(noise));

    // A zero row, then a row of the values that break arithmetic.
    Matrix odd(2, dim);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::max(),
                              -0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              1e30f,
                              -1.0f};
    // One draw per column picks the special: column 3 with a draw of 6 takes index 9 % 8 = 1,
    // infinity. Row 0 keeps the zeros from the constructor.
    for (std::uint64_t c = 0; c < dim; ++c) odd.at(1, c) = specials[(c + s.next() % 8) % 8];
    queries.push_back(std::move(odd));
    return queries;
}

// Faults and refusals are what a query on an odd but accepted state may answer with.
template <typename F>
std::optional<std::string> orderly(const char* what, F&& f) {
    // The two expected types are caught before std::exception, so they pass even where they derive
    // from it; another standard exception, such as bad_alloc, becomes a problem text.
    try {
        f();
    } catch (const InternalFault&) {
    } catch (const UserError&) {
    } catch (const std::exception& e) {
        return std::string(what) + " threw " + e.what();
    }
    return std::nullopt;
}

std::optional<std::string> run_queries(router::RouterCore& core, Stream& s) {
    const TwoStageCodebook& cb = core.state->codebook;
    const std::uint64_t n_fine = cb.n_fine;
    const std::uint64_t probe_choices[] = {0, 1, 4, std::uint64_t{1} << 40};
    const std::uint64_t candidate_choices[] = {0, 1, 500};
    // One counter walks both tables, advancing twice per query. Starting at 5, the first query
    // gets 1 probe (5 % 4 = 1) and 0 candidates (6 % 3 = 0), the second 2^40 probes and 500
    // candidates.
    std::uint64_t k = s.next();
    for (const Matrix& q : make_queries(cb, s)) {
        const router::MatrixView v = q.view();
        const std::uint64_t probes = probe_choices[k++ % 4];
        const std::uint64_t max_candidates = candidate_choices[k++ % 3];
        std::optional<std::string> problem;
        if ((problem = orderly("route_query", [&] {
                 const auto result = router::route_query(core, v, probes, max_candidates);
                 if (result.size() > max_candidates) {
                     // Thrown inside orderly, a logic_error is neither accepted type, so a broken
                     // result is reported the same way as an unexpected exception.
                     throw std::logic_error("more candidates than asked for");
                 }
             }))) {
            return problem;
        }
        if ((problem = orderly("get_cluster_entries",
                               [&] { router::get_cluster_entries(core, v, probes); }))) {
            return problem;
        }
        if ((problem = orderly("compute_query_profile", [&] {
                 const router::QueryProfile p = router::compute_query_profile(core, v, probes);
                 if (p.fine_ids.size() != q.rows) throw std::logic_error("a fine id per row");
                 for (std::uint32_t id : p.fine_ids) {
                     if (id >= n_fine) throw std::logic_error("fine id beyond n_fine");
                 }
             }))) {
            return problem;
        }
        if ((problem = orderly("query_cluster_overlaps",
                               [&] { router::query_cluster_overlaps(core, v, probes); }))) {
            return problem;
        }
    }
    return std::nullopt;
}

// Four documents from five vectors: two ordinary, one empty, one overlapping the others.
std::optional<std::string> add_batch(router::RouterCore& core, Stream& s) {
    const TwoStageCodebook& cb = core.state->codebook;
    Matrix batch(5, cb.dim);
    for (float& v : batch.values) v = s.unit();
    const std::uint64_t row = s.next() % cb.n_fine;
    for (std::uint64_t c = 0; c < cb.dim; ++c) batch.at(4, c) = cb.cquant[row * cb.dim + c];
    // The id 7 appears twice and the last id is the largest 64-bit value, so duplicates within a
    // batch and the extreme id both reach add_documents and the checks that follow.
    const std::uint64_t ids[] = {s.next(), 7, 7, std::numeric_limits<std::uint64_t>::max()};
    // Ranges are half-open over the five rows: {5, 5} is empty at the very end, and {1, 4} takes
    // row 1 from the first document and rows 2 and 3 from the second.
    const router::DocRange ranges[] = {{0, 2}, {2, 5}, {5, 5}, {1, 4}};
    return orderly("add_documents", [&] { router::add_documents(core, batch.view(), ids, ranges); });
}

}  // namespace

std::optional<std::string> state_difference(const KivRouterState& a, const KivRouterState& b) {
    const TwoStageCodebook& ca = a.codebook;
    const TwoStageCodebook& cb = b.codebook;
    std::optional<std::string> d;
    // Each assignment leaves d empty when the field matches, so || goes on to the next and stops
    // at the first difference, which d then holds.
    if ((d = vector_difference("codebook.cquant", ca.cquant, cb.cquant)) ||
        (d = scalar_difference("codebook.n_fine", ca.n_fine, cb.n_fine)) ||
        (d = scalar_difference("codebook.dim", ca.dim, cb.dim)) ||
        (d = vector_difference("codebook.cindex_labels", ca.cindex_labels, cb.cindex_labels)) ||
        (d = scalar_difference("codebook.n_coarse", ca.n_coarse, cb.n_coarse)) ||
        (d = vector_difference("codebook.centroid_dists", ca.centroid_dists,
                               cb.centroid_dists)) ||
        (d = vector_difference("codebook.idf", ca.idf, cb.idf))) {
        return d;
    }
    if (a.doc_profiles.size() != b.doc_profiles.size()) {
        return "doc_profiles: " + num(a.doc_profiles.size()) + " entries vs " +
               num(b.doc_profiles.size());
    }
    for (std::size_t i = 0; i < a.doc_profiles.size(); ++i) {
        const std::string at = "doc_profiles[" + num(i) + "]";
        if ((d = vector_difference(at + ".centroid_ids", a.doc_profiles[i].centroid_ids,
                                   b.doc_profiles[i].centroid_ids)) ||
            (d = vector_difference(at + ".ctop", a.doc_profiles[i].ctop, b.doc_profiles[i].ctop))) {
            return d;
        }
    }
    if ((d = vector_difference("doc_ids", a.doc_ids, b.doc_ids))) return d;
    if (a.postings.lists.size() != b.postings.lists.size()) {
        return "postings.lists: " + num(a.postings.lists.size()) + " entries vs " +
               num(b.postings.lists.size());
    }
    for (std::size_t i = 0; i < a.postings.lists.size(); ++i) {
        if ((d = vector_difference("postings.lists[" + num(i) + "]", a.postings.lists[i],
                                   b.postings.lists[i]))) {
            return d;
        }
    }
    if ((d = vector_difference("postings.cluster_reps", a.postings.cluster_reps,
                               b.postings.cluster_reps)) ||
        (d = scalar_difference("ctop_r", a.ctop_r, b.ctop_r)) ||
        (d = vector_difference("flat_codes.codes", a.flat_codes.codes, b.flat_codes.codes)) ||
        (d = vector_difference("flat_codes.offsets", a.flat_codes.offsets,
                               b.flat_codes.offsets)) ||
        (d = vector_difference("flat_codes.lengths", a.flat_codes.lengths,
                               b.flat_codes.lengths))) {
        return d;
    }
    return std::nullopt;
}

std::optional<std::string> round_trip_problem(const KivRouterState& state) {
    // Worked out before saving, because it decides which outcome is right: a refusal that names
    // this very value, or a body.
    const std::optional<std::string> non_finite = first_non_finite(state.codebook);
    std::string body;
    try {
        body = persist::encode_router_state_for_save(state);
    } catch (const persist::PersistError& e) {
        if (non_finite && e.kind() == persist::PersistError::Kind::Serialization &&
            e.detail() == "non-finite value in " + *non_finite) {
            return std::nullopt;
        }
        return "save refused the state: " + e.text();
    }
    if (non_finite) return "save wrote a body for a state with a non-finite value in " + *non_finite;
    if (persist::encode_router_state(state) != body) {
        return "the body of save differs from the plain encoding of a finite state";
    }
    KivRouterState back;
    try {
        back = persist::decode_router_state(body);
    } catch (const persist::BodyDecodeError& e) {
        return std::string("the saved body does not read back: ") + e.what();
    }
    if (auto d = state_difference(state, back)) return "the saved body reads back changed: " + *d;
    // Equal fields alone would not show that the encoder writes a decoded state the same way as
    // the one it came from, so the bytes are compared too.
    if (persist::encode_router_state(back) != body) {
        return "the state read back encodes to other bytes";
    }
    return std::nullopt;
}

std::optional<std::string> check_body(std::string_view body) {
    KivRouterState state;
    try {
        state = persist::decode_router_state(body);
    } catch (const persist::BodyDecodeError&) {
        return std::nullopt;
    }
    router::RouterCore core(0);
    try {
        // The local state is moved from here; later steps work on *core.state only.
        persist::install_state(core, std::move(state));
    } catch (const UserError&) {
        return std::nullopt;  // load refuses it
    }
    if (auto p = round_trip_problem(*core.state)) return "loaded state: " + *p;

    // One stream serves both query runs and the batch, so the second run continues with later
    // draws than the first, and a new draw anywhere shifts the ones after it.
    Stream s{fnv1a(body)};
    if (auto p = run_queries(core, s)) return "loaded state: " + *p;
    if (auto p = add_batch(core, s)) return *p;
    // Added to or left as it was by a fault, the state must still be one load would accept.
    if (auto p = persist::validate_state(*core.state)) {
        return "after add_documents the state is one load refuses: " + *p;
    }
    if (auto p = round_trip_problem(*core.state)) return "after add_documents: " + *p;
    if (auto p = run_queries(core, s)) return "after add_documents: " + *p;
    return std::nullopt;
}

}  // namespace kivr::fuzz
