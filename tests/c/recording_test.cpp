// What the recording encoder refuses and why: a writer tells its user which
// limit a header or record broke, and a refused write leaves the file's
// bytes as they were.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recording.h"

namespace {

namespace rec = zvis::recording;

// kUntouched is a one-byte sentinel that each output vector starts from. A refused write must
// leave exactly this byte, and an accepted write appends after it, which is why the size check
// adds its length.
const std::vector<uint8_t> kUntouched = {0xAA};

TEST(RecordingEncode, RecordLimits) {
    // The largest payload accepted is kMaxBodyLen less kBodyPrefixLen bytes. The first case writes
    // exactly that much, and the next two send one byte more and must be refused.
    const std::vector<uint8_t> longest(rec::kMaxBodyLen - rec::kBodyPrefixLen);
    const std::vector<uint8_t> too_long(longest.size() + 1);
    struct Case {
        const char* name;
        rec::Kind kind;
        rec::Foot foot;
        std::span<const uint8_t> payload;
        // Empty when the write must succeed; otherwise the fault encode_record must report.
        std::optional<rec::Fault> fault;
    };
    const Case cases[] = {
        {"longest notification", rec::Kind::Notification, rec::Foot::Left, longest, std::nullopt},
        {"notification a byte too long", rec::Kind::Notification, rec::Foot::Right, too_long, rec::Fault::BodyTooLong},
        {"event a byte too long", rec::Kind::Event, rec::Foot::None, too_long, rec::Fault::BodyTooLong},
        {"notification of no foot", rec::Kind::Notification, rec::Foot::None, {}, rec::Fault::NotificationWithoutFoot},
        {"event of no foot", rec::Kind::Event, rec::Foot::None, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the sentinel rather than an empty vector shows both that encode_record
        // appends and that a refused record writes nothing.
        std::vector<uint8_t> out = kUntouched;
        const auto encoded = rec::encode_record({c.kind, c.foot, 1, c.payload}, out);
        ASSERT_EQ(encoded.ok(), !c.fault.has_value());
        if (c.fault) {
            EXPECT_EQ(encoded.error(), *c.fault);
            EXPECT_EQ(out, kUntouched);
        } else {
            // An accepted record adds a record prefix, a body prefix and the payload. For the
            // longest notification that is 1 + kRecordPrefixLen + kMaxBodyLen bytes in all.
            EXPECT_EQ(out.size(), kUntouched.size() + rec::kRecordPrefixLen + rec::kBodyPrefixLen + c.payload.size());
        }
    }
}

TEST(RecordingEncode, HeaderSourceLimit) {
    rec::Header header;
    // A source of exactly kMaxSourceLen bytes must encode and parse back unchanged; one more byte
    // is refused.
    header.source.assign(rec::kMaxSourceLen, 's');
    std::vector<uint8_t> out;
    ASSERT_TRUE(rec::encode_header(header, out).ok());
    EXPECT_EQ(rec::parse_header(out).header.source, header.source);

    header.source += 's';
    // Reset to the sentinel so the refused header can be shown to leave the output as it was.
    out = kUntouched;
    const auto encoded = rec::encode_header(header, out);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), rec::Fault::SourceTooLong);
    EXPECT_EQ(out, kUntouched);
}

TEST(RecordingFeet, NamesRoundTripAndOthersAreRefused) {
    for (rec::Foot foot : {rec::Foot::Left, rec::Foot::Right, rec::Foot::None}) {
        // read starts on a foot other than the one expected (Right for Left, Left otherwise), so a
        // pass shows foot_from_name wrote it.
        rec::Foot read = foot == rec::Foot::Left ? rec::Foot::Right : rec::Foot::Left;
        ASSERT_TRUE(rec::foot_from_name(rec::foot_name(foot), read).ok());
        EXPECT_EQ(read, foot);
    }
    for (const char* name : {"Left", "both", "left "}) {
        SCOPED_TRACE(name);
        // read holds Right before each refused lookup, and must still hold it afterwards.
        rec::Foot read = rec::Foot::Right;
        const auto found = rec::foot_from_name(name, read);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), rec::Fault::UnknownFoot);
        EXPECT_EQ(read, rec::Foot::Right);
    }
}

}  // namespace
