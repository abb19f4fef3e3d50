// The test a loaded state must pass before it is installed. The format carries no check value,
// so a damaged or hand-made file could otherwise send the queries and add_documents outside a
// table. Only what such reads depend on is required: every state build and add_documents make
// passes, including doc_ids of another length than the documents, posting slots that differ in
// number from the trained clusters and C_tops of any length up to ctop_r.
#include <optional>
#include <string>

#include "persist/persist.hpp"

namespace kivr::persist {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string count_problem(const char* field, std::uint64_t have, const char* unit,
                          const std::string& expected) {
    return std::string(field) + " holds " + num(have) + " " + unit + ", expected " + expected;
}

// The field name is only spelt out for a state that fails.
template <typename T, typename Name>
std::optional<std::string> first_not_below(const std::vector<T>& v, std::uint64_t bound,
                                           Name field, const std::string& what) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (static_cast<std::uint64_t>(v[i]) >= bound) {
            return std::string(field()) + "[" + num(i) + "] is " + num(v[i]) + ", expected below " +
                   what;
        }
    }
    return std::nullopt;
}

auto named(const char* name) {
    return [name] { return std::string(name); };
}

}  // namespace

std::optional<std::string> validate_state(const KivRouterState& state) {
    const TwoStageCodebook& cb = state.codebook;
    const std::uint64_t n_fine = cb.n_fine;
    const std::string fine_bound = "n_fine = " + num(n_fine);
    const std::string coarse_bound = "n_coarse = " + num(cb.n_coarse);

    // Training never makes fewer than two fine centroids; with none, encoding still yields
    // id 0, which the state could then not hold.
    if (n_fine < 2) return "n_fine is " + num(n_fine) + ", expected at least 2";
    if (n_fine > MAX_LOADED_N_FINE) {
        return "n_fine is " + num(n_fine) + ", at most " + num(MAX_LOADED_N_FINE) +
               " is supported";
    }
    if (cb.n_coarse > MAX_LOADED_N_COARSE) {
        return "n_coarse is " + num(cb.n_coarse) + ", at most " + num(MAX_LOADED_N_COARSE) +
               " is supported";
    }
    std::uint64_t cquant_len = 0;
    if (__builtin_mul_overflow(n_fine, cb.dim, &cquant_len)) {
        return "n_fine x dim = " + num(n_fine) + " x " + num(cb.dim) + " is too large";
    }
    if (cb.cquant.size() != cquant_len) {
        return count_problem("cquant", cb.cquant.size(), "values",
                             "n_fine x dim = " + num(cquant_len));
    }
    if (cb.cindex_labels.size() != n_fine) {
        return count_problem("cindex_labels", cb.cindex_labels.size(), "entries", fine_bound);
    }
    if (auto p = first_not_below(cb.cindex_labels, cb.n_coarse, named("cindex_labels"),
                                     coarse_bound)) {
        return p;
    }
    if (cb.centroid_dists.size() != n_fine * n_fine) {  // n_fine <= 65536: no overflow
        return count_problem("centroid_dists", cb.centroid_dists.size(), "values",
                             "n_fine x n_fine = " + num(n_fine * n_fine));
    }
    if (cb.idf.size() != n_fine) {
        return count_problem("idf", cb.idf.size(), "entries", fine_bound);
    }

    const std::uint64_t n_docs = state.doc_profiles.size();
    const std::string per_doc = "one per document = " + num(n_docs);
    for (std::size_t d = 0; d < state.doc_profiles.size(); ++d) {
        const DocProfile& p = state.doc_profiles[d];
        const auto at = [d](const char* field) {
            return [d, field] { return "doc_profiles[" + num(d) + "]." + field; };
        };
        if (auto e = first_not_below(p.centroid_ids, n_fine, at("centroid_ids"), fine_bound)) {
            return e;
        }
        if (auto e = first_not_below(p.ctop, cb.n_coarse, at("ctop"), coarse_bound)) return e;
    }

    const FlatDocCodes& flat = state.flat_codes;
    if (flat.offsets.size() != n_docs) {
        return count_problem("flat_codes.offsets", flat.offsets.size(), "entries", per_doc);
    }
    if (flat.lengths.size() != n_docs) {
        return count_problem("flat_codes.lengths", flat.lengths.size(), "entries", per_doc);
    }
    for (std::size_t d = 0; d < n_docs; ++d) {
        const std::uint64_t end = std::uint64_t{flat.offsets[d]} + flat.lengths[d];
        if (end > flat.codes.size()) {
            return "the codes of document " + num(d) + " (offset " + num(flat.offsets[d]) +
                   ", length " + num(flat.lengths[d]) + ") end beyond the " +
                   num(flat.codes.size()) + " entries of flat_codes.codes";
        }
    }
    if (auto e = first_not_below(flat.codes, n_fine, named("flat_codes.codes"), fine_bound)) {
        return e;
    }

    const ClusterPostings& post = state.postings;
    if (post.cluster_reps.size() != post.lists.size()) {
        return count_problem("postings.cluster_reps", post.cluster_reps.size(), "entries",
                             "one per slot of postings.lists = " + num(post.lists.size()));
    }
    const std::string doc_bound = "the document count " + num(n_docs);
    for (std::size_t c = 0; c < post.lists.size(); ++c) {
        if (auto e = first_not_below(
                post.lists[c], n_docs, [c] { return "postings.lists[" + num(c) + "]"; },
                doc_bound)) {
            return e;
        }
        const auto& rep = post.cluster_reps[c];
        if (rep && *rep >= n_docs) {
            return "postings.cluster_reps[" + num(c) + "] is " + num(*rep) + ", expected below " +
                   doc_bound;
        }
    }
    return std::nullopt;
}

}  // namespace kivr::persist
