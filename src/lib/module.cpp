// The module initialiser: one module per process, owned by the first interpreter that imports it.
#include "lib/lib.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "common/fault.hpp"
#include "common/parallel.hpp"

namespace kivr::lib {

namespace {

// Process-wide cells, filled once under the interpreter lock and kept for the process.
std::atomic<std::int64_t> owner_interpreter_id{-1};
PyObject* cached_module = nullptr;
PyObject* interned_all = nullptr;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vostrel_kiv_router",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Takes the pending exception over: PyErr_GetRaisedException hands back the reference and clears
// the indicator, so the caller can raise its own fault afterwards. If str() of the exception
// raises in turn, the fixed text is used and the last PyErr_Clear drops that second error.
std::string pending_error_text() {
    PyRef exc(PyErr_GetRaisedException());
    if (!exc) return "no exception was set";
    PyRef text(PyObject_Str(exc.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    std::string out = utf8 != nullptr ? utf8 : "str() of the exception failed";
    PyErr_Clear();
    return out;
}

void init_module(PyObject* module) {
    PyObject* type = router_type_object();
    if (type == nullptr) throw_pending();
    PyRef name = checked(PyUnicode_FromString("PyKivRouter"));
    if (interned_all == nullptr) {
        interned_all = PyUnicode_InternFromString("__all__");
        if (interned_all == nullptr) throw_pending();
    }
    PyRef all(PyObject_GetAttr(module, interned_all));
    if (!all) {
        // Only a missing __all__ is made good with a new empty list; another error from the lookup
        // is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttr(module, interned_all, all.get()) < 0) throw_pending();
    } else if (!PyList_Check(all.get())) {
        throw_cannot_convert(all.get(), "list");
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        raise_fault("could not append __name__ to __all__: " + pending_error_text());
    }
    if (PyModule_AddObjectRef(module, "PyKivRouter", type) < 0) throw_pending();
}

PyObject* initialise() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw_pending();
    std::int64_t expected = -1;
    // The first import swaps -1 for its id. A later import by the same interpreter fails the swap
    // but finds its own id in expected and goes on; with 0 stored, interpreter 1 gets the
    // ImportError. The strong form matters: a spurious failure would leave -1 in expected and
    // refuse the owner.
    if (!owner_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        throw_error(PyExc_ImportError,
                    "sub-interpreters are not supported: vostrel_kiv_router can only be "
                    "imported by the interpreter that imported it first");
    }
    if (cached_module != nullptr) return Py_NewRef(cached_module);
    keep_pool_usable_after_fork();
    PyRef module = checked(PyModule_Create2(&module_def, 1013));
    init_module(module.get());
    // Cached only after init_module succeeds, so a failed import leaves the cell null and the next
    // one starts again.
    cached_module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace

}  // namespace kivr::lib

PyMODINIT_FUNC PyInit_vostrel_kiv_router() {
    return kivr::lib::fault_boundary(kivr::lib::initialise);
}
