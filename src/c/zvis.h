/*
 * zvis.h - host-side kit for a pair of BLE smart insoles.
 *
 * The host application owns the radio. It writes the frames built here to
 * the insole's RX characteristic, hands every notification of the TX
 * characteristic to zvis_did_receive_data(), and receives decoded data
 * through the callbacks it registers.
 *
 * Conventions
 *  - Device identifiers are NUL-terminated UTF-8 strings chosen by the host;
 *    they are compared byte for byte. Foot identifiers are 2 (left) and
 *    3 (right).
 *  - Status codes: 0 success; -1 a required pointer is null or a required
 *    length is 0; -2 the identifier is not valid UTF-8 (for calibration: the
 *    foot is not 2 or 3); -3 an input or output array is too short.
 *  - Everything passed to a callback belongs to the kit and is valid only
 *    during the call. Buffers and records returned to the caller belong to
 *    the caller until released with the matching zvis_free_* function.
 *  - No lock of the kit is held while a callback runs: callbacks may call
 *    back into the kit. Callbacks may run concurrently on several threads.
 */
#ifndef ZVIS_H
#define ZVIS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(ZVIS_BUILDING)
#define ZVIS_API __declspec(dllexport)
#else
#define ZVIS_API __declspec(dllimport)
#endif
#else
#define ZVIS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header and of the library built with it. These three
 * lines are the version's one home: the build, the Python package and the
 * library's log line all read them from here. */
#define ZVIS_VERSION_MAJOR 0
#define ZVIS_VERSION_MINOR 4
#define ZVIS_VERSION_PATCH 0

/* Status codes of the functions that return int32_t. */
#define ZVIS_OK 0
#define ZVIS_ERR_NULL (-1)      /* a required pointer is null or a required length 0 */
#define ZVIS_ERR_INVALID (-2)   /* identifier not UTF-8, or foot not 2 or 3 */
#define ZVIS_ERR_TOO_SHORT (-3) /* an input or output array is too short */

/* Number of pressure cells per insole, and of shear sensors. */
#define ZVIS_PRESSURE_CHANNELS 48
#define ZVIS_SHEAR_CHANNELS 3

/* Foot identifiers. */
#define ZVIS_DEVICE_LEFT 2
#define ZVIS_DEVICE_RIGHT 3

/* ------------------------------------------------------------------------ */
/* Records handed to callbacks                                               */
/* ------------------------------------------------------------------------ */

/* One pressure sample. `pressure` holds the calibrated channel values, or the
 * raw ones when the insole sent no calibrated values. Counts are capped at 48;
 * entries past a count are 0. */
typedef struct zvis_pressure_data {
    uint32_t seq_num;
    uint32_t timestamp_ms;
    uint8_t pressure_count;
    uint8_t raw_pressure_count;
    int32_t pressure[ZVIS_PRESSURE_CHANNELS];
    int32_t raw_pressure[ZVIS_PRESSURE_CHANNELS];
} zvis_pressure_data;

/* One shear sample: the first three values of each axis, missing ones 0. */
typedef struct zvis_shear_data {
    uint32_t seq_num;
    uint32_t timestamp_ms;
    int32_t shear_force_x[ZVIS_SHEAR_CHANNELS];
    int32_t shear_force_y[ZVIS_SHEAR_CHANNELS];
} zvis_shear_data;

/* One IMU sample. The int16 fields are clamped; the physical values use the
 * unclamped counts times the effective scales (defaults 0.48828125 mg and
 * 0.06103515625 dps per count when the insole sent 0). Acceleration falls
 * back per axis on the raw count when the calibrated count is 0. */
typedef struct zvis_imu_data {
    uint8_t device_id;
    uint32_t timestamp_ms;
    int16_t acc_x, acc_y, acc_z;
    int16_t gyro_x, gyro_y, gyro_z;
    int32_t raw_acc_x, raw_acc_y, raw_acc_z;
    int32_t raw_gyro_x, raw_gyro_y, raw_gyro_z;
    float acc_scale;
    float gyro_scale;
    float acc_x_mg, acc_y_mg, acc_z_mg;
    float gyro_x_dps, gyro_y_dps, gyro_z_dps;
} zvis_imu_data;

/* Battery state. device_id is the sample's foot when the reading came with
 * sensor data, 2 when it answered a battery request. */
typedef struct zvis_battery_data {
    uint8_t device_id;
    uint8_t battery_pct;
    uint16_t voltage_mv;
    uint8_t status;
} zvis_battery_data;

/* zvis_battery_data.status. */
#define ZVIS_BATTERY_STATUS_UNSPECIFIED 0
#define ZVIS_BATTERY_STATUS_CHARGING 1
#define ZVIS_BATTERY_STATUS_FULL 2
#define ZVIS_BATTERY_STATUS_FAULT 3

/* zvis_device_event.type. */
#define ZVIS_EVENT_NONE 0
#define ZVIS_EVENT_MANUAL_POWER_OFF 1
#define ZVIS_EVENT_LOW_BATTERY_POWER_OFF 2
#define ZVIS_EVENT_TIMEOUT_POWER_OFF 3
#define ZVIS_EVENT_CHARGING_CONNECTED 4
#define ZVIS_EVENT_CHARGING_DISCONNECTED 5
#define ZVIS_EVENT_WEAR_ON 6
#define ZVIS_EVENT_WEAR_OFF 7
#define ZVIS_EVENT_CALIBRATION_SUCCESS 8
#define ZVIS_EVENT_CALIBRATION_FAILED 9

/* An asynchronous device event (power off, charging, wear, calibration). */
typedef struct zvis_device_event {
    uint32_t timestamp_ms;
    int32_t type;
} zvis_device_event;

/* Identity of an insole. The six strings are never null (absent = ""). */
typedef struct zvis_device_info {
    uint8_t device_id;
    char *serial_number;
    uint32_t product_id;
    char *model_name;
    char *fw_version;
    char *hw_version;
    char *git_commit;
    char *mac;
} zvis_device_info;

/* Firmware-update progress. event_type: 0 loading, 1 checksum, 2 handshake,
 * 3 uploading, 4 verifying, 5 rebooting, 6 completed, 7 failed, 8 aborted.
 * 6, 7 and 8 are terminal: exactly one ends every update. */
#define ZVIS_DFU_LOADING 0
#define ZVIS_DFU_CHECKSUM 1
#define ZVIS_DFU_HANDSHAKE 2
#define ZVIS_DFU_UPLOADING 3
#define ZVIS_DFU_VERIFYING 4
#define ZVIS_DFU_REBOOTING 5
#define ZVIS_DFU_COMPLETED 6
#define ZVIS_DFU_FAILED 7
#define ZVIS_DFU_ABORTED 8

typedef struct zvis_dfu_progress {
    int32_t event_type;
    double percentage;
    double speed_kbps;
    double eta_secs;
    const char *message;
} zvis_dfu_progress;

/* A byte buffer returned by a builder; release it with zvis_free_bytes().
 * A failed build returns data NULL and len 0. */
typedef struct ZvisBytes {
    uint8_t *data;
    size_t len;
} ZvisBytes;

/* Callback types. device_id is a NUL-terminated copy made by the kit. */
typedef void (*zvis_pressure_callback)(const char *device_id, const zvis_pressure_data *data);
typedef void (*zvis_shear_callback)(const char *device_id, const zvis_shear_data *data);
typedef void (*zvis_imu_callback)(const char *device_id, const zvis_imu_data *data);
typedef void (*zvis_battery_callback)(const char *device_id, const zvis_battery_data *data);
typedef void (*zvis_device_info_callback)(const char *device_id, const zvis_device_info *info);
typedef void (*zvis_device_event_callback)(const char *device_id, const zvis_device_event *event);
typedef void (*zvis_ble_write_callback)(const char *device_id, const uint8_t *data, size_t len);
typedef void (*zvis_dfu_progress_callback)(const char *device_id, const zvis_dfu_progress *progress);

/* ------------------------------------------------------------------------ */
/* Request builders                                                          */
/* ------------------------------------------------------------------------ */
/*
 * Each builder returns the complete frame of one request, stamped with the
 * host clock, addressed to foot 2 (left) or to dest_id in the _with_dest
 * forms (only its low 8 bits are used). msg_id is echoed by the insole.
 * The caller owns the result and releases it with zvis_free_bytes().
 * On failure the result is {NULL, 0}.
 */

/* Ask for the insole's identity (answered with device_info). */
ZVIS_API ZvisBytes zvis_build_device_info_request(uint32_t msg_id);
ZVIS_API ZvisBytes zvis_build_device_info_request_with_dest(uint32_t msg_id, uint8_t dest_id);

/* Ask for boot time and uptime (answered with runtime_info). */
ZVIS_API ZvisBytes zvis_build_runtime_info_request(uint32_t msg_id);
ZVIS_API ZvisBytes zvis_build_runtime_info_request_with_dest(uint32_t msg_id, uint8_t dest_id);

/* Ask for the battery state (delivered to the battery callback, device 2). */
ZVIS_API ZvisBytes zvis_build_battery_request(uint32_t msg_id);
ZVIS_API ZvisBytes zvis_build_battery_request_with_dest(uint32_t msg_id, uint8_t dest_id);

/* Ask for the current sensor configuration. */
ZVIS_API ZvisBytes zvis_build_sensor_config_request(uint32_t msg_id);
ZVIS_API ZvisBytes zvis_build_sensor_config_request_with_dest(uint32_t msg_id, uint8_t dest_id);

/* Ask for the wear and calibration flags. */
ZVIS_API ZvisBytes zvis_build_device_status_request(uint32_t msg_id);
ZVIS_API ZvisBytes zvis_build_device_status_request_with_dest(uint32_t msg_id, uint8_t dest_id);

/* Set the standard stream configuration at sample_rate_hz (0 switches every
 * subscription off): IMU calibrated, pressure raw, shear off. */
ZVIS_API ZvisBytes zvis_build_set_sensor_config_request(uint32_t msg_id, uint32_t sample_rate_hz);
ZVIS_API ZvisBytes zvis_build_set_sensor_config_request_with_dest(uint32_t msg_id, uint32_t sample_rate_hz,
                                                                  uint8_t dest_id);

/* Set an explicit stream configuration. Modes: 0 calibrated, 1 raw, 2 both;
 * a mode of 3 or more fails. start_stream adds a start command; otherwise no
 * stream command is sent. */
ZVIS_API ZvisBytes zvis_build_sensor_stream_config_request(uint32_t msg_id, uint8_t dest_id, uint32_t sample_rate_hz,
                                                           uint8_t pressure_mode, uint8_t shear_mode, uint8_t imu_mode,
                                                           bool pressure_enabled, bool shear_enabled, bool acc_enabled,
                                                           bool gyro_enabled, bool start_stream);

/* Set the standard configuration and start streaming (rate 0: stop). */
ZVIS_API ZvisBytes zvis_build_enable_sensor_stream_request(uint32_t msg_id, uint32_t sample_rate_hz);
ZVIS_API ZvisBytes zvis_build_enable_sensor_stream_request_with_dest(uint32_t msg_id, uint32_t sample_rate_hz,
                                                                     uint8_t dest_id);

/* Start streaming with the insole's current configuration. */
ZVIS_API ZvisBytes zvis_build_start_sensor_stream_request(uint32_t msg_id);
ZVIS_API ZvisBytes zvis_build_start_sensor_stream_request_with_dest(uint32_t msg_id, uint8_t dest_id);

/* Stop streaming. */
ZVIS_API ZvisBytes zvis_build_stop_sensor_stream_request(uint32_t msg_id);
ZVIS_API ZvisBytes zvis_build_stop_sensor_stream_request_with_dest(uint32_t msg_id, uint8_t dest_id);

/* Release a buffer returned by a builder, with the length it came with.
 * Does nothing when data is NULL or len is 0. */
ZVIS_API void zvis_free_bytes(uint8_t *data, size_t len);

/* ------------------------------------------------------------------------ */
/* Receive path                                                              */
/* ------------------------------------------------------------------------ */

/* Feed the bytes of one notification received from device_id. Frames may be
 * split over calls or share one; garbage is skipped. Every callback caused by
 * the chunk has returned when this returns. Invalid arguments (device_id NULL
 * or not UTF-8, data NULL with len > 0) are ignored. Thread-safe. */
ZVIS_API void zvis_did_receive_data(const char *device_id, const uint8_t *data, size_t len);

/* Forget the device's partial frame; its sequence number, a running firmware
 * update and a mock stream are not touched. */
ZVIS_API void zvis_on_device_disconnected(const char *device_id);

/* Accepted and ignored; kept for hosts that report connection steps. */
ZVIS_API void zvis_on_device_ready(const char *device_id);

/* Accepted and ignored: frame sizes do not depend on the MTU. */
ZVIS_API void zvis_set_ble_mtu(const char *device_id, uint16_t mtu);

/* ------------------------------------------------------------------------ */
/* Callbacks                                                                 */
/* ------------------------------------------------------------------------ */
/*
 * Each setter stores one callback, replacing the previous one; NULL clears
 * the slot (the data it would receive is then not even converted). Setters
 * may be called from any thread at any time, also from inside a callback.
 */
ZVIS_API void zvis_set_pressure_callback(zvis_pressure_callback cb);
ZVIS_API void zvis_set_shear_callback(zvis_shear_callback cb);
ZVIS_API void zvis_set_imu_callback(zvis_imu_callback cb);
ZVIS_API void zvis_set_battery_callback(zvis_battery_callback cb);
ZVIS_API void zvis_set_device_info_callback(zvis_device_info_callback cb);
ZVIS_API void zvis_set_device_event_callback(zvis_device_event_callback cb);
/* Called by a firmware update with each frame to write to the insole's RX
 * characteristic. */
ZVIS_API void zvis_set_ble_write_callback(zvis_ble_write_callback cb);
/* Called by a firmware update with each progress step. */
ZVIS_API void zvis_set_dfu_progress_callback(zvis_dfu_progress_callback cb);

/* Returns a placeholder identity built from device_id alone: serial number
 * "<device_id>-SERIAL" ("UNKNOWN-SERIAL" if not UTF-8), device 2, product 0,
 * other strings empty. NULL when device_id is NULL. Release the record with
 * zvis_free_device_info(). */
ZVIS_API zvis_device_info *zvis_get_device_info(const char *device_id);

/* Release a record returned by zvis_get_device_info(); NULL is ignored. */
ZVIS_API void zvis_free_device_info(zvis_device_info *info);

/* ------------------------------------------------------------------------ */
/* Logging                                                                   */
/* ------------------------------------------------------------------------ */

/* Switch the console log on (standard output) at a level: 1 error, 2 warn,
 * 3 info, 4 debug, 5 trace; any other value means info. May be called again
 * to change the level; logging cannot be switched off. Silent before the
 * first call. */
ZVIS_API void zvis_initialize_logging(uint8_t level);

/* ------------------------------------------------------------------------ */
/* Simulation                                                                */
/* ------------------------------------------------------------------------ */

/* Start a synthetic 50 Hz sensor stream fed to zvis_did_receive_data() under
 * device_id, on a thread of its own. Identifiers containing "right" (any
 * case), "1" and "3" get the right-foot profile, others the left. A second
 * start for a streaming identifier does nothing. */
ZVIS_API void zvis_start_mock_stream(const char *device_id);

/* Stop every mock stream. Returns without waiting for the stream threads:
 * callbacks may still run for up to one 20 ms period after it returns, so
 * anything they touch must stay valid (and be safe to share) until then. */
ZVIS_API void zvis_stop_mock_stream(void);

/* ------------------------------------------------------------------------ */
/* Advertisement                                                             */
/* ------------------------------------------------------------------------ */

/* Foot side from the payload of the insole's manufacturer-specific
 * advertisement entry (the bytes after the company identifier): 3 (right)
 * when the first byte is 3, 2 (left) for any other first byte, 0 when data
 * is NULL or len is 0. */
ZVIS_API uint8_t zvis_parse_foot_side(const uint8_t *data, size_t len);

/* ------------------------------------------------------------------------ */
/* Firmware update                                                           */
/* ------------------------------------------------------------------------ */

/* Start updating device_id with a copy of the image, on a worker thread.
 * Frames go out through the BLE-write callback; the insole's answers come
 * back through zvis_did_receive_data(); progress goes to the DFU-progress
 * callback and ends with exactly one terminal event. Returns 0 when started,
 * -1 if an argument is NULL or len is 0, -2 if device_id is not UTF-8. */
ZVIS_API int32_t zvis_start_dfu(const char *device_id, const uint8_t *data, size_t len);

/* Abort the update of device_id: it ends with event 8. Returns 0 (also when
 * no update runs), -1 if device_id is NULL, -2 if it is not UTF-8. */
ZVIS_API int32_t zvis_abort_dfu(const char *device_id);

/* Play the insole's side of an update for device_id (a device accepting a
 * 10240-byte image) on a thread of its own; the update must be started with
 * zvis_start_dfu() within about 2 s. Returns 0, -1 or -2 as above. */
ZVIS_API int32_t zvis_start_mock_dfu(const char *device_id);

/* ------------------------------------------------------------------------ */
/* Calibration                                                               */
/* ------------------------------------------------------------------------ */

/* Convert resistances (ohms, one per channel) of foot device_id into loads in
 * newtons, rounded to 0.001 N; writes the first 48 loads to out. Returns 0,
 * -1 if a pointer is NULL, -3 if count or out_capacity is below 48, -2 if
 * device_id is not 2 or 3 (checked in that order). */
ZVIS_API int32_t zvis_calibrate_pressure(const int32_t *resistances, size_t count, uint8_t device_id, double *out,
                                         size_t out_capacity);

/* Derive the three shear sensors' (force_x, force_y, normal_force) in
 * newtons, sensor 0 first: out receives nine doubles. Returns 0, -1 if a
 * pointer is NULL, -3 if count is below 48 or out_capacity (in triples)
 * below 3, -2 if device_id is not 2 or 3. */
ZVIS_API int32_t zvis_derive_shear(const int32_t *resistances, size_t count, uint8_t device_id, double *out,
                                   size_t out_capacity);

#ifdef __cplusplus
}
#endif

#endif /* ZVIS_H */
