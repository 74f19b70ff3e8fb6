"""The Python builders give the frames of the C builders (timestamp aside)."""
import ctypes

import pytest

from insole import parse_fields, split_frame


class ZvisBytes(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t)]


def c_build(core, name, *args):
    fn = getattr(core, name)
    fn.restype = ZvisBytes
    r = fn(*args)
    try:
        return ctypes.string_at(r.data, r.len) if r.data else b""
    finally:
        core.zvis_free_bytes(r.data, ctypes.c_size_t(r.len))


def without_timestamp(frame: bytes):
    header, payload = split_frame(frame)
    fields = parse_fields(payload)
    assert [n for n, _ in fields].count(2) == 1, "every request carries a timestamp"
    return header, [f for f in fields if f[0] != 2]


u8, u32, b = ctypes.c_uint8, ctypes.c_uint32, ctypes.c_bool

# (python call, C function, C arguments)
PAIRS = [
    (lambda m: m.build_device_info_request(1), "zvis_build_device_info_request", (u32(1),)),
    (lambda m: m.build_device_info_request(9, 3), "zvis_build_device_info_request_with_dest", (u32(9), u8(3))),
    (lambda m: m.build_battery_request(msg_id=1), "zvis_build_battery_request", (u32(1),)),
    (lambda m: m.build_battery_request(1, dest_id=3), "zvis_build_battery_request_with_dest", (u32(1), u8(3))),
    (lambda m: m.build_runtime_info_request(4), "zvis_build_runtime_info_request", (u32(4),)),
    (lambda m: m.build_sensor_config_request(5, 2), "zvis_build_sensor_config_request_with_dest", (u32(5), u8(2))),
    (lambda m: m.build_device_status_request(2**32 - 1), "zvis_build_device_status_request", (u32(2**32 - 1),)),
    (lambda m: m.build_start_sensor_stream_request(1), "zvis_build_start_sensor_stream_request", (u32(1),)),
    (lambda m: m.build_stop_sensor_stream_request(1, 3), "zvis_build_stop_sensor_stream_request_with_dest",
     (u32(1), u8(3))),
    (lambda m: m.build_set_sensor_config_request(1, 100), "zvis_build_set_sensor_config_request", (u32(1), u32(100))),
    (lambda m: m.build_enable_sensor_stream_request(1, 50), "zvis_build_enable_sensor_stream_request",
     (u32(1), u32(50))),
    (lambda m: m.build_enable_sensor_stream_request(1, 0, 3), "zvis_build_enable_sensor_stream_request_with_dest",
     (u32(1), u32(0), u8(3))),
    (lambda m: m.build_sensor_stream_config_request(1), "zvis_build_sensor_stream_config_request",
     (u32(1), u8(2), u32(50), u8(1), u8(0), u8(0), b(True), b(False), b(True), b(True), b(True))),
    (lambda m: m.build_sensor_stream_config_request(
        7, 3, 200, pressure_mode="BOTH", shear_mode="Raw", imu_mode="both", pressure_enabled=False,
        shear_enabled=True, acc_enabled=False, gyro_enabled=True, start_stream=False),
     "zvis_build_sensor_stream_config_request",
     (u32(7), u8(3), u32(200), u8(2), u8(1), u8(2), b(False), b(True), b(False), b(True), b(False))),
]


@pytest.mark.parametrize("index", range(len(PAIRS)))
def test_same_frame_as_c_builder(mod, core, index):
    py_call, c_name, c_args = PAIRS[index]
    assert without_timestamp(py_call(mod)) == without_timestamp(c_build(core, c_name, *c_args))


def test_payload_examples(mod):
    cases = [
        (mod.build_battery_request(1), bytes.fromhex("0801 6001")),
        (mod.build_start_sensor_stream_request(1), bytes.fromhex("0801 FA01020801")),
        (mod.build_enable_sensor_stream_request(1, 0),
         bytes.fromhex("0801 F20108 0A00 12021801 1A00 FA01020802")),
        (mod.build_sensor_stream_config_request(1), mod.build_enable_sensor_stream_request(1, 50)),
    ]
    for frame, expected in cases:
        if not expected.startswith(b"ZVRK"):
            assert frame[9] == 2  # default destination
            fields = [(n, v) for n, v in parse_fields(split_frame(frame)[1]) if n != 2]
            assert fields == [(n, v) for n, v in parse_fields(expected)]
        else:
            assert without_timestamp(frame) == without_timestamp(expected)


def test_factory_config_request(mod):
    frame = mod.build_set_factory_config_request(3, "SN1", 7, "", "AA:BB", "key", dest_id=3)
    header, payload = split_frame(frame)
    assert header[-2] == 3
    fields = dict((n, v) for n, v in parse_fields(payload) if n != 2)
    assert fields[1] == 3
    factory = parse_fields(fields[32])
    assert factory == [(1, b"SN1"), (2, 7), (4, b"AA:BB"), (7, b"key")]  # empty model name left out

    negative = dict(parse_fields(split_frame(mod.build_set_factory_config_request(1, "", -1, "", "", ""))[1]))
    assert parse_fields(negative[32]) == [(2, 2**64 - 1)]  # int32 -1 as a ten-byte varint

    with pytest.raises(ValueError, match=r"^payload too large: \d+ > 16384$"):
        mod.build_set_factory_config_request(1, "x" * 20000, 2, "", "", "")


@pytest.mark.parametrize("kwargs,message", [
    ({"imu_mode": "fast"}, "invalid imu mode \"fast\"; expected 'calibrated', 'raw', or 'both'"),
    ({"imu_mode": "x", "pressure_mode": "y"}, "invalid imu mode \"x\"; expected 'calibrated', 'raw', or 'both'"),
    ({"pressure_mode": "Ra\"w"}, "invalid pressure mode \"Ra\\\"w\"; expected 'calibrated', 'raw', or 'both'"),
    ({"shear_mode": "a\\b\n"}, "invalid shear mode \"a\\\\b\\n\"; expected 'calibrated', 'raw', or 'both'"),
])
def test_bad_mode_strings(mod, kwargs, message):
    with pytest.raises(ValueError) as info:
        mod.build_sensor_stream_config_request(1, **kwargs)
    assert str(info.value) == message


def test_modes_are_checked_after_all_arguments(mod):
    with pytest.raises(TypeError, match="argument 'start_stream'"):
        mod.build_sensor_stream_config_request(1, imu_mode="bad", start_stream=None)
