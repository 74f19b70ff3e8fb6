// A recording file of any content through the header parser and the record
// scanner, read as a reader of a growing file does (in pieces) and at its end.
//
// Checked: scanning always moves forward and ends; every record found
// re-encodes to exactly the bytes it was read from; reading in pieces finds
// the same records as reading the whole; at the end, records, skipped bytes
// and the torn tail account for every byte after the header.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "recording.h"

namespace {

namespace rec = zvis::recording;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_recording: %s\n", what);
        std::abort();
    }
}

struct Scan {
    std::vector<std::vector<uint8_t>> records;  // the bytes of each record found
    size_t skipped = 0;
    size_t end = 0;  // where reading stopped
};

// Scans bytes from `at` as the reader does, checking each record on the way.
void scan(std::span<const uint8_t> bytes, size_t at, bool at_end, Scan& out) {
    const rec::ScanEnd end = rec::scan(bytes.subspan(at), at_end, [&](const rec::Record& r) {
        const size_t size = rec::kRecordPrefixLen + rec::kBodyPrefixLen + r.payload.size();
        const uint8_t* first = r.payload.data() + r.payload.size() - size;
        check(first >= bytes.data() + at && first + size <= bytes.data() + bytes.size(), "record out of range");
        std::vector<uint8_t> again;
        check(rec::encode_record(r, again).ok(), "a record read does not encode");
        check(again.size() == size && std::memcmp(again.data(), first, size) == 0,
              "a record read does not re-encode to its bytes");
        out.records.emplace_back(first, first + size);
        return true;
    });
    check(end.end <= bytes.size() - at, "the scan ended past its bytes");
    out.skipped = end.skipped;
    out.end = at + end.end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const rec::HeaderResult h = rec::parse_header(bytes);
    size_t start = 0;
    if (h.status == rec::HeaderStatus::Ok) {
        check(h.size <= size, "header longer than the input");
        std::vector<uint8_t> again;
        check(rec::encode_header(h.header, again).ok(), "a header read does not encode");
        // Fields a newer writer appended to the header are not kept, so the
        // header re-encodes to its bytes exactly when it has none.
        check(again.size() <= h.size, "a header re-encodes longer than read");
        check(again.size() < h.size || std::memcmp(again.data(), data, h.size) == 0,
              "a header does not re-encode to its bytes");
        start = h.size;
    }

    Scan whole;
    scan(bytes, start, true, whole);
    size_t record_bytes = 0;
    for (const auto& r : whole.records) record_bytes += r.size();
    check(start + record_bytes + whole.skipped + (size - whole.end) == size, "bytes unaccounted for");

    // In pieces, as a reader keeps what it could not use yet and appends.
    Scan pieces;
    std::vector<uint8_t> pending;
    const size_t piece = 1 + (size > start ? data[start] % 64 : 0);
    for (size_t at = start; at < size; at += piece) {
        pending.insert(pending.end(), data + at, data + std::min(size, at + piece));
        Scan part;
        scan(pending, 0, false, part);
        pieces.records.insert(pieces.records.end(), part.records.begin(), part.records.end());
        pieces.skipped += part.skipped;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(part.end));
    }
    Scan last;
    scan(pending, 0, true, last);
    pieces.records.insert(pieces.records.end(), last.records.begin(), last.records.end());
    pieces.skipped += last.skipped;
    check(pieces.records == whole.records, "reading in pieces found other records than reading the whole");
    check(pieces.skipped == whole.skipped, "reading in pieces skipped other bytes than reading the whole");
    return 0;
}
