// The method table of PyKivRouter: argument matching, the entries, the bodies' calls and results.
#include "lib/lib.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persist/persist.hpp"

namespace kivr::lib {

namespace rt = kivr::router;

// Fills the slots from the left with the positional arguments, then by name with the keywords, and
// checks the required ones last. A call with several mistakes therefore reports too many
// positionals first, then the first bad keyword, then missing names. The returned pointers belong
// to the caller's argument array and are valid only during the call.
std::vector<PyObject*> match_arguments(const ArgumentSpec& spec, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames) {
    const std::size_t n_params = spec.params.size();
    const std::string full =
        std::string(spec.class_name) + "." + spec.routine_name + "()";
    // Does not return: it throws either the TypeError or, if the message could not be built, the
    // error that formatting left pending. The checks below rely on this and have no return after a
    // call to it.
    const auto fail = [](PyObject* message_owned) {
        PyRef message = checked(message_owned);
        throw_error(PyExc_TypeError, message.get());
    };

    // nargs counts positional arguments only. This check must come before the slots are filled,
    // because the copy loop below does not test its index against n_params.
    if (static_cast<std::size_t>(nargs) > n_params) {
        const char* verb = nargs == 1 ? "was" : "were";
        // Without optional parameters the message names one number, otherwise a range. Four
        // positionals give "takes 3 positional arguments but 4 were given" for add_documents and
        // "takes from 1 to 3 positional arguments but 4 were given" for route_query.
        if (spec.required == n_params) {
            fail(PyUnicode_FromFormat("%s takes %zu positional arguments but %zd %s given",
                                      full.c_str(), n_params, nargs, verb));
        }
        fail(PyUnicode_FromFormat("%s takes from %zu to %zu positional arguments but %zd %s given",
                                  full.c_str(), spec.required, n_params, nargs, verb));
    }

    std::vector<PyObject*> slots(n_params, nullptr);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];

    // CPython passes a null kwnames when the call has no keywords; otherwise it is a tuple of
    // names whose values follow the positionals in args.
    const Py_ssize_t n_kw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &len);
        if (text == nullptr) PyErr_Clear();  // not UTF-8: matches no parameter
        // n_params is no valid slot index, so it serves as the mark for a name that was not found.
        std::size_t found = n_params;
        if (text != nullptr) {
            // The view keeps the full length, so a keyword with an embedded NUL does not match a
            // parameter that equals only its first part.
            const std::string_view name(text, static_cast<std::size_t>(len));
            for (std::size_t j = 0; j < n_params; ++j) {
                if (name == spec.params[j]) {
                    found = j;
                    break;
                }
            }
        }
        if (found == n_params) {
            fail(PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'", full.c_str(),
                                      key));
        }
        // The slot may have been filled by position or by an earlier keyword; route_query(q,
        // query_vectors=q) finds slot 0 taken.
        if (slots[found] != nullptr) {
            fail(PyUnicode_FromFormat("%s got multiple values for argument '%s'", full.c_str(),
                                      spec.params[found]));
        }
        // For build(m, ids, doc_offsets=o), nargs is 2 and k is 0, so args[2] goes to slot 2.
        slots[found] = args[nargs + k];
    }

    std::vector<const char*> missing;
    // Only the leading required parameters are checked. Optional slots stay null, which u64_param
    // later reads as a request for the default.
    for (std::size_t j = 0; j < spec.required; ++j) {
        if (slots[j] == nullptr) missing.push_back(spec.params[j]);
    }
    if (!missing.empty()) {
        std::string list;
        // Joins the names as CPython does: 'a' for one, 'a' and 'b' for two, 'a', 'b', and 'c' for
        // three. The comma appears only with more than two names, and the word "and" only before
        // the last.
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) {
                if (missing.size() > 2) list += ",";
                list += " ";
                if (i + 1 == missing.size()) list += "and ";
            }
            list += "'";
            list += missing[i];
            list += "'";
        }
        // A call of build() without arguments reports 3 required positional arguments:
        // 'all_vectors', 'doc_ids', and 'doc_offsets'.
        fail(PyUnicode_FromFormat("%s missing %zu required positional %s: %s", full.c_str(),
                                  missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                  list.c_str()));
    }
    return slots;
}

namespace {

using Slots = std::vector<PyObject*>;
using FastcallBody = PyObject* (*)(PyObject* self, const Slots& args);
using NoargsBody = PyObject* (*)(PyObject* self);
using Kind = RouterBorrow::Kind;

// Matching happens inside the boundary, so its TypeError takes the same way to Python as an error
// of the body. The slots are a temporary that lives until the body returns.
PyObject* run_fastcall_method(const ArgumentSpec& spec, FastcallBody body, PyObject* self,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return fault_boundary([&] { return body(self, match_arguments(spec, args, nargs, kwnames)); });
}

// No matching is needed here, because CPython itself refuses arguments to a METH_NOARGS method.
PyObject* run_noargs_method(NoargsBody body, PyObject* self) {
    return fault_boundary([&] { return body(self); });
}

// ---- parameter conversions with their defaults ----

std::uint64_t u64_param(const char* name, PyObject* arg, std::uint64_t fallback) {
    // Only an absent argument takes the default. An explicit None is a real object, goes through
    // the conversion and is refused with a prefixed TypeError.
    if (arg == nullptr) return fallback;
    return convert_param(name, [&] { return extract_u64(arg); });
}

// Has no test for null: it serves required parameters, whose slots match_arguments has already
// found filled. The same holds for the offsets and path converters.
std::vector<std::uint64_t> ids_param(const char* name, PyObject* arg) {
    return convert_param(name, [&] { return extract_id_list(arg); });
}

std::vector<rt::DocRange> offsets_param(const char* name, PyObject* arg) {
    return convert_param(name, [&] { return extract_doc_offsets(arg); });
}

std::string path_param(const char* name, PyObject* arg) {
    return convert_param(name, [&] { return extract_path(arg); });
}

// ---- results ----

PyRef new_u64(std::uint64_t v) { return PyRef(result_or_fault(PyLong_FromUnsignedLongLong(v))); }

// PyTuple_SET_ITEM takes over the references, hence the release calls. Until then both items are
// owned by PyRef, so they are freed if the tuple cannot be made.
PyRef new_pair(PyRef first, PyRef second) {
    PyRef tuple(result_or_fault(PyTuple_New(2)));
    PyTuple_SET_ITEM(tuple.get(), 0, first.release());
    PyTuple_SET_ITEM(tuple.get(), 1, second.release());
    return tuple;
}

// Keeps the order of the vector. make must return an owning PyRef for one element.
template <class T, class Make>
PyRef new_list(const std::vector<T>& values, Make make) {
    // The new list starts with null items, and its deallocation copes with them, so a throw from
    // make halfway through frees the list and the items already stored.
    PyRef list(result_or_fault(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The list takes over the reference. The macro does not drop a previous item, which is
        // right only because each slot of a fresh list is written once.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(values[i]).release());
    }
    return list;
}

PyObject* none() { Py_RETURN_NONE; }

// ---- bodies ----

const ArgumentSpec BUILD_SPEC{"PyKivRouter", "build",
                              {"all_vectors", "doc_ids", "doc_offsets", "n_fine", "n_coarse",
                               "max_kmeans_iter", "ctop_r"},
                              3};
// The order of the names fixes the slot numbers that the body reads, and the last number says how
// many leading parameters are required. A change here must be repeated in the body and in the
// signature line of the doc string.
const ArgumentSpec ADD_DOCUMENTS_SPEC{
    "PyKivRouter", "add_documents", {"new_vectors", "new_doc_ids", "doc_offsets"}, 3};
const ArgumentSpec ROUTE_QUERY_SPEC{
    "PyKivRouter", "route_query", {"query_vectors", "n_probes", "max_candidates"}, 1};
const ArgumentSpec GET_CLUSTER_ENTRIES_SPEC{
    "PyKivRouter", "get_cluster_entries", {"query_vectors", "n_probes"}, 1};
const ArgumentSpec COMPUTE_QUERY_PROFILE_SPEC{
    "PyKivRouter", "compute_query_profile", {"query_vectors", "n_probes"}, 1};
const ArgumentSpec QUERY_CLUSTER_OVERLAPS_SPEC{
    "PyKivRouter", "query_cluster_overlaps", {"query_vectors", "n_probes"}, 1};
const ArgumentSpec SAVE_SPEC{"PyKivRouter", "save", {"path"}, 1};
const ArgumentSpec LOAD_SPEC{"PyKivRouter", "load", {"path"}, 1};

PyObject* build_body(PyObject* self, const Slots& a) {
    // Taken before the conversions, which may run Python code through __index__ or an iterator, so
    // the router stays borrowed during that code as well. Being declared first, it is also
    // released last.
    RouterBorrow borrow(self, Kind::exclusive);
    // Parameters are converted in signature order, so with several bad arguments the error names
    // the first one.
    MatrixArg all_vectors("all_vectors", a[0]);
    std::vector<std::uint64_t> doc_ids = ids_param("doc_ids", a[1]);
    const std::vector<rt::DocRange> doc_offsets = offsets_param("doc_offsets", a[2]);
    const std::uint64_t n_fine = u64_param("n_fine", a[3], rt::DEFAULT_N_FINE);
    const std::uint64_t n_coarse = u64_param("n_coarse", a[4], rt::DEFAULT_N_COARSE);
    const std::uint64_t max_iter = u64_param("max_kmeans_iter", a[5], rt::DEFAULT_MAX_KMEANS_ITER);
    const std::uint64_t ctop_r = u64_param("ctop_r", a[6], rt::DEFAULT_CTOP_R);
    // view() is called only now because the conversions above may have run Python code that
    // changed the array; it repeats the checks and reads the current pointer and shape. doc_ids is
    // given away by the move and must not be used afterwards.
    rt::build(borrow.core(), all_vectors.view(), std::move(doc_ids), doc_offsets, n_fine,
              n_coarse, max_iter, ctop_r);
    return none();
}

PyObject* add_documents_body(PyObject* self, const Slots& a) {
    // Exclusive because the documents are added to the router in place; the conversions then
    // follow the same order as in build_body.
    RouterBorrow borrow(self, Kind::exclusive);
    MatrixArg new_vectors("new_vectors", a[0]);
    const std::vector<std::uint64_t> new_doc_ids = ids_param("new_doc_ids", a[1]);
    const std::vector<rt::DocRange> doc_offsets = offsets_param("doc_offsets", a[2]);
    // The view points into the array's own buffer, which new_vectors keeps referenced until this
    // body returns.
    rt::add_documents(borrow.core(), new_vectors.view(), new_doc_ids, doc_offsets);
    return none();
}

PyObject* route_query_body(PyObject* self, const Slots& a) {
    // core() hands out a mutable reference for either kind of borrow, so a body that takes a
    // shared one must itself keep to reading.
    RouterBorrow borrow(self, Kind::shared);
    MatrixArg query("query_vectors", a[0]);
    const std::uint64_t n_probes = u64_param("n_probes", a[1], rt::DEFAULT_N_PROBES);
    const std::uint64_t max_candidates =
        u64_param("max_candidates", a[2], rt::DEFAULT_MAX_CANDIDATES);
    // The ranking is a plain C++ vector, and Python objects are made from it only once the routing
    // has finished.
    const auto ranked = rt::route_query(borrow.core(), query.view(), n_probes, max_candidates);
    // Each candidate becomes an (int, float) tuple, in the order in which the ranking lists them.
    // A failure to create one is an internal fault, not an error of the caller.
    return new_list(ranked, [](const std::pair<std::uint64_t, float>& c) {
               // float32 -> double is exact.
               return new_pair(new_u64(c.first),
                               PyRef(result_or_fault(
                                   PyFloat_FromDouble(static_cast<double>(c.second)))));
           })
        .release();
}

PyObject* get_cluster_entries_body(PyObject* self, const Slots& a) {
    RouterBorrow borrow(self, Kind::shared);
    MatrixArg query("query_vectors", a[0]);
    const std::uint64_t n_probes = u64_param("n_probes", a[1], rt::DEFAULT_N_PROBES);
    const auto ids = rt::get_cluster_entries(borrow.core(), query.view(), n_probes);
    // new_u64 serves directly as the element maker, and release hands the list's only reference to
    // CPython.
    return new_list(ids, new_u64).release();
}

PyObject* compute_query_profile_body(PyObject* self, const Slots& a) {
    RouterBorrow borrow(self, Kind::shared);
    MatrixArg query("query_vectors", a[0]);
    const std::uint64_t n_probes = u64_param("n_probes", a[1], rt::DEFAULT_N_PROBES);
    const rt::QueryProfile profile =
        rt::compute_query_profile(borrow.core(), query.view(), n_probes);
    // The ids are 32-bit and widen without loss, so both lists can share the integer maker of the
    // other results.
    const auto to_int = [](std::uint32_t v) { return new_u64(v); };
    // The compiler may build the two lists in either order, which is harmless since neither
    // depends on the other; their places in the tuple are fixed.
    return new_pair(new_list(profile.fine_ids, to_int), new_list(profile.probes, to_int))
        .release();
}

PyObject* query_cluster_overlaps_body(PyObject* self, const Slots& a) {
    RouterBorrow borrow(self, Kind::shared);
    MatrixArg query("query_vectors", a[0]);
    const std::uint64_t n_probes = u64_param("n_probes", a[1], rt::DEFAULT_N_PROBES);
    const auto overlaps = rt::query_cluster_overlaps(borrow.core(), query.view(), n_probes);
    // Both halves of a pair are integers here, unlike in route_query, whose second half is a
    // float.
    return new_list(overlaps, [](const std::pair<std::uint64_t, std::uint64_t>& o) {
               return new_pair(new_u64(o.first), new_u64(o.second));
           })
        .release();
}

PyObject* save_body(PyObject* self, const Slots& a) {
    // A shared borrow is held until the save has returned, so the router stays borrowed while its
    // state is written out.
    RouterBorrow borrow(self, Kind::shared);
    const std::string path = path_param("path", a[0]);
    kivr::persist::save(borrow.core(), path);
    return none();
}

PyObject* load_body(PyObject* self, const Slots& a) {
    // Exclusive because the load works on the core of this existing object and does not create a
    // new router.
    RouterBorrow borrow(self, Kind::exclusive);
    // The path is converted before the load starts, so an argument of the wrong type fails while
    // the router is still untouched.
    const std::string path = path_param("path", a[0]);
    kivr::persist::load(borrow.core(), path);
    return none();
}

PyObject* is_ready_body(PyObject* self) {
    RouterBorrow borrow(self, Kind::shared);
    // The caller receives an owned reference, so Py_NewRef is applied even to the True and False
    // singletons.
    return Py_NewRef(borrow.core().state ? Py_True : Py_False);
}

PyObject* n_docs_body(PyObject* self) {
    RouterBorrow borrow(self, Kind::shared);
    const auto& state = borrow.core().state;
    // A router without state answers 0 instead of raising; the n_fine and n_coarse getters do the
    // same. Otherwise the count is the number of stored document profiles.
    return new_u64(state ? state->doc_profiles.size() : 0).release();
}

PyObject* n_fine_body(PyObject* self) {
    RouterBorrow borrow(self, Kind::shared);
    const auto& state = borrow.core().state;
    // The value is read from the codebook held in the state, not from the argument default in the
    // signature.
    return new_u64(state ? state->codebook.n_fine : 0).release();
}

PyObject* n_coarse_body(PyObject* self) {
    RouterBorrow borrow(self, Kind::shared);
    const auto& state = borrow.core().state;
    return new_u64(state ? state->codebook.n_coarse : 0).release();
}

// ---- entries ----

#define KIVR_FASTCALL_ENTRY(name, spec)                                                    \
    PyObject* name##_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,       \
                           PyObject* kwnames) {                                           \
        return run_fastcall_method(spec, name##_body, self, args, nargs, kwnames);        \
    }

// Each use defines a function name_entry that ties name_body to its spec, so the first macro
// argument must match the name of an existing body.
KIVR_FASTCALL_ENTRY(build, BUILD_SPEC)
KIVR_FASTCALL_ENTRY(add_documents, ADD_DOCUMENTS_SPEC)
KIVR_FASTCALL_ENTRY(route_query, ROUTE_QUERY_SPEC)
KIVR_FASTCALL_ENTRY(get_cluster_entries, GET_CLUSTER_ENTRIES_SPEC)
KIVR_FASTCALL_ENTRY(compute_query_profile, COMPUTE_QUERY_PROFILE_SPEC)
KIVR_FASTCALL_ENTRY(save, SAVE_SPEC)
KIVR_FASTCALL_ENTRY(load, LOAD_SPEC)
KIVR_FASTCALL_ENTRY(query_cluster_overlaps, QUERY_CLUSTER_OVERLAPS_SPEC)

#undef KIVR_FASTCALL_ENTRY

#define KIVR_NOARGS_ENTRY(name)                                        \
    PyObject* name##_entry(PyObject* self, PyObject* /*unused*/) {     \
        return run_noargs_method(name##_body, self);                   \
    }

KIVR_NOARGS_ENTRY(is_ready)
KIVR_NOARGS_ENTRY(n_docs)
KIVR_NOARGS_ENTRY(n_fine)
KIVR_NOARGS_ENTRY(n_coarse)

#undef KIVR_NOARGS_ENTRY

template <class F>
PyCFunction as_cfunction(F* f) {
    // CPython calls through the pointer with the signature that the flags announce.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// CPython takes the first line, up to the "--" marker, as the text signature shown by help() and
// inspect. The defaults written there are text only: the effective ones are the rt::DEFAULT
// constants used in the body, so both must be changed together.
constexpr const char* BUILD_DOC =
    "build($self, all_vectors, doc_ids, doc_offsets, n_fine=256, n_coarse=32, "
    "max_kmeans_iter=30, ctop_r=3)\n--\n\n"
    "Build the router from a matrix of all document vectors.\n"
    "\n"
    "Args:\n"
    "  all_vectors: (N, D) float32 matrix of all token/prototype vectors\n"
    "  doc_ids: list of document IDs (length = n_docs)\n"
    "  doc_offsets: list of (start, end) tuples indexing into all_vectors for each doc\n"
    "  n_fine: number of fine centroids (codebook size)\n"
    "  n_coarse: number of coarse clusters\n"
    "  max_kmeans_iter: k-means iteration limit\n"
    "  ctop_r: number of top coarse clusters per document";
constexpr const char* ADD_DOCUMENTS_DOC =
    "add_documents($self, new_vectors, new_doc_ids, doc_offsets)\n--\n\n"
    "Add new documents to an existing router.";
// The 4 and 500 in the signature describe what u64_param supplies when the caller leaves those
// arguments out.
constexpr const char* ROUTE_QUERY_DOC =
    "route_query($self, query_vectors, n_probes=4, max_candidates=500)\n--\n\n"
    "Route a query to candidate documents.\n"
    "\n"
    "Args:\n"
    "  query_vectors: (Q, D) float32 matrix of query token vectors\n"
    "  n_probes: number of coarse clusters to probe\n"
    "  max_candidates: max number of candidates to return\n"
    "\n"
    "Returns:\n"
    "  list of (doc_id, proxy_score) tuples, sorted best-first";
constexpr const char* GET_CLUSTER_ENTRIES_DOC =
    "get_cluster_entries($self, query_vectors, n_probes=4)\n--\n\n"
    "Get HNSW entry point hints for multi-entry traversal.\n"
    "\n"
    "Returns doc IDs of cluster representatives for the query's most relevant clusters.";
constexpr const char* COMPUTE_QUERY_PROFILE_DOC =
    "compute_query_profile($self, query_vectors, n_probes=4)\n--\n\n"
    "Compute query centroid IDs and C_top.\n"
    "\n"
    "Returns: (centroid_ids: list[int], ctop: list[int])";
constexpr const char* SAVE_DOC = "save($self, path)\n--\n\nSave router state to disk.";
constexpr const char* LOAD_DOC = "load($self, path)\n--\n\nLoad router state from disk.";
constexpr const char* IS_READY_DOC =
    "is_ready($self)\n--\n\nCheck if the router is built and ready for queries.";
constexpr const char* N_DOCS_DOC = "n_docs($self)\n--\n\nNumber of indexed documents.";
constexpr const char* N_FINE_DOC =
    "n_fine($self)\n--\n\nNumber of fine centroids in the codebook.";
constexpr const char* N_COARSE_DOC = "n_coarse($self)\n--\n\nNumber of coarse clusters.";
constexpr const char* QUERY_CLUSTER_OVERLAPS_DOC =
    "query_cluster_overlaps($self, query_vectors, n_probes=4)\n--\n\n"
    "Get per-document cluster overlap with a query's C_top.\n"
    "\n"
    "Returns: list of (doc_id, overlap_count)";

// With these flags CPython passes an argument array, the positional count and the keyword names,
// which is the parameter list of the fastcall entries. An entry registered with other flags would
// be called with the wrong signature.
constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// CPython keeps pointers into this table, so it must live as long as the type; static storage
// ensures that. The flags of a row must fit the macro that made its entry, and the all-null row at
// the end stops the scan.
PyMethodDef router_methods[] = {
    {"build", as_cfunction(build_entry), FASTCALL, BUILD_DOC},
    {"add_documents", as_cfunction(add_documents_entry), FASTCALL, ADD_DOCUMENTS_DOC},
    {"route_query", as_cfunction(route_query_entry), FASTCALL, ROUTE_QUERY_DOC},
    {"get_cluster_entries", as_cfunction(get_cluster_entries_entry), FASTCALL,
     GET_CLUSTER_ENTRIES_DOC},
    {"compute_query_profile", as_cfunction(compute_query_profile_entry), FASTCALL,
     COMPUTE_QUERY_PROFILE_DOC},
    {"save", as_cfunction(save_entry), FASTCALL, SAVE_DOC},
    {"load", as_cfunction(load_entry), FASTCALL, LOAD_DOC},
    {"is_ready", as_cfunction(is_ready_entry), METH_NOARGS, IS_READY_DOC},
    {"n_docs", as_cfunction(n_docs_entry), METH_NOARGS, N_DOCS_DOC},
    {"n_fine", as_cfunction(n_fine_entry), METH_NOARGS, N_FINE_DOC},
    {"n_coarse", as_cfunction(n_coarse_entry), METH_NOARGS, N_COARSE_DOC},
    {"query_cluster_overlaps", as_cfunction(query_cluster_overlaps_entry), FASTCALL,
     QUERY_CLUSTER_OVERLAPS_DOC},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kivr::lib
