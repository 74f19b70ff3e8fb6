// The parts of the zvis._native module. Each part lives in its own
// native_<part>.cpp and adds its functions and types to the module; the
// module's initialisation (native_module.cpp) calls each once, in order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zvis::py::native {

// Each returns false with a Python exception set when it cannot add itself.
bool add_mock(PyObject* module);
bool add_samples(PyObject* module);
bool add_recording(PyObject* module);
bool add_device(PyObject* module);

}  // namespace zvis::py::native
