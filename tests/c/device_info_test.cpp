// The placeholder record of zvis_get_device_info and its release.
#include <gtest/gtest.h>

#include "zvis.h"

namespace {

struct InfoCase {
    const char* id;
    const char* want_serial;
};

TEST(DeviceInfo, PlaceholderBuiltFromIdentifier) {
    // 0xFF never occurs in UTF-8, so this identifier is invalid and its serial falls back to
    // UNKNOWN.
    const char bad_utf8[] = {'L', static_cast<char>(0xFF), 0};
    const InfoCase cases[] = {{"R2", "R2-SERIAL"},
                              {"L1", "L1-SERIAL"},
                              {"", "-SERIAL"},
                              {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9-SERIAL"},
                              {bad_utf8, "UNKNOWN-SERIAL"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_serial);
        zvis_device_info* info = zvis_get_device_info(c.id);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->serial_number, c.want_serial);
        // The device id is 2 for every identifier, even one starting with R; the product id and
        // the other strings are fixed placeholders.
        EXPECT_EQ(info->device_id, 2);
        EXPECT_EQ(info->product_id, 0u);
        for (const char* s : {info->model_name, info->fw_version, info->hw_version, info->git_commit, info->mac}) {
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s, "");
        }
        zvis_free_device_info(info);
    }
}

TEST(DeviceInfo, NullIdentifierAndNullRelease) {
    // A null identifier yields no record, and releasing null does nothing.
    EXPECT_EQ(zvis_get_device_info(nullptr), nullptr);
    zvis_free_device_info(nullptr);
}

}  // namespace
