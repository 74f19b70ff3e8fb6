// zvis_calibrate_pressure and zvis_derive_shear: argument checks and status
// codes around the pressure calibration.
#include <span>

#include "pressure.h"
#include "zvis.h"

namespace {

// The status codes of the C face; checks run in this order so that a short
// array is reported even when the foot is also wrong.
constexpr int32_t kOk = ZVIS_OK;
constexpr int32_t kNullPointer = ZVIS_ERR_NULL;
constexpr int32_t kBadFoot = ZVIS_ERR_INVALID;
constexpr int32_t kTooShort = ZVIS_ERR_TOO_SHORT;

}  // namespace

extern "C" {

ZVIS_API int32_t zvis_calibrate_pressure(const int32_t* resistances, size_t count, uint8_t device_id, double* out,
                                         size_t out_capacity) {
    using zvis::pressure::kPressureChannels;
    if (resistances == nullptr || out == nullptr) return kNullPointer;
    if (count < kPressureChannels || out_capacity < kPressureChannels) return kTooShort;
    if (!zvis::pressure::valid_foot(device_id)) return kBadFoot;
    // Loads beyond the 48th would not be written anywhere, so only the
    // written ones are computed (each load depends on its own channel only).
    zvis::pressure::calibrate(std::span(resistances, kPressureChannels), device_id, std::span(out, kPressureChannels));
    return kOk;
}

ZVIS_API int32_t zvis_derive_shear(const int32_t* resistances, size_t count, uint8_t device_id, double* out,
                                   size_t out_capacity) {
    using zvis::pressure::kPressureChannels;
    using zvis::pressure::kShearChannels;
    if (resistances == nullptr || out == nullptr) return kNullPointer;
    if (count < kPressureChannels || out_capacity < kShearChannels) return kTooShort;
    if (!zvis::pressure::valid_foot(device_id)) return kBadFoot;
    const auto shear = zvis::pressure::derive_shear(std::span(resistances, count), device_id);
    for (size_t k = 0; k < kShearChannels; ++k) {
        out[3 * k] = shear[k].force_x;
        out[3 * k + 1] = shear[k].force_y;
        out[3 * k + 2] = shear[k].normal_force;
    }
    return kOk;
}

}  // extern "C"
