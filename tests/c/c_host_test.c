/* A plain C host of libzvis.so: builds frames and calibrates through the
 * public header only, as an application would. Exits non-zero on the first
 * mismatch, naming it. */
#include <stdio.h>
#include <string.h>

#include "zvis.h"

static int failures = 0;

#define EXPECT(cond)                                                            \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

/* CRC-16/MODBUS, bit by bit: independent of the kit's table-driven one. */
static uint16_t modbus_crc(const uint8_t *p, size_t n) {
    uint16_t crc = 0xFFFF;
    size_t i;
    int bit;
    for (i = 0; i < n; ++i) {
        crc ^= p[i];
        for (bit = 0; bit < 8; ++bit) crc = (uint16_t)((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

/* Header, length and checksum of a frame built by the kit. */
static int frame_ok(ZvisBytes b, uint8_t dest) {
    size_t payload_len;
    uint16_t crc;
    if (b.data == NULL || b.len < 13) return 0;
    payload_len = (size_t)b.data[6] | ((size_t)b.data[7] << 8);
    crc = modbus_crc(b.data, b.len - 2);
    return memcmp(b.data, "ZVRK", 4) == 0 && b.data[4] == 2 && b.data[5] == 0x21 && b.data[8] == 1 &&
           b.data[9] == dest && b.data[10] == 0 && payload_len + 13 == b.len && b.data[b.len - 2] == (crc & 0xFF) &&
           b.data[b.len - 1] == (crc >> 8);
}

static void builders(void) {
    static const uint8_t battery_tail[] = {0x60, 0x01};
    ZvisBytes b = zvis_build_battery_request(1);
    ZvisBytes r = zvis_build_battery_request_with_dest(1, 3);
    ZvisBytes bad = zvis_build_sensor_stream_config_request(1, 2, 50, 0, 0, 3, true, true, true, true, true);

    EXPECT(frame_ok(b, 2));
    EXPECT(frame_ok(r, 3));
    /* msg_id 1, a timestamp (key 0x10), then get_battery_data. */
    EXPECT(b.len == 24 && b.data[11] == 0x08 && b.data[12] == 0x01 && b.data[13] == 0x10);
    EXPECT(b.len == 24 && memcmp(b.data + 20, battery_tail, 2) == 0);
    EXPECT(bad.data == NULL && bad.len == 0);
    zvis_free_bytes(b.data, b.len);
    zvis_free_bytes(r.data, r.len);
    zvis_free_bytes(bad.data, bad.len);
    zvis_free_bytes(NULL, 0);
}

/* Foreign-function layers hand a bool over as any non-zero byte. Calling
 * through a byte-typed pointer reproduces that on the usual ABIs, where bool
 * and unsigned char travel alike (the cast goes through void (*)(void), the
 * generic function pointer type). */
typedef ZvisBytes (*stream_config_bytes)(uint32_t, uint8_t, uint32_t, uint8_t, uint8_t, uint8_t, unsigned char,
                                         unsigned char, unsigned char, unsigned char, unsigned char);

static void bools_by_byte(void) {
    stream_config_bytes by_byte = (stream_config_bytes)(void (*)(void))zvis_build_sensor_stream_config_request;
    int attempt;
    int equal = 0;
    for (attempt = 0; attempt < 1000 && !equal; ++attempt) {
        ZvisBytes ones = zvis_build_sensor_stream_config_request(5, 2, 50, 1, 0, 0, true, true, true, true, true);
        ZvisBytes odd = by_byte(5, 2, 50, 1, 0, 0, 2, 0x80, 0xFF, 4, 0x10);
        EXPECT(frame_ok(ones, 2) && frame_ok(odd, 2));
        /* Equal whenever both read the same clock. */
        equal = ones.len == odd.len && memcmp(ones.data, odd.data, ones.len) == 0;
        zvis_free_bytes(ones.data, ones.len);
        zvis_free_bytes(odd.data, odd.len);
    }
    EXPECT(equal);
}

static void calibration(void) {
    int32_t r[48];
    double loads[48];
    double shear[9];
    int i;
    for (i = 0; i < 48; ++i) r[i] = 10000;
    EXPECT(zvis_calibrate_pressure(r, 48, ZVIS_DEVICE_LEFT, loads, 48) == 0);
    EXPECT(loads[0] == 52.91 && loads[12] == 340.268);
    EXPECT(zvis_derive_shear(r, 48, ZVIS_DEVICE_RIGHT, shear, 3) == 0);
    for (i = 0; i < 3; ++i) {
        EXPECT(shear[3 * i] == 0.0 && shear[3 * i + 1] == 0.0);
        EXPECT(shear[3 * i + 2] > 6805.359 && shear[3 * i + 2] < 6805.361);
    }
    EXPECT(zvis_calibrate_pressure(r, 47, 9, loads, 48) == -3);
    EXPECT(zvis_derive_shear(r, 48, 9, shear, 3) == -2);
}

int main(void) {
    builders();
    bools_by_byte();
    calibration();
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
