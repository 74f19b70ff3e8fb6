#include "protocol/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

namespace zvis::proto {
namespace {

using Names = std::span<const std::string_view>;

// Names of the values 1..N of each enumeration (0 is never written).
constexpr std::string_view kErrCodeNames[] = {"UNKNOWN", "INVALID_COMMAND", "PARAM_ERROR", "BUSY",
                                              "TIMEOUT", "NOT_SUPPORTED", "NOT_READY", "HARDWARE_ERROR"};
constexpr std::string_view kDeviceIdNames[] = {"", "DEVICE_LEFT", "DEVICE_RIGHT"};  // 1 has no name
constexpr std::string_view kBatteryStatusNames[] = {"BATTERY_STATUS_CHARGING", "BATTERY_STATUS_FULL",
                                                    "BATTERY_STATUS_FAULT"};
constexpr std::string_view kImuModeNames[] = {"IMU_MODE_RAW", "IMU_MODE_BOTH"};
constexpr std::string_view kPressureModeNames[] = {"PRESSURE_MODE_RAW", "PRESSURE_MODE_BOTH"};
constexpr std::string_view kShearModeNames[] = {"SHEAR_MODE_RAW", "SHEAR_MODE_BOTH"};
constexpr std::string_view kEventTypeNames[] = {
    "EVENT_MANUAL_POWER_OFF",     "EVENT_LOW_BATTERY_POWER_OFF", "EVENT_TIMEOUT_POWER_OFF",
    "EVENT_CHARGING_CONNECTED",   "EVENT_CHARGING_DISCONNECTED", "EVENT_WEAR_ON",
    "EVENT_WEAR_OFF",             "EVENT_CALIBRATION_SUCCESS",   "EVENT_CALIBRATION_FAILED"};
constexpr std::string_view kOtaStateNames[] = {"DOWNLOADING", "DOWNLOAD_FINISHED", "VERIFYING", "REBOOTING",
                                               "ABORT"};
constexpr std::string_view kOtaResultNames[] = {
    "OTA_RESULT_ERR_UNKNOWN", "OTA_RESULT_ERR_CHECKSUM",    "OTA_RESULT_ERR_FLASH", "OTA_RESULT_ERR_SIZE",
    "OTA_RESULT_ERR_VERSION", "OTA_RESULT_ERR_LOW_BATTERY", "OTA_RESULT_ERR_BUSY"};

// Name of a non-zero value, or empty when the value has none.
std::string_view enum_name(int32_t value, Names names) {
    if (value < 1 || static_cast<size_t>(value) > names.size()) return {};
    return names[static_cast<size_t>(value) - 1];
}

// Zero is the unwritten default; any other value needs a name.
bool enum_ok(int32_t value, Names names) { return value == 0 || !enum_name(value, names).empty(); }

// ---- the enumeration check, in production order ---------------------------

struct EnumCheck {
    std::optional<int32_t> bad;
    void operator()(int32_t value, Names names) {
        if (!bad && !enum_ok(value, names)) bad = value;
    }
};

void check(EnumCheck& c, const BatteryData& b) { c(b.status, kBatteryStatusNames); }

// ---- the writer -------------------------------------------------------------

constexpr float kDefaultAccScale = 0.48828125f;     // milli-g per count
constexpr float kDefaultGyroScale = 0.06103515625f;  // dps per count

void append_int(int64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_uint(uint64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// One JSON object being written; members must be added in key order.
class Obj {
public:
    explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
    ~Obj() { out_ += '}'; }
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;

    // Writes the key and returns the stream for the value.
    std::string& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_.append(k);
        out_ += "\":";
        return out_;
    }
    void int_(std::string_view k, int32_t v) {
        if (v != 0) append_int(v, key(k));
    }
    void uint(std::string_view k, uint32_t v) {
        if (v != 0) append_uint(v, key(k));
    }
    void uint64_str(std::string_view k, uint64_t v) {
        if (v == 0) return;
        std::string& o = key(k);
        o += '"';
        append_uint(v, o);
        o += '"';
    }
    void flag(std::string_view k, bool v) {
        if (v) key(k) += "true";
    }
    void str(std::string_view k, const std::string& v) {
        if (!v.empty()) append_json_string(v, key(k));
    }
    void enumeration(std::string_view k, int32_t v, Names names) {
        if (v == 0) return;
        std::string& o = key(k);
        o += '"';
        o.append(enum_name(v, names));  // checked beforehand
        o += '"';
    }
    void list(std::string_view k, const std::vector<int32_t>& v) {
        if (v.empty()) return;
        std::string& o = key(k);
        o += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) o += ',';
            append_int(v[i], o);
        }
        o += ']';
    }
    // A float field: left out when 0 (either sign), null when not finite.
    void scale(std::string_view k, float v) {
        if (v == 0.0f) return;
        if (std::isfinite(v)) append_json_double(v, key(k));
        else key(k) += "null";
    }
    // A derived value: left out when not finite.
    void derived(std::string_view k, double v) {
        if (std::isfinite(v)) append_json_double(v, key(k));
    }

private:
    std::string& out_;
    bool first_ = true;
};

void write(std::string& out, const DeviceInfo& m) {
    Obj o(out);
    o.enumeration("deviceId", m.device_id, kDeviceIdNames);
    o.str("fwVersion", m.fw_version);
    o.str("gitCommit", m.git_commit);
    o.str("hwVersion", m.hw_version);
    o.str("mac", m.mac);
    o.str("modelName", m.model_name);
    o.uint("productId", m.product_id);
    o.str("serialNumber", m.serial_number);
}

void write(std::string& out, const RuntimeInfo& m) {
    Obj o(out);
    o.uint64_str("bootTime", m.boot_time);
    o.uint64_str("uptimeMs", m.uptime_ms);
}

void write(std::string& out, const BatteryData& m) {
    Obj o(out);
    o.uint("batteryPct", m.battery_pct);
    o.enumeration("status", m.status, kBatteryStatusNames);
    o.uint("voltageMv", m.voltage_mv);
}

void write(std::string& out, const ImuConfig& m) {
    Obj o(out);
    o.flag("accSubscription", m.acc_subscription);
    o.flag("gyroSubscription", m.gyro_subscription);
    if (m.imu_offset) {
        const ImuOffset& f = *m.imu_offset;
        Obj off(o.key("imuOffset"));
        off.int_("accOffsetX", f.acc_offset_x);
        off.int_("accOffsetY", f.acc_offset_y);
        off.int_("accOffsetZ", f.acc_offset_z);
        off.int_("gyroOffsetX", f.gyro_offset_x);
        off.int_("gyroOffsetY", f.gyro_offset_y);
        off.int_("gyroOffsetZ", f.gyro_offset_z);
    }
    o.enumeration("mode", m.mode, kImuModeNames);
    o.uint("sampleRateHz", m.sample_rate_hz);
}

void write(std::string& out, const PressureConfig& m) {
    Obj o(out);
    o.enumeration("mode", m.mode, kPressureModeNames);
    o.uint("sampleRateHz", m.sample_rate_hz);
    o.flag("subscription", m.subscription);
}

void write(std::string& out, const ShearConfig& m) {
    Obj o(out);
    o.enumeration("mode", m.mode, kShearModeNames);
    o.uint("sampleRateHz", m.sample_rate_hz);
    if (m.shear_offset) {
        Obj off(o.key("shearOffset"));
        off.int_("shearOffsetX", m.shear_offset->shear_offset_x);
        off.int_("shearOffsetY", m.shear_offset->shear_offset_y);
    }
    o.flag("subscription", m.subscription);
}

void write(std::string& out, const SensorConfig& m) {
    Obj o(out);
    if (m.imu_config) write(o.key("imuConfig"), *m.imu_config);
    if (m.pressure_config) write(o.key("pressureConfig"), *m.pressure_config);
    if (m.shear_config) write(o.key("shearConfig"), *m.shear_config);
}

void write(std::string& out, const DeviceStatus& m) {
    Obj o(out);
    o.uint("hardwareErrorFlags", m.hardware_error_flags);
    o.flag("imuCalibrated", m.imu_calibrated);
    o.flag("isWearing", m.is_wearing);
    o.flag("pressureCalibrated", m.pressure_calibrated);
    o.flag("shearCalibrated", m.shear_calibrated);
}

void write(std::string& out, const FactoryConfig& m) {
    Obj o(out);
    o.enumeration("deviceId", m.device_id, kDeviceIdNames);
    o.str("factoryKey", m.factory_key);
    o.str("macAddress", m.mac_address);
    o.str("modelName", m.model_name);
    o.str("serialNumber", m.serial_number);
}

// count (as float) times scale, in single precision, widened afterwards.
double physical(int32_t count, float scale) {
    float product = static_cast<float>(count) * scale;
    return static_cast<double>(product);
}

void write(std::string& out, const ImuData& m, bool derived) {
    Obj o(out);
    double ax = 0, ay = 0, az = 0, gx = 0, gy = 0, gz = 0;
    if (derived) {
        float acc_scale = m.acc_scale != 0.0f ? m.acc_scale : kDefaultAccScale;
        float gyro_scale = m.gyro_scale != 0.0f ? m.gyro_scale : kDefaultGyroScale;
        ax = physical(m.acc_x != 0 ? m.acc_x : m.raw_acc_x, acc_scale);
        ay = physical(m.acc_y != 0 ? m.acc_y : m.raw_acc_y, acc_scale);
        az = physical(m.acc_z != 0 ? m.acc_z : m.raw_acc_z, acc_scale);
        gx = physical(m.gyro_x, gyro_scale);
        gy = physical(m.gyro_y, gyro_scale);
        gz = physical(m.gyro_z, gyro_scale);
    }
    // Byte-wise order: upper case < '_' < lower case, so "accX" <
    // "accXMg" < "accY" < ... < "acc_x_mg" < "gyroScale".
    o.scale("accScale", m.acc_scale);
    o.int_("accX", m.acc_x);
    if (derived) o.derived("accXMg", ax);
    o.int_("accY", m.acc_y);
    if (derived) o.derived("accYMg", ay);
    o.int_("accZ", m.acc_z);
    if (derived) {
        o.derived("accZMg", az);
        o.derived("acc_x_mg", ax);
        o.derived("acc_y_mg", ay);
        o.derived("acc_z_mg", az);
    }
    o.scale("gyroScale", m.gyro_scale);
    o.int_("gyroX", m.gyro_x);
    if (derived) o.derived("gyroXDps", gx);
    o.int_("gyroY", m.gyro_y);
    if (derived) o.derived("gyroYDps", gy);
    o.int_("gyroZ", m.gyro_z);
    if (derived) {
        o.derived("gyroZDps", gz);
        o.derived("gyro_x_dps", gx);
        o.derived("gyro_y_dps", gy);
        o.derived("gyro_z_dps", gz);
    }
    o.int_("rawAccX", m.raw_acc_x);
    o.int_("rawAccY", m.raw_acc_y);
    o.int_("rawAccZ", m.raw_acc_z);
    o.int_("rawGyroX", m.raw_gyro_x);
    o.int_("rawGyroY", m.raw_gyro_y);
    o.int_("rawGyroZ", m.raw_gyro_z);
}

void write(std::string& out, const SensorData& m, bool derived) {
    Obj o(out);
    if (m.battery_data) write(o.key("batteryData"), *m.battery_data);
    o.enumeration("deviceId", m.device_id, kDeviceIdNames);
    if (m.imu_data) write(o.key("imuData"), *m.imu_data, derived);
    if (m.pressure_data) {
        Obj p(o.key("pressureData"));
        p.list("pressure", m.pressure_data->pressure);
        p.list("rawPressure", m.pressure_data->raw_pressure);
    }
    o.uint("seqNum", m.seq_num);
    if (m.shear_data) {
        const ShearData& s = *m.shear_data;
        Obj sh(o.key("shearData"));
        sh.list("rawShearX", s.raw_shear_x);
        sh.list("rawShearY", s.raw_shear_y);
        sh.list("shearForceX", s.shear_force_x);
        sh.list("shearForceY", s.shear_force_y);
    }
    o.uint("timestampMs", m.timestamp_ms);
}

void write(std::string& out, const InsoleResp& m, bool derived) {
    Obj o(out);
    if (m.battery_data) write(o.key("batteryData"), *m.battery_data);
    if (m.device_event) {
        Obj e(o.key("deviceEvent"));
        e.uint("timestampMs", m.device_event->timestamp_ms);
        e.enumeration("type", m.device_event->type, kEventTypeNames);
    }
    if (m.device_info) write(o.key("deviceInfo"), *m.device_info);
    if (m.device_status) write(o.key("deviceStatus"), *m.device_status);
    o.enumeration("errCode", m.err_code, kErrCodeNames);
    if (m.factory_config) write(o.key("factoryConfig"), *m.factory_config);
    o.uint("msgId", m.msg_id);
    if (m.ota_resp) {
        Obj r(o.key("otaResp"));
        r.uint("offset", m.ota_resp->offset);
        r.enumeration("result", m.ota_resp->result, kOtaResultNames);
        r.enumeration("state", m.ota_resp->state, kOtaStateNames);
    }
    if (m.runtime_info) write(o.key("runtimeInfo"), *m.runtime_info);
    if (m.sensor_config) write(o.key("sensorConfig"), *m.sensor_config);
    if (m.sensor_data) write(o.key("sensorData"), *m.sensor_data, derived);
}

}  // namespace

std::optional<JsonError> check_enum_values(const InsoleResp& m) {
    EnumCheck c;
    c(m.err_code, kErrCodeNames);
    if (m.device_info) c(m.device_info->device_id, kDeviceIdNames);
    if (m.battery_data) check(c, *m.battery_data);
    if (m.sensor_config) {
        if (m.sensor_config->imu_config) c(m.sensor_config->imu_config->mode, kImuModeNames);
        if (m.sensor_config->pressure_config) c(m.sensor_config->pressure_config->mode, kPressureModeNames);
        if (m.sensor_config->shear_config) c(m.sensor_config->shear_config->mode, kShearModeNames);
    }
    if (m.factory_config) c(m.factory_config->device_id, kDeviceIdNames);
    if (m.sensor_data) {
        c(m.sensor_data->device_id, kDeviceIdNames);
        if (m.sensor_data->battery_data) check(c, *m.sensor_data->battery_data);
    }
    if (m.device_event) c(m.device_event->type, kEventTypeNames);
    if (m.ota_resp) {
        c(m.ota_resp->state, kOtaStateNames);
        c(m.ota_resp->result, kOtaResultNames);
    }
    if (!c.bad) return std::nullopt;
    std::string text = "Invalid variant ";
    append_int(*c.bad, text);
    return JsonError{std::move(text)};
}

std::optional<JsonError> append_json(const InsoleResp& msg, const JsonOptions& options, std::string& out) {
    if (auto err = check_enum_values(msg)) return err;
    write(out, msg, options.derived_imu);
    return std::nullopt;
}

std::variant<std::string, JsonError> to_json(const InsoleResp& msg, const JsonOptions& options) {
    std::string out;
    if (auto err = append_json(msg, options, out)) return *err;
    return out;
}

void append_json_double(double value, std::string& out) {
    // Shortest round-trip digits from to_chars, laid out like a float
    // literal: positional notation for exponents -4..15, with at least one
    // fractional digit; otherwise d.ddde+XX with a two-digit minimum.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    size_t n = 0;
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    ++p;  // 'e'
    bool negative_exp = *p == '-';
    ++p;
    int exp = 0;
    for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
    if (negative_exp) exp = -exp;

    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += negative_exp ? "e-" : "e+";
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        append_int(a, out);
    } else if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits, n);
    } else {
        size_t int_digits = static_cast<size_t>(exp) + 1;
        if (n <= int_digits) {
            out.append(digits, n);
            out.append(int_digits - n, '0');
            out += ".0";
        } else {
            out.append(digits, int_digits);
            out += '.';
            out.append(digits + int_digits, n - int_digits);
        }
    }
}

void append_json_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the pending unescaped run
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

}  // namespace zvis::proto
