// The receive side of the C interface: the device registry (one stream
// parser per device identifier), the dispatch of decoded responses to the
// callbacks, the OTA waiters and the log, and the sequence registry.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/messages.h"

namespace zvis::c {

// Feeds one chunk of an already validated identifier: parses under the
// registry lock, then decodes and dispatches every frame with no lock held.
void receive(std::string_view device_id, std::span<const uint8_t> chunk);

// Hands one decoded response to its consumers in the fixed order:
// device info, device event, OTA response, sensor data, top-level battery.
void dispatch(std::string_view device_id, const proto::InsoleResp& resp);

// Records seq_num as the device's latest and warns when it does not follow
// the previous one.
void check_sequence(std::string_view device_id, uint32_t seq_num);

// Drops the device's parser and whatever partial frame it buffered.
void forget_device(std::string_view device_id);

// Whether the device registry holds a parser for the identifier.
bool device_registered(std::string_view device_id);

}  // namespace zvis::c
