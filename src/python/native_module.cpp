// zvis._native: the entry points of the zvis Python package into the core.
// It lives in the same extension file as ra_rirave_div, so both modules share
// one core (callback slots, registries, workers), and it keeps everything the
// package needs out of ra_rirave_div's fixed namespace. The zvis package loads
// it from that file under its own name.
#include "python/native_parts.h"

namespace zvis::py::native {
namespace {

PyModuleDef g_module = {PyModuleDef_HEAD_INIT,
                        "zvis._native",
                        "Entry points of the zvis package into the kit's core (private).",
                        -1,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr};

using AddPart = bool (*)(PyObject*);
constexpr AddPart kParts[] = {add_mock, add_samples, add_recording, add_device};

}  // namespace
}  // namespace zvis::py::native

PyMODINIT_FUNC PyInit__native(void) {
    PyObject* m = PyModule_Create(&zvis::py::native::g_module);
    if (m == nullptr) return nullptr;
    for (auto add : zvis::py::native::kParts) {
        if (!add(m)) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}
