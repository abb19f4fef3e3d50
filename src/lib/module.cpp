#include <Python.h>

static PyModuleDef kivr_module = {PyModuleDef_HEAD_INIT, "vostrel_kiv_router", "", 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vostrel_kiv_router() {
    PyObject* m = PyModule_Create2(&kivr_module, 1013);
    if (m == nullptr) return nullptr;
    PyObject* all = Py_BuildValue("[s]", "PyKivRouter");
    PyModule_AddObject(m, "__all__", all);
    return m;
}
