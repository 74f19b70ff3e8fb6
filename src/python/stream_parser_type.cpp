/*
 * Wraps a message stage as a Python parser type. push hands bytes to the stage, which calls a step
 * for each decoded message. The step writes the message as JSON into a reused string and appends
 * it as a str to a result list. If a frame fails, the texts made before it are kept and returned
 * first by the next push. A borrow counter turns re-entrant calls into errors: mutating calls need
 * the counter free, while stats and buffered_len may share it. reset clears both the stage and any
 * kept texts.
 */
#include "python/stream_parser_type.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json.h"
#include "protocol/message_stage.h"
#include "python/args.h"

namespace zvis::py {
namespace {

// Per-parser state, owned through a raw pointer in ParserObject and deleted only by
// parser_dealloc.
struct State {
    explicit State(proto::StageOptions options) : stage(options) {}
    proto::MessageStage stage;
    // Texts of messages that went through before a failing frame: they
    // are returned first by the next push.
    PyObject* carried = nullptr;  // list or nullptr
    std::string scratch;          // reused JSON buffer
};

// Borrow flag: 0 free, n > 0 readers inside, -1 a mutating call inside.
// Only re-entrancy (for example a finaliser run by a garbage collection
// that a call triggers) can find it taken, since every call holds the
// interpreter lock throughout.
struct ParserObject {
    // state is set only after tp_alloc succeeds, so a live object always has one; borrow starts at
    // 0.
    PyObject_HEAD State* state;
    Py_ssize_t borrow;
};

// Exclusive guard: succeeds only when borrow is 0 and sets it to -1. On failure it sets
// RuntimeError and tests false, so the caller returns nullptr. The destructor resets the flag only
// if this guard took it.
class MutBorrow {
public:
    explicit MutBorrow(ParserObject* self) : self_(self) {
        if (self->borrow != 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return;
        }
        self->borrow = -1;
        ok_ = true;
    }
    ~MutBorrow() {
        if (ok_) self_->borrow = 0;
    }
    MutBorrow(const MutBorrow&) = delete;
    MutBorrow& operator=(const MutBorrow&) = delete;
    explicit operator bool() const { return ok_; }

private:
    ParserObject* self_;
    bool ok_ = false;
};

// Shared guard: fails only against a mutating call (-1), so readers can nest, for example 0 -> 1
// -> 2 and back on exit.
class Borrow {
public:
    explicit Borrow(ParserObject* self) : self_(self) {
        if (self->borrow < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return;
        }
        ++self->borrow;
        ok_ = true;
    }
    ~Borrow() {
        if (ok_) --self_->borrow;
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    explicit operator bool() const { return ok_; }

private:
    ParserObject* self_;
    bool ok_ = false;
};

// An ASCII text becomes a str by a copy, without the UTF-8 decoder.
PyObject* to_str(std::string_view text, bool ascii) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    if (!ascii) return PyUnicode_FromStringAndSize(text.data(), size);
    // Maxchar 127 gives a compact one-byte-per-character string, so the bytes are copied as they
    // are; the caller must pass ascii only when every byte is below 128.
    PyObject* str = PyUnicode_New(size, 127);
    if (str != nullptr) std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    return str;
}

ParserObject* as_parser(PyObject* o) { return reinterpret_cast<ParserObject*>(o); }

PyObject* make_parser(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"strict_crc", false}, {"legacy_pressure_fallback", false}};
    PyObject* given[2];
    if (!bind_tuple_args("StreamParser", params, args, kwargs, given)) return nullptr;
    proto::StageOptions options;
    if (!arg(given[0], "strict_crc", to_bool, options.strict_crc) ||
        !arg(given[1], "legacy_pressure_fallback", to_bool, options.legacy_pressure_fallback)) {
        return nullptr;
    }
    // Made before tp_alloc so that, if allocation returns nullptr, the unique_ptr frees the state.
    auto state = std::make_unique<State>(options);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_parser(self)->borrow = 0;
    as_parser(self)->state = state.release();
    return self;
}

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Any C++ exception, such as a failed allocation in make_unique, is turned into a Python
    // exception here instead of crossing into the interpreter.
    try {
        return make_parser(type, args, kwargs);
    } catch (...) {
        return exception_to_python();
    }
}

void parser_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    State* state = as_parser(self)->state;
    if (state != nullptr) {
        // The kept list is released before the state that points to it is deleted; the type
        // reference is dropped last because each instance of a heap type holds one.
        Py_XDECREF(state->carried);
        delete state;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* parser_push(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"data", true}};
    PyObject* given[1];
    if (!bind_args("push", params, args, nargs, kwnames, given)) return nullptr;
    std::span<const uint8_t> data;
    if (!arg(given[0], "data", to_bytes_view, data)) return nullptr;

    ParserObject* self = as_parser(self_obj);
    MutBorrow borrow(self);
    if (!borrow) return nullptr;
    State& st = *self->state;

    // The kept texts from a failed call become the head of this call's result, and ownership moves
    // to out.
    PyObject* out = st.carried;
    st.carried = nullptr;
    if (out == nullptr && (out = PyList_New(0)) == nullptr) return nullptr;

    // The step captures one pointer, so std::function keeps it inline
    // instead of allocating for every call.
    struct Context {
        State& st;
        PyObject* out;
        bool python_error = false;
    } ctx{st, out};
    // On a Python failure the step marks python_error, so the exception already set is not
    // replaced by the ValueError below. Only written->size bytes of the scratch are valid text.
    auto step = [c = &ctx](proto::InsoleResp& msg) -> Result<void> {
        const std::string& scratch = c->st.scratch;
        auto written = proto::write_json(msg, proto::JsonOptions{true}, c->st.scratch);
        if (!written) return fail(std::move(written).error());
        PyObject* text = to_str({scratch.data(), written->size}, written->ascii);
        if (text == nullptr || PyList_Append(c->out, text) < 0) {
            Py_XDECREF(text);
            c->python_error = true;
            return fail(Error{"out of memory"});
        }
        Py_DECREF(text);
        return {};
    };
    // process stops at the first failure, whether it comes from the stage or from the step.
    const Result<void> done = st.stage.process(data, step);
    if (done) return out;

    // The texts made before the failure are kept for the next call.
    if (PyList_GET_SIZE(out) > 0) {
        // For example, frames A and B decode and then a bad frame follows: this push raises, and
        // the next push returns [A, B, ...] followed by its own texts.
        st.carried = out;
    } else {
        Py_DECREF(out);
    }
    // Reports the stage's error only when no Python error is already pending.
    if (!ctx.python_error) PyErr_SetString(PyExc_ValueError, done.error().message.c_str());
    return nullptr;
}

PyObject* parser_stats(PyObject* self_obj, PyObject*) {
    ParserObject* self = as_parser(self_obj);
    Borrow borrow(self);
    if (!borrow) return nullptr;
    const proto::MessageStage& stage = self->state->stage;
    const proto::ParserStats& s = stage.stats();
    std::optional<uint32_t> last = stage.last_seq();
    // None until a sequence number has been seen; the "N" format below takes over this reference.
    PyObject* last_obj = last ? PyLong_FromUnsignedLong(*last) : Py_NewRef(Py_None);
    if (last_obj == nullptr) return nullptr;
    return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:N,s:n}",                                  //
                         "frames_received", static_cast<unsigned long long>(s.frames_received),    //
                         "crc_errors", static_cast<unsigned long long>(s.crc_errors),              //
                         "protobuf_errors", static_cast<unsigned long long>(s.protobuf_errors),    //
                         "dropped_bytes", static_cast<unsigned long long>(s.dropped_bytes),        //
                         "buffer_overflows", static_cast<unsigned long long>(s.buffer_overflows),  //
                         "packets_lost", static_cast<unsigned long long>(s.packets_lost),          //
                         "sequence_discontinuities",                                               //
                         static_cast<unsigned long long>(s.sequence_discontinuities),              //
                         "last_seq", last_obj,                                                     //
                         "buffered_bytes", static_cast<Py_ssize_t>(stage.buffered_len()));
}

PyObject* parser_reset_stats(PyObject* self_obj, PyObject*) {
    ParserObject* self = as_parser(self_obj);
    MutBorrow borrow(self);
    if (!borrow) return nullptr;
    // Changes the counters, so it needs the exclusive borrow even though it reads no input.
    self->state->stage.reset_stats();
    Py_RETURN_NONE;
}

PyObject* parser_reset(PyObject* self_obj, PyObject*) {
    ParserObject* self = as_parser(self_obj);
    MutBorrow borrow(self);
    if (!borrow) return nullptr;
    self->state->stage.reset();
    // The pointer is cleared before the list is released, so nothing that runs while the list is
    // freed can see it.
    PyObject* carried = self->state->carried;
    self->state->carried = nullptr;
    Py_XDECREF(carried);
    Py_RETURN_NONE;
}

PyObject* parser_buffered_len(PyObject* self_obj, PyObject*) {
    ParserObject* self = as_parser(self_obj);
    Borrow borrow(self);
    if (!borrow) return nullptr;
    // Shared read; it reports the bytes the stage holds that are not yet part of a complete frame.
    return PyLong_FromSize_t(self->state->stage.buffered_len());
}

// push is wrapped by guarded and cast through void(*)(), because a fastcall function does not have
// the PyCFunction signature that the table's field is declared with.
PyMethodDef g_methods[] = {
    {"push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<parser_push>)),
     METH_FASTCALL | METH_KEYWORDS, "push($self, data)\n--\n\n"},
    {"stats", parser_stats, METH_NOARGS, "stats($self)\n--\n\n"},
    {"reset_stats", parser_reset_stats, METH_NOARGS, "reset_stats($self)\n--\n\n"},
    {"reset", parser_reset, METH_NOARGS, "reset($self)\n--\n\n"},
    {"buffered_len", parser_buffered_len, METH_NOARGS, "buffered_len($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(parser_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(parser_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("StreamParser(strict_crc=False, legacy_pressure_fallback=True)\n--\n\n")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
PyType_Spec g_spec = {"ra_rirave_div.StreamParser", sizeof(ParserObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

// Returns a new type object, or nullptr with an exception set.
PyObject* create_stream_parser_type() { return PyType_FromSpec(&g_spec); }

}  // namespace zvis::py
