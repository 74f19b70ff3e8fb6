// The device identifier every C export takes: a NUL-terminated UTF-8 string.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/utf8.h"
#include "result.h"
#include "zvis.h"

namespace zvis::c {

// The identifier, or the status code an export returns for it: ZVIS_ERR_NULL
// for a null pointer, ZVIS_ERR_INVALID when it is not UTF-8. Exports without
// a status ignore a call with such an identifier.
[[nodiscard]] inline Result<std::string_view, int32_t> checked_device_id(const char* device_id) {
    if (device_id == nullptr) return fail(int32_t{ZVIS_ERR_NULL});
    const std::string_view id(device_id);
    if (!proto::valid_utf8(id)) return fail(int32_t{ZVIS_ERR_INVALID});
    return id;
}

}  // namespace zvis::c
