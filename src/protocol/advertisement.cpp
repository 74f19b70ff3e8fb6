/*
 * Reads the foot side of an insole from its advertisement, either from a single payload or from
 * the manufacturer map, where the current company id is tried before the legacy one.
 */
#include "protocol/advertisement.h"

#include "protocol/messages.h"

namespace zvis::proto {

namespace {

std::optional<uint8_t> foot_code(const ManufacturerData& data, uint16_t company) {
    auto it = data.find(company);
    // A missing or empty entry yields nullopt, so the caller falls through to the legacy id.
    if (it == data.end() || it->second.empty()) return std::nullopt;
    switch (it->second.front()) {
        case 1:
        case 2: return static_cast<uint8_t>(DEVICE_LEFT);
        case 3: return static_cast<uint8_t>(DEVICE_RIGHT);
        default: return std::nullopt;
    }
}

}  // namespace

uint8_t foot_side_of_payload(std::span<const uint8_t> payload) {
    if (payload.empty()) return 0;
    return payload.front() == 3 ? static_cast<uint8_t>(DEVICE_RIGHT) : static_cast<uint8_t>(DEVICE_LEFT);
}

std::optional<uint8_t> foot_side_of_manufacturer_data(const ManufacturerData& data) {
    if (auto side = foot_code(data, kCompanyIdZorvik)) return side;
    return foot_code(data, kCompanyIdLegacy);
}

}  // namespace zvis::proto
