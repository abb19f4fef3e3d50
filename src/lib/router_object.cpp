// The PyKivRouter type: creation, constructor, deallocation and the borrows of `self`.
#include "lib/lib.hpp"

#include <new>
#include <string>

namespace kivr::lib {

// Wraps a C++ RouterCore in a Python heap type and guards its use with borrows. router_type_object
// builds the type on first use and caches it; its slots lead Python to router_new, which
// constructs the core inside the Python object, and to router_dealloc, which destroys it.
// RouterBorrow checks an object's type, then claims it through borrow_flag, which router_new sets
// to 0, and gives the claim back when it goes out of scope.
extern PyMethodDef router_methods[];

namespace {

static_assert(alignof(RouterObject) <= 16, "CPython's allocator aligns objects to 16 bytes");

constexpr const char* CLASS_NAME = "PyKivRouter";
constexpr const char* CLASS_SIGNATURE = "(dim)";
constexpr const char* CLASS_SENTENCE =
    "Python-facing KIV router for multi-vector candidate generation.";

// Process-wide cells, filled once under the interpreter lock and kept for the process.
PyObject* router_type = nullptr;
std::string* class_doc = nullptr;

// Takes over the new reference its callers get from PyUnicode_FromFormat or PyUnicode_FromString,
// so they release nothing.
[[noreturn]] void throw_new_error(PyObject* message_owned) {
    PyRef message = checked(message_owned);
    throw_error(PyExc_TypeError, message.get());
}

PyObject* router_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return fault_boundary([&]() -> PyObject* {
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (nargs > 1) {
            throw_new_error(PyUnicode_FromFormat(
                "PyKivRouter.__new__() takes 1 positional arguments but %zd were given", nargs));
        }
        PyRef dim_arg;
        if (nargs == 1) dim_arg = PyRef::borrowed(PyTuple_GET_ITEM(args, 0));
        if (kwds != nullptr) {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(kwds, &pos, &key, &value)) {
                Py_ssize_t len = 0;
                const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len)
                                                        : nullptr;
                // A key that is no str, or has no UTF-8 form, counts as unexpected; the conversion
                // error must go before the TypeError is built.
                if (text == nullptr) PyErr_Clear();
                if (text == nullptr || std::string_view(text, static_cast<std::size_t>(len)) !=
                                           "dim") {
                    throw_new_error(PyUnicode_FromFormat(
                        "PyKivRouter.__new__() got an unexpected keyword argument '%S'", key));
                }
                // Reached by a call such as PyKivRouter(4, dim=4), where the positional value
                // already filled dim_arg.
                if (dim_arg) {
                    throw_new_error(PyUnicode_FromString(
                        "PyKivRouter.__new__() got multiple values for argument 'dim'"));
                }
                dim_arg = PyRef::borrowed(value);
            }
        }
        if (!dim_arg) {
            throw_new_error(PyUnicode_FromString(
                "PyKivRouter.__new__() missing 1 required positional argument: 'dim'"));
        }
        // Converted before the allocation, so a bad dim leaves no half-made object behind.
        const std::uint64_t dim = convert_param("dim", [&] { return extract_u64(dim_arg.get()); });

        allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
        PyObject* obj = alloc(type, 0);
        if (obj == nullptr) throw_pending();
        auto* self = reinterpret_cast<RouterObject*>(obj);
        // tp_alloc gives raw memory and runs no C++ constructor, so the core is built in place;
        // router_dealloc makes the matching destructor call.
        new (&self->core) kivr::router::RouterCore(dim);
        self->borrow_flag = 0;
        return obj;
    });
}

void router_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<RouterObject*>(obj);
    // Read now because obj is gone after tp_free, while its type must still be released.
    PyTypeObject* type = Py_TYPE(obj);
    self->core.~RouterCore();
    type->tp_free(obj);
    // Instances of a heap type hold a reference to it.
    Py_DECREF(type);
}

}  // namespace

PyObject* router_type_object() {
    if (router_type != nullptr) return router_type;
    if (class_doc == nullptr) {
        // CPython takes the text before "\n--\n\n" as the signature and shows the rest as the
        // docstring, so this separator must stay exact.
        class_doc = new (std::nothrow)
            std::string(std::string(CLASS_NAME) + CLASS_SIGNATURE + "\n--\n\n" + CLASS_SENTENCE);
        if (class_doc == nullptr) return PyErr_NoMemory();
    }
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc->c_str())},
        {Py_tp_new, reinterpret_cast<void*>(router_new)},
        {Py_tp_methods, router_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(router_dealloc)},
        {0, nullptr},
    };
    // The part before the last dot becomes the type's __module__. With flags 0 the type lacks
    // Py_TPFLAGS_BASETYPE, so Python code cannot subclass it.
    PyType_Spec spec = {
        "builtins.PyKivRouter", static_cast<int>(sizeof(RouterObject)), 0, 0, slots,
    };
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    // A failure stores null, so the next call tries again.
    router_type = type;
    return router_type;
}

RouterBorrow::RouterBorrow(PyObject* obj, Kind kind) : kind_(kind) {
    PyObject* type = router_type_object();
    if (type == nullptr) throw_pending();
    if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
        throw_cannot_convert(obj, CLASS_NAME);
    }
    obj_ = reinterpret_cast<RouterObject*>(obj);
    // Shared borrows count up from 0, while an exclusive one needs the flag at exactly 0. A throw
    // here skips the destructor, so a refused borrow must leave the flag unchanged.
    if (kind == Kind::shared) {
        if (obj_->borrow_flag == EXCLUSIVE_BORROW) {
            throw_error(PyExc_RuntimeError, "Already mutably borrowed");
        }
        ++obj_->borrow_flag;
    } else {
        if (obj_->borrow_flag != 0) throw_error(PyExc_RuntimeError, "Already borrowed");
        obj_->borrow_flag = EXCLUSIVE_BORROW;
    }
    Py_INCREF(obj);
}

RouterBorrow::~RouterBorrow() {
    if (kind_ == Kind::shared) {
        --obj_->borrow_flag;
    } else {
        obj_->borrow_flag = 0;
    }
    // Comes after the flag is reset, since dropping the last reference frees the object that holds
    // it.
    Py_DECREF(reinterpret_cast<PyObject*>(obj_));
}

}  // namespace kivr::lib
