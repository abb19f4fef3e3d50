// The CPython face of the router: shared pieces of the module, the type, the methods and the
// argument conversions. Every call holds the interpreter lock from start to end.
// Every file of src/lib includes this header first: Python.h must precede the standard headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "router/router.hpp"

namespace kivr::lib {

// ---- references and Python errors ----

// An owned strong reference.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(o.release()) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    static PyRef borrowed(PyObject* b) noexcept {
        Py_XINCREF(b);
        return PyRef(b);
    }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(PyObject* owned = nullptr) noexcept {
        PyObject* old = std::exchange(p_, owned);
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A Python exception that has not been raised yet, carried through C++ frames so that scoped
// guards (borrows, array registrations, references) release before it reaches CPython.
class PythonError {
public:
    explicit PythonError(PyObject* exc_owned) noexcept : exc_(exc_owned) {}
    PythonError(const PythonError& o) noexcept : exc_(o.exc_) { Py_XINCREF(exc_); }
    PythonError& operator=(const PythonError&) = delete;
    ~PythonError() { Py_XDECREF(exc_); }

    PyObject* exception() const noexcept { return exc_; }
    // Hands the exception over to CPython as the raised one.
    void restore() const noexcept;

private:
    PyObject* exc_;
};

// Takes the pending Python exception as a PythonError and throws it; SystemError when CPython
// reported a failure without setting one. An InternalFaultError that comes back from Python code
// resumes as an internal fault instead.
[[noreturn]] void throw_pending();

// Returns `obj` as an owned reference, or throws the pending exception.
inline PyRef checked(PyObject* obj) {
    if (obj == nullptr) throw_pending();
    return PyRef(obj);
}

// A new exception of `type` with the message `message` (a str), as a PythonError.
[[noreturn]] void throw_error(PyObject* type, PyObject* message);
[[noreturn]] void throw_error(PyObject* type, const std::string& message);

// For values the system makes itself (results): a failure to make one is an internal fault.
PyObject* result_or_fault(PyObject* obj);

// The qualified name of `obj`'s type, as a str.
PyRef type_qualname(PyObject* obj);

// "'<qualname of obj's type>' object cannot be converted to '<target>'", as a TypeError.
[[noreturn]] void throw_cannot_convert(PyObject* obj, const char* target);

// ---- the fault boundary ----

// Turns the C++ exception being handled into the Python exception that the caller sees.
void raise_current_exception() noexcept;

template <class Body>
PyObject* fault_boundary(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

// ---- the router object ----

struct RouterObject {
    PyObject_HEAD
    kivr::router::RouterCore core;
    std::uint64_t borrow_flag;
};

inline constexpr std::uint64_t EXCLUSIVE_BORROW = ~std::uint64_t{0};

PyObject* router_type_object();  // borrowed reference; null with an exception set on failure

// A borrow of `self` for one method call, released (with its reference) when it goes out of scope.
class RouterBorrow {
public:
    enum class Kind { shared, exclusive };
    RouterBorrow(PyObject* obj, Kind kind);
    RouterBorrow(const RouterBorrow&) = delete;
    RouterBorrow& operator=(const RouterBorrow&) = delete;
    ~RouterBorrow();

    kivr::router::RouterCore& core() const noexcept { return obj_->core; }

private:
    RouterObject* obj_;
    Kind kind_;
};

// ---- argument matching ----

struct ArgumentSpec {
    const char* class_name;
    const char* routine_name;
    std::vector<const char*> params;
    std::size_t required;
};

// One borrowed argument object per parameter, null where absent; throws a TypeError.
std::vector<PyObject*> match_arguments(const ArgumentSpec& spec, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames);

// ---- conversions ----

std::uint64_t extract_u64(PyObject* obj);
std::string extract_path(PyObject* obj);
std::vector<std::uint64_t> extract_id_list(PyObject* obj);
std::vector<kivr::router::DocRange> extract_doc_offsets(PyObject* obj);

// A float32 matrix argument: read-only borrowed and referenced until it goes out of scope.
class MatrixArg {
public:
    // Converts argument `obj` of parameter `name`; conversion errors are already prefixed.
    MatrixArg(const char* name, PyObject* obj);
    MatrixArg(const MatrixArg&) = delete;
    MatrixArg& operator=(const MatrixArg&) = delete;
    ~MatrixArg();

    // Read when the body runs, after every parameter was converted; throws a prefixed TypeError
    // if Python code run meanwhile made the array unreadable as a float32 matrix.
    kivr::router::MatrixView view() const;

private:
    const char* name_;
    PyRef array_;
    const void* borrow_key_ = nullptr;
};

// Rethrows a conversion error of parameter `name`, prefixed when its type is exactly TypeError.
[[noreturn]] void prefix_argument_error(const char* name, const PythonError& err);

// Runs one parameter's conversion, passing its error through prefix_argument_error.
template <class Convert>
auto convert_param(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PythonError& err) {
        prefix_argument_error(name, err);
    }
}

}  // namespace kivr::lib
