// Argument conversion: unsigned integers, str paths, id and range sequences, float32 matrices.
#include "lib/lib.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/fault.hpp"

// This file owns NumPy's API table; the table is filled from the capsule on the first matrix
// argument, never at import.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kivr_numpy_array_api
#include <numpy/arrayobject.h>

namespace kivr::lib {

std::uint64_t extract_u64(PyObject* obj) {
    unsigned long long value = 0;
    if (PyLong_Check(obj)) {
        value = PyLong_AsUnsignedLongLong(obj);
    } else {
        PyRef index = checked(PyNumber_Index(obj));
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    if (value == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) {
        throw_pending();
    }
    return value;
}

std::string extract_path(PyObject* obj) {
    if (!PyUnicode_Check(obj)) throw_cannot_convert(obj, "str");
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (text == nullptr) throw_pending();
    return std::string(text, static_cast<std::size_t>(len));
}

namespace {

// Any sequence but a str, item by item in iteration order.
template <class T, class Item>
std::vector<T> extract_sequence(PyObject* obj, const char* str_target, Item convert_item) {
    if (PyUnicode_Check(obj)) {
        PyRef name = type_qualname(obj);
        PyRef message = checked(PyUnicode_FromFormat("'%U' object cannot be converted to %s",
                                                     name.get(), str_target));
        throw_error(PyExc_TypeError, message.get());
    }
    if (!PySequence_Check(obj)) throw_cannot_convert(obj, "Sequence");

    std::vector<T> out;
    // The length is only a hint: a failing __len__ or a length too large to reserve costs
    // nothing but the reservation.
    const Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) {
        try {
            throw_pending();
        } catch (const PythonError&) {
        }
    } else {
        try {
            out.reserve(static_cast<std::size_t>(hint));
        } catch (const std::length_error&) {
        } catch (const std::bad_alloc&) {
        }
    }

    PyRef iter = checked(PyObject_GetIter(obj));
    while (PyObject* next = PyIter_Next(iter.get())) {
        PyRef item(next);
        out.push_back(convert_item(item.get()));
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
}

}  // namespace

std::vector<std::uint64_t> extract_id_list(PyObject* obj) {
    return extract_sequence<std::uint64_t>(obj, "a list of ids", extract_u64);
}

std::vector<kivr::router::DocRange> extract_doc_offsets(PyObject* obj) {
    return extract_sequence<kivr::router::DocRange>(
        obj, "a list of (start, end) tuples", [](PyObject* item) {
            if (!PyTuple_Check(item)) throw_cannot_convert(item, "tuple");
            const Py_ssize_t len = PyTuple_GET_SIZE(item);
            if (len != 2) {
                PyRef message = checked(PyUnicode_FromFormat(
                    "expected tuple of length 2, but got tuple of length %zd", len));
                throw_error(PyExc_ValueError, message.get());
            }
            const std::uint64_t start = extract_u64(PyTuple_GET_ITEM(item, 0));
            const std::uint64_t end = extract_u64(PyTuple_GET_ITEM(item, 1));
            return kivr::router::DocRange{start, end};
        });
}

// ---- NumPy ----

namespace {

constexpr const char* MATRIX_TARGET = "float32 2-D ndarray";
constexpr const char* ALIGNED_MATRIX_TARGET = "aligned float32 2-D ndarray";

// Process-wide, filled once under the interpreter lock and kept for the process.
PyObject* array_api_capsule = nullptr;
PyArray_Descr* float32_descr = nullptr;

std::string describe_python_error(const PythonError& err) {
    PyObject* exc = err.exception();
    std::string text = "unknown error";
    PyRef name = type_qualname(exc);
    PyRef value(PyObject_Str(exc));
    if (value) {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value.get(), &len);
        const char* type = PyUnicode_AsUTF8(name.get());
        if (utf8 != nullptr && type != nullptr) {
            text = std::string(type) + ": " + std::string(utf8, static_cast<std::size_t>(len));
        }
    }
    PyErr_Clear();
    return text;
}

PyRef attr(PyObject* obj, const char* name) { return checked(PyObject_GetAttrString(obj, name)); }

// Returns an empty text on success, else why the interface could not be had.
std::string load_numpy_api() {
    PyRef numpy = checked(PyImport_ImportModule("numpy"));
    PyRef version_type = attr(attr(numpy.get(), "lib").get(), "NumpyVersion");
    PyRef version = checked(
        PyObject_CallOneArg(version_type.get(), attr(numpy.get(), "__version__").get()));
    const long major = PyLong_AsLong(attr(version.get(), "major").get());
    if (major == -1 && PyErr_Occurred()) throw_pending();
    PyRef multiarray = checked(
        PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
    PyRef capsule = attr(multiarray.get(), "_ARRAY_API");
    if (!PyCapsule_CheckExact(capsule.get())) return "_ARRAY_API is not a capsule";
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) throw_pending();

    PyArray_API = static_cast<void**>(table);
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        PyArray_API = nullptr;
        return "the running NumPy has a newer ABI than the one this module was built for";
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION) {
        PyArray_API = nullptr;
        return "the running NumPy's C-API version " + std::to_string(PyArray_RUNTIME_VERSION) +
               " is older than the required " + std::to_string(NPY_FEATURE_VERSION);
    }
    float32_descr = PyArray_DescrFromType(NPY_FLOAT);
    if (float32_descr == nullptr) {
        PyArray_API = nullptr;
        throw_pending();
    }
    array_api_capsule = capsule.release();
    return {};
}

void ensure_numpy_api() {
    if (array_api_capsule != nullptr) return;
    std::string why;
    try {
        why = load_numpy_api();
    } catch (const PythonError& err) {
        why = describe_python_error(err);
    }
    if (!why.empty()) raise_fault("Failed to access NumPy array API capsule: " + why);
}

// Byte stride to element stride. One that is not a whole number of elements maps to a value
// that no contiguity test accepts, so it is refused rather than rounded.
std::int64_t element_stride(npy_intp bytes) {
    constexpr auto size = static_cast<npy_intp>(sizeof(float));
    if (bytes % size != 0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(bytes / size);
}

// The registry of array borrows: this system only ever registers read-only borrows, but a
// writable one would still be refused here.
struct BorrowCount {
    std::uint64_t readers = 0;
    bool writer = false;
};

std::unordered_map<const void*, BorrowCount>& borrow_registry() {
    // Never destroyed: arrays may still be released while the process shuts down.
    static auto* registry = new std::unordered_map<const void*, BorrowCount>();
    return *registry;
}

// Views of one buffer share its owner: the end of the chain of array bases.
const void* data_owner(PyArrayObject* array) {
    PyObject* current = reinterpret_cast<PyObject*>(array);
    for (;;) {
        PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
        if (base == nullptr) return current;
        if (!PyArray_Check(base)) return base;
        current = base;
    }
}

// The array as the bodies read it, tested again wherever it is read: Python code run by a later
// parameter's conversion could have reshaped, retyped or reallocated it in place.
kivr::router::MatrixView checked_view(const char* name, PyObject* obj) {
    kivr::router::MatrixView view;
    try {
        if (!PyArray_Check(obj)) throw_cannot_convert(obj, MATRIX_TARGET);
        auto* array = reinterpret_cast<PyArrayObject*>(obj);
        if (PyArray_NDIM(array) != 2) throw_cannot_convert(obj, MATRIX_TARGET);
        PyArray_Descr* descr = PyArray_DESCR(array);
        if (descr != float32_descr && !PyArray_EquivTypes(descr, float32_descr)) {
            throw_cannot_convert(obj, MATRIX_TARGET);
        }
        const npy_intp* dims = PyArray_DIMS(array);
        // The bodies read the data as floats: a misaligned buffer cannot be read safely.
        if (dims[0] != 0 && dims[1] != 0 &&
            reinterpret_cast<std::uintptr_t>(PyArray_DATA(array)) % alignof(float) != 0) {
            throw_cannot_convert(obj, ALIGNED_MATRIX_TARGET);
        }
        const npy_intp* strides = PyArray_STRIDES(array);
        view.data = static_cast<const float*>(PyArray_DATA(array));
        view.rows = static_cast<std::uint64_t>(dims[0]);
        view.cols = static_cast<std::uint64_t>(dims[1]);
        view.row_stride = element_stride(strides[0]);
        view.col_stride = element_stride(strides[1]);
    } catch (const PythonError& err) {
        prefix_argument_error(name, err);
    }
    return view;
}

}  // namespace

MatrixArg::MatrixArg(const char* name, PyObject* obj) : name_(name) {
    ensure_numpy_api();
    checked_view(name, obj);
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    const void* key = data_owner(array);
    BorrowCount& count = borrow_registry()[key];
    if (count.writer) {
        raise_fault("cannot borrow the array for reading: it is borrowed for writing elsewhere");
    }
    ++count.readers;
    borrow_key_ = key;
    array_ = PyRef::borrowed(obj);
}

kivr::router::MatrixView MatrixArg::view() const { return checked_view(name_, array_.get()); }

MatrixArg::~MatrixArg() {
    auto& registry = borrow_registry();
    auto it = registry.find(borrow_key_);
    if (it != registry.end() && --it->second.readers == 0 && !it->second.writer) {
        registry.erase(it);
    }
    // array_ drops its reference after the borrow is gone.
}

}  // namespace kivr::lib
