// zvis._native.SampleDecoder: one foot's stream -> sample columns, handed to
// Python as one bytes block per call (the columns back to back in the order
// of SAMPLE_COLUMNS), which numpy views without copying or a per-sample step.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "protocol/samples.h"
#include "python/args.h"
#include "python/native_parts.h"

namespace zvis::py::native {
namespace {

// Above this many bytes a call decodes without holding the interpreter lock,
// so that other threads run meanwhile; below it the hand-over costs more
// than it frees.
constexpr size_t kReleaseLockBytes = size_t{64} * 1024;

// The column storage kept between calls for reuse is released when a call
// left more than this many samples' worth (a bulk call), so that a parser
// holds on to no more than a streaming batch needs.
constexpr size_t kKeptCapacity = 4096;

// A large input is decoded this many bytes at a time, and the samples go
// from the scratch into the call's block once at least this many are there.
constexpr size_t kFeedPiece = size_t{16} * 1024;
constexpr size_t kFlushRows = 64;

struct State {
    State(proto::StageOptions options, int64_t origin_ns) : decoder(options, origin_ns) {}
    proto::SampleDecoder decoder;
    proto::SampleColumns columns;  // scratch of one call
};

// One owner; `busy` turns a second thread's call during a call that runs
// without the interpreter lock into an error instead of a race.
struct DecoderObject {
    PyObject_HEAD State* state;
    bool busy;
};

DecoderObject* as_decoder(PyObject* o) { return reinterpret_cast<DecoderObject*>(o); }

class Busy {
public:
    explicit Busy(DecoderObject* self) : self_(self) {
        if (self->busy) {
            PyErr_SetString(PyExc_RuntimeError,
                            "this SampleParser is in use by another thread; give each thread its own parser");
            return;
        }
        self->busy = true;
        ok_ = true;
    }
    ~Busy() {
        if (ok_) self_->busy = false;
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    explicit operator bool() const { return ok_; }

private:
    DecoderObject* self_;
    bool ok_ = false;
};

// A read-only contiguous byte view of any buffer object, released on scope exit.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() {
        if (held_) PyBuffer_Release(&view_);
    }
    bool get(PyObject* o, const char* name) {
        if (PyBytes_Check(o)) {
            data_ = std::span(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)),
                              static_cast<size_t>(PyBytes_GET_SIZE(o)));
            return true;
        }
        if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS) < 0) {
            prefix_type_error(name);
            return false;
        }
        held_ = true;
        data_ = std::span(static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len));
        return true;
    }
    std::span<const uint8_t> data() const { return data_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    std::span<const uint8_t> data_;
};

// A one-dimensional array of int64 (numpy int64, array('q'), ...).
class Int64s {
public:
    Int64s() = default;
    Int64s(const Int64s&) = delete;
    Int64s& operator=(const Int64s&) = delete;
    ~Int64s() {
        if (held_) PyBuffer_Release(&view_);
    }
    bool get(PyObject* o, const char* name) {
        if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
            prefix_type_error(name);
            return false;
        }
        held_ = true;
        const char* f = view_.format != nullptr ? view_.format : "B";
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        const bool int64 = view_.itemsize == 8 && (std::strcmp(f, "q") == 0 || std::strcmp(f, "l") == 0);
        if (!int64 || view_.ndim != 1) {
            PyErr_Format(PyExc_TypeError, "argument '%s': expected a one-dimensional int64 array, got format '%s'",
                         name, view_.format != nullptr ? view_.format : "B");
            return false;
        }
        data_ = std::span(static_cast<const int64_t*>(view_.buf), static_cast<size_t>(view_.shape[0]));
        return true;
    }
    std::span<const int64_t> data() const { return data_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    std::span<const int64_t> data_;
};

// An int, or any integer type (numpy's too); not float or bool-like text.
bool to_int64(PyObject* o, int64_t& out) {
    if (!PyIndex_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer", Py_TYPE(o)->tp_name);
        return false;
    }
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// None or a non-negative integer.
bool to_host_time(PyObject* o, std::optional<int64_t>& out) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    int64_t v = 0;
    if (!to_int64(o, v)) return false;
    if (v < 0) {
        PyErr_SetString(PyExc_ValueError, "host_time_ns must be >= 0 (monotonic clock nanoseconds) or None");
        return false;
    }
    out = v;
    return true;
}

// Runs f without the interpreter lock when the input is large.
template <class F>
void run(size_t input_bytes, F&& f) {
    if (input_bytes < kReleaseLockBytes) {
        f();
        return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    try {
        f();
    } catch (...) {
        PyEval_RestoreThread(saved);
        throw;
    }
    PyEval_RestoreThread(saved);
}

// Empties the scratch for the next call, releasing storage a bulk call grew.
void reset_scratch(proto::SampleColumns& c) {
    if (c.seq.capacity() > kKeptCapacity)
        c.release();
    else
        c.clear();
}

// Asks for huge pages under a large block: it is written once from end to
// end, and faulting it in 4 KiB pages costs more than the decoding.
void advise_huge_pages(PyObject* block) {
    constexpr size_t kPage = 4096;
    char* const data = PyBytes_AS_STRING(block);
    const auto size = static_cast<size_t>(PyBytes_GET_SIZE(block));
    // the whole pages inside the block
    const size_t lead = (kPage - reinterpret_cast<uintptr_t>(data) % kPage) % kPage;
    if (size <= lead) return;
    const size_t length = (size - lead) & ~(kPage - 1);
    // Advice only: a kernel without it changes nothing but the speed.
    if (length > (size_t{4} << 20)) (void)madvise(data + lead, length, MADV_HUGEPAGE);
}

// Runs feed, which pushes the call's input through the decoder into
// st.columns and calls flush() between pieces, and returns (n, block).
//
// A small input is decoded into the scratch columns and copied out once. A
// large one (a capture) goes into a block sized for the most samples it can
// hold, in pieces through the scratch, which stays small and in cache:
// every sample is written once into the block, which is compacted at the
// end; the interpreter lock is released meanwhile.
template <class Feed>
PyObject* decode_into_block(State& st, size_t input_bytes, size_t max_samples, Feed&& feed) {
    proto::SampleColumns& scratch = st.columns;
    const size_t row = proto::SampleColumns::row_bytes();
    if (input_bytes < kReleaseLockBytes) {
        feed([] {});
        PyObject* block = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(scratch.byte_size()));
        const size_t n = scratch.size();
        if (block != nullptr) scratch.write_to(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(block)));
        reset_scratch(scratch);
        return block == nullptr ? nullptr : Py_BuildValue("(nN)", static_cast<Py_ssize_t>(n), block);
    }

    const size_t capacity = max_samples;
    PyObject* block = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity * row));
    if (block == nullptr) return nullptr;
    advise_huge_pages(block);
    auto* data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(block));
    size_t filled = 0;
    try {
        run(input_bytes, [&] {
            feed([&] {
                // Samples past the capacity (not expected: it is an upper
                // bound) stay in the scratch and are handled at the end.
                if (scratch.size() < kFlushRows || filled + scratch.size() > capacity) return;
                scratch.write_rows(data, capacity, filled);
                filled += scratch.size();
                scratch.clear();
            });
        });
    } catch (...) {
        Py_DECREF(block);
        reset_scratch(scratch);
        throw;
    }
    const size_t n = filled + scratch.size();
    if (n <= capacity) {
        scratch.write_rows(data, capacity, filled);
        proto::SampleColumns::move_rows(data, capacity, data, n, n);
    } else {
        PyObject* bigger = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * row));
        if (bigger == nullptr) {
            Py_DECREF(block);
            reset_scratch(scratch);
            return nullptr;
        }
        auto* to = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bigger));
        proto::SampleColumns::move_rows(data, capacity, to, n, filled);
        scratch.write_rows(to, n, filled);
        Py_DECREF(block);
        block = bigger;
    }
    reset_scratch(scratch);
    if (n * row != static_cast<size_t>(PyBytes_GET_SIZE(block)) &&
        _PyBytes_Resize(&block, static_cast<Py_ssize_t>(n * row)) < 0) {
        return nullptr;  // block was released
    }
    return Py_BuildValue("(nN)", static_cast<Py_ssize_t>(n), block);
}

// ---- methods ------------------------------------------------------------------

PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"strict_crc", false}, {"origin_ns", false}};
    PyObject* given[2];
    if (!bind_tuple_args("SampleDecoder", params, args, kwargs, given)) return nullptr;
    proto::StageOptions options;
    int64_t origin_ns = 0;
    if (!arg(given[0], "strict_crc", to_bool, options.strict_crc) || !arg(given[1], "origin_ns", to_int64, origin_ns)) {
        return nullptr;
    }
    try {
        auto state = std::make_unique<State>(options, origin_ns);
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        as_decoder(self)->busy = false;
        as_decoder(self)->state = state.release();
        return self;
    } catch (...) {
        return exception_to_python();
    }
}

void decoder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete as_decoder(self)->state;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* decoder_push(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"chunk", true}, {"host_time_ns", false}};
    PyObject* given[2];
    if (!bind_args("push", params, args, nargs, kwnames, given)) return nullptr;
    Bytes chunk;
    std::optional<int64_t> host_time;
    if (!chunk.get(given[0], "chunk") || !arg(given[1], "host_time_ns", to_host_time, host_time)) return nullptr;

    DecoderObject* self = as_decoder(self_obj);
    Busy busy(self);
    if (!busy) return nullptr;
    State& st = *self->state;
    const std::span<const uint8_t> bytes = chunk.data();
    return decode_into_block(st, bytes.size(), st.decoder.max_samples(bytes), [&](auto&& flush) {
        for (size_t at = 0; at < bytes.size(); at += kFeedPiece) {
            st.decoder.push(bytes.subspan(at, std::min(kFeedPiece, bytes.size() - at)), host_time, st.columns);
            flush();
        }
        if (bytes.empty()) st.decoder.push(bytes, host_time, st.columns);
    });
}

PyObject* decoder_push_chunks(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"data", true}, {"ends", true}, {"host_time_ns", true}};
    PyObject* given[3];
    if (!bind_args("push_chunks", params, args, nargs, kwnames, given)) return nullptr;
    Bytes data;
    Int64s ends;
    Int64s host_times;
    if (!data.get(given[0], "data") || !ends.get(given[1], "ends") || !host_times.get(given[2], "host_time_ns")) {
        return nullptr;
    }
    const std::span<const uint8_t> bytes = data.data();
    const std::span<const int64_t> e = ends.data();
    const std::span<const int64_t> t = host_times.data();
    if (e.size() != t.size()) {
        PyErr_Format(PyExc_ValueError, "ends and host_time_ns differ in length (%zd and %zd)",
                     static_cast<Py_ssize_t>(e.size()), static_cast<Py_ssize_t>(t.size()));
        return nullptr;
    }
    // Checked before any byte is decoded, so that a bad table changes nothing.
    int64_t prev = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e[i] < prev || static_cast<uint64_t>(e[i]) > bytes.size()) {
            PyErr_Format(PyExc_ValueError, "ends[%zd] = %lld: ends must be non-decreasing offsets into data (0..%zd)",
                         static_cast<Py_ssize_t>(i), static_cast<long long>(e[i]),
                         static_cast<Py_ssize_t>(bytes.size()));
            return nullptr;
        }
        prev = e[i];
    }
    if (static_cast<size_t>(prev) != bytes.size()) {
        PyErr_Format(PyExc_ValueError, "ends cover %lld of the %zd bytes of data; the last end must be len(data)",
                     static_cast<long long>(prev), static_cast<Py_ssize_t>(bytes.size()));
        return nullptr;
    }

    DecoderObject* self = as_decoder(self_obj);
    Busy busy(self);
    if (!busy) return nullptr;
    State& st = *self->state;
    return decode_into_block(st, bytes.size(), st.decoder.max_samples(bytes), [&](auto&& flush) {
        size_t start = 0;
        for (size_t i = 0; i < e.size(); ++i) {
            const auto end = static_cast<size_t>(e[i]);
            // A negative host time marks a chunk received without one.
            const std::optional<int64_t> host = t[i] >= 0 ? std::optional<int64_t>(t[i]) : std::nullopt;
            st.decoder.push(bytes.subspan(start, end - start), host, st.columns);
            flush();
            start = end;
        }
    });
}

PyObject* decoder_stats(PyObject* self_obj, PyObject*) {
    DecoderObject* self = as_decoder(self_obj);
    Busy busy(self);
    if (!busy) return nullptr;
    const proto::SampleDecoder& d = self->state->decoder;
    const proto::ParserStats& p = d.parser_stats();
    const proto::SampleStats& s = d.stats();
    const std::optional<uint32_t> last = d.last_seq();
    PyObject* last_obj = last ? PyLong_FromUnsignedLong(*last) : Py_NewRef(Py_None);
    if (last_obj == nullptr) return nullptr;
    using ull = unsigned long long;
    return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:N,s:n,s:K,s:K,s:K,s:K}",   //
                         "frames_received", static_cast<ull>(p.frames_received),    //
                         "crc_errors", static_cast<ull>(p.crc_errors),              //
                         "protobuf_errors", static_cast<ull>(p.protobuf_errors),    //
                         "dropped_bytes", static_cast<ull>(p.dropped_bytes),        //
                         "buffer_overflows", static_cast<ull>(p.buffer_overflows),  //
                         "packets_lost", static_cast<ull>(p.packets_lost),          //
                         "sequence_discontinuities", static_cast<ull>(p.sequence_discontinuities), "last_seq",
                         last_obj,                                                     //
                         "buffered_bytes", static_cast<Py_ssize_t>(d.buffered_len()),  //
                         "duplicates", static_cast<ull>(s.duplicates),                 //
                         "other_messages", static_cast<ull>(s.other_messages),         //
                         "truncated_lists", static_cast<ull>(s.truncated_lists),       //
                         "decode_failures", static_cast<ull>(s.decode_failures));
}

PyObject* decoder_reset_stream(PyObject* self_obj, PyObject*) {
    DecoderObject* self = as_decoder(self_obj);
    Busy busy(self);
    if (!busy) return nullptr;
    self->state->decoder.reset_stream();
    Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<decoder_push>)),
     METH_FASTCALL | METH_KEYWORDS,
     "push($self, chunk, host_time_ns=None)\n--\n\n"
     "Decodes one chunk of the stream; returns (n, block), the n samples it completed as\n"
     "columns back to back in the order of SAMPLE_COLUMNS."},
    {"push_chunks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<decoder_push_chunks>)),
     METH_FASTCALL | METH_KEYWORDS,
     "push_chunks($self, data, ends, host_time_ns)\n--\n\n"
     "push for many chunks at once: chunk i is data[ends[i-1]:ends[i]] received at\n"
     "host_time_ns[i] (negative: unknown). ends and host_time_ns are int64 arrays."},
    {"stats", decoder_stats, METH_NOARGS,
     "stats($self)\n--\n\nThe parser counters of the stream, plus those of the sample step."},
    {"reset_stream", decoder_reset_stream, METH_NOARGS,
     "reset_stream($self)\n--\n\n"
     "Drops a partial frame (a new connection); keeps sequence, duplicate and clock state."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decoder_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("SampleDecoder(strict_crc=False, origin_ns=0)\n--\n\n"
                                  "One foot's byte stream -> sample columns. One owner.")},
    {0, nullptr},
};

PyType_Spec g_spec = {"zvis._native.SampleDecoder", sizeof(DecoderObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

// ((name, width, dtype), ...) in block order.
PyObject* column_table() {
    PyObject* items = PyList_New(0);
    if (items == nullptr) return nullptr;
    bool ok = true;
    const proto::SampleColumns empty;
    proto::SampleColumns::visit(empty, [&](std::string_view name, size_t width, std::string_view dtype, const auto&) {
        if (!ok) return;
        PyObject* item =
            Py_BuildValue("(s#ns#)", name.data(), static_cast<Py_ssize_t>(name.size()), static_cast<Py_ssize_t>(width),
                          dtype.data(), static_cast<Py_ssize_t>(dtype.size()));
        ok = item != nullptr && PyList_Append(items, item) == 0;
        Py_XDECREF(item);
    });
    if (!ok) {
        Py_DECREF(items);
        return nullptr;
    }
    PyObject* table = PyList_AsTuple(items);
    Py_DECREF(items);
    return table;
}

}  // namespace

bool add_samples(PyObject* module) {
    PyObject* type = PyType_FromSpec(&g_spec);
    if (type == nullptr || PyModule_AddObject(module, "SampleDecoder", type) < 0) {
        Py_XDECREF(type);
        return false;
    }
    PyObject* table = column_table();
    if (table == nullptr || PyModule_AddObject(module, "SAMPLE_COLUMNS", table) < 0) {
        Py_XDECREF(table);
        return false;
    }
    return PyModule_AddIntConstant(module, "PRESSURE_COLUMNS", static_cast<long>(proto::kPressureColumns)) == 0;
}

}  // namespace zvis::py::native
