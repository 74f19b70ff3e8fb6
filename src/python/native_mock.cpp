// zvis._native.mock_sample_frame: the frames a mock insole sends, so that the
// package's mock source feeds the same bytes as the C mock stream.
#include <string>
#include <vector>

#include "protocol/mock_samples.h"
#include "python/native_parts.h"

namespace zvis::py::native {
namespace {

// "s#" takes a str (as its UTF-8 bytes) or read-only bytes together with its length, and "K" reads
// n as unsigned long long.
PyObject* mock_sample_frame(PyObject*, PyObject* args) {
    const char* device_id = nullptr;
    Py_ssize_t device_id_len = 0;
    unsigned long long n = 0;
    if (!PyArg_ParseTuple(args, "s#K:mock_sample_frame", &device_id, &device_id_len, &n)) return nullptr;
    // Samples count from 1, so n equal to 0 is refused before the core is called.
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "sample numbers start at 1");
        return nullptr;
    }
    std::vector<uint8_t> frame;
    // An allocation failure inside the core must not cross into the interpreter, so it is turned
    // into MemoryError.
    try {
        frame = proto::mock_sample_frame(std::string_view(device_id, static_cast<size_t>(device_id_len)), n);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(frame.data()),
                                     static_cast<Py_ssize_t>(frame.size()));
}

PyMethodDef g_functions[] = {
    {"mock_sample_frame", mock_sample_frame, METH_VARARGS,
     "mock_sample_frame(device_id, n)\n--\n\n"
     "The frame of sample n (1, 2, ...) that a mock insole named device_id sends; the foot\n"
     "profile comes from the name ('left' or 'right' in it), as for the C mock stream."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the one function; returns false with the exception set on failure.
bool add_mock(PyObject* module) { return PyModule_AddFunctions(module, g_functions) == 0; }

}  // namespace zvis::py::native
