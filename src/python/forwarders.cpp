#include "python/forwarders.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"
#include "zvis.h"

namespace zvis::py {
namespace {

// One Python slot: the stored object (a strong reference) and its lock.
// The lock is held only to read or swap the pointer; reference counts are
// changed with the interpreter lock held.
struct PySlot {
    std::mutex mutex;
    PyObject* object = nullptr;
};

PySlot& slot(CallbackKind kind) {
    static PySlot slots[3];
    return slots[static_cast<int>(kind)];
}

// A new reference to the stored object, or nullptr.
PyObject* take_ref(CallbackKind kind) {
    PySlot& s = slot(kind);
    std::lock_guard lock(s.mutex);
    Py_XINCREF(s.object);
    return s.object;
}

// Shutdown guard: forwarders count themselves in; the exit hook closes the
// door and waits for those already inside.
constinit std::atomic<bool> g_closing{false};
constinit std::atomic<int> g_inside{0};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

class Entry {
public:
    Entry() {
        g_inside.fetch_add(1);
        open_ = !g_closing.load() && !interpreter_finalizing();
    }
    ~Entry() { g_inside.fetch_sub(1); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool open() const { return open_; }

private:
    bool open_ = false;
};

PyObject* text_from_c(const char* s) {
    return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "replace");
}

// The pending exception as text: the traceback lines, then "Type: value".
// Clears the exception.
std::string render_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    std::string text;
    PyObject* module = PyImport_ImportModule("traceback");
    PyObject* lines = module ? PyObject_CallMethod(module, "format_exception", "OOO", type ? type : Py_None,
                                                   value ? value : Py_None, tb ? tb : Py_None)
                             : nullptr;
    PyObject* empty = lines ? PyUnicode_FromString("") : nullptr;
    PyObject* joined = empty ? PyUnicode_Join(empty, lines) : nullptr;
    const char* utf8 = joined ? PyUnicode_AsUTF8(joined) : nullptr;
    if (utf8 != nullptr) {
        text = utf8;
        while (!text.empty() && text.back() == '\n') text.pop_back();
    } else {
        PyErr_Clear();
        text = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "<unknown exception>";
    }
    Py_XDECREF(joined);
    Py_XDECREF(empty);
    Py_XDECREF(lines);
    Py_XDECREF(module);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

const char* error_prefix(CallbackKind kind) {
    switch (kind) {
        case CallbackKind::BleWrite: return "Error calling Python BLE write callback: ";
        case CallbackKind::DeviceEvent: return "Error calling Python device event callback: ";
        case CallbackKind::DfuProgress: return "Error calling Python DFU progress callback: ";
    }
    return "";
}

// Calls the object of kind with (str(device_id), second). Steals second.
// Runs with the interpreter lock held.
void call_slot(CallbackKind kind, const char* device_id, PyObject* second) {
    PyObject* cb = take_ref(kind);
    if (cb == nullptr) {
        Py_XDECREF(second);
        return;
    }
    PyObject* id = text_from_c(device_id);
    if (id != nullptr && second != nullptr) {
        PyObject* argv[2] = {id, second};
        PyObject* result = PyObject_Vectorcall(cb, argv, 2, nullptr);
        Py_XDECREF(result);
    }
    if (PyErr_Occurred()) {
        try {
            std::string text = render_exception();
            log::write(log::Level::Error, log::kTargetPython, error_prefix(kind), text);
        } catch (...) {
            // Out of memory while reporting: nothing more can be done here,
            // and nothing may unwind into the caller of the forwarder.
            PyErr_Clear();
        }
    }
    Py_XDECREF(id);
    Py_XDECREF(second);
    Py_DECREF(cb);
}

PyObject* progress_dict(const zvis_dfu_progress* p) {
    PyObject* message = text_from_c(p->message ? p->message : "");
    if (message == nullptr) return nullptr;
    PyObject* d =
        Py_BuildValue("{s:i,s:d,s:d,s:d,s:N}", "state", static_cast<int>(p->event_type), "percentage", p->percentage,
                      "speed_kbps", p->speed_kbps, "eta_secs", p->eta_secs, "message", message);
    return d;
}

extern "C" void forward_ble_write(const char* device_id, const uint8_t* data, size_t len) {
    if (device_id == nullptr || data == nullptr || len == 0) return;
    Entry entry;
    if (!entry.open()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(len));
    call_slot(CallbackKind::BleWrite, device_id, bytes);
    PyGILState_Release(gil);
}

extern "C" void forward_device_event(const char* device_id, const zvis_device_event* event) {
    if (device_id == nullptr || event == nullptr) return;
    Entry entry;
    if (!entry.open()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* d = Py_BuildValue("{s:k,s:i}", "timestamp_ms", static_cast<unsigned long>(event->timestamp_ms),
                                "event_type", static_cast<int>(event->type));
    call_slot(CallbackKind::DeviceEvent, device_id, d);
    PyGILState_Release(gil);
}

extern "C" void forward_dfu_progress(const char* device_id, const zvis_dfu_progress* progress) {
    if (device_id == nullptr || progress == nullptr) return;
    Entry entry;
    if (!entry.open()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    call_slot(CallbackKind::DfuProgress, device_id, progress_dict(progress));
    PyGILState_Release(gil);
}

void set_core_slot(CallbackKind kind, bool install) {
    switch (kind) {
        case CallbackKind::BleWrite: zvis_set_ble_write_callback(install ? forward_ble_write : nullptr); break;
        case CallbackKind::DeviceEvent: zvis_set_device_event_callback(install ? forward_device_event : nullptr); break;
        case CallbackKind::DfuProgress: zvis_set_dfu_progress_callback(install ? forward_dfu_progress : nullptr); break;
    }
}

// atexit: close the door, empty the core slots (a C callback made with
// ctypes would enter the interpreter too), and let forwarders that are
// already inside finish; they need the interpreter lock, so release it
// while waiting, and give up after a while rather than hang the exit.
PyObject* close_forwarders(PyObject*, PyObject*) {
    g_closing.store(true);
    for (auto kind : {CallbackKind::BleWrite, CallbackKind::DeviceEvent, CallbackKind::DfuProgress}) {
        set_core_slot(kind, false);
    }
    Py_BEGIN_ALLOW_THREADS auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_inside.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

PyMethodDef g_close_def = {"_close_callback_forwarders", close_forwarders, METH_NOARGS, nullptr};

}  // namespace

void register_callback(CallbackKind kind, PyObject* cb) {
    PyObject* old;
    {
        PySlot& s = slot(kind);
        std::lock_guard lock(s.mutex);
        old = s.object;
        s.object = cb == Py_None ? nullptr : Py_NewRef(cb);
    }
    set_core_slot(kind, cb != Py_None);
    // Last: releasing the old object may run arbitrary Python code.
    Py_XDECREF(old);
}

bool install_exit_hook() {
    PyObject* hook = PyCFunction_New(&g_close_def, nullptr);
    if (hook == nullptr) return false;
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* r = atexit ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(atexit);
    Py_DECREF(hook);
    return r != nullptr;
}

}  // namespace zvis::py
