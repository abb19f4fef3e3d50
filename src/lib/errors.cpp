// Python errors carried through C++, the fault boundary and InternalFaultError.
#include "lib/lib.hpp"

#include <exception>
#include <new>
#include <source_location>
#include <string>

#include "common/fault.hpp"

namespace kivr::lib {

namespace {

constexpr const char* INTERNAL_FAULT_NAME = "vostrel_kiv_router.InternalFaultError";
constexpr const char* INTERNAL_FAULT_DOC =
    "Signals an internal fault of the vostrel_kiv_router extension: an invariant of the "
    "extension itself was violated, which is not an error in the caller's input.\n\n"
    "It derives from BaseException, not Exception, so that it normally propagates to the top "
    "of the program instead of being caught by generic exception handlers.";
// Stands in for an empty fault text, so that the Python exception does not arrive without a
// message.
constexpr const char* FAULT_WITHOUT_TEXT = "internal fault without a description";

// Process-wide, filled once under the interpreter lock and never released.
PyObject* internal_fault_type = nullptr;

// Creates the exception type on first use and keeps it. On failure it returns null with CPython's
// error pending and caches nothing, so the next call tries again.
PyObject* get_internal_fault_type() noexcept {
    if (internal_fault_type == nullptr) {
        internal_fault_type = PyErr_NewExceptionWithDoc(INTERNAL_FAULT_NAME, INTERNAL_FAULT_DOC,
                                                        PyExc_BaseException, nullptr);
    }
    return internal_fault_type;
}

// Last resort of the noexcept helpers below: with no exception object to hand to CPython, the
// process is aborted.
[[noreturn]] void fault_while_raising() noexcept {
    Py_FatalError("vostrel_kiv_router: a fault occurred while an internal fault was being raised");
}

// Raises InternalFaultError(text); sized so that a text holding NUL or bad UTF-8 survives.
void set_internal_fault(const char* text, std::size_t len) noexcept {
    if (len == 0) {
        text = FAULT_WITHOUT_TEXT;
        len = std::char_traits<char>::length(FAULT_WITHOUT_TEXT);
    }
    PyObject* type = get_internal_fault_type();
    if (type == nullptr) fault_while_raising();
    // The replace handler turns malformed bytes into U+FFFD, so bad input alone cannot make the
    // decoding fail.
    PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(len), "replace");
    if (message == nullptr) fault_while_raising();
    // PyErr_SetObject takes a reference of its own, so the local one is dropped right after.
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

// A C++ exception that no raiser reported: report it here, then raise it as a fault.
void report_and_set_internal_fault(const char* text) noexcept {
    // Building the std::string argument can already throw, and an exception that left this
    // noexcept function would end the process without the message given below.
    try {
        report_fault(text, std::source_location::current());
    } catch (...) {
        fault_while_raising();
    }
    set_internal_fault(text, std::char_traits<char>::length(text));
}

void set_value_error(const std::string& message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(),
                                          static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return;  // its own exception (MemoryError) stays pending
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
}

// UTF-8 of str(obj); a text that cannot be had becomes a fixed fallback.
std::string str_text(PyObject* obj) {
    PyRef s(PyObject_Str(obj));
    if (s) {
        PyRef bytes(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace"));
        if (bytes) return std::string(PyBytes_AS_STRING(bytes.get()),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    }
    // Reached when either str() or the encoding failed; the error that failure left pending must
    // not leak into later calls.
    PyErr_Clear();
    return "<str() of the exception failed>";
}

void flush_sys_stderr() {
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    // sys.stderr can be missing or None, and a flush that raises is ignored because the fault
    // itself matters more.
    if (err != nullptr && err != Py_None) {
        PyRef r(PyObject_CallMethod(err, "flush", nullptr));
        if (!r) PyErr_Clear();
    }
}

// An InternalFaultError raised back at us by Python code: the current call faults with its text.
[[noreturn]] void resume_fault(PyRef exc) {
    PySys_WriteStderr(
        "vostrel_kiv_router: resuming an internal fault that Python code raised during the "
        "call\nPython stack trace below:\n");
    PyErr_DisplayException(exc.get());
    flush_sys_stderr();
    // The text is copied out while the exception is still referenced; the reset below may free the
    // object.
    std::string text = str_text(exc.get());
    exc.reset();
    raise_fault(std::move(text));
}

}  // namespace

// PyErr_SetRaisedException takes over one reference, so an extra one is added first; the
// destructor still drops the reference held by this object.
void PythonError::restore() const noexcept {
    Py_XINCREF(exc_);
    PyErr_SetRaisedException(exc_);
}

void throw_pending() {
    // This clears the pending error and hands over its reference, so from here on exc is the sole
    // carrier of the failure.
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exc = PyErr_GetRaisedException();
    }
    // While the type has not been created no exception can be an instance of it, so the test is
    // skipped. Subclasses count as faults too.
    if (internal_fault_type != nullptr &&
        PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(internal_fault_type))) {
        resume_fault(PyRef(exc));
    }
    throw PythonError(exc);
}

void throw_error(PyObject* type, PyObject* message) {
    // Creating the exception can itself fail, and then that newer error is thrown in place of the
    // requested one.
    PyObject* exc = PyObject_CallOneArg(type, message);
    if (exc == nullptr) throw_pending();
    throw PythonError(exc);
}

void throw_error(PyObject* type, const std::string& message) {
    PyRef text = checked(PyUnicode_DecodeUTF8(message.data(),
                                              static_cast<Py_ssize_t>(message.size()), "replace"));
    throw_error(type, text.get());
}

PyObject* result_or_fault(PyObject* obj) {
    if (obj != nullptr) return obj;
    PyObject* exc = PyErr_GetRaisedException();
    if (exc != nullptr) {
        // The Python error is printed and dropped here, because the fault raised below carries
        // only a fixed text.
        PyErr_DisplayException(exc);
        Py_DECREF(exc);
    }
    raise_fault("Python API call failed");
}

// The qualified name leaves out the module, so a NumPy array gives ndarray rather than
// numpy.ndarray.
PyRef type_qualname(PyObject* obj) { return checked(PyType_GetQualName(Py_TYPE(obj))); }

void throw_cannot_convert(PyObject* obj, const char* target) {
    PyRef name = type_qualname(obj);
    PyRef message = checked(
        PyUnicode_FromFormat("'%U' object cannot be converted to '%s'", name.get(), target));
    throw_error(PyExc_TypeError, message.get());
}

void prefix_argument_error(const char* name, const PythonError& err) {
    PyObject* exc = err.exception();
    // Subclasses of TypeError and all other types pass through unchanged, since rebuilding them as
    // a plain TypeError would lose their type. A str given for doc_ids, for example, ends as:
    // argument 'doc_ids': 'str' object cannot be converted to a list of ids.
    if (!Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) throw err;
    PyRef text = checked(PyObject_Str(exc));
    PyRef message = checked(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    PyRef fresh = checked(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    // The new error takes over the old one's cause, not the old error itself.
    if (PyObject* cause = PyException_GetCause(exc)) PyException_SetCause(fresh.get(), cause);
    throw PythonError(fresh.release());
}

// Must be called from inside a catch handler, since a bare throw with no active exception
// terminates the process. The handlers run from specific to general: InternalFault, UserError and
// bad_alloc all derive from std::exception and would be swallowed by its handler if that came
// first.
void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError& err) {
        err.restore();
    } catch (const kivr::InternalFault& fault) {
        // The thrower has already reported it.
        set_internal_fault(fault.text().data(), fault.text().size());
    } catch (const kivr::UserError& err) {
        set_value_error(err.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Nothing has written a report for such an exception yet, unlike an InternalFault, so it
        // is reported before it is raised.
        report_and_set_internal_fault(e.what());
    } catch (...) {
        report_and_set_internal_fault("unknown C++ exception");
    }
}

}  // namespace kivr::lib
