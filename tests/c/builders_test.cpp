/*
 * Checks the C request builders by decoding what they return. Each case calls a builder, then take
 * copies and releases its buffer, and open decodes the frame, checks its checksum and parses the
 * payload into an InsoleReq. That request is compared with one built by expect. Every request
 * carries the build-time wall clock, so same_clock rebuilds pairs until both read the same
 * millisecond before frames are compared byte for byte. Further cases cover mode codes the
 * builders reject and zvis_free_bytes on null or zero-length input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "protocol/frame.h"
#include "protocol/messages.h"
#include "zvis.h"

namespace {

using namespace zvis::proto;
using Bytes = std::vector<uint8_t>;

// Takes ownership of a builder result and returns its bytes.
Bytes take(ZvisBytes b) {
    Bytes out;
    // A null result, as from a rejected request, yields an empty vector; the buffer is still
    // passed to zvis_free_bytes, which accepts null.
    if (b.data != nullptr) out.assign(b.data, b.data + b.len);
    zvis_free_bytes(b.data, b.len);
    return out;
}

struct Request {
    FrameHeader header;
    InsoleReq req;
};

// When a frame does not decode, the expectation fails and a default Request is returned, so the
// caller's later checks report against it instead of crashing.
Request open(const Bytes& frame) {
    Request r;
    auto decoded = decode_frame(frame);
    EXPECT_TRUE(decoded);
    if (!decoded) return r;
    const auto& f = decoded.value();
    EXPECT_FALSE(f.crc_error);
    r.header = f.header;
    const auto parsed = decode(f.payload, r.req);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
    return r;
}

// Milliseconds since the Unix epoch on the system clock, the scale on which the tests compare
// timestamp_ms.
uint64_t now_ms() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The sensor config that the rate-only builders send: a rate of 0 turns IMU and pressure off,
// shear stays off at every rate, IMU is calibrated and pressure is raw.
SensorConfig standard(uint32_t hz) {
    const bool on = hz != 0;
    SensorConfig sc;
    sc.imu_config = ImuConfig{on, on, hz, MODE_CALIBRATED, std::nullopt};
    sc.pressure_config = PressureConfig{on, hz, MODE_RAW};
    sc.shear_config = ShearConfig{false, hz, MODE_CALIBRATED, std::nullopt};
    return sc;
}

InsoleReq expect(uint32_t msg_id, const std::function<void(InsoleReq&)>& fill) {
    InsoleReq r;
    r.msg_id = msg_id;
    fill(r);
    return r;
}

// Every C builder builds the request it names, addressed as it says, stamped
// with the wall clock at build time.
TEST(CBuilders, EachExportBuildsItsRequest) {
    // Matches the arguments 25, 0, 1, 2, true, true, false, true of the stream-config cases: mode
    // codes 0, 1 and 2 become calibrated, raw and both, and the flags set pressure, shear and the
    // two IMU fields, in that order.
    SensorConfig custom;
    custom.imu_config = ImuConfig{false, true, 25, MODE_BOTH, std::nullopt};
    custom.pressure_config = PressureConfig{true, 25, MODE_CALIBRATED};
    custom.shear_config = ShearConfig{true, 25, MODE_RAW, std::nullopt};

    struct Case {
        const char* name;
        std::function<ZvisBytes()> build;
        uint8_t dest;
        InsoleReq req;
    };
    const Case cases[] = {
        {"device_info", [] { return zvis_build_device_info_request(11); }, 2,
         expect(11, [](InsoleReq& r) { r.get_device_info = true; })},
        {"device_info_with_dest", [] { return zvis_build_device_info_request_with_dest(12, 3); }, 3,
         expect(12, [](InsoleReq& r) { r.get_device_info = true; })},
        {"runtime_info", [] { return zvis_build_runtime_info_request(13); }, 2,
         expect(13, [](InsoleReq& r) { r.get_runtime_info = true; })},
        {"runtime_info_with_dest", [] { return zvis_build_runtime_info_request_with_dest(14, 3); }, 3,
         expect(14, [](InsoleReq& r) { r.get_runtime_info = true; })},
        {"battery", [] { return zvis_build_battery_request(15); }, 2,
         expect(15, [](InsoleReq& r) { r.get_battery_data = true; })},
        {"battery_with_dest", [] { return zvis_build_battery_request_with_dest(16, 3); }, 3,
         expect(16, [](InsoleReq& r) { r.get_battery_data = true; })},
        {"sensor_config", [] { return zvis_build_sensor_config_request(17); }, 2,
         expect(17, [](InsoleReq& r) { r.get_sensor_config = true; })},
        {"sensor_config_with_dest", [] { return zvis_build_sensor_config_request_with_dest(18, 3); }, 3,
         expect(18, [](InsoleReq& r) { r.get_sensor_config = true; })},
        {"device_status", [] { return zvis_build_device_status_request(19); }, 2,
         expect(19, [](InsoleReq& r) { r.get_device_status = true; })},
        {"device_status_with_dest", [] { return zvis_build_device_status_request_with_dest(20, 3); }, 3,
         expect(20, [](InsoleReq& r) { r.get_device_status = true; })},
        {"set_sensor_config", [] { return zvis_build_set_sensor_config_request(21, 100); }, 2,
         expect(21, [](InsoleReq& r) { r.set_sensor_config = standard(100); })},
        {"set_sensor_config_with_dest", [] { return zvis_build_set_sensor_config_request_with_dest(22, 0, 3); }, 3,
         expect(22, [](InsoleReq& r) { r.set_sensor_config = standard(0); })},
        {"sensor_stream_config",
         [] { return zvis_build_sensor_stream_config_request(23, 3, 25, 0, 1, 2, true, true, false, true, true); }, 3,
         expect(23,
                [&](InsoleReq& r) {
                    r.set_sensor_config = custom;
                    // A fifth flag of true adds a start command; the next case passes false and
                    // gets no stream control at all.
                    r.stream_control = StreamControl{STREAM_START};
                })},
        {"sensor_stream_config without start",
         [] { return zvis_build_sensor_stream_config_request(24, 2, 25, 0, 1, 2, true, true, false, true, false); }, 2,
         expect(24, [&](InsoleReq& r) { r.set_sensor_config = custom; })},
        {"enable_sensor_stream", [] { return zvis_build_enable_sensor_stream_request(25, 50); }, 2,
         expect(25,
                [](InsoleReq& r) {
                    r.set_sensor_config = standard(50);
                    r.stream_control = StreamControl{STREAM_START};
                })},
        {"enable_sensor_stream_with_dest", [] { return zvis_build_enable_sensor_stream_request_with_dest(26, 0, 3); },
         3,
         expect(26,
                [](InsoleReq& r) {
                    r.set_sensor_config = standard(0);
                    // With a rate of 0, the enable builder sends a stop command rather than a
                    // start.
                    r.stream_control = StreamControl{STREAM_STOP};
                })},
        {"start_sensor_stream", [] { return zvis_build_start_sensor_stream_request(27); }, 2,
         expect(27, [](InsoleReq& r) { r.stream_control = StreamControl{STREAM_START}; })},
        {"start_sensor_stream_with_dest", [] { return zvis_build_start_sensor_stream_request_with_dest(28, 3); }, 3,
         expect(28, [](InsoleReq& r) { r.stream_control = StreamControl{STREAM_START}; })},
        {"stop_sensor_stream", [] { return zvis_build_stop_sensor_stream_request(29); }, 2,
         expect(29, [](InsoleReq& r) { r.stream_control = StreamControl{STREAM_STOP}; })},
        {"stop_sensor_stream_with_dest", [] { return zvis_build_stop_sensor_stream_request_with_dest(30, 3); }, 3,
         expect(30, [](InsoleReq& r) { r.stream_control = StreamControl{STREAM_STOP}; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = now_ms();
        Request r = open(take(c.build()));
        const uint64_t after = now_ms();
        // Header bytes are fixed except the destination, which is 2 for every short form;
        // payload_len is taken from the decoded header itself, so this comparison does not
        // constrain it.
        EXPECT_EQ(r.header, (FrameHeader{2, 0x21, r.header.payload_len, 1, c.dest, 0}));
        EXPECT_GE(r.req.timestamp_ms, before);
        EXPECT_LE(r.req.timestamp_ms, after);
        // Clearing the stamp leaves only the fields each case sets for the equality below.
        r.req.timestamp_ms = 0;
        EXPECT_EQ(r.req, c.req);
    }
}

// Builds two frames with the same clock reading (retrying across a
// millisecond tick), so that they can be compared byte for byte.
std::pair<Bytes, Bytes> same_clock(const std::function<ZvisBytes()>& a, const std::function<ZvisBytes()>& b) {
    // Up to 1000 attempts; each pair is decoded only to compare the two timestamps, so frames that
    // differ in anything else are still returned as a pair.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Bytes x = take(a());
        Bytes y = take(b());
        if (open(x).req.timestamp_ms == open(y).req.timestamp_ms) return {x, y};
    }
    ADD_FAILURE() << "the clock never stood still for two builds";
    return {};
}

TEST(CBuilders, DestinationChangesOnlyItsByteAndTheChecksum) {
    // A short form addresses destination 2, so it must match the _with_dest form given 2, byte for
    // byte.
    const auto [plain, dest2] = same_clock([] { return zvis_build_battery_request(1); },
                                           [] { return zvis_build_battery_request_with_dest(1, 2); });
    EXPECT_EQ(plain, dest2);

    const auto [left, right] = same_clock([] { return zvis_build_battery_request_with_dest(1, 2); },
                                          [] { return zvis_build_battery_request_with_dest(1, 3); });
    ASSERT_EQ(left.size(), right.size());
    // With msg_id 1, the battery request frame is 24 bytes: 11 header bytes, 11 payload bytes and
    // a two-byte checksum.
    ASSERT_EQ(left.size(), 24u);
    for (size_t i = 0; i < left.size() - 2; ++i) {
        // Byte 9 is the destination; the loop stops before the two checksum bytes, which must
        // differ.
        if (i == 9) continue;
        EXPECT_EQ(left[i], right[i]) << "byte " << i;
    }
    EXPECT_EQ(left[9], 2);
    EXPECT_EQ(right[9], 3);
    EXPECT_NE(Bytes(left.end() - 2, left.end()), Bytes(right.end() - 2, right.end()));
    // The checksums are both right (open() checks them).
    EXPECT_EQ(open(left).req, open(right).req);
}

TEST(CBuilders, SameArgumentsSameFrameAsTheCore) {
    // Short and _with_dest forms and the stream-config builder with the
    // default choices agree with each other for an equal clock.
    const auto [enable, config] = same_clock(
        [] { return zvis_build_enable_sensor_stream_request_with_dest(9, 50, 2); },
        [] { return zvis_build_sensor_stream_config_request(9, 2, 50, 1, 0, 0, true, false, true, true, true); });
    // Destination 2, rate 50, pressure raw (1), shear and IMU calibrated (0), shear off and start
    // on reproduce exactly what the enable builder sends.
    EXPECT_EQ(enable, config);
}

TEST(CBuilders, ModeOfThreeOrMoreFails) {
    struct Case {
        uint8_t pressure, shear, imu;
    };
    // Each slot gets 3 alone, then larger codes; one bad mode rejects the whole request even when
    // the others are valid.
    const Case cases[] = {{0, 0, 3}, {3, 0, 0}, {0, 3, 0}, {255, 2, 2}, {2, 2, 200}};
    for (const auto& c : cases) {
        const ZvisBytes b =
            zvis_build_sensor_stream_config_request(1, 2, 50, c.pressure, c.shear, c.imu, true, true, true, true, true);
        // Rejection is signalled only by null data with zero length, and freeing that result below
        // is allowed.
        EXPECT_EQ(b.data, nullptr) << int(c.pressure) << ' ' << int(c.shear) << ' ' << int(c.imu);
        EXPECT_EQ(b.len, 0u);
        zvis_free_bytes(b.data, b.len);
    }
}

TEST(CBuilders, AllModesBoth) {
    // Mode 2 everywhere with all flags false: each sensor config is still present, so the
    // dereferences below are valid, and the false fifth flag leaves out stream control.
    const Request r =
        open(take(zvis_build_sensor_stream_config_request(1, 2, 50, 2, 2, 2, false, false, false, false, false)));
    ASSERT_TRUE(r.req.set_sensor_config);
    EXPECT_EQ(r.req.set_sensor_config->imu_config->mode, MODE_BOTH);
    EXPECT_EQ(r.req.set_sensor_config->pressure_config->mode, MODE_BOTH);
    EXPECT_EQ(r.req.set_sensor_config->shear_config->mode, MODE_BOTH);
    EXPECT_FALSE(r.req.stream_control);
}

TEST(CFreeBytes, NullOrZeroLengthDoesNothing) {
    zvis_free_bytes(nullptr, 0);
    // A null pointer is ignored, whatever length comes with it.
    zvis_free_bytes(nullptr, 16);
    // A zero length must leave the buffer alone: freeing it here afterwards
    // would be a double free otherwise.
    auto* p = static_cast<uint8_t*>(std::malloc(8));
    ASSERT_NE(p, nullptr);
    zvis_free_bytes(p, 0);
    p[0] = 1;
    std::free(p);
}

}  // namespace
