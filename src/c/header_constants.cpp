// The public header repeats, as plain C macros, values the core defines in
// its own types. This file holds them together at compile time, so the two
// can never drift apart.
#include "dfu/engine.h"
#include "pressure.h"
#include "protocol/messages.h"
#include "zvis.h"

namespace {

namespace proto = zvis::proto;
namespace dfu = zvis::dfu;

// Hosts size their arrays from these macros, while the exports check lengths against the core's
// constants. Both must agree.
static_assert(ZVIS_PRESSURE_CHANNELS == zvis::pressure::kPressureChannels);
static_assert(ZVIS_SHEAR_CHANNELS == zvis::pressure::kShearChannels);
// Foot identifiers, checked in one assertion.
static_assert(ZVIS_DEVICE_LEFT == proto::DEVICE_LEFT && ZVIS_DEVICE_RIGHT == proto::DEVICE_RIGHT);

// Battery status codes. A mismatch stops the build instead of letting a host misread a status.
static_assert(ZVIS_BATTERY_STATUS_UNSPECIFIED == proto::BATTERY_STATUS_UNSPECIFIED);
static_assert(ZVIS_BATTERY_STATUS_CHARGING == proto::BATTERY_STATUS_CHARGING);
static_assert(ZVIS_BATTERY_STATUS_FULL == proto::BATTERY_STATUS_FULL);
static_assert(ZVIS_BATTERY_STATUS_FAULT == proto::BATTERY_STATUS_FAULT);

// Device event codes, checked one by one so that a renumbered core event fails at compile time.
static_assert(ZVIS_EVENT_NONE == proto::EVENT_NONE);
static_assert(ZVIS_EVENT_MANUAL_POWER_OFF == proto::EVENT_MANUAL_POWER_OFF);
static_assert(ZVIS_EVENT_LOW_BATTERY_POWER_OFF == proto::EVENT_LOW_BATTERY_POWER_OFF);
static_assert(ZVIS_EVENT_TIMEOUT_POWER_OFF == proto::EVENT_TIMEOUT_POWER_OFF);
static_assert(ZVIS_EVENT_CHARGING_CONNECTED == proto::EVENT_CHARGING_CONNECTED);
static_assert(ZVIS_EVENT_CHARGING_DISCONNECTED == proto::EVENT_CHARGING_DISCONNECTED);
static_assert(ZVIS_EVENT_WEAR_ON == proto::EVENT_WEAR_ON);
static_assert(ZVIS_EVENT_WEAR_OFF == proto::EVENT_WEAR_OFF);
static_assert(ZVIS_EVENT_CALIBRATION_SUCCESS == proto::EVENT_CALIBRATION_SUCCESS);
static_assert(ZVIS_EVENT_CALIBRATION_FAILED == proto::EVENT_CALIBRATION_FAILED);

// DFU progress event types. report_progress passes progress.event_type to hosts unchanged, so
// hosts decode it with these macros.
static_assert(ZVIS_DFU_LOADING == dfu::EVENT_LOADING);
static_assert(ZVIS_DFU_CHECKSUM == dfu::EVENT_CHECKSUM);
static_assert(ZVIS_DFU_HANDSHAKE == dfu::EVENT_HANDSHAKE);
static_assert(ZVIS_DFU_UPLOADING == dfu::EVENT_UPLOADING);
static_assert(ZVIS_DFU_VERIFYING == dfu::EVENT_VERIFYING);
static_assert(ZVIS_DFU_REBOOTING == dfu::EVENT_REBOOTING);
static_assert(ZVIS_DFU_COMPLETED == dfu::EVENT_COMPLETED);
static_assert(ZVIS_DFU_FAILED == dfu::EVENT_FAILED);
static_assert(ZVIS_DFU_ABORTED == dfu::EVENT_ABORTED);

}  // namespace
