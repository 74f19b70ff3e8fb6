/* mock_stream: run the kit's synthetic sensor stream for both feet for one
 * second and print what the callbacks receive.
 *
 *   ./mock_stream
 *
 * Each foot's callbacks run on that foot's own stream thread; the counters
 * below are therefore per foot, each touched by one thread only. Exits with
 * 0 when both feet delivered samples. */
#define _POSIX_C_SOURCE 199309L

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zvis.h"

struct foot_counts {
    unsigned pressure, shear, imu, battery;
};

static struct foot_counts left_counts, right_counts;

static struct foot_counts *counts_for(const char *device_id) {
    return strcmp(device_id, "right") == 0 ? &right_counts : &left_counts;
}

static void on_pressure(const char *device_id, const zvis_pressure_data *d) {
    struct foot_counts *c = counts_for(device_id);
    /* Every tenth sample is enough to see the waves move. */
    if (c->pressure++ % 10 == 0) {
        printf("[%s] pressure seq=%u t=%ums channels=%u p[0]=%d p[24]=%d p[47]=%d\n", device_id,
               (unsigned)d->seq_num, (unsigned)d->timestamp_ms, (unsigned)d->pressure_count,
               (int)d->pressure[0], (int)d->pressure[24], (int)d->pressure[47]);
    }
}

static void on_shear(const char *device_id, const zvis_shear_data *d) {
    struct foot_counts *c = counts_for(device_id);
    if (c->shear++ % 10 == 0) {
        printf("[%s] shear    seq=%u x=(%d,%d,%d) y=(%d,%d,%d)\n", device_id, (unsigned)d->seq_num,
               (int)d->shear_force_x[0], (int)d->shear_force_x[1], (int)d->shear_force_x[2],
               (int)d->shear_force_y[0], (int)d->shear_force_y[1], (int)d->shear_force_y[2]);
    }
}

static void on_imu(const char *device_id, const zvis_imu_data *d) {
    struct foot_counts *c = counts_for(device_id);
    if (c->imu++ % 10 == 0) {
        printf("[%s] imu      foot=%u acc=(%.1f, %.1f, %.1f) mg\n", device_id, (unsigned)d->device_id,
               (double)d->acc_x_mg, (double)d->acc_y_mg, (double)d->acc_z_mg);
    }
}

static void on_battery(const char *device_id, const zvis_battery_data *d) {
    struct foot_counts *c = counts_for(device_id);
    if (c->battery++ == 0) {
        printf("[%s] battery  foot=%u %u%% %umV\n", device_id, (unsigned)d->device_id,
               (unsigned)d->battery_pct, (unsigned)d->voltage_mv);
    }
}

static void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int main(void) {
    zvis_set_pressure_callback(on_pressure);
    zvis_set_shear_callback(on_shear);
    zvis_set_imu_callback(on_imu);
    zvis_set_battery_callback(on_battery);

    zvis_start_mock_stream("left");
    zvis_start_mock_stream("right");
    sleep_ms(1000);
    zvis_stop_mock_stream();
    /* The streams end within one 20 ms period; wait for them before the
     * counters are read and the callbacks go away. */
    sleep_ms(100);

    zvis_set_pressure_callback(NULL);
    zvis_set_shear_callback(NULL);
    zvis_set_imu_callback(NULL);
    zvis_set_battery_callback(NULL);

    printf("left:  %u pressure, %u shear, %u imu, %u battery samples\n", left_counts.pressure,
           left_counts.shear, left_counts.imu, left_counts.battery);
    printf("right: %u pressure, %u shear, %u imu, %u battery samples\n", right_counts.pressure,
           right_counts.shear, right_counts.imu, right_counts.battery);
    return left_counts.pressure > 0 && right_counts.pressure > 0 ? 0 : 1;
}
