// How an insole is recognised before connecting: the manufacturer company
// identifiers of its advertisement, its GATT identifiers, and the foot-side
// rules for the advertisement's manufacturer data.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zvis::proto {

inline constexpr uint16_t kCompanyIdZorvik = 0x565A;  // current insoles, looked up first
inline constexpr uint16_t kCompanyIdLegacy = 0x5202;  // earlier insoles
inline constexpr std::array<uint16_t, 2> kInsoleManufacturerIds = {kCompanyIdZorvik, kCompanyIdLegacy};

inline constexpr std::string_view kInsoleServiceUuid = "4de5a20c-0001-ae21-bf63-0242ac130002";
inline constexpr std::string_view kInsoleTxUuid = "4de5a20c-0002-ae21-bf63-0242ac130002";  // insole -> host
inline constexpr std::string_view kInsoleRxUuid = "4de5a20c-0003-ae21-bf63-0242ac130002";  // host -> insole

// Manufacturer-specific data as host stacks present it: company id ->
// payload (the bytes after the company id).
using ManufacturerData = std::map<uint16_t, std::vector<uint8_t>>;

// The C rule on one payload: 0 when empty, 3 when the first byte is 3, 2
// for any other first byte.
uint8_t foot_side_of_payload(std::span<const uint8_t> payload);

// The rule on a whole advertisement: the current company id first, then the
// legacy one; a first byte 1 or 2 is left (2), 3 is right (3). An unknown
// code under the current id falls back to the legacy entry; nothing usable
// gives nullopt.
std::optional<uint8_t> foot_side_of_manufacturer_data(const ManufacturerData& data);

}  // namespace zvis::proto
