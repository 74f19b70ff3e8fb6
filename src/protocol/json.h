// Decoded InsoleResp -> compact JSON text, as the Python StreamParser hands
// messages out (and the command-line tool prints them).
//
// Keys are the field names in lower camel case; defaults (0, false, "",
// empty lists) and absent sub-messages are left out; a present sub-message
// is always an object. Enumerations are written by name, uint64 fields as
// strings of digits, floats as doubles (NaN and infinities as null).
// Members of every object come in ascending byte-wise key order; doubles
// are written in the shortest form that reads back to the same value and
// always look like floats (2.0, 1e-05, 1e+16).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "protocol/messages.h"
#include "result.h"

namespace zvis::proto {

struct JsonOptions {
    // Add the physical IMU values to "sensorData"."imuData": "accXMg" and
    // "acc_x_mg" (and y, z) in milli-g, "gyroXDps" and "gyro_x_dps" (and
    // y, z) in degrees per second; a non-finite value is left out.
    bool derived_imu = false;
};

// "Invalid variant N": an enumeration value without a name.
using JsonError = Error;

// The first enumeration value without a name, visiting the fields in the
// order the conversion produces them (msgId, errCode, deviceInfo, ...).
[[nodiscard]] Result<void, JsonError> check_enum_values(const InsoleResp& msg);

// Appends the JSON text of msg to out. On a JsonError out is unchanged.
[[nodiscard]] Result<void, JsonError> append_json(const InsoleResp& msg, const JsonOptions& options, std::string& out);

// What write_json wrote at the start of its buffer.
struct JsonText {
    size_t size = 0;
    bool ascii = true;  // no byte above 0x7F (only strings can hold one)
};

// Writes the JSON text of msg at the start of buf. buf keeps its size (at
// least the text's) from call to call, so a reused buffer is not
// zero-filled and cut again for every message.
[[nodiscard]] Result<JsonText, JsonError> write_json(const InsoleResp& msg, const JsonOptions& options,
                                                     std::string& buf);

[[nodiscard]] Result<std::string, JsonError> to_json(const InsoleResp& msg, const JsonOptions& options = {});

// Appends a finite double the way the texts above write it.
void append_json_double(double value, std::string& out);

// Appends s as a JSON string (quotes added; ", \ and control characters
// escaped, everything else copied as it is).
void append_json_string(std::string_view s, std::string& out);

}  // namespace zvis::proto
