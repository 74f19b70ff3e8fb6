// The synthetic sensor stream, observed through the ordinary callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvis.h"

namespace {

using namespace std::chrono_literals;

// Records from every callback, keyed by the identifier the stream was started with. A single mutex
// covers all four maps because the callbacks run on the stream's workers while the test thread
// reads.
struct Streams {
    std::mutex mutex;
    std::map<std::string, std::vector<zvis_pressure_data>> pressure;
    std::map<std::string, std::vector<zvis_shear_data>> shear;
    std::map<std::string, std::vector<zvis_imu_data>> imu;
    std::map<std::string, std::vector<zvis_battery_data>> battery;
};

// The callbacks are plain function pointers with no context, so they reach the shared records
// through this function-local static.
Streams& streams() {
    static Streams s;
    return s;
}

void on_pressure(const char* id, const zvis_pressure_data* d) {
    std::lock_guard lock(streams().mutex);
    // operator[] creates the list the first time an identifier is seen. The record is copied out
    // of the callback's pointer.
    streams().pressure[id].push_back(*d);
}
void on_shear(const char* id, const zvis_shear_data* d) {
    std::lock_guard lock(streams().mutex);
    streams().shear[id].push_back(*d);
}
void on_imu(const char* id, const zvis_imu_data* d) {
    std::lock_guard lock(streams().mutex);
    streams().imu[id].push_back(*d);
}
void on_battery(const char* id, const zvis_battery_data* d) {
    std::lock_guard lock(streams().mutex);
    streams().battery[id].push_back(*d);
}

// Returns the sequence numbers of one identifier's pressure records in arrival order. An unseen
// identifier gets an empty list.
std::vector<uint32_t> seqs_of(const std::string& id) {
    std::lock_guard lock(streams().mutex);
    std::vector<uint32_t> out;
    for (const auto& p : streams().pressure[id]) out.push_back(p.seq_num);
    return out;
}

// Polls until every identifier has delivered at least n battery records
// (the last record of a sample), or a generous deadline passes.
bool wait_for_samples(const std::vector<std::string>& ids, size_t n) {
    // 400 rounds of 5 ms bound the wait at about two seconds. The lock is released before each
    // sleep so that the callbacks can add records meanwhile.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(streams().mutex);
            bool all = true;
            for (const auto& id : ids) all = all && streams().battery[id].size() >= n;
            if (all) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Same arithmetic as the stream's, written out from the formulas.
int32_t trunc32(double v) { return static_cast<int32_t>(v); }

class MockStream : public ::testing::Test {
protected:
    // Records are never cleared between tests, so each test either uses identifiers of its own or
    // indexes from what an identifier already holds.
    void SetUp() override {
        zvis_set_pressure_callback(on_pressure);
        zvis_set_shear_callback(on_shear);
        zvis_set_imu_callback(on_imu);
        zvis_set_battery_callback(on_battery);
    }
    void TearDown() override {
        zvis_stop_mock_stream();
        // Stopping comes first; the wait lets a worker in the middle of its sleep wake up, see the
        // stop and end before its callbacks are cleared.
        std::this_thread::sleep_for(60ms);  // let the workers notice and end
        zvis_set_pressure_callback(nullptr);
        zvis_set_shear_callback(nullptr);
        zvis_set_imu_callback(nullptr);
        zvis_set_battery_callback(nullptr);
    }
};

TEST_F(MockStream, FirstLeftSample) {
    zvis_start_mock_stream("L");
    // A battery record marks the first sample as complete, and the stop keeps later samples from
    // arriving while the records are read.
    ASSERT_TRUE(wait_for_samples({"L"}, 1));
    zvis_stop_mock_stream();
    std::lock_guard lock(streams().mutex);
    const auto& p = streams().pressure["L"].at(0);
    EXPECT_EQ(p.seq_num, 1u);
    EXPECT_EQ(p.timestamp_ms, 20u);
    EXPECT_EQ(p.pressure_count, 48);
    EXPECT_EQ(p.raw_pressure_count, 0);
    // (sin(0.1) + 1) * 500 = 1.0998... * 500 = 549.9..., which truncates to 549. The first sample
    // counts as number 1.
    EXPECT_EQ(p.pressure[0], 549);
    // Each of the 48 values follows (sin(0.2k + 0.1 * sample) + 1) * 500, with sample = 1 here, as
    // the right-hand formula below spells out.
    for (int k = 0; k < 48; ++k) EXPECT_EQ(p.pressure[k], trunc32((std::sin(0.2 * k + 0.1) + 1) * 500)) << k;
    const auto& m = streams().imu["L"].at(0);
    EXPECT_EQ(m.device_id, 2);
    EXPECT_EQ(m.timestamp_ms, 20u);
    EXPECT_EQ(m.acc_x, 49);
    EXPECT_EQ(m.acc_y, 998);
    EXPECT_EQ(m.acc_z, 16384);
    EXPECT_EQ(m.raw_acc_x, 49);
    EXPECT_EQ(m.raw_acc_z, 16384);
    EXPECT_EQ(m.acc_z_mg, 8000.0f);
    EXPECT_EQ(m.gyro_x, 0);
    EXPECT_EQ(m.gyro_scale, 0.06103515625f);
    const auto& s = streams().shear["L"].at(0);
    // Shear uses the angle 0.15 per sample plus 0.5 per index, scaled by 200: index 0 is sin(0.15)
    // and index 2 is cos(0.15 + 1.0).
    EXPECT_EQ(s.shear_force_x[0], trunc32((std::sin(0.15) + 1) * 200));
    EXPECT_EQ(s.shear_force_y[2], trunc32((std::cos(0.15 + 1.0) + 1) * 200));
    const auto& b = streams().battery["L"].at(0);
    EXPECT_EQ(b.device_id, 2);
    EXPECT_EQ(b.battery_pct, 95);
    EXPECT_EQ(b.voltage_mv, 4100);
    EXPECT_EQ(b.status, 0);
}

TEST_F(MockStream, FirstRightSample) {
    zvis_start_mock_stream("right");
    ASSERT_TRUE(wait_for_samples({"right"}, 1));
    zvis_stop_mock_stream();
    // The right profile shifts pressure by phase 0.5 and shear by 0.3. It reports device 3 and a
    // battery of 91 % at 4070 mV, against the left profile's device 2, 95 % and 4100 mV.
    const double P = 0.5, S = 0.3;
    std::lock_guard lock(streams().mutex);
    const auto& p = streams().pressure["right"].at(0);
    EXPECT_EQ(p.seq_num, 1u);
    EXPECT_EQ(p.timestamp_ms, 20u);
    for (int k = 0; k < 48; ++k) EXPECT_EQ(p.pressure[k], trunc32((std::sin(0.2 * k + 0.1 * 1 + P) + 1) * 500)) << k;
    const auto& s = streams().shear["right"].at(0);
    for (int j = 0; j < 3; ++j) {
        const double angle = 0.15 * 1 + 0.5 * j + S;
        EXPECT_EQ(s.shear_force_x[j], trunc32((std::sin(angle) + 1) * 200)) << j;
        EXPECT_EQ(s.shear_force_y[j], trunc32((std::cos(angle) + 1) * 200)) << j;
    }
    const auto& m = streams().imu["right"].at(0);
    EXPECT_EQ(m.device_id, 3);
    EXPECT_EQ(m.acc_x, 49);
    EXPECT_EQ(m.acc_y, 998);
    const auto& b = streams().battery["right"].at(0);
    EXPECT_EQ(b.device_id, 3);
    EXPECT_EQ(b.battery_pct, 91);
    EXPECT_EQ(b.voltage_mv, 4070);
}

TEST_F(MockStream, ProfileFromIdentifier) {
    // U+0130 lower-cases to "i" plus a combining dot, so "R\u0130GHT" does
    // not contain "right"; a non-ASCII letter before it does not matter.
    const std::vector<std::pair<std::string, uint8_t>> cases = {
        {"Right_Insole", 3}, {"FRONT-RIGHT", 3}, {"1", 3}, {"3", 3},      {"\xC3\x80rIgHt", 3},
        {"left", 2},         {"2", 2},           {"", 2},  {"insole", 2}, {"13", 2},
        {"R\xC4\xB0GHT", 2}, {"righ", 2},
    };
    // All twelve identifiers stream at once. Device 3 goes to identifiers that contain "right" in
    // any case, or are exactly "1" or "3"; all others get 2, including "13", "righ" and the empty
    // identifier.
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        zvis_start_mock_stream(c.first.c_str());
        ids.push_back(c.first);
    }
    ASSERT_TRUE(wait_for_samples(ids, 1));
    zvis_stop_mock_stream();
    std::lock_guard lock(streams().mutex);
    for (const auto& c : cases) {
        // Every stream's first sample has sequence 1, so the streams count independently of one
        // another.
        EXPECT_EQ(streams().battery[c.first].at(0).device_id, c.second) << '"' << c.first << '"';
        EXPECT_EQ(streams().pressure[c.first].at(0).seq_num, 1u) << '"' << c.first << '"';
    }
}

// Every pair of neighbours differs by one: one stream, nothing repeated.
void expect_one_stream(const std::vector<uint32_t>& seqs) {
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "at " << i;
}

TEST_F(MockStream, SecondStartWhileStreamingDoesNothing) {
    zvis_start_mock_stream("dup");
    // Starting an identifier that is already streaming must not add a worker, because a second
    // worker would show up as repeated sequence numbers.
    zvis_start_mock_stream("dup");
    ASSERT_TRUE(wait_for_samples({"dup"}, 6));
    zvis_stop_mock_stream();
    const auto seqs = seqs_of("dup");
    EXPECT_EQ(seqs.front(), 1u);
    expect_one_stream(seqs);
}

TEST_F(MockStream, StopEndsEveryStreamWithinAPeriod) {
    zvis_start_mock_stream("stop-a");
    zvis_start_mock_stream("stop-b");
    ASSERT_TRUE(wait_for_samples({"stop-a", "stop-b"}, 2));
    zvis_stop_mock_stream();
    std::this_thread::sleep_for(60ms);  // the period in progress
    // These counts are taken once the period in progress has ended. Neither stream may grow over
    // the next 120 ms.
    const size_t a = seqs_of("stop-a").size(), b = seqs_of("stop-b").size();
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(seqs_of("stop-a").size(), a);
    EXPECT_EQ(seqs_of("stop-b").size(), b);

    // A stopped identifier can be started again and begins at 1.
    zvis_start_mock_stream("stop-a");
    // The stopped stream left a pressure records and, one per sample, as many battery records. One
    // more battery record means the new stream's first sample has landed at index a.
    ASSERT_TRUE(wait_for_samples({"stop-a"}, a + 1));
    EXPECT_EQ(seqs_of("stop-a").at(a), 1u);
}

TEST_F(MockStream, RestartRightAfterStopLeavesOneWorker) {
    zvis_start_mock_stream("mend");
    ASSERT_TRUE(wait_for_samples({"mend"}, 3));
    zvis_stop_mock_stream();
    zvis_start_mock_stream("mend");  // within the old worker's sleep
    // Once the old worker has woken up it must be gone: from then on a
    // single stream, counting from its restart at 1.
    std::this_thread::sleep_for(60ms);
    // Records before this point may still come from the old worker. Only the records after it must
    // form a single run.
    const size_t from = seqs_of("mend").size();
    std::this_thread::sleep_for(200ms);
    const auto all = seqs_of("mend");
    ASSERT_GE(all.size(), from + 4);
    const std::vector<uint32_t> later(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    expect_one_stream(later);
    size_t restarts = 0;
    // A 1 after the first position can only come from the restart, so exactly one such reset is
    // allowed in the whole list.
    for (size_t i = 1; i < all.size(); ++i) restarts += all[i] == 1;
    EXPECT_EQ(restarts, 1u);
    EXPECT_LT(later.front(), 20u);  // the new stream, not the old one
}

TEST_F(MockStream, InvalidIdentifierStartsNothing) {
    const auto total = [] {
        std::lock_guard lock(streams().mutex);
        size_t n = 0;
        for (const auto& [id, records] : streams().pressure) n += records.size();
        return n;
    };
    const size_t before = total();
    zvis_start_mock_stream(nullptr);
    const char bad[] = {static_cast<char>(0xFF), 0};
    // A null identifier, and one made only of the byte 0xFF, which is not valid UTF-8, must start
    // no stream and deliver no records.
    zvis_start_mock_stream(bad);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(total(), before);
}

}  // namespace
