// The recording file: a header, then records appended one at a time, each
// with its own length and CRC-32 so a file cut at any byte (a recorder killed
// mid-write) reads back whole up to its last complete record. The layout is
// documented in docs/recording-format.md; this file is its one home in code
// (the Python writer asks these functions for its bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zvis::recording {

// "ZVRC", then CR LF SUB LF: a file mangled by a text-mode copy or read as
// text is recognised as damaged rather than misread.
inline constexpr uint8_t kMagic[8] = {'Z', 'V', 'R', 'C', '\r', '\n', 0x1A, '\n'};
inline constexpr uint16_t kVersion = 1;
// A BLE notification is at most 512 bytes; a longer length field is damage.
inline constexpr uint32_t kMaxBodyLen = 1u << 16;
// Record prefix: body length (u32) and CRC-32 of the body (u32).
inline constexpr size_t kRecordPrefixLen = 8;
// Body prefix: kind (u8), foot (u8), host time (i64).
inline constexpr size_t kBodyPrefixLen = 10;
// Fixed header: magic, version (u16), header body length (u32).
inline constexpr size_t kHeaderFixedLen = 14;
// Most source text kept in the header.
inline constexpr size_t kMaxSourceLen = 4096;

enum class Kind : uint8_t { Notification = 1, Event = 2 };
enum class Foot : uint8_t { Left = 0, Right = 1, None = 2 };

// Why a header or record cannot be written, or a foot named.
enum class Fault {
    SourceTooLong,            // more than kMaxSourceLen bytes
    BodyTooLong,              // the body would be longer than kMaxBodyLen
    NotificationWithoutFoot,  // a notification of Foot::None
    UnknownFoot,              // a name that is none of "left", "right", ""
};

// The feet by name, as the Python face and the format's document call them;
// "" is an event about no particular foot.
std::string_view foot_name(Foot foot);
// Sets out to the foot of that name.
[[nodiscard]] Result<void, Fault> foot_from_name(std::string_view name, Foot& out);

struct Header {
    uint16_t version = kVersion;
    int64_t wall_clock_ns = 0;  // Unix time when the recording began
    int64_t monotonic_ns = 0;   // the host's monotonic clock at that moment
    std::string source;         // UTF-8, e.g. "mock" or a transport name
};

struct Record {
    Kind kind = Kind::Notification;
    Foot foot = Foot::None;
    int64_t host_time_ns = 0;
    std::span<const uint8_t> payload;  // notification bytes or UTF-8 event text
};

// Appends the encoded header to out; on failure out is untouched.
[[nodiscard]] Result<void, Fault> encode_header(const Header& header, std::vector<uint8_t>& out);

// Appends one encoded record to out; on failure out is untouched.
[[nodiscard]] Result<void, Fault> encode_record(const Record& record, std::vector<uint8_t>& out);

enum class HeaderStatus {
    Ok,
    NotRecording,        // the magic is not there: some other file (e.g. a capture)
    Truncated,           // too short to hold the whole header
    Corrupt,             // checksum or length field wrong
    UnsupportedVersion,  // written by a newer kit
};

struct HeaderResult {
    HeaderStatus status = HeaderStatus::NotRecording;
    Header header;
    size_t size = 0;  // bytes of the header, where the first record starts (Ok only)
};

HeaderResult parse_header(std::span<const uint8_t> bytes);

// True when bytes begin with the recording magic (or a prefix of it, for
// files shorter than the magic that are not empty).
bool has_magic(std::span<const uint8_t> bytes);

enum class Step {
    Record,    // a whole, valid record: `record` and `size` are set
    NeedMore,  // could be a record that has not been fully written or read yet
    Corrupt,   // cannot be a record: skip ahead with resync()
};

struct ScanStep {
    Step step = Step::NeedMore;
    Record record;
    size_t size = 0;  // bytes of the record (Record only)
};

// Reads the record that starts at bytes[0]. Record payloads point into bytes.
ScanStep next_record(std::span<const uint8_t> bytes);

// After a Corrupt step at bytes[0] (scan() is the reading loop around it): the offset (>= 1) of the first position
// that holds a valid record or, unless at_end (no more bytes will come),
// could hold one once more bytes arrive; bytes.size() when there is none.
size_t resync(std::span<const uint8_t> bytes, bool at_end);

struct ScanEnd {
    size_t end = 0;      // where reading stopped: the rest waits for more bytes, or (at_end) is a torn tail
    size_t skipped = 0;  // damaged bytes passed over
};

// Reads the records of bytes from bytes[0] on, calling on_record(const
// Record&) -> bool for each whole one (false stops the scan there). Damage is
// skipped to the next valid record. Without at_end, reading stops at the first
// record that could still be completed by more bytes; at_end (no more bytes
// will come), such a record is damage if a whole record follows it, else the
// torn tail. Reading a file in pieces (keeping the rest, appending the next
// piece) finds what reading it whole does.
template <typename OnRecord>
ScanEnd scan(std::span<const uint8_t> bytes, bool at_end, OnRecord&& on_record) {
    ScanEnd r;
    size_t at = 0;
    while (at < bytes.size()) {
        const auto rest = bytes.subspan(at);
        const ScanStep s = next_record(rest);
        if (s.step == Step::Record) {
            if (!on_record(s.record)) break;
            at += s.size;
            continue;
        }
        if (s.step == Step::NeedMore && !at_end) break;
        // The first place a record is or may be, once more bytes come.
        const size_t maybe = s.step == Step::NeedMore ? 0 : resync(rest, false);
        if (maybe == rest.size() || !at_end || next_record(rest.subspan(maybe)).step == Step::Record) {
            r.skipped += maybe;
            at += maybe;
            continue;
        }
        // At the end, an unfinished record is the torn tail unless a whole
        // record follows it.
        const size_t whole = maybe + resync(rest.subspan(maybe), true);
        const size_t skip = whole == rest.size() ? maybe : whole;
        r.skipped += skip;
        at += skip;
        if (whole == rest.size()) break;
    }
    r.end = at;
    return r;
}

}  // namespace zvis::recording
