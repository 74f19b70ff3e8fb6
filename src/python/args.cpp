/*
 * Turns the arguments of a Python call into C++ values for the extension's functions. bind_args
 * matches positional and keyword arguments against a table of Param entries and fills one borrowed
 * slot per parameter, raising TypeErrors worded like CPython's; bind_tuple_args first flattens a
 * tuple-and-dict call into that same layout. The to_* converters then check one slot each, setting
 * a Python exception and returning false on failure, and prefix_type_error can afterwards put the
 * parameter name in front of a TypeError. exception_to_python turns the C++ exception being
 * handled into a pending Python error.
 */
#include "python/args.h"

#include <cstring>
#include <exception>
#include <limits>
#include <new>

namespace zvis::py {
namespace {

constexpr const char* kOverflowText = "out of range integral type conversion attempted";

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

bool cannot_convert(PyObject* o, const char* target) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'", type_name(o), target);
    return false;
}

// Any object with __index__; the value must lie in [lo, hi].
bool to_integer(PyObject* o, long long lo, long long hi, long long& out) {
    // PyNumber_Index admits int, bool and anything with __index__, and raises TypeError for float
    // or str.
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return false;
    // A value beyond long long and one outside [lo, hi] raise the same OverflowError; e.g.
    // to_uint8 on 256 or on -1.
    if (overflow != 0 || v < lo || v > hi) {
        PyErr_SetString(PyExc_OverflowError, kOverflowText);
        return false;
    }
    out = v;
    return true;
}

template <typename T>
bool to_int_type(PyObject* o, T& out) {
    long long v = 0;
    if (!to_integer(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) return false;
    out = static_cast<T>(v);
    return true;
}

// Appends every item of a sequence (not str) converted by convert.
template <typename T>
bool to_vector(PyObject* o, std::vector<T>& out) {
    // str passes PySequence_Check, so it is refused first.
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(o)) return cannot_convert(o, "Sequence");
    // The length hint only sizes the reservation; a negative result means an exception is already
    // set.
    Py_ssize_t hint = PyObject_LengthHint(o, 0);
    if (hint < 0) return false;
    out.clear();
    out.reserve(static_cast<size_t>(hint));
    PyObject* it = PyObject_GetIter(o);
    if (it == nullptr) return false;
    PyObject* item;
    while ((item = PyIter_Next(it)) != nullptr) {
        T v{};
        bool ok = to_int_type(item, v);
        Py_DECREF(item);
        // On a failed item, out keeps the items converted before it.
        if (!ok) {
            Py_DECREF(it);
            return false;
        }
        out.push_back(v);
    }
    Py_DECREF(it);
    // PyIter_Next returns null both at the end and on error; the pending error tells them apart.
    return !PyErr_Occurred();
}

// The words of CPython's own messages: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) s += "and ";
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s;
}

}  // namespace

// out needs room for params.size() slots; each ends as a borrowed argument or null for an omitted
// optional parameter.
bool bind_args(const char* func, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
    Py_ssize_t nrequired = 0;
    for (const Param& p : params) nrequired += p.required ? 1 : 0;
    if (nargs > nparams) {
        // E.g. two required parameters and three given: "f() takes 2 positional arguments but 3
        // were given"; with one optional: "takes from 1 to 2".
        if (nrequired == nparams) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", func, nparams,
                         nparams == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", func,
                         nrequired, nparams, nargs, nargs == 1 ? "was" : "were");
        }
        return false;
    }
    // Unfilled slots start null so that a keyword naming an already filled slot is caught below.
    for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, params[static_cast<size_t>(i)].name) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
            return false;
        }
        if (out[found] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func,
                         params[static_cast<size_t>(found)].name);
            return false;
        }
        // Keyword values follow the positional ones in args, in the order of kwnames.
        out[found] = args[nargs + k];
    }

    // Every missing required parameter is collected in parameter order so one message names all,
    // e.g. "f() missing 2 required positional arguments: 'a' and 'b'".
    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (params[static_cast<size_t>(i)].required && out[i] == nullptr) {
            missing.push_back(params[static_cast<size_t>(i)].name);
        }
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", func, missing.size(),
                     missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
        return false;
    }
    return true;
}

bool bind_tuple_args(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs,
                     PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject*> all;
    all.reserve(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) all.push_back(PyTuple_GET_ITEM(args, i));
    PyObject* kwnames = nullptr;
    if (nkw > 0) {
        kwnames = PyTuple_New(nkw);
        if (kwnames == nullptr) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        // The k-th name put in kwnames matches the value at all[nargs + k]; the tuple holds new
        // references to the keys and is released after binding.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames, k++, Py_NewRef(key));
            all.push_back(value);
        }
    }
    // The dict and the tuple keep the values alive for the caller's call.
    bool ok = bind_args(func, params, all.data(), nargs, kwnames, out);
    Py_XDECREF(kwnames);
    return ok;
}

void prefix_type_error(const char* name) {
    // Only TypeErrors are rewritten; the exception is normalized to an instance whose text becomes
    // e.g. "argument 'flag': 'int' object cannot be converted to 'bool'".
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    if (text == nullptr) {
        // Keep the original error if it cannot even be shown.
        PyErr_Clear();
        // PyErr_Restore takes over the three references fetched above.
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text);
    Py_DECREF(text);
    // The new TypeError is already set; the old exception's references are released.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

bool to_uint8(PyObject* o, uint8_t& out) { return to_int_type(o, out); }
bool to_uint16(PyObject* o, uint16_t& out) { return to_int_type(o, out); }
bool to_uint32(PyObject* o, uint32_t& out) { return to_int_type(o, out); }
bool to_int32(PyObject* o, int32_t& out) { return to_int_type(o, out); }

bool to_bool(PyObject* o, bool& out) {
    // Only Python bool and NumPy's boolean scalar are accepted; an int such as 1 is refused.
    if (PyBool_Check(o)) {
        out = o == Py_True;
        return true;
    }
    // NumPy's scalar type is numpy.bool_ (numpy.bool since 2.0).
    const char* name = type_name(o);
    // Matching the type name needs no import of NumPy.
    if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
        int truth = PyObject_IsTrue(o);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    return cannot_convert(o, "bool");
}

bool to_str(PyObject* o, std::string_view& out) {
    if (!PyUnicode_Check(o)) return cannot_convert(o, "str");
    Py_ssize_t len = 0;
    // The view points into the UTF-8 buffer the str object keeps, so it is valid only while that
    // object lives; a str with lone surrogates fails here.
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (s == nullptr) return false;
    out = std::string_view(s, static_cast<size_t>(len));
    return true;
}

bool to_string(PyObject* o, std::string& out) {
    std::string_view v;
    if (!to_str(o, v)) return false;
    out.assign(v);
    return true;
}

bool to_bytes_view(PyObject* o, std::span<const uint8_t>& out) {
    if (!PyBytes_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'bytes'", type_name(o));
        return false;
    }
    // Borrows the bytes object's storage without copying; bytearray is refused here, unlike in
    // to_byte_vector.
    out = std::span(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    return true;
}

bool to_byte_vector(PyObject* o, std::vector<uint8_t>& out) {
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
        out.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
        out.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    // Any other sequence is converted item by item, each in 0..255.
    return to_vector(o, out);
}

bool to_int32_vector(PyObject* o, std::vector<int32_t>& out) { return to_vector(o, out); }

bool to_u16_bytes_map(PyObject* o, std::map<uint16_t, std::vector<uint8_t>>& out) {
    if (!PyDict_Check(o)) return cannot_convert(o, "dict");
    const Py_ssize_t size = PyDict_Size(o);
    Py_ssize_t pos = 0;
    Py_ssize_t seen = 0;
    PyObject *key, *value;
    out.clear();
    while (PyDict_Next(o, &pos, &key, &value)) {
        // Converting may run Python code (__index__, sequence items) that
        // changes the dict: hold the pair and re-check afterwards.
        Py_INCREF(key);
        Py_INCREF(value);
        uint16_t id = 0;
        std::vector<uint8_t> payload;
        bool ok = to_uint16(key, id) && to_byte_vector(value, payload);
        Py_DECREF(key);
        Py_DECREF(value);
        if (!ok) return false;
        ++seen;
        // A size change after any conversion aborts; same-size key swaps show up as more pairs
        // seen than the original size, or fewer by the end.
        if (PyDict_Size(o) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
        if (seen > size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return false;
        }
        // Two keys that convert to the same id, such as 1 and an object whose __index__ gives 1,
        // leave the later payload.
        out[id] = std::move(payload);
    }
    if (seen != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
        return false;
    }
    return true;
}

PyObject* exception_to_python() {
    try {
        // Rethrows the exception being handled, so this must be called inside a catch block;
        // bad_alloc becomes MemoryError and every path returns null for a direct return.
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
    return nullptr;
}

bool check_no_nul(std::string_view s) {
    // Reports the offset of the first nul, e.g. 2 when the third character is nul.
    size_t at = s.find('\0');
    if (at == std::string_view::npos) return true;
    PyErr_Format(PyExc_ValueError, "nul byte found in provided data at position: %zu", at);
    return false;
}

}  // namespace zvis::py
