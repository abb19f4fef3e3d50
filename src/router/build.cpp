// Building a router state and appending documents to it.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "codebook/codebook.hpp"
#include "common/fault.hpp"
#include "router/router.hpp"

namespace kivr::router {

namespace {

constexpr std::uint64_t MAX_DOC_VECTORS = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t MAX_TOTAL = std::numeric_limits<std::uint32_t>::max();

// Documents and codes are addressed with 32 bits and a document's length with 16: refuse what
// would be silently narrowed instead of storing the low bits. Only the range bounds are read, so
// overlapping ranges that ask for more codes than memory holds are refused before any copy.
void check_limits(std::uint64_t existing_docs, std::uint64_t existing_codes,
                  std::span<const DocRange> ranges) {
    const std::uint64_t total_docs = existing_docs + ranges.size();
    if (total_docs > MAX_TOTAL) {
        throw UserError("document count " + std::to_string(total_docs) +
                        " exceeds the limit of " + std::to_string(MAX_TOTAL) + " documents");
    }
    std::uint64_t total_codes = existing_codes;
    for (const auto& [start, end] : ranges) {
        const std::uint64_t len = end - start;
        if (len > MAX_DOC_VECTORS) {
            throw UserError("document of " + std::to_string(len) +
                            " vectors exceeds the limit of " + std::to_string(MAX_DOC_VECTORS) +
                            " vectors per document");
        }
        total_codes += len;  // at most 2^32 ranges of at most 2^16 codes: no wrap
    }
    if (total_codes > MAX_TOTAL) {
        throw UserError("total code count " + std::to_string(total_codes) +
                        " exceeds the limit of " + std::to_string(MAX_TOTAL) + " codes");
    }
}

}  // namespace

void check_ranges(std::uint64_t n, std::span<const DocRange> ranges) {
    for (const auto& [start, end] : ranges) {
        if (start > n) {
            raise_fault("range start index " + std::to_string(start) +
                        " out of range for slice of length " + std::to_string(n));
        }
        if (end <= n && start > end) {
            raise_fault("slice index starts at " + std::to_string(start) + " but ends at " +
                        std::to_string(end));
        }
        if (end > n) {
            raise_fault("range end index " + std::to_string(end) +
                        " out of range for slice of length " + std::to_string(n));
        }
    }
}

std::vector<std::vector<std::uint32_t>> cut_ranges(std::span<const std::uint32_t> codes,
                                                   std::span<const DocRange> ranges,
                                                   std::uint64_t existing_docs,
                                                   std::uint64_t existing_codes) {
    check_ranges(codes.size(), ranges);
    check_limits(existing_docs, existing_codes, ranges);
    std::vector<std::vector<std::uint32_t>> docs;
    docs.reserve(ranges.size());
    for (const auto& [start, end] : ranges) {
        docs.emplace_back(codes.begin() + static_cast<std::ptrdiff_t>(start),
                          codes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return docs;
}

std::vector<float> compute_idf(const std::vector<std::vector<std::uint32_t>>& doc_codes,
                               std::uint64_t n_fine) {
    std::vector<float> df(n_fine, 0.0f);
    std::vector<unsigned char> marked(n_fine, 0);
    for (const auto& ids : doc_codes) {
        for (std::uint32_t c : ids) {
            if (c < n_fine && !marked[c]) {
                df[c] = df[c] + 1.0f;
                marked[c] = 1;
            }
        }
        // Clearing only what this document set keeps the cost linear in the codes.
        for (std::uint32_t c : ids) {
            if (c < n_fine) marked[c] = 0;
        }
    }
    const std::uint64_t n = doc_codes.empty() ? 1 : doc_codes.size();
    const float numerator = static_cast<float>(n) + 1.0f;
    std::vector<float> idf(n_fine);
    for (std::uint64_t c = 0; c < n_fine; ++c) {
        const float denom = df[c] + 1.0f;
        const float ratio = numerator / denom;
        idf[c] = logf(ratio);
    }
    return idf;
}

namespace {

// Room for `extra` more elements. Growing geometrically keeps a long run of small appends
// linear; when the doubled size cannot be had, the exact size may still be.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t extra) {
    const std::size_t need = v.size() + extra;
    if (need <= v.capacity()) return;
    try {
        v.reserve(std::max(need, 2 * v.capacity()));
    } catch (const std::bad_alloc&) {
        v.reserve(need);
    }
}

// Indexes the documents as d = first, first + 1, ... Everything that can fail (every
// allocation, the slot check) happens before the first change, and what follows is
// push_backs into reserved room, so the state either takes all the documents or none.
void index_documents(KivRouterState& state, std::uint32_t first,
                     std::vector<std::vector<std::uint32_t>> docs) {
    auto& postings = state.postings;
    auto& flat = state.flat_codes;
    std::vector<std::vector<std::uint32_t>> ctops(docs.size());
    std::vector<std::uint32_t> posted;  // the slot of every posting to make
    std::uint64_t new_codes = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        ctops[i] = codebook::compute_ctop(state.codebook, docs[i], state.ctop_r);
        for (std::uint32_t c : ctops[i]) {
            if (c >= postings.lists.size()) continue;
            if (c >= postings.cluster_reps.size()) {
                raise_index_fault(postings.cluster_reps.size(), c);
            }
            posted.push_back(c);
        }
        new_codes += docs[i].size();
    }
    std::sort(posted.begin(), posted.end());
    for (std::size_t i = 0; i < posted.size();) {
        std::size_t j = i;
        while (j < posted.size() && posted[j] == posted[i]) ++j;
        reserve_more(postings.lists[posted[i]], j - i);
        i = j;
    }
    reserve_more(flat.offsets, docs.size());
    reserve_more(flat.lengths, docs.size());
    reserve_more(flat.codes, static_cast<std::size_t>(new_codes));
    reserve_more(state.doc_profiles, docs.size());

    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto d = static_cast<std::uint32_t>(first + i);
        for (std::uint32_t c : ctops[i]) {
            if (c >= postings.lists.size()) continue;
            postings.lists[c].push_back(d);
            if (!postings.cluster_reps[c]) postings.cluster_reps[c] = d;
        }
        flat.offsets.push_back(static_cast<std::uint32_t>(flat.codes.size()));
        flat.lengths.push_back(static_cast<std::uint16_t>(docs[i].size()));
        for (std::uint32_t id : docs[i]) flat.codes.push_back(static_cast<std::uint16_t>(id));
        state.doc_profiles.push_back(DocProfile{std::move(docs[i]), std::move(ctops[i])});
    }
}

}  // namespace

void index_document(KivRouterState& state, std::uint32_t d, std::span<const std::uint32_t> ids) {
    std::vector<std::vector<std::uint32_t>> one;
    one.emplace_back(ids.begin(), ids.end());
    index_documents(state, d, std::move(one));
}

KivRouterState build_router_state(TwoStageCodebook codebook, const float* vectors,
                                  std::uint64_t values_len, std::uint64_t n,
                                  std::vector<std::uint64_t> doc_ids,
                                  std::span<const DocRange> doc_offsets, std::uint64_t n_coarse,
                                  std::uint64_t ctop_r) {
    const std::vector<std::uint32_t> codes = codebook::encode(codebook, vectors, values_len, n);
    auto docs = cut_ranges(codes, doc_offsets, 0, 0);
    codebook.idf = compute_idf(docs, codebook.n_fine);

    KivRouterState state;
    state.codebook = std::move(codebook);
    state.ctop_r = ctop_r;
    state.postings.lists.resize(n_coarse);
    state.postings.cluster_reps.resize(n_coarse);
    index_documents(state, 0, std::move(docs));
    state.doc_ids = std::move(doc_ids);
    return state;
}

void append_documents(KivRouterState& state, std::span<const std::uint32_t> codes,
                      std::span<const std::uint64_t> new_doc_ids,
                      std::span<const DocRange> doc_offsets) {
    // Every range is cut, every limit tested and all room reserved before the first document
    // is indexed, so any failure, running out of memory included, leaves the state as it was.
    auto docs = cut_ranges(codes, doc_offsets, state.doc_profiles.size(),
                           state.flat_codes.codes.size());
    reserve_more(state.doc_ids, new_doc_ids.size());
    index_documents(state, static_cast<std::uint32_t>(state.doc_profiles.size()),
                    std::move(docs));
    state.doc_ids.insert(state.doc_ids.end(), new_doc_ids.begin(), new_doc_ids.end());
}

}  // namespace kivr::router
