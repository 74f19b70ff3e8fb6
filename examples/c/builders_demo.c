/* builders_demo: every request frame the C interface can build, in hex, and
 * the calibrated loads and shear forces of a sample left insole.
 *
 * Build with the kit (examples are on when tools are) and run:
 *   ./builders_demo
 * Each frame line reads "<builder>: <bytes>"; the frames carry the host clock,
 * so their timestamp bytes change from run to run. */
#include <stdio.h>

#include "zvis.h"

static void print_frame(const char *name, ZvisBytes frame) {
    size_t i;
    printf("%s:", name);
    if (frame.data == NULL) {
        printf(" (failed)\n");
        return;
    }
    for (i = 0; i < frame.len; ++i) printf(" %02X", frame.data[i]);
    printf("\n");
    zvis_free_bytes(frame.data, frame.len);
}

#define SHOW(call) print_frame(#call, call)

static void frames(void) {
    printf("Request frames (msg_id 1; destination 2 = left unless given):\n");
    SHOW(zvis_build_device_info_request(1));
    SHOW(zvis_build_device_info_request_with_dest(1, ZVIS_DEVICE_RIGHT));
    SHOW(zvis_build_runtime_info_request(1));
    SHOW(zvis_build_runtime_info_request_with_dest(1, ZVIS_DEVICE_RIGHT));
    SHOW(zvis_build_battery_request(1));
    SHOW(zvis_build_battery_request_with_dest(1, ZVIS_DEVICE_RIGHT));
    SHOW(zvis_build_sensor_config_request(1));
    SHOW(zvis_build_sensor_config_request_with_dest(1, ZVIS_DEVICE_RIGHT));
    SHOW(zvis_build_device_status_request(1));
    SHOW(zvis_build_device_status_request_with_dest(1, ZVIS_DEVICE_RIGHT));
    SHOW(zvis_build_set_sensor_config_request(1, 50));
    SHOW(zvis_build_set_sensor_config_request_with_dest(1, 50, ZVIS_DEVICE_RIGHT));
    /* pressure raw, shear and IMU calibrated; pressure, accelerometer and
     * gyroscope on, shear off; start streaming. */
    SHOW(zvis_build_sensor_stream_config_request(1, ZVIS_DEVICE_LEFT, 50, 1, 0, 0, true, false, true, true, true));
    SHOW(zvis_build_enable_sensor_stream_request(1, 50));
    SHOW(zvis_build_enable_sensor_stream_request_with_dest(1, 0, ZVIS_DEVICE_RIGHT));
    SHOW(zvis_build_start_sensor_stream_request(1));
    SHOW(zvis_build_start_sensor_stream_request_with_dest(1, ZVIS_DEVICE_RIGHT));
    SHOW(zvis_build_stop_sensor_stream_request(1));
    SHOW(zvis_build_stop_sensor_stream_request_with_dest(1, ZVIS_DEVICE_RIGHT));
}

static int calibration(void) {
    int32_t ohms[ZVIS_PRESSURE_CHANNELS];
    double loads[ZVIS_PRESSURE_CHANNELS];
    double shear[3 * ZVIS_SHEAR_CHANNELS];
    int i;
    int status;

    /* A spread of resistances (lower resistance = more load), two untouched
     * cells (0 ohm reads as no contact) and one reading out of range. */
    for (i = 0; i < ZVIS_PRESSURE_CHANNELS; ++i) ohms[i] = 8000 + 2500 * (i % 8) + (47 - i) * 900;
    ohms[0] = 0;
    ohms[7] = 0;
    ohms[20] = 1500000; /* out of range: load 0 */

    status = zvis_calibrate_pressure(ohms, ZVIS_PRESSURE_CHANNELS, ZVIS_DEVICE_LEFT, loads, ZVIS_PRESSURE_CHANNELS);
    if (status != ZVIS_OK) {
        fprintf(stderr, "zvis_calibrate_pressure failed: %d\n", (int)status);
        return 1;
    }
    printf("\nLeft insole loads in newtons (channel: ohms -> N):\n");
    for (i = 0; i < ZVIS_PRESSURE_CHANNELS; ++i) {
        printf("  %2d: %7ld -> %9.3f%s", i, (long)ohms[i], loads[i], (i % 4 == 3) ? "\n" : "");
    }

    status = zvis_derive_shear(ohms, ZVIS_PRESSURE_CHANNELS, ZVIS_DEVICE_LEFT, shear, ZVIS_SHEAR_CHANNELS);
    if (status != ZVIS_OK) {
        fprintf(stderr, "zvis_derive_shear failed: %d\n", (int)status);
        return 1;
    }
    printf("\nLeft insole shear sensors (force_x, force_y, normal_force) in newtons:\n");
    for (i = 0; i < ZVIS_SHEAR_CHANNELS; ++i) {
        printf("  sensor %d: (%.3f, %.3f, %.3f)\n", i, shear[3 * i], shear[3 * i + 1], shear[3 * i + 2]);
    }
    return 0;
}

int main(void) {
    frames();
    return calibration();
}
