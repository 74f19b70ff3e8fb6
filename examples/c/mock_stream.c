/* mock_stream: run the kit's synthetic sensor stream for both feet for one
 * second and print what the callbacks receive.
 *
 *   ./mock_stream
 *
 * Each foot's callbacks run on that foot's own stream thread, while main
 * reads the totals; and zvis_stop_mock_stream() does not wait for the
 * threads, so a callback may still run shortly after it returns. The
 * counters are therefore atomic. Exits with 0 when both feet delivered
 * samples. */
#define _POSIX_C_SOURCE 199309L

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zvis.h"

struct foot_counts {
    atomic_uint pressure, shear, imu, battery;
};

static struct foot_counts left_counts, right_counts;

static struct foot_counts *counts_for(const char *device_id) {
    return strcmp(device_id, "right") == 0 ? &right_counts : &left_counts;
}

static void on_pressure(const char *device_id, const zvis_pressure_data *d) {
    struct foot_counts *c = counts_for(device_id);
    /* Every tenth sample is enough to see the waves move. */
    if (atomic_fetch_add(&c->pressure, 1) % 10 == 0) {
        printf("[%s] pressure seq=%u t=%ums channels=%u p[0]=%d p[24]=%d p[47]=%d\n", device_id, (unsigned)d->seq_num,
               (unsigned)d->timestamp_ms, (unsigned)d->pressure_count, (int)d->pressure[0], (int)d->pressure[24],
               (int)d->pressure[47]);
    }
}

static void on_shear(const char *device_id, const zvis_shear_data *d) {
    struct foot_counts *c = counts_for(device_id);
    if (atomic_fetch_add(&c->shear, 1) % 10 == 0) {
        printf("[%s] shear    seq=%u x=(%d,%d,%d) y=(%d,%d,%d)\n", device_id, (unsigned)d->seq_num,
               (int)d->shear_force_x[0], (int)d->shear_force_x[1], (int)d->shear_force_x[2], (int)d->shear_force_y[0],
               (int)d->shear_force_y[1], (int)d->shear_force_y[2]);
    }
}

static void on_imu(const char *device_id, const zvis_imu_data *d) {
    struct foot_counts *c = counts_for(device_id);
    if (atomic_fetch_add(&c->imu, 1) % 10 == 0) {
        printf("[%s] imu      foot=%u acc=(%.1f, %.1f, %.1f) mg\n", device_id, (unsigned)d->device_id,
               (double)d->acc_x_mg, (double)d->acc_y_mg, (double)d->acc_z_mg);
    }
}

static void on_battery(const char *device_id, const zvis_battery_data *d) {
    struct foot_counts *c = counts_for(device_id);
    if (atomic_fetch_add(&c->battery, 1) == 0) {
        printf("[%s] battery  foot=%u %u%% %umV\n", device_id, (unsigned)d->device_id, (unsigned)d->battery_pct,
               (unsigned)d->voltage_mv);
    }
}

static void print_totals(const char *foot, struct foot_counts *c) {
    printf("%s %u pressure, %u shear, %u imu, %u battery samples\n", foot, atomic_load(&c->pressure),
           atomic_load(&c->shear), atomic_load(&c->imu), atomic_load(&c->battery));
}

static void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {}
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
    /* Callbacks may still run for up to one 20 ms period after the stop;
     * let them finish before the callbacks go away and the totals are read. */
    sleep_ms(100);

    zvis_set_pressure_callback(NULL);
    zvis_set_shear_callback(NULL);
    zvis_set_imu_callback(NULL);
    zvis_set_battery_callback(NULL);

    print_totals("left: ", &left_counts);
    print_totals("right:", &right_counts);
    return atomic_load(&left_counts.pressure) > 0 && atomic_load(&right_counts.pressure) > 0 ? 0 : 1;
}
