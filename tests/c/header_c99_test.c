/* Compile-only check that zvis.h is plain C99: every record type, callback
 * type and exported function is referenced here, and the build compiles this
 * file with -std=c99 -pedantic and every warning an error. It also pins the
 * order and widths of the record fields, which C hosts compile against. */
#include <stddef.h>

#include "zvis.h"

/* C99 has no static assertion: a negative array size fails the build. */
#define CHECK(name, cond) typedef char check_##name[(cond) ? 1 : -1]
/* Pastes the type and both field names into the typedef name, so every check has its own name and
   fails as a negative array size if a is not placed before b. */
#define BEFORE(type, a, b) CHECK(type##_##a##_before_##b, offsetof(type, a) < offsetof(type, b))
/* sizeof does not evaluate its operand, so the member access through a null pointer only yields
   the field's declared size. */
#define WIDTH(type, field, bytes) CHECK(type##_##field##_width, sizeof(((type *)0)->field) == (bytes))

/* The pressure record's fields in order, with the count as one byte and each array as 48 four-byte
   entries, 192 bytes. */
BEFORE(zvis_pressure_data, seq_num, timestamp_ms);
BEFORE(zvis_pressure_data, timestamp_ms, pressure_count);
BEFORE(zvis_pressure_data, pressure_count, raw_pressure_count);
BEFORE(zvis_pressure_data, raw_pressure_count, pressure);
BEFORE(zvis_pressure_data, pressure, raw_pressure);
WIDTH(zvis_pressure_data, pressure_count, 1);
WIDTH(zvis_pressure_data, pressure, 4 * 48);
WIDTH(zvis_pressure_data, raw_pressure, 4 * 48);

/* Shear forces come as three four-byte values per axis. */
BEFORE(zvis_shear_data, seq_num, timestamp_ms);
BEFORE(zvis_shear_data, timestamp_ms, shear_force_x);
BEFORE(zvis_shear_data, shear_force_x, shear_force_y);
WIDTH(zvis_shear_data, shear_force_x, 4 * 3);
WIDTH(zvis_shear_data, shear_force_y, 4 * 3);

/* Only the order between groups is pinned, through the first and last field of each group; order
   inside a group is not checked. */
BEFORE(zvis_imu_data, device_id, timestamp_ms);
BEFORE(zvis_imu_data, timestamp_ms, acc_x);
BEFORE(zvis_imu_data, acc_z, gyro_x);
BEFORE(zvis_imu_data, gyro_z, raw_acc_x);
BEFORE(zvis_imu_data, raw_acc_z, raw_gyro_x);
BEFORE(zvis_imu_data, raw_gyro_z, acc_scale);
BEFORE(zvis_imu_data, acc_scale, gyro_scale);
BEFORE(zvis_imu_data, gyro_scale, acc_x_mg);
BEFORE(zvis_imu_data, acc_z_mg, gyro_x_dps);
/* Scaled and raw values differ in width: acc_x and gyro_z take 2 bytes, raw_acc_x takes 4. */
WIDTH(zvis_imu_data, device_id, 1);
WIDTH(zvis_imu_data, acc_x, 2);
WIDTH(zvis_imu_data, gyro_z, 2);
WIDTH(zvis_imu_data, raw_acc_x, 4);
WIDTH(zvis_imu_data, acc_scale, 4);
WIDTH(zvis_imu_data, gyro_z_dps, 4);

/* Battery voltage is two bytes and the status is one. */
BEFORE(zvis_battery_data, device_id, battery_pct);
BEFORE(zvis_battery_data, battery_pct, voltage_mv);
BEFORE(zvis_battery_data, voltage_mv, status);
WIDTH(zvis_battery_data, voltage_mv, 2);
WIDTH(zvis_battery_data, status, 1);

BEFORE(zvis_device_event, timestamp_ms, type);
WIDTH(zvis_device_event, type, 4);

/* Fixed order of the device info record, whose string fields the zvis_get_device_info test reads
   through these names. */
BEFORE(zvis_device_info, device_id, serial_number);
BEFORE(zvis_device_info, serial_number, product_id);
BEFORE(zvis_device_info, product_id, model_name);
BEFORE(zvis_device_info, model_name, fw_version);
BEFORE(zvis_device_info, fw_version, hw_version);
BEFORE(zvis_device_info, hw_version, git_commit);
BEFORE(zvis_device_info, git_commit, mac);
WIDTH(zvis_device_info, product_id, 4);

BEFORE(zvis_dfu_progress, event_type, percentage);
BEFORE(zvis_dfu_progress, percentage, speed_kbps);
BEFORE(zvis_dfu_progress, speed_kbps, eta_secs);
BEFORE(zvis_dfu_progress, eta_secs, message);
WIDTH(zvis_dfu_progress, eta_secs, 8);

/* A C host reading a builder's result relies on data coming before len. */
BEFORE(ZvisBytes, data, len);

/* One host callback of each type. */
static void on_pressure(const char *id, const zvis_pressure_data *d) {
    (void)id;
    (void)d;
}
static void on_shear(const char *id, const zvis_shear_data *d) {
    (void)id;
    (void)d;
}
static void on_imu(const char *id, const zvis_imu_data *d) {
    (void)id;
    (void)d;
}
static void on_battery(const char *id, const zvis_battery_data *d) {
    (void)id;
    (void)d;
}
static void on_device_info(const char *id, const zvis_device_info *d) {
    (void)id;
    (void)d;
}
static void on_device_event(const char *id, const zvis_device_event *d) {
    (void)id;
    (void)d;
}
/* The write callback alone takes raw bytes and a length instead of a record pointer. */
static void on_ble_write(const char *id, const uint8_t *data, size_t len) {
    (void)id;
    (void)data;
    (void)len;
}
static void on_dfu_progress(const char *id, const zvis_dfu_progress *d) {
    (void)id;
    (void)d;
}

/* Declared before it is defined, so the external function has a prototype; external linkage keeps
   it from counting as unused. */
void zvis_header_c99_register(void);
void zvis_header_c99_register(void) {
    /* Initializing typed locals from the host functions is where a mismatched callback signature
       fails to compile; the setters then check that each callback type is what they accept. */
    zvis_pressure_callback p = on_pressure;
    zvis_shear_callback s = on_shear;
    zvis_imu_callback i = on_imu;
    zvis_battery_callback b = on_battery;
    zvis_device_info_callback di = on_device_info;
    zvis_device_event_callback de = on_device_event;
    zvis_ble_write_callback w = on_ble_write;
    zvis_dfu_progress_callback dp = on_dfu_progress;
    zvis_set_pressure_callback(p);
    zvis_set_shear_callback(s);
    zvis_set_imu_callback(i);
    zvis_set_battery_callback(b);
    zvis_set_device_info_callback(di);
    zvis_set_device_event_callback(de);
    zvis_set_ble_write_callback(w);
    zvis_set_dfu_progress_callback(dp);
}

/* Every export, with the exact type it is declared with. */
typedef void (*any_function)(void);
/* The cast to the generic function type lets every export share one array, but it hides their
   signatures, which zvis_header_c99_signatures checks instead. */
#define EXPORT(name) (any_function)(name)

/* Forty-three entries fill the array exactly, so a forty-fourth initializer would not compile; a
   name the header does not declare fails here too. */
const any_function zvis_header_c99_exports[43] = {
    EXPORT(zvis_build_battery_request),
    EXPORT(zvis_build_battery_request_with_dest),
    EXPORT(zvis_build_device_info_request),
    EXPORT(zvis_build_device_info_request_with_dest),
    EXPORT(zvis_build_device_status_request),
    EXPORT(zvis_build_device_status_request_with_dest),
    EXPORT(zvis_build_runtime_info_request),
    EXPORT(zvis_build_runtime_info_request_with_dest),
    EXPORT(zvis_build_sensor_config_request),
    EXPORT(zvis_build_sensor_config_request_with_dest),
    EXPORT(zvis_build_set_sensor_config_request),
    EXPORT(zvis_build_set_sensor_config_request_with_dest),
    EXPORT(zvis_build_sensor_stream_config_request),
    EXPORT(zvis_build_enable_sensor_stream_request),
    EXPORT(zvis_build_enable_sensor_stream_request_with_dest),
    EXPORT(zvis_build_start_sensor_stream_request),
    EXPORT(zvis_build_start_sensor_stream_request_with_dest),
    EXPORT(zvis_build_stop_sensor_stream_request),
    EXPORT(zvis_build_stop_sensor_stream_request_with_dest),
    EXPORT(zvis_free_bytes),
    EXPORT(zvis_did_receive_data),
    EXPORT(zvis_on_device_disconnected),
    EXPORT(zvis_on_device_ready),
    EXPORT(zvis_set_ble_mtu),
    EXPORT(zvis_set_pressure_callback),
    EXPORT(zvis_set_shear_callback),
    EXPORT(zvis_set_imu_callback),
    EXPORT(zvis_set_battery_callback),
    EXPORT(zvis_set_device_info_callback),
    EXPORT(zvis_set_device_event_callback),
    EXPORT(zvis_set_ble_write_callback),
    EXPORT(zvis_set_dfu_progress_callback),
    EXPORT(zvis_get_device_info),
    EXPORT(zvis_free_device_info),
    EXPORT(zvis_initialize_logging),
    EXPORT(zvis_start_mock_stream),
    EXPORT(zvis_stop_mock_stream),
    EXPORT(zvis_parse_foot_side),
    EXPORT(zvis_start_dfu),
    EXPORT(zvis_abort_dfu),
    EXPORT(zvis_start_mock_dfu),
    EXPORT(zvis_calibrate_pressure),
    EXPORT(zvis_derive_shear),
};

/* The declared signatures, checked by assignment to exactly typed pointers. */
void zvis_header_c99_signatures(void);
/* Assigning without a cast needs compatible types, so a change in any parameter or return type of
   these exports breaks the build. */
void zvis_header_c99_signatures(void) {
    ZvisBytes (*simple)(uint32_t) = zvis_build_battery_request;
    ZvisBytes (*with_dest)(uint32_t, uint8_t) = zvis_build_battery_request_with_dest;
    /* The rate is 32 bits wide and the destination 8, and in the combined form the rate comes
       before the destination. */
    ZvisBytes (*with_rate)(uint32_t, uint32_t) = zvis_build_enable_sensor_stream_request;
    ZvisBytes (*with_rate_dest)(uint32_t, uint32_t, uint8_t) = zvis_build_set_sensor_config_request_with_dest;
    /* bool appears here with no include of stdbool.h, so zvis.h itself makes it available to C99
       hosts. */
    ZvisBytes (*stream_config)(uint32_t, uint8_t, uint32_t, uint8_t, uint8_t, uint8_t, bool, bool, bool, bool, bool) =
        zvis_build_sensor_stream_config_request;
    void (*free_bytes)(uint8_t *, size_t) = zvis_free_bytes;
    void (*receive)(const char *, const uint8_t *, size_t) = zvis_did_receive_data;
    void (*mtu)(const char *, uint16_t) = zvis_set_ble_mtu;
    zvis_device_info *(*get_info)(const char *) = zvis_get_device_info;
    void (*free_info)(zvis_device_info *) = zvis_free_device_info;
    void (*logging)(uint8_t) = zvis_initialize_logging;
    void (*stop_mock)(void) = zvis_stop_mock_stream;
    uint8_t (*foot_side)(const uint8_t *, size_t) = zvis_parse_foot_side;
    /* The DFU exports return an int32_t status, like the calibration pair below. */
    int32_t (*start_dfu)(const char *, const uint8_t *, size_t) = zvis_start_dfu;
    int32_t (*abort_dfu)(const char *) = zvis_abort_dfu;
    int32_t (*mock_dfu)(const char *) = zvis_start_mock_dfu;
    /* Calibration and shear share one signature, which calibration_test.cpp relies on to call both
       through one pointer type. */
    int32_t (*calibrate)(const int32_t *, size_t, uint8_t, double *, size_t) = zvis_calibrate_pressure;
    int32_t (*shear)(const int32_t *, size_t, uint8_t, double *, size_t) = zvis_derive_shear;
    (void)simple;
    (void)with_dest;
    (void)with_rate;
    (void)with_rate_dest;
    (void)stream_config;
    (void)free_bytes;
    (void)receive;
    (void)mtu;
    (void)get_info;
    (void)free_info;
    (void)logging;
    (void)stop_mock;
    (void)foot_side;
    (void)start_dfu;
    (void)abort_dfu;
    (void)mock_dfu;
    (void)calibrate;
    (void)shear;
}
