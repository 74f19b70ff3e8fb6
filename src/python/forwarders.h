// The three Python callback slots (BLE write, device event, DFU progress)
// and the C-callable forwarders that the module installs in the core's
// slots. A forwarder may run on any thread: it takes the interpreter lock
// itself, calls the stored Python object and logs what it raises.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zvis::py {

enum class CallbackKind { BleWrite = 0, DeviceEvent = 1, DfuProgress = 2 };

// Stores cb in the Python slot (None empties it), then installs the
// forwarder in the core slot of the same kind (or empties it). The two
// slots are updated one after the other, never both locked at once.
void register_callback(CallbackKind kind, PyObject* cb);

// Arranges, through the atexit module, that no forwarder enters the
// interpreter once it starts shutting down (worker threads may outlive
// it). Returns false with an exception set.
bool install_exit_hook();

}  // namespace zvis::py
