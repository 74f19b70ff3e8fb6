"""The device side of the codec (zvis._native.read_requests and
encode_response): what a virtual insole reads from its RX characteristic and
writes to TX, checked against the kit's own builders and StreamParser."""
from __future__ import annotations

import json
from types import MappingProxyType
from typing import Any

import pytest
import ra_rirave_div as rr

from zvis._core import native

BUILT = [
    rr.build_device_info_request(1),
    rr.build_runtime_info_request(2, 3),
    rr.build_battery_request(3),
    rr.build_sensor_config_request(4),
    rr.build_device_status_request(5),
    rr.build_get_factory_config_request(6),
    rr.build_set_factory_config_request(7, "SN-1", 3, "Model", "AA:BB:CC", "key"),
    rr.build_set_sensor_config_request(8, 100),
    rr.build_enable_sensor_stream_request(9, 0),
    rr.build_start_sensor_stream_request(10),
    rr.build_stop_sensor_stream_request(11),
    rr.build_sensor_stream_config_request(12, 3, 25, "both", "raw", "raw", True, True, True, False, False),
]


def read_in_pieces(data: bytes, size: int) -> tuple[list[dict[str, Any]], list[str]]:
    """Feeds data as writes of `size` bytes, keeping the unconsumed tail as
    the virtual insole does."""
    pending = b""
    requests: list[dict[str, Any]] = []
    errors: list[str] = []
    for start in range(0, len(data), size):
        pending += data[start:start + size]
        got, bad, consumed = native.read_requests(pending)
        pending = pending[consumed:]
        requests += got
        errors += bad
    assert pending == b""
    return requests, errors


@pytest.mark.parametrize("size", [1, 7, 20, 244, 10_000])
def test_builder_frames_read_back_in_any_pieces(size: int) -> None:
    whole, errors = native.read_requests(b"".join(BUILT))[:2]
    assert errors == []
    assert [r["msg_id"] for r in whole] == list(range(1, 13))
    assert read_in_pieces(b"".join(BUILT), size) == (whole, [])


def test_request_contents() -> None:
    requests = {r["msg_id"]: r for r in native.read_requests(b"".join(BUILT))[0]}
    assert requests[2]["dst_id"] == 3 and requests[2]["get_runtime_info"]
    assert not requests[2]["get_battery_data"]
    assert requests[7]["set_factory_config"] == {"serial_number": "SN-1", "device_id": 3, "model_name": "Model",
                                                 "mac_address": "AA:BB:CC", "factory_key": "key"}
    assert requests[8]["set_sensor_config"]["imu_config"]["sample_rate_hz"] == 100
    assert requests[9]["stream_control"] == {"command": 2}  # rate 0 stops
    assert "stream_control" not in requests[12]  # start_stream=False sends none
    config = requests[12]["set_sensor_config"]
    assert config["shear_config"] == {"subscription": True, "sample_rate_hz": 25, "mode": 1}
    assert config["imu_config"]["gyro_subscription"] is False and config["imu_config"]["mode"] == 1
    assert requests[1]["timestamp_ms"] > 1_600_000_000_000  # the builder's wall clock


def test_garbage_and_damaged_frames_are_reported_and_skipped() -> None:
    good = rr.build_battery_request(1)
    damaged = bytearray(rr.build_battery_request(2))
    damaged[12] ^= 0x01
    requests, errors, consumed = native.read_requests(b"\x00\x01\x02" + bytes(damaged) + good)
    assert [r["msg_id"] for r in requests] == [1]
    assert any(e.startswith("invalid crc16: expected") for e in errors)
    assert "skipped 3 bytes outside any frame" in errors
    assert consumed == 3 + len(damaged) + len(good)


def test_half_a_frame_is_left_for_the_next_write() -> None:
    frame = rr.build_device_info_request(1)
    assert native.read_requests(frame[:5]) == ([], [], 0)
    assert native.read_requests(frame[:15]) == ([], [], 0)


# response dict -> what the kit's StreamParser makes of its frame
RESPONSES = [
    ({"msg_id": 4, "battery_data": {"battery_pct": 90, "voltage_mv": 4100, "status": 1}},
     {"msgId": 4, "batteryData": {"batteryPct": 90, "voltageMv": 4100, "status": "BATTERY_STATUS_CHARGING"}}),
    ({"msg_id": 1, "device_status": {}, "device_info": None},  # present-empty vs absent
     {"msgId": 1, "deviceStatus": {}}),
    ({"err_code": 3, "runtime_info": {"boot_time": 2**40, "uptime_ms": 5}},
     {"errCode": "PARAM_ERROR", "runtimeInfo": {"bootTime": str(2**40), "uptimeMs": "5"}}),  # 64-bit as text
    ({"ota_resp": {"state": 1, "offset": 512}}, {"otaResp": {"offset": 512, "state": "DOWNLOADING"}}),
    ({"sensor_config": {"shear_config": {"subscription": True, "shear_offset": {"shear_offset_x": -3}}}},
     {"sensorConfig": {"shearConfig": {"shearOffset": {"shearOffsetX": -3}, "subscription": True}}}),
    (MappingProxyType({"battery_data": MappingProxyType({"battery_pct": 5})}),  # any mapping
     {"batteryData": {"batteryPct": 5}}),
]


@pytest.mark.parametrize("fields, expected", RESPONSES)
def test_responses_decode_as_sent(fields: dict[str, Any], expected: dict[str, Any]) -> None:
    frame = native.encode_response(fields, rr.DEVICE_RIGHT)
    assert frame[8:10] == bytes([rr.DEVICE_RIGHT, 1])  # from the insole to the host
    [text] = rr.StreamParser().push(frame)
    assert json.loads(text) == expected


def test_sensor_data_round_trips_through_the_kit() -> None:
    pressure = list(range(-5, 43))
    fields = {"sensor_data": {
        "device_id": 2, "timestamp_ms": 2**32 - 1, "seq_num": 77,
        "pressure_data": {"raw_pressure": pressure},
        "shear_data": {"shear_force_x": [1, -2, 3], "shear_force_y": [0, 0, 9]},
        "imu_data": {"acc_z": 2048, "gyro_x": -16, "acc_scale": 0.48828125, "gyro_scale": 0.06103515625},
    }}
    [text] = rr.StreamParser().push(native.encode_response(fields, 2))
    data = json.loads(text)["sensorData"]
    assert data["seqNum"] == 77 and data["timestampMs"] == 2**32 - 1
    assert data["pressureData"]["rawPressure"] == pressure
    assert data["shearData"]["shearForceX"] == [1, -2, 3]
    assert data["imuData"]["accZ"] == 2048 and data["imuData"]["gyroX"] == -16


@pytest.mark.parametrize("fields, error, text", [
    ({"battery": {}}, ValueError, "InsoleResp has no field 'battery'"),
    ({"battery_data": {"battery_pct": -1}}, OverflowError, "InsoleResp.battery_data: BatteryData.battery_pct: "),
    ({"sensor_data": {"pressure_data": {"pressure": ["x"]}}}, TypeError, "PressureData.pressure: "),
    ({"ota_resp": [1]}, TypeError, "InsoleResp.ota_resp: OtaResp must be a mapping, not list"),
    ({"factory_config": {"factory_key": "x" * 20_000}}, ValueError, "payload too large: "),
])
def test_bad_response_fields_name_where_they_are(fields: dict[str, Any], error: type, text: str) -> None:
    with pytest.raises(error) as info:
        native.encode_response(fields, 2)
    assert text in str(info.value)
