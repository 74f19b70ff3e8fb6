// The binary frame that carries one protobuf message in each direction:
// magic "ZVRK", a header of 11 bytes (version 2) or 8 bytes (any other
// version), the payload, and a CRC-16/MODBUS of everything before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "result.h"

namespace zvis::proto {

inline constexpr uint8_t kFrameMagic[4] = {0x5A, 0x56, 0x52, 0x4B};
inline constexpr size_t kMaxPayloadLen = 16384;
inline constexpr uint8_t kFrameVersion = 2;
inline constexpr uint8_t kFrameType = 0x21;
inline constexpr uint8_t kHostSourceId = 1;
inline constexpr uint8_t kDefaultDestId = 2;

// Header length for a version byte: 11 for version 2, 8 otherwise.
constexpr size_t frame_header_len(uint8_t version) { return version == 2 ? 11 : 8; }

struct FrameHeader {
    uint8_t version = kFrameVersion;
    uint8_t frame_type = kFrameType;
    uint16_t payload_len = 0;       // ignored by encode_frame
    std::optional<uint8_t> src_id;  // present exactly when version == 2
    std::optional<uint8_t> dst_id;
    std::optional<uint8_t> reserved;
    bool operator==(const FrameHeader&) const = default;
};

// The header of every frame the host sends: version 2, type 0x21, source 1
// (the kit), the given destination, reserved 0.
constexpr FrameHeader host_frame_header(uint8_t dst_id = kDefaultDestId) {
    return FrameHeader{kFrameVersion, kFrameType, 0, kHostSourceId, dst_id, 0};
}

struct FrameError {
    enum class Kind { InvalidLength, PayloadTooLarge, InvalidMagic, InvalidCrc };
    Kind kind;
    size_t length = 0;              // InvalidLength: total length; PayloadTooLarge: payload length
    size_t limit = kMaxPayloadLen;  // PayloadTooLarge
    uint16_t expected = 0;          // InvalidCrc: checksum stored in the frame
    uint16_t calculated = 0;        // InvalidCrc: checksum of the received bytes
    bool operator==(const FrameError&) const = default;

    // The display text, e.g. "invalid crc16: expected 0x4B37, calculated 0x0000".
    std::string to_string() const;
};

// CRC-16/MODBUS (reflected 0x8005, init 0xFFFF, no final xor).
uint16_t crc16(std::span<const uint8_t> bytes);

// Wraps payload in a frame appended to out. When header.version is 2, absent
// addressing bytes are written as src 1, dst 2, reserved 0. Fails only with
// PayloadTooLarge, leaving out untouched.
[[nodiscard]] Result<void, FrameError> encode_frame(std::span<const uint8_t> payload, const FrameHeader& header,
                                                    std::vector<uint8_t>& out);

// A structurally valid frame. crc_error holds InvalidCrc when the checksum
// does not match; header and payload are filled either way.
struct DecodedFrame {
    FrameHeader header;
    std::vector<uint8_t> payload;
    std::optional<FrameError> crc_error;
    bool operator==(const DecodedFrame&) const = default;
};

// The same, with the payload left where it lies in the candidate's bytes
// (valid as long as they are).
struct FrameView {
    FrameHeader header;
    std::span<const uint8_t> payload;
    std::optional<FrameError> crc_error;
};

// Validates one complete candidate frame (length, magic, payload length,
// total length, in that order) and splits it.
[[nodiscard]] Result<FrameView, FrameError> decode_frame_view(std::span<const uint8_t> candidate);

// decode_frame_view with the payload copied out.
[[nodiscard]] Result<DecodedFrame, FrameError> decode_frame(std::span<const uint8_t> candidate);

}  // namespace zvis::proto
