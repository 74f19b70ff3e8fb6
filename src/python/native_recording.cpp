// zvis._native's recording functions: the bytes of the header and of each
// record for the Python writer, and a scanner that splits a block of a
// recording into per-foot notification columns (the shape the sample parser's
// push_chunks takes) without a Python call per record.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "python/native_parts.h"
#include "recording.h"

namespace zvis::py::native {
namespace {

namespace rec = zvis::recording;

// Copies the vector's bytes into a new bytes object; returns nullptr with an exception set on
// failure.
PyObject* bytes_of(const std::vector<uint8_t>& v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}

// %s stops at the first NUL, so a name with an embedded NUL is quoted only up to that byte.
bool parse_foot(const char* name, Py_ssize_t len, rec::Foot& out) {
    if (rec::foot_from_name(std::string_view(name, static_cast<size_t>(len)), out)) return true;
    PyErr_Format(PyExc_ValueError, "foot must be 'left' or 'right' (or '' for an event about neither), not '%s'", name);
    return false;
}

PyObject* encode_header(PyObject*, PyObject* args) {
    long long wall = 0, mono = 0;
    const char* source = nullptr;
    Py_ssize_t source_len = 0;
    // wall and mono are signed 64-bit nanosecond counts read with "L". source comes with its
    // length, so embedded NULs are kept.
    if (!PyArg_ParseTuple(args, "LLs#:encode_header", &wall, &mono, &source, &source_len)) return nullptr;
    rec::Header h;
    h.wall_clock_ns = wall;
    h.monotonic_ns = mono;
    std::vector<uint8_t> out;
    try {
        // The assign may allocate, which is why it sits inside the try.
        h.source.assign(source, static_cast<size_t>(source_len));
        // A refusal from encode_header is reported as a source longer than kMaxSourceLen.
        if (!rec::encode_header(h, out)) {
            PyErr_Format(PyExc_ValueError, "source is longer than %zu bytes", rec::kMaxSourceLen);
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return bytes_of(out);
}

PyObject* encode_record(PyObject*, PyObject* args) {
    int kind = 0;
    const char* foot_name = nullptr;
    Py_ssize_t foot_len = 0;
    long long host_time_ns = 0;
    Py_buffer payload;
    // "y*" accepts any buffer (bytes, bytearray, memoryview) and holds it until PyBuffer_Release.
    // Every path below reaches that release, because the error branches fall through instead of
    // returning.
    if (!PyArg_ParseTuple(args, "is#Ly*:encode_record", &kind, &foot_name, &foot_len, &host_time_ns, &payload))
        return nullptr;
    rec::Record r;
    PyObject* result = nullptr;
    // Only the two kinds Notification and Event are accepted; the docstring numbers them 1 and 2.
    if (kind != static_cast<int>(rec::Kind::Notification) && kind != static_cast<int>(rec::Kind::Event)) {
        PyErr_Format(PyExc_ValueError, "unknown record kind %d", kind);
    } else if (parse_foot(foot_name, foot_len, r.foot)) {
        r.kind = static_cast<rec::Kind>(kind);
        r.host_time_ns = host_time_ns;
        // The record borrows the caller's buffer, which stays valid until the release at the end.
        r.payload = std::span(static_cast<const uint8_t*>(payload.buf), static_cast<size_t>(payload.len));
        std::vector<uint8_t> out;
        try {
            if (rec::encode_record(r, out)) {
                result = bytes_of(out);
            } else if (r.kind == rec::Kind::Notification && r.foot == rec::Foot::None) {
                PyErr_SetString(PyExc_ValueError, "a notification comes from a foot: 'left' or 'right'");
            } else {
                PyErr_Format(PyExc_ValueError, "a record holds at most %zu bytes, not %zd",
                             static_cast<size_t>(rec::kMaxBodyLen - rec::kBodyPrefixLen), payload.len);
            }
        } catch (const std::bad_alloc&) {
            // PyErr_NoMemory sets MemoryError while result stays null, so the buffer is still
            // released and nullptr returned.
            PyErr_NoMemory();
        }
    }
    PyBuffer_Release(&payload);
    return result;
}

// Maps each header status to the name the docstring lists; a value outside the enumeration falls
// through to "corrupt".
const char* status_name(rec::HeaderStatus s) {
    switch (s) {
        case rec::HeaderStatus::Ok: return "ok";
        case rec::HeaderStatus::NotRecording: return "not_recording";
        case rec::HeaderStatus::Truncated: return "truncated";
        case rec::HeaderStatus::Corrupt: return "corrupt";
        case rec::HeaderStatus::UnsupportedVersion: return "unsupported_version";
    }
    return "corrupt";
}

PyObject* parse_header(PyObject*, PyObject* args) {
    Py_buffer buf;
    if (!PyArg_ParseTuple(args, "y*:parse_header", &buf)) return nullptr;
    rec::HeaderResult r;
    try {
        r = rec::parse_header(std::span(static_cast<const uint8_t*>(buf.buf), static_cast<size_t>(buf.len)));
    } catch (const std::bad_alloc&) {
        PyBuffer_Release(&buf);
        return PyErr_NoMemory();
    }
    // The buffer is released before the tuple is built, since the header's source is a string of
    // its own and does not point into the caller's bytes.
    PyBuffer_Release(&buf);
    // The header fields are returned with every status, not only with "ok"; "H" carries the
    // version as unsigned short.
    return Py_BuildValue("(sHLLs#n)", status_name(r.status), r.header.version,
                         static_cast<long long>(r.header.wall_clock_ns), static_cast<long long>(r.header.monotonic_ns),
                         r.header.source.data(), static_cast<Py_ssize_t>(r.header.source.size()),
                         static_cast<Py_ssize_t>(r.size));
}

// One foot's notifications of a block, as columns. The bytes go straight
// into the object handed to Python, made for the whole block and cut to
// size at the end: each byte is copied once. One owner.
class FootColumns {
public:
    // The object holds a bytes reference, so copying is forbidden: two copies would both release
    // the same reference.
    FootColumns() = default;
    FootColumns(const FootColumns&) = delete;
    FootColumns& operator=(const FootColumns&) = delete;
    ~FootColumns() { Py_XDECREF(data_); }

    // Room for up to capacity bytes; false with a Python exception set.
    bool reserve(size_t capacity) {
        // Passing nullptr makes an uninitialised bytes object of the full capacity, which add
        // fills and take_data shrinks.
        data_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
        return data_ != nullptr;
    }
    // Within the capacity: the records are parts of the block.
    void add(std::span<const uint8_t> payload, int64_t host_time_ns) {
        // The caller reserves the whole block's size, and every payload added is part of that
        // block, so their sum stays within it. memcpy is skipped for an empty payload, whose data
        // pointer may be null.
        if (!payload.empty()) std::memcpy(PyBytes_AS_STRING(data_) + size_, payload.data(), payload.size());
        size_ += payload.size();
        // ends_ holds cumulative end offsets. Payloads of 20 and 12 bytes give ends 20 and 32, so
        // record i spans ends[i-1] to ends[i], starting from 0.
        ends_.push_back(static_cast<int64_t>(size_));
        host_time_ns_.push_back(host_time_ns);
    }
    // The bytes, cut to size (a new reference; nullptr with an exception set).
    PyObject* take_data() {
        // On failure _PyBytes_Resize frees the object and nulls data_, so the destructor has
        // nothing left to release.
        if (_PyBytes_Resize(&data_, static_cast<Py_ssize_t>(size_)) < 0) return nullptr;  // data_ is released
        // Ownership passes to the caller and data_ is cleared, so the destructor does not release
        // the object a second time.
        return std::exchange(data_, nullptr);
    }
    const std::vector<int64_t>& ends() const { return ends_; }
    const std::vector<int64_t>& host_time_ns() const { return host_time_ns_; }

private:
    PyObject* data_ = nullptr;
    size_t size_ = 0;
    std::vector<int64_t> ends_;
    std::vector<int64_t> host_time_ns_;
};

template <typename T>
PyObject* bytes_of_values(const std::vector<T>& v) {
    // These are the values' in-memory bytes, so Python reads them as int64 in the machine's byte
    // order.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                     static_cast<Py_ssize_t>(v.size() * sizeof(T)));
}

PyObject* scan_records(PyObject*, PyObject* args) {
    Py_buffer buf;
    Py_ssize_t offset = 0;
    int at_end = 0;
    if (!PyArg_ParseTuple(args, "y*np:scan_records", &buf, &offset, &at_end)) return nullptr;
    // offset may equal buf.len, which leaves an empty rest.
    if (offset < 0 || offset > buf.len) {
        PyBuffer_Release(&buf);
        PyErr_SetString(PyExc_ValueError, "offset is outside the buffer");
        return nullptr;
    }
    const std::span all(static_cast<const uint8_t*>(buf.buf), static_cast<size_t>(buf.len));
    const auto rest = all.subspan(static_cast<size_t>(offset));
    size_t records = 0;
    rec::ScanEnd end;
    // Index 0 is the left foot and 1 the right. Each column reserves the whole rest, because every
    // record could come from the same foot.
    FootColumns feet[2];
    PyObject* events = PyList_New(0);
    PyObject* result = nullptr;
    PyObject* left = nullptr;
    // Appends one record to the columns or the events; false with a Python
    // exception set when that fails.
    auto take = [&](const rec::Record& r) -> bool {
        ++records;
        if (r.kind == rec::Kind::Notification) {
            // Any notification not from the left foot goes into column 1.
            feet[r.foot == rec::Foot::Left ? 0 : 1].add(r.payload, r.host_time_ns);
            return true;
        }
        const std::string_view foot = rec::foot_name(r.foot);
        PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(r.payload.data()),
                                              static_cast<Py_ssize_t>(r.payload.size()), "replace");
        if (text == nullptr) return false;
        // "N" hands text to the tuple, so it is not released here.
        PyObject* event = Py_BuildValue("(s#LN)", foot.data(), static_cast<Py_ssize_t>(foot.size()),
                                        static_cast<long long>(r.host_time_ns), text);
        if (event == nullptr) return false;
        const int appended = PyList_Append(events, event);
        Py_DECREF(event);
        return appended == 0;
    };
    // Every early exit jumps to done, where the list and the buffer are released and the
    // FootColumns destructors free any bytes nobody took.
    if (events == nullptr || !feet[0].reserve(rest.size()) || !feet[1].reserve(rest.size())) goto done;
    try {
        end = rec::scan(rest, at_end != 0, take);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    // A Python error set in take, or by the bad_alloc branch, is caught here and ends the call
    // with nullptr.
    if (PyErr_Occurred()) goto done;
    // scan counts from rest, so end is shifted to a position in the whole buffer: with offset 100
    // and 40 bytes read, end becomes 140.
    end.end += static_cast<size_t>(offset);
    left = feet[0].take_data();
    // left is taken first so its failure can be caught on its own; the other results go straight
    // into the tuple.
    if (left == nullptr) goto done;
    // "N" steals every new object, left included. events goes in with "O", which adds a reference,
    // so the Py_XDECREF at done balances on both paths.
    result = Py_BuildValue("(nnnNNNNNNO)", static_cast<Py_ssize_t>(end.end), static_cast<Py_ssize_t>(end.skipped),
                           static_cast<Py_ssize_t>(records), left, bytes_of_values(feet[0].ends()),
                           bytes_of_values(feet[0].host_time_ns()), feet[1].take_data(),
                           bytes_of_values(feet[1].ends()), bytes_of_values(feet[1].host_time_ns()), events);
done:
    Py_XDECREF(events);
    PyBuffer_Release(&buf);
    return result;
}

PyMethodDef g_functions[] = {
    {"recording_header", encode_header, METH_VARARGS,
     "recording_header(wall_clock_ns, monotonic_ns, source)\n--\n\n"
     "The bytes of a recording's header."},
    {"recording_record", encode_record, METH_VARARGS,
     "recording_record(kind, foot, host_time_ns, payload)\n--\n\n"
     "The bytes of one record: kind 1 is a notification, 2 an event; foot is 'left',\n"
     "'right' or '' (events only)."},
    {"recording_parse_header", parse_header, METH_VARARGS,
     "recording_parse_header(buffer)\n--\n\n"
     "(status, version, wall_clock_ns, monotonic_ns, source, size) of the header at the\n"
     "start of buffer; status is 'ok', 'not_recording', 'truncated', 'corrupt' or\n"
     "'unsupported_version'."},
    {"recording_scan", scan_records, METH_VARARGS,
     "recording_scan(buffer, offset, at_end)\n--\n\n"
     "Reads the records of buffer from offset on, up to the first that is not whole\n"
     "(at_end: no more bytes follow buffer, so only a torn last record is left over):\n"
     "(end, skipped, records, left_data, left_ends, left_times, right_data, right_ends,\n"
     "right_times, events). ends and times are int64 arrays as bytes (ends index each\n"
     "foot's data); events is a list of (foot, host_time_ns, text); skipped counts the\n"
     "damaged bytes passed over; end is where reading stopped."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the four functions under their recording_ names; returns false with the exception set on
// failure.
bool add_recording(PyObject* module) { return PyModule_AddFunctions(module, g_functions) == 0; }

}  // namespace zvis::py::native
