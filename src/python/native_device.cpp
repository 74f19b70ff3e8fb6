// The device side of the protocol, for the virtual insole of the zvis
// package: request frames (as an insole receives them on its RX
// characteristic) in, response frames (as it notifies them on TX) out, both
// through the core's own frame codec and message codec, so the virtual
// insole speaks exactly what the kit reads and writes.
//
// Messages cross into Python as dicts keyed by the schema's field names,
// with enumerations as plain integers. The dict form of a sub-message is the
// same in both directions, so a configuration the host set can be sent back
// as it came.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/frame.h"
#include "protocol/imu_units.h"
#include "protocol/messages.h"
#include "protocol/stream_parser.h"
#include "python/args.h"
#include "python/native_parts.h"

namespace zvis::py::native {
namespace {

namespace proto = zvis::proto;

// ---- dict -> message -----------------------------------------------------------

// Re-raises the pending exception with "Message.field: " in front of its
// text, keeping its type, so that a bad value names where it sits.
void prefix_field(const char* message, std::string_view field) {
    // Fetching takes the pending exception out of the interpreter, and normalizing turns its value
    // into an instance, so its str() is the text a Python caller would see.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
    // If the text cannot be had, the fetched exception goes back as it was, without a prefix.
    if (text == nullptr) {
        PyErr_Restore(type, value, tb);
        return;
    }
    const std::string where = std::string(message) + "." + std::string(field);
    // PyErr_Format raises a new exception of the fetched type in place of the old one. Nested
    // messages stack their prefixes, because each enclosing read_fields adds its own. A bad offset
    // inside a response therefore reads "InsoleResp.sensor_config: SensorConfig.imu_config:
    // ImuConfig.imu_offset: ImuOffset.acc_offset_x: ...".
    PyErr_Format(type, "%s: %U", where.c_str(), text);
    Py_DECREF(text);
    // The fetched references were only needed for the text, which %U has already copied, so they
    // can all be released.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

// Takes only Python ints (bool is an int subclass and passes) in the range 0 through 2**64-1. A
// negative number and one that is too large both fail the conversion, and both get this same
// OverflowError text in place of the conversion's own.
bool to_uint64(PyObject* o, uint64_t& out) {
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "an integer is required, not %s", Py_TYPE(o)->tp_name);
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // -1 cast to unsigned is 2**64-1, which is a valid value, so only a pending exception tells a
    // failure apart from that result.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = v;
    return true;
}

// Unlike to_uint64, there is no type check: anything PyFloat_AsDouble accepts (floats, ints,
// objects with __float__) is read and then narrowed to single precision.
bool to_float(PyObject* o, float& out) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is itself a legal value, so a failure is recognised by the pending exception.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = static_cast<float>(v);
    return true;
}

// Sets one field from its key; sets known false for a key the message lacks.
template <typename T>
using Setter = bool (*)(T&, std::string_view, PyObject*, bool& known);

// Walks every key of a dict and hands each to the message's setter. The first failure stops the
// walk with an exception set. A field whose key is missing keeps whatever value out already held.
template <typename T>
bool read_fields(PyObject* dict, const char* message, T& out, Setter<T> set) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next yields borrowed references, so nothing in this loop is released.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        std::string_view name;
        // Keys must be strings; a failure in to_str is passed on as it stands, without a field
        // prefix.
        if (!to_str(key, name)) return false;
        bool known = true;
        // The setter runs first. A known key with a bad value is reported with its place in the
        // message, while an unknown key leaves the value unread and only clears known.
        if (!set(out, name, value, known)) {
            prefix_field(message, name);
            return false;
        }
        if (!known) {
            const std::string field(name);
            // An unknown key is an error, not ignored. A misspelt "sample_rate" in PressureConfig
            // fails with "PressureConfig has no field 'sample_rate'" instead of quietly keeping
            // the default.
            PyErr_Format(PyExc_ValueError, "%s has no field '%s'", message, field.c_str());
            return false;
        }
    }
    return true;
}

// A message given as a dict, or as any other mapping (read through a copy).
template <typename T>
bool read_message(PyObject* o, const char* message, T& out, Setter<T> set) {
    // A real dict is read in place, without a copy.
    if (PyDict_Check(o)) return read_fields(o, message, out, set);
    // Lists and tuples pass PyMapping_Check because they support indexing, so sequences are
    // refused explicitly; strings are sequences and are refused here too.
    if (!PyMapping_Check(o) || PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be a mapping, not %s", message, Py_TYPE(o)->tp_name);
        return false;
    }
    PyObject* copy = PyDict_New();
    if (copy == nullptr) return false;
    // PyDict_Merge with override 1 copies every key and value of the mapping into the dict. The
    // copy is released after both success and failure.
    const bool ok = PyDict_Merge(copy, o, 1) == 0 && read_fields(copy, message, out, set);
    Py_DECREF(copy);
    return ok;
}

// A sub-message field: None leaves it absent, a dict makes it present.
template <typename T>
bool read_optional(PyObject* o, const char* message, std::optional<T>& out, Setter<T> set) {
    // None clears a sub-message that an earlier key may have set.
    if (o == Py_None) {
        out.reset();
        return true;
    }
    // emplace starts from a fresh default-constructed T, so a sub-message dict never merges into
    // an earlier value. For example, {"imu_offset": {"acc_offset_x": 5}} gives an offset whose
    // other five fields are at their defaults.
    return read_message(o, message, out.emplace(), set);
}

// Every setter below has the same shape. It compares the key against the schema's field names in
// turn and converts the value into the matching member. For a key it does not know, it clears
// known and returns true, so read_fields can tell an unknown field from a bad value.
bool set_imu_offset(proto::ImuOffset& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "acc_offset_x") return to_int32(v, m.acc_offset_x);
    if (k == "acc_offset_y") return to_int32(v, m.acc_offset_y);
    if (k == "acc_offset_z") return to_int32(v, m.acc_offset_z);
    if (k == "gyro_offset_x") return to_int32(v, m.gyro_offset_x);
    if (k == "gyro_offset_y") return to_int32(v, m.gyro_offset_y);
    if (k == "gyro_offset_z") return to_int32(v, m.gyro_offset_z);
    known = false;
    return true;
}

bool set_imu_config(proto::ImuConfig& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "acc_subscription") return to_bool(v, m.acc_subscription);
    if (k == "gyro_subscription") return to_bool(v, m.gyro_subscription);
    if (k == "sample_rate_hz") return to_uint32(v, m.sample_rate_hz);
    // The mode enumeration crosses as a plain integer and is stored through the int32 converter.
    if (k == "mode") return to_int32(v, m.mode);
    // A nested message is read with its own setter and schema name, so errors inside it carry that
    // name as their prefix.
    if (k == "imu_offset") return read_optional(v, "ImuOffset", m.imu_offset, set_imu_offset);
    known = false;
    return true;
}

bool set_pressure_config(proto::PressureConfig& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "subscription") return to_bool(v, m.subscription);
    if (k == "sample_rate_hz") return to_uint32(v, m.sample_rate_hz);
    if (k == "mode") return to_int32(v, m.mode);
    known = false;
    return true;
}

bool set_shear_offset(proto::ShearOffset& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "shear_offset_x") return to_int32(v, m.shear_offset_x);
    if (k == "shear_offset_y") return to_int32(v, m.shear_offset_y);
    known = false;
    return true;
}

bool set_shear_config(proto::ShearConfig& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "subscription") return to_bool(v, m.subscription);
    if (k == "sample_rate_hz") return to_uint32(v, m.sample_rate_hz);
    if (k == "mode") return to_int32(v, m.mode);
    if (k == "shear_offset") return read_optional(v, "ShearOffset", m.shear_offset, set_shear_offset);
    known = false;
    return true;
}

bool set_sensor_config(proto::SensorConfig& m, std::string_view k, PyObject* v, bool& known) {
    // The three sub-configurations are independent: each may be given as a dict, set to None or
    // left out.
    if (k == "imu_config") return read_optional(v, "ImuConfig", m.imu_config, set_imu_config);
    if (k == "pressure_config") return read_optional(v, "PressureConfig", m.pressure_config, set_pressure_config);
    if (k == "shear_config") return read_optional(v, "ShearConfig", m.shear_config, set_shear_config);
    known = false;
    return true;
}

bool set_device_info(proto::DeviceInfo& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "device_id") return to_int32(v, m.device_id);
    // String fields go through to_string; on the way out, str_object decodes them back as strict
    // UTF-8.
    if (k == "serial_number") return to_string(v, m.serial_number);
    if (k == "product_id") return to_uint32(v, m.product_id);
    if (k == "model_name") return to_string(v, m.model_name);
    if (k == "fw_version") return to_string(v, m.fw_version);
    if (k == "hw_version") return to_string(v, m.hw_version);
    if (k == "git_commit") return to_string(v, m.git_commit);
    if (k == "mac") return to_string(v, m.mac);
    known = false;
    return true;
}

bool set_runtime_info(proto::RuntimeInfo& m, std::string_view k, PyObject* v, bool& known) {
    // Both times are 64-bit members and go through to_uint64 above, which rejects negative
    // numbers.
    if (k == "boot_time") return to_uint64(v, m.boot_time);
    if (k == "uptime_ms") return to_uint64(v, m.uptime_ms);
    known = false;
    return true;
}

bool set_battery(proto::BatteryData& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "battery_pct") return to_uint32(v, m.battery_pct);
    if (k == "voltage_mv") return to_uint32(v, m.voltage_mv);
    if (k == "status") return to_int32(v, m.status);
    known = false;
    return true;
}

bool set_device_status(proto::DeviceStatus& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "is_wearing") return to_bool(v, m.is_wearing);
    if (k == "imu_calibrated") return to_bool(v, m.imu_calibrated);
    if (k == "pressure_calibrated") return to_bool(v, m.pressure_calibrated);
    if (k == "shear_calibrated") return to_bool(v, m.shear_calibrated);
    if (k == "hardware_error_flags") return to_uint32(v, m.hardware_error_flags);
    known = false;
    return true;
}

bool set_factory_config(proto::FactoryConfig& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "serial_number") return to_string(v, m.serial_number);
    if (k == "device_id") return to_int32(v, m.device_id);
    if (k == "model_name") return to_string(v, m.model_name);
    if (k == "mac_address") return to_string(v, m.mac_address);
    if (k == "factory_key") return to_string(v, m.factory_key);
    known = false;
    return true;
}

bool set_imu_data(proto::ImuData& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "acc_x") return to_int32(v, m.acc_x);
    if (k == "acc_y") return to_int32(v, m.acc_y);
    if (k == "acc_z") return to_int32(v, m.acc_z);
    if (k == "gyro_x") return to_int32(v, m.gyro_x);
    if (k == "gyro_y") return to_int32(v, m.gyro_y);
    if (k == "gyro_z") return to_int32(v, m.gyro_z);
    if (k == "raw_acc_x") return to_int32(v, m.raw_acc_x);
    if (k == "raw_acc_y") return to_int32(v, m.raw_acc_y);
    if (k == "raw_acc_z") return to_int32(v, m.raw_acc_z);
    if (k == "raw_gyro_x") return to_int32(v, m.raw_gyro_x);
    if (k == "raw_gyro_y") return to_int32(v, m.raw_gyro_y);
    if (k == "raw_gyro_z") return to_int32(v, m.raw_gyro_z);
    // The two scales are the only fields here read through to_float, so they accept anything with
    // __float__ and are narrowed to float.
    if (k == "acc_scale") return to_float(v, m.acc_scale);
    if (k == "gyro_scale") return to_float(v, m.gyro_scale);
    known = false;
    return true;
}

bool set_pressure_data(proto::PressureData& m, std::string_view k, PyObject* v, bool& known) {
    // Repeated fields come as sequences of integers and are converted by to_int32_vector.
    if (k == "pressure") return to_int32_vector(v, m.pressure);
    if (k == "raw_pressure") return to_int32_vector(v, m.raw_pressure);
    known = false;
    return true;
}

bool set_shear_data(proto::ShearData& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "shear_force_x") return to_int32_vector(v, m.shear_force_x);
    if (k == "shear_force_y") return to_int32_vector(v, m.shear_force_y);
    if (k == "raw_shear_x") return to_int32_vector(v, m.raw_shear_x);
    if (k == "raw_shear_y") return to_int32_vector(v, m.raw_shear_y);
    known = false;
    return true;
}

bool set_sensor_data(proto::SensorData& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "device_id") return to_int32(v, m.device_id);
    if (k == "timestamp_ms") return to_uint32(v, m.timestamp_ms);
    if (k == "seq_num") return to_uint32(v, m.seq_num);
    if (k == "imu_data") return read_optional(v, "ImuData", m.imu_data, set_imu_data);
    if (k == "pressure_data") return read_optional(v, "PressureData", m.pressure_data, set_pressure_data);
    if (k == "shear_data") return read_optional(v, "ShearData", m.shear_data, set_shear_data);
    // This battery sub-message shares set_battery with the one in InsoleResp, so both places read
    // the same keys.
    if (k == "battery_data") return read_optional(v, "BatteryData", m.battery_data, set_battery);
    known = false;
    return true;
}

bool set_device_event(proto::DeviceEvent& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "timestamp_ms") return to_uint32(v, m.timestamp_ms);
    if (k == "type") return to_int32(v, m.type);
    known = false;
    return true;
}

bool set_ota_resp(proto::OtaResp& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "state") return to_int32(v, m.state);
    if (k == "offset") return to_uint32(v, m.offset);
    if (k == "result") return to_int32(v, m.result);
    known = false;
    return true;
}

// The top-level response has a scalar msg_id and err_code plus optional sub-messages;
// encode_response hands the whole fields mapping to this setter.
bool set_insole_resp(proto::InsoleResp& m, std::string_view k, PyObject* v, bool& known) {
    if (k == "msg_id") return to_uint32(v, m.msg_id);
    if (k == "err_code") return to_int32(v, m.err_code);
    if (k == "device_info") return read_optional(v, "DeviceInfo", m.device_info, set_device_info);
    if (k == "runtime_info") return read_optional(v, "RuntimeInfo", m.runtime_info, set_runtime_info);
    if (k == "battery_data") return read_optional(v, "BatteryData", m.battery_data, set_battery);
    if (k == "sensor_config") return read_optional(v, "SensorConfig", m.sensor_config, set_sensor_config);
    if (k == "device_status") return read_optional(v, "DeviceStatus", m.device_status, set_device_status);
    if (k == "factory_config") return read_optional(v, "FactoryConfig", m.factory_config, set_factory_config);
    if (k == "sensor_data") return read_optional(v, "SensorData", m.sensor_data, set_sensor_data);
    if (k == "device_event") return read_optional(v, "DeviceEvent", m.device_event, set_device_event);
    if (k == "ota_resp") return read_optional(v, "OtaResp", m.ota_resp, set_ota_resp);
    known = false;
    return true;
}

// ---- message -> dict -----------------------------------------------------------

// Each returns a new reference, or nullptr with an exception set.
PyObject* bytes_object(std::span<const uint8_t> b) {
    // The span's bytes are copied into a new bytes object; an empty span gives b"".
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

PyObject* str_object(const std::string& s) {
    // Strict decoding makes a string that is not valid UTF-8 raise UnicodeDecodeError instead of
    // producing replacement characters.
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

// Stores value (stolen) under key; false with an exception set.
bool put(PyObject* dict, const char* key, PyObject* value) {
    // Accepting nullptr lets callers pass a builder's result straight in, since a failed builder
    // has already set its exception. A chain such as !put(...) || !put(...) then stops at the
    // first failure.
    if (value == nullptr) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    // The value is released whether or not the store worked, so the caller never owns it after
    // this call.
    Py_DECREF(value);
    return rc == 0;
}

PyObject* dict_of(const proto::ImuOffset& m) {
    // Format "i" takes each field as a C int, matching the int32 members.
    return Py_BuildValue("{s:i,s:i,s:i,s:i,s:i,s:i}", "acc_offset_x", m.acc_offset_x, "acc_offset_y", m.acc_offset_y,
                         "acc_offset_z", m.acc_offset_z, "gyro_offset_x", m.gyro_offset_x, "gyro_offset_y",
                         m.gyro_offset_y, "gyro_offset_z", m.gyro_offset_z);
}

PyObject* dict_of(const proto::ShearOffset& m) {
    return Py_BuildValue("{s:i,s:i}", "shear_offset_x", m.shear_offset_x, "shear_offset_y", m.shear_offset_y);
}

PyObject* dict_of(const proto::ImuConfig& m) {
    // "O" adds a reference to Py_True or Py_False, which keeps the singletons' counts balanced.
    // "k" carries the unsigned rate widened to unsigned long.
    PyObject* d = Py_BuildValue("{s:O,s:O,s:k,s:i}", "acc_subscription", m.acc_subscription ? Py_True : Py_False,
                                "gyro_subscription", m.gyro_subscription ? Py_True : Py_False, "sample_rate_hz",
                                static_cast<unsigned long>(m.sample_rate_hz), "mode", m.mode);
    // The offset appears only when present. An absent one is left out rather than set to None, and
    // read_optional accepts both on the way back. On failure the half-built dict is dropped and
    // nullptr returned with the exception set.
    if (d != nullptr && m.imu_offset && !put(d, "imu_offset", dict_of(*m.imu_offset))) Py_CLEAR(d);
    return d;
}

PyObject* dict_of(const proto::PressureConfig& m) {
    return Py_BuildValue("{s:O,s:k,s:i}", "subscription", m.subscription ? Py_True : Py_False, "sample_rate_hz",
                         static_cast<unsigned long>(m.sample_rate_hz), "mode", m.mode);
}

PyObject* dict_of(const proto::ShearConfig& m) {
    PyObject* d = Py_BuildValue("{s:O,s:k,s:i}", "subscription", m.subscription ? Py_True : Py_False, "sample_rate_hz",
                                static_cast<unsigned long>(m.sample_rate_hz), "mode", m.mode);
    if (d != nullptr && m.shear_offset && !put(d, "shear_offset", dict_of(*m.shear_offset))) Py_CLEAR(d);
    return d;
}

PyObject* dict_of(const proto::SensorConfig& m) {
    PyObject* d = PyDict_New();
    if (d == nullptr) return nullptr;
    // The || chain stops at the first failed store. Py_CLEAR then releases the dict and nulls d,
    // so the function returns nullptr with the exception set.
    if ((m.imu_config && !put(d, "imu_config", dict_of(*m.imu_config))) ||
        (m.pressure_config && !put(d, "pressure_config", dict_of(*m.pressure_config))) ||
        (m.shear_config && !put(d, "shear_config", dict_of(*m.shear_config))))
        Py_CLEAR(d);
    return d;
}

PyObject* dict_of(const proto::FactoryConfig& m) {
    // Only the integer goes into the first build. The strings go through str_object, so a value
    // that is not UTF-8 raises instead of being decoded loosely.
    PyObject* d = Py_BuildValue("{s:i}", "device_id", m.device_id);
    if (d == nullptr) return nullptr;
    if (!put(d, "serial_number", str_object(m.serial_number)) || !put(d, "model_name", str_object(m.model_name)) ||
        !put(d, "mac_address", str_object(m.mac_address)) || !put(d, "factory_key", str_object(m.factory_key)))
        Py_CLEAR(d);
    return d;
}

PyObject* dict_of(const proto::OtaCmd& m) {
    // Every OtaCmd scalar other than cmd is unsigned and passed as unsigned long; the bytes field
    // reserved4 is added afterwards.
    PyObject* d =
        Py_BuildValue("{s:i,s:k,s:k,s:k,s:k}", "cmd", m.cmd, "fw_size", static_cast<unsigned long>(m.fw_size),
                      "fw_crc32", static_cast<unsigned long>(m.fw_crc32), "reserved5",
                      static_cast<unsigned long>(m.reserved5), "reserved6", static_cast<unsigned long>(m.reserved6));
    if (d != nullptr && !put(d, "reserved4", bytes_object(m.reserved4))) Py_CLEAR(d);
    return d;
}

PyObject* dict_of(const proto::OtaData& m) {
    PyObject* d = Py_BuildValue(
        "{s:k,s:O,s:k,s:k}", "offset", static_cast<unsigned long>(m.offset), "is_last", m.is_last ? Py_True : Py_False,
        "chunk_index", static_cast<unsigned long>(m.chunk_index), "crc32", static_cast<unsigned long>(m.crc32));
    // The chunk's data is copied into a bytes object after the scalars.
    if (d != nullptr && !put(d, "data", bytes_object(m.data))) Py_CLEAR(d);
    return d;
}

// The request with its destination byte (absent in the 8-byte header form).
PyObject* dict_of(const proto::InsoleReq& m, std::optional<uint8_t> dst_id) {
    // "K" carries the 64-bit timestamp as unsigned long long. The get_ flags are always present,
    // as booleans.
    PyObject* d = Py_BuildValue(
        "{s:k,s:K,s:O,s:O,s:O,s:O,s:O,s:O}", "msg_id", static_cast<unsigned long>(m.msg_id), "timestamp_ms",
        static_cast<unsigned long long>(m.timestamp_ms), "get_device_info", m.get_device_info ? Py_True : Py_False,
        "get_runtime_info", m.get_runtime_info ? Py_True : Py_False, "get_battery_data",
        m.get_battery_data ? Py_True : Py_False, "get_sensor_config", m.get_sensor_config ? Py_True : Py_False,
        "get_device_status", m.get_device_status ? Py_True : Py_False, "get_factory_config",
        m.get_factory_config ? Py_True : Py_False);
    if (d == nullptr) return nullptr;
    // An absent destination becomes None, so "dst_id" is always in the dict. Py_NewRef gives put a
    // reference of its own to steal.
    PyObject* dst = dst_id ? PyLong_FromLong(*dst_id) : Py_NewRef(Py_None);
    bool ok = put(d, "dst_id", dst);
    // Each later step runs only while ok holds, so one failure skips the rest. Sub-messages appear
    // only when they are present in the request.
    if (ok && m.set_sensor_config) ok = put(d, "set_sensor_config", dict_of(*m.set_sensor_config));
    if (ok && m.stream_control)
        ok = put(d, "stream_control", Py_BuildValue("{s:i}", "command", m.stream_control->command));
    if (ok && m.set_factory_config) ok = put(d, "set_factory_config", dict_of(*m.set_factory_config));
    if (ok && m.ota_cmd) ok = put(d, "ota_cmd", dict_of(*m.ota_cmd));
    if (ok && m.ota_data) ok = put(d, "ota_data", dict_of(*m.ota_data));
    // Any failure drops the partly filled dict and returns nullptr with the exception set.
    if (!ok) Py_CLEAR(d);
    return d;
}

// ---- entry points ----------------------------------------------------------------

PyObject* read_requests(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Param params[] = {{"data", true}};
    PyObject* given[1] = {};
    if (!bind_args("read_requests", params, args, nargs, kwnames, given)) return nullptr;
    std::span<const uint8_t> data;
    if (!arg(given[0], "data", to_bytes_view, data)) return nullptr;

    // A fresh parser over everything not yet consumed: what it keeps
    // buffered is the start of a frame still being written.
    proto::StreamParser parser;
    // events collects every parser event from the single push, in stream order, and the loop below
    // handles them in that order.
    std::vector<proto::ParseEvent> events;
    parser.push(data, events);
    // The parser starts empty and sees only this call's data, so the bytes it still buffers are
    // the tail of data and everything before them is finished. With 30 bytes holding a 20-byte
    // frame and the first 10 bytes of the next, buffered_len is 10 and consumed is 20. The caller
    // passes those 10 bytes again, followed by new ones.
    const size_t consumed = data.size() - parser.buffered_len();

    PyObject* requests = PyList_New(0);
    PyObject* errors = PyList_New(0);
    // Either list may have failed to allocate; Py_XDECREF handles the null one.
    if (requests == nullptr || errors == nullptr) {
        Py_XDECREF(requests);
        Py_XDECREF(errors);
        return nullptr;
    }
    // From here on, every error path goes through fail, which releases both lists along with any
    // request dicts already appended.
    auto fail = [&]() -> PyObject* {
        Py_DECREF(requests);
        Py_DECREF(errors);
        return nullptr;
    };
    // Appends one message to errors; returns false with a Python exception set if making the
    // string or appending it fails.
    auto add_error = [&](const std::string& text) {
        PyObject* s = str_object(text);
        if (s == nullptr) return false;
        const int rc = PyList_Append(errors, s);
        Py_DECREF(s);
        return rc == 0;
    };
    size_t dropped = 0;
    proto::InsoleReq req;
    for (const auto& event : events) {
        if (const auto* frame = std::get_if<proto::FrameEvent>(&event)) {
            // A frame whose payload does not decode as an InsoleReq adds the decoder's message to
            // errors, and the loop goes on with the next event.
            if (auto decoded = proto::decode(frame->payload, req); !decoded) {
                if (!add_error(decoded.error().message)) return fail();
                continue;
            }
            // The header's dst_id is passed as it is, and dict_of turns an absent one into None.
            PyObject* d = dict_of(req, frame->header.dst_id);
            if (d == nullptr) return fail();
            const int rc = PyList_Append(requests, d);
            Py_DECREF(d);
            if (rc != 0) return fail();
        } else if (const auto* bad = std::get_if<proto::CrcMismatchEvent>(&event)) {
            // A CRC mismatch is worded through FrameError, so its text is the frame codec's own
            // wording for an invalid CRC.
            proto::FrameError e{proto::FrameError::Kind::InvalidCrc};
            e.expected = bad->expected;
            e.calculated = bad->calculated;
            if (!add_error(e.to_string())) return fail();
        } else if (std::holds_alternative<proto::DroppedByteEvent>(event)) {
            // Stray bytes are only counted here; they are reported once, after the loop, instead
            // of one error each.
            ++dropped;
        } else if (const auto* over = std::get_if<proto::BufferOverflowEvent>(&event)) {
            // The size reported is what the buffer would have held with the incoming bytes added.
            // For example, 4000 buffered plus 200 incoming against a 4096 limit reads "request
            // buffer overflow: 4200 bytes > 4096".
            if (!add_error("request buffer overflow: " + std::to_string(over->buffer_len + over->incoming_len) +
                           " bytes > " + std::to_string(over->max_len)))
                return fail();
        }
    }
    // The dropped-bytes note is always the last entry in errors, after every per-frame error.
    if (dropped != 0 && !add_error("skipped " + std::to_string(dropped) + " bytes outside any frame")) return fail();
    // "N" hands both list references to the tuple, so they are not released here. "n" carries the
    // consumed count as Py_ssize_t.
    return Py_BuildValue("(NNn)", requests, errors, static_cast<Py_ssize_t>(consumed));
}

PyObject* encode_response(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Param params[] = {{"fields", true}, {"src_id", true}};
    PyObject* given[2] = {};
    if (!bind_args("encode_response", params, args, nargs, kwnames, given)) return nullptr;
    uint8_t src_id = 0;
    // src_id is checked before the fields, so a bad src_id is reported even when the fields are
    // wrong as well.
    if (!arg(given[1], "src_id", to_uint8, src_id)) return nullptr;
    proto::InsoleResp resp;
    // Keys missing from fields leave resp's defaults in place. An unknown key or a bad value
    // raises, with its place in the message.
    if (!read_message(given[0], "InsoleResp", resp, set_insole_resp)) return nullptr;

    std::vector<uint8_t> payload;
    // The message codec's encoding of resp becomes the frame's payload.
    proto::encode(resp, payload);
    proto::FrameHeader header;
    header.src_id = src_id;
    header.dst_id = proto::kHostSourceId;  // answers go to the host
    header.reserved = 0;
    std::vector<uint8_t> frame;
    // The frame codec can refuse the payload, and its error text is raised as a ValueError.
    if (auto framed = proto::encode_frame(payload, header, frame); !framed) {
        PyErr_SetString(PyExc_ValueError, framed.error().to_string().c_str());
        return nullptr;
    }
    return bytes_object(frame);
}

// guarded<f> is the function actually registered. The cast goes through void (*)() first, the
// usual way to put a fastcall function into the PyCFunction slot without a function-cast warning.
#define ZVIS_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<f>))

// METH_FASTCALL | METH_KEYWORDS matches the (self, args, nargs, kwnames) signature of both entry
// points. In each docstring, the line before "--" is the signature Python shows, and the text
// after it is the help.
PyMethodDef g_functions[] = {
    {"read_requests", ZVIS_FAST(read_requests), METH_FASTCALL | METH_KEYWORDS,
     "read_requests(data)\n--\n\n"
     "Cut the request frames out of bytes an insole received: (requests, errors, consumed).\n"
     "requests are dicts of the InsoleReq fields (scalars always, sub-messages when present)\n"
     "plus 'dst_id'; errors are texts of frames or bytes that could not be read; consumed is\n"
     "how many leading bytes are done with (the rest starts a frame still arriving)."},
    {"encode_response", ZVIS_FAST(encode_response), METH_FASTCALL | METH_KEYWORDS,
     "encode_response(fields, src_id)\n--\n\n"
     "The frame of one InsoleResp, given as a dict of its fields (sub-messages as dicts, None\n"
     "or missing for absent, enumerations as integers), sent by the insole src_id to the host."},
    {nullptr, nullptr, 0, nullptr},
};

#undef ZVIS_FAST

}  // namespace

namespace {

// PyModule_AddObjectRef does not steal the reference, so the local one is released whether the add
// worked or not.
bool add_float(PyObject* module, const char* name, double value) {
    PyObject* object = PyFloat_FromDouble(value);
    if (object == nullptr) return false;
    const int rc = PyModule_AddObjectRef(module, name, object);
    Py_DECREF(object);
    return rc == 0;
}

}  // namespace

// The IMU scales an insole uses when it sends none, so that the virtual insole
// and the walking model count in the units the decoders assume.
bool add_device(PyObject* module) {
    // && stops at the first step that fails, leaving its exception set; the functions are added
    // before the two constants.
    return PyModule_AddFunctions(module, g_functions) == 0 &&
           add_float(module, "DEFAULT_ACC_SCALE_MG", proto::imu::kDefaultAccScale) &&
           add_float(module, "DEFAULT_GYRO_SCALE_DPS", proto::imu::kDefaultGyroScale);
}

}  // namespace zvis::py::native
