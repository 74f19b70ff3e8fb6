// The module's one argument-conversion layer: binding of positional and
// keyword arguments to parameters, and the converters from Python objects
// to C++ values. Every function of the module goes through it, so the
// error texts are the same everywhere:
//  - a TypeError raised while converting an argument is re-raised as
//    "argument 'NAME': " + its message; other errors pass unchanged;
//  - an integer outside its C++ type is OverflowError
//    "out of range integral type conversion attempted".
// All functions return false (or nullptr) with a Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zvis::py {

struct Param {
    const char* name;
    bool required;
};

// Binds vectorcall arguments (args[0..nargs), then the values of kwnames)
// to params. out[i] receives a borrowed reference, or nullptr when the
// parameter was not given. Raises TypeError for surplus, missing or
// duplicate arguments and unknown keywords.
bool bind_args(const char* func, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out);

// The same for the (args tuple, kwargs dict) form of tp_new.
bool bind_tuple_args(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs, PyObject** out);

// Re-raises a pending TypeError with the "argument 'NAME': " prefix.
void prefix_type_error(const char* name);

// ---- converters: PyObject -> value ------------------------------------------

bool to_uint8(PyObject* o, uint8_t& out);
bool to_uint16(PyObject* o, uint16_t& out);
bool to_uint32(PyObject* o, uint32_t& out);
bool to_int32(PyObject* o, int32_t& out);
// A Python bool (NumPy's boolean scalars through their truth value).
bool to_bool(PyObject* o, bool& out);
// A str, as UTF-8. The view lives as long as the object.
bool to_str(PyObject* o, std::string_view& out);
bool to_string(PyObject* o, std::string& out);
// A bytes object (or an instance of a subclass); the view lives as long
// as the object.
bool to_bytes_view(PyObject* o, std::span<const uint8_t>& out);
// bytes, bytearray, or any other sequence of integers 0..255; not str.
bool to_byte_vector(PyObject* o, std::vector<uint8_t>& out);
// Any sequence of 32-bit signed integers; not str.
bool to_int32_vector(PyObject* o, std::vector<int32_t>& out);
// A dict of integer keys 0..65535 to byte sequences, read once; a dict
// that changes while it is read raises RuntimeError.
bool to_u16_bytes_map(PyObject* o, std::map<uint16_t, std::vector<uint8_t>>& out);

// Converts an argument if it was given (o non-null), naming it in a
// TypeError. Absent arguments keep the default already in out.
template <typename T>
bool arg(PyObject* o, const char* name, bool (*convert)(PyObject*, T&), T& out) {
    if (o == nullptr) return true;
    if (convert(o, out)) return true;
    prefix_type_error(name);
    return false;
}

// A module function of the vectorcall kind, made safe to hand to the
// interpreter: no C++ exception crosses into it (out of memory becomes
// MemoryError, anything else RuntimeError).
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* exception_to_python();
template <FastFunction F>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        return F(self, args, nargs, kwnames);
    } catch (...) {
        return exception_to_python();
    }
}

// ValueError "nul byte found in provided data at position: N" when s holds
// a NUL character (N is its index).
bool check_no_nul(std::string_view s);

}  // namespace zvis::py
