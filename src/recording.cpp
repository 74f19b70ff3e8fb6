/*
 * Writes and reads the recording layout declared in recording.h. Encoders append little-endian
 * fields plus a CRC-32 to the caller's vector, and every check runs before the first append.
 * Parsers check lengths and checksums before trusting any other field. A reader calls parse_header
 * first; its size is where the first record starts, and each Record step's size is the distance to
 * the next one. After a Corrupt step, resync probes later offsets with next_record to find where
 * to resume.
 */
#include "recording.h"

#include <algorithm>
#include <cstring>

#include "dfu/crc32.h"

namespace zvis::recording {
namespace {

// Fields are little-endian whatever the host, so files move between machines.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_i64(std::vector<uint8_t>& out, int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int64_t get_i64(const uint8_t* p) {
    uint64_t u = 0;
    // Builds the value from the most significant byte down, so bytes 01 00 00 00 00 00 00 00 read
    // as 1.
    for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
    return static_cast<int64_t>(u);
}

// Header body of version 1: wall clock, monotonic clock, source length, source.
constexpr size_t kHeaderBodyMin = 8 + 8 + 2;

}  // namespace

std::string_view foot_name(Foot foot) {
    switch (foot) {
        case Foot::Left: return "left";
        case Foot::Right: return "right";
        case Foot::None: break;
    }
    // Foot::None and any out-of-range value both give "", which foot_from_name maps back to
    // Foot::None.
    return "";
}

Result<void, Fault> foot_from_name(std::string_view name, Foot& out) {
    for (Foot f : {Foot::Left, Foot::Right, Foot::None}) {
        if (name == foot_name(f)) {
            out = f;
            return {};
        }
    }
    return fail(Fault::UnknownFoot);
}

Result<void, Fault> encode_header(const Header& header, std::vector<uint8_t>& out) {
    if (header.source.size() > kMaxSourceLen) return fail(Fault::SourceTooLong);
    // The CRC below covers only this header's bytes, even when out already held data.
    const size_t start = out.size();
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    put_u16(out, header.version);
    // Counts the two clocks, the source length field and the source, but not the fixed part or the
    // CRC: source "mock" gives 18 + 4 = 22.
    put_u32(out, static_cast<uint32_t>(kHeaderBodyMin + header.source.size()));
    put_i64(out, header.wall_clock_ns);
    put_i64(out, header.monotonic_ns);
    put_u16(out, static_cast<uint16_t>(header.source.size()));
    out.insert(out.end(), header.source.begin(), header.source.end());
    // The checksum covers everything from the magic through the source, so the header occupies 14
    // + body length + 4 bytes.
    put_u32(out, dfu::crc32(std::span(out).subspan(start)));
    return {};
}

Result<void, Fault> encode_record(const Record& record, std::vector<uint8_t>& out) {
    // This leaves at most 65526 payload bytes, so body_len can never exceed kMaxBodyLen.
    if (record.payload.size() > kMaxBodyLen - kBodyPrefixLen) return fail(Fault::BodyTooLong);
    if (record.kind == Kind::Notification && record.foot == Foot::None) return fail(Fault::NotificationWithoutFoot);
    const size_t start = out.size();
    const auto body_len = static_cast<uint32_t>(kBodyPrefixLen + record.payload.size());
    put_u32(out, body_len);
    put_u32(out, 0);  // checksum, filled in below
    out.push_back(static_cast<uint8_t>(record.kind));
    out.push_back(static_cast<uint8_t>(record.foot));
    put_i64(out, record.host_time_ns);
    out.insert(out.end(), record.payload.begin(), record.payload.end());
    // The checksum skips the 8-byte prefix and covers kind, foot, time and payload, so it can only
    // be computed once the body is appended.
    const uint32_t crc = dfu::crc32(std::span(out).subspan(start + kRecordPrefixLen));
    // Patches the placeholder at bytes 4..7 of this record, little-endian like every other field.
    for (int i = 0; i < 4; ++i) out[start + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    return {};
}

bool has_magic(std::span<const uint8_t> bytes) {
    // Compares only the bytes present, so a 3-byte file holding the magic's first 3 bytes counts
    // and an empty one does not.
    const size_t n = std::min(bytes.size(), sizeof kMagic);
    return n > 0 && std::memcmp(bytes.data(), kMagic, n) == 0;
}

HeaderResult parse_header(std::span<const uint8_t> bytes) {
    HeaderResult result;
    if (!has_magic(bytes)) return result;  // NotRecording
    if (bytes.size() < kHeaderFixedLen) {
        result.status = HeaderStatus::Truncated;
        return result;
    }
    const uint8_t* p = bytes.data();
    const uint16_t version = get_u16(p + 8);
    const uint32_t body_len = get_u32(p + 10);
    // Bounding the length first means a damaged field reports Corrupt instead of Truncated waiting
    // for bytes that will never come; the extra 1024 leaves room for fields a newer writer
    // appends.
    if (body_len < kHeaderBodyMin || body_len > kHeaderBodyMin + kMaxSourceLen + 1024) {
        result.status = HeaderStatus::Corrupt;
        return result;
    }
    const size_t total = kHeaderFixedLen + body_len + 4;
    if (bytes.size() < total) {
        result.status = HeaderStatus::Truncated;
        return result;
    }
    // Checked before the version, so UnsupportedVersion is reported only for an intact header.
    if (get_u32(p + total - 4) != dfu::crc32(bytes.first(total - 4))) {
        result.status = HeaderStatus::Corrupt;
        return result;
    }
    // A newer writer may add fields after those of version 1 but must bump
    // the version when old readers would misread the records.
    if (version != kVersion) {
        result.status = HeaderStatus::UnsupportedVersion;
        result.header.version = version;
        return result;
    }
    const uint8_t* body = p + kHeaderFixedLen;
    const uint16_t source_len = get_u16(body + 16);
    // The source must fit inside the body; bytes after it are skipped because size is taken from
    // body_len.
    if (kHeaderBodyMin + source_len > body_len) {
        result.status = HeaderStatus::Corrupt;
        return result;
    }
    result.status = HeaderStatus::Ok;
    result.header.version = version;
    result.header.wall_clock_ns = get_i64(body);
    result.header.monotonic_ns = get_i64(body + 8);
    result.header.source.assign(reinterpret_cast<const char*>(body + kHeaderBodyMin), source_len);
    result.size = total;
    return result;
}

ScanStep next_record(std::span<const uint8_t> bytes) {
    ScanStep s;
    if (bytes.size() < kRecordPrefixLen) {
        // Even a partial length field can be judged: a length no record has
        // is damage, not a record still being written.
        if (bytes.size() >= 4 && get_u32(bytes.data()) > kMaxBodyLen) s.step = Step::Corrupt;
        return s;
    }
    const uint8_t* p = bytes.data();
    const uint32_t body_len = get_u32(p);
    if (body_len < kBodyPrefixLen || body_len > kMaxBodyLen) {
        s.step = Step::Corrupt;
        return s;
    }
    // No underflow: the size was checked against kRecordPrefixLen above.
    if (bytes.size() - kRecordPrefixLen < body_len) return s;  // NeedMore
    const auto body = bytes.subspan(kRecordPrefixLen, body_len);
    // The checksum is verified before kind and foot are trusted.
    if (get_u32(p + 4) != dfu::crc32(body)) {
        s.step = Step::Corrupt;
        return s;
    }
    const uint8_t kind = body[0];
    const uint8_t foot = body[1];
    const bool kind_ok = kind == static_cast<uint8_t>(Kind::Notification) || kind == static_cast<uint8_t>(Kind::Event);
    // Same rule that encode_record enforces, so every record it writes passes here.
    const bool foot_ok =
        foot <= static_cast<uint8_t>(Foot::None) &&
        !(kind == static_cast<uint8_t>(Kind::Notification) && foot == static_cast<uint8_t>(Foot::None));
    if (!kind_ok || !foot_ok) {
        s.step = Step::Corrupt;
        return s;
    }
    s.step = Step::Record;
    s.record.kind = static_cast<Kind>(kind);
    s.record.foot = static_cast<Foot>(foot);
    s.record.host_time_ns = get_i64(body.data() + 2);
    // The payload is a view into bytes and is valid only while the caller's buffer lives.
    s.record.payload = body.subspan(kBodyPrefixLen);
    s.size = kRecordPrefixLen + body_len;
    return s;
}

size_t resync(std::span<const uint8_t> bytes, bool at_end) {
    // Starts at 1 because offset 0 already gave Corrupt.
    for (size_t at = 1; at < bytes.size(); ++at) {
        const Step step = next_record(bytes.subspan(at)).step;
        // At the end, a position that merely needs more bytes is no longer a candidate.
        if (step == Step::Record || (step == Step::NeedMore && !at_end)) return at;
    }
    // Nothing found: the caller skips the rest.
    return bytes.size();
}

}  // namespace zvis::recording
