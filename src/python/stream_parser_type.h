// The Python class StreamParser: the message stage (framing, counters,
// decoding, legacy pressure fallback, sequence check) with each message
// handed out as compact JSON text with the derived IMU values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zvis::py {

// Creates the class object (a new reference), or nullptr with an exception.
PyObject* create_stream_parser_type();

}  // namespace zvis::py
