"""StreamParser: counters, sequence tracking, fallback, JSON texts, errors."""
import gc
import json
import math
import struct
import sys

import pytest

from insole import f_bytes, f_varint, frame, imu, sensor, device_event
import zvis_cli

ZERO_STATS = {"frames_received": 0, "crc_errors": 0, "protobuf_errors": 0, "dropped_bytes": 0,
              "buffer_overflows": 0, "packets_lost": 0, "sequence_discontinuities": 0, "last_seq": None,
              "buffered_bytes": 0}


def canonical(text: str) -> str:
    return json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_new_parser_and_options(mod):
    p = mod.StreamParser()
    assert p.stats() == ZERO_STATS
    assert list(p.stats()) == list(ZERO_STATS)
    assert p.push(b"") == []
    bad = frame(sensor(seq=1, pressure=[1]), bad_crc=True)
    raw_only = frame(sensor(seq=1, raw_pressure=[4, 5, 6]))

    lenient, strict, no_fallback = mod.StreamParser(), mod.StreamParser(True), mod.StreamParser(
        legacy_pressure_fallback=False)
    assert len(lenient.push(bad)) == 1
    assert {k: lenient.stats()[k] for k in ("crc_errors", "frames_received")} == {"crc_errors": 1, "frames_received": 1}
    assert strict.push(bad) == []
    assert {k: strict.stats()[k] for k in ("crc_errors", "frames_received")} == {"crc_errors": 1, "frames_received": 0}
    # strict_crc=True alone keeps the fallback; the fallback option alone keeps lenient checksums
    assert json.loads(strict.push(raw_only)[0])["sensorData"]["pressureData"] == {
        "pressure": [4, 5, 6], "rawPressure": [4, 5, 6]}
    assert json.loads(no_fallback.push(raw_only)[0])["sensorData"]["pressureData"] == {"rawPressure": [4, 5, 6]}
    assert len(no_fallback.push(bad)) == 1


def test_fallback_never_touches_filled_pressure(mod):
    p = mod.StreamParser()
    out = p.push(frame(sensor(seq=1, pressure=[1, 2], raw_pressure=[7, 8, 9])))
    assert json.loads(out[0])["sensorData"]["pressureData"] == {"pressure": [1, 2], "rawPressure": [7, 8, 9]}


def test_split_frame_and_buffered_len(mod):
    data = frame(sensor(seq=3, imu_body=imu(acc=(1, 2, 3))))
    p = mod.StreamParser()
    assert p.push(data[:10]) == []
    assert p.buffered_len() == 10 and p.stats()["buffered_bytes"] == 10
    out = p.push(data[10:])
    assert len(out) == 1 and p.buffered_len() == 0
    assert p.stats()["frames_received"] == 1 and p.stats()["last_seq"] == 3


@pytest.mark.parametrize("seqs,discontinuities,lost,diffs", [
    ([5, 6, 7], 0, 0, []),
    ([5, 9], 1, 3, [(5, 9, 4)]),
    ([5, 5], 1, 0, [(5, 5, 0)]),
    ([9, 5], 1, 0, [(9, 5, 4294967292)]),
    ([4294967295, 0], 0, 0, []),
    ([10, 1010], 1, 999, [(10, 1010, 1000)]),
    ([10, 1011], 1, 0, [(10, 1011, 1001)]),
])
def test_sequence_tracking(mod, logging_on, capfd, seqs, discontinuities, lost, diffs):
    p = mod.StreamParser()
    capfd.readouterr()
    for s in seqs:
        p.push(frame(sensor(seq=s)))
        p.push(frame(device_event(1, 6)))  # no sensor_data: not part of the sequence
    st = p.stats()
    assert (st["sequence_discontinuities"], st["packets_lost"], st["last_seq"]) == (discontinuities, lost, seqs[-1])
    warnings = [l for l in capfd.readouterr().out.splitlines() if "SeqNum" in l]
    assert warnings == [f"[Core][WARN][python] [ra_rirave_div] Python Insole SeqNum not continuous: {a} -> {b} "
                        f"(diff {d})" for a, b, d in diffs]


def test_derived_imu_values(mod):
    p = mod.StreamParser()
    out = p.push(frame(sensor(seq=1, imu_body=imu(raw_acc=(100, 0, 0), gyro=(16, 0, -3)))))
    d = json.loads(out[0])["sensorData"]["imuData"]
    assert d["accXMg"] == d["acc_x_mg"] == 48.828125
    assert d["gyroXDps"] == d["gyro_x_dps"] == 0.9765625
    assert d["gyroZDps"] == d["gyro_z_dps"] == -3 * 0.06103515625
    assert d["accYMg"] == 0.0 and d["rawAccX"] == 100 and "accX" not in d
    assert len(d) == 12 + 3  # derived members + rawAccX, gyroX, gyroZ
    assert '"accYMg":0.0' in out[0]

    scaled = json.loads(p.push(frame(sensor(seq=2, imu_body=imu(acc=(3, 0, 0), acc_scale=0.1))))[0])
    product = struct.unpack("<f", struct.pack("<f", 3 * struct.unpack("<f", struct.pack("<f", 0.1))[0]))[0]
    assert scaled["sensorData"]["imuData"]["accXMg"] == product != 0.3
    assert scaled["sensorData"]["imuData"]["accScale"] == struct.unpack("<f", struct.pack("<f", 0.1))[0]

    nan = json.loads(p.push(frame(sensor(seq=3, imu_body=imu(acc=(1, 1, 1), acc_scale=float("nan")))))[0])
    nan_imu = nan["sensorData"]["imuData"]
    assert nan_imu["accScale"] is None
    assert not any(k in nan_imu for k in ("accXMg", "acc_x_mg", "accZMg", "acc_z_mg"))
    assert nan_imu["gyroXDps"] == 0.0

    no_imu = p.push(frame(sensor(seq=4, pressure=[1])))[0]
    assert no_imu == '{"sensorData":{"deviceId":"DEVICE_LEFT","pressureData":{"pressure":[1]},"seqNum":4}}'


# (payload, expected text) through the whole parser: the JSON form of messages
JSON_CASES = [
    (b"", "{}"),
    (f_bytes(14, b""), '{"deviceStatus":{}}'),
    (f_bytes(11, f_varint(2, 86400000)), '{"runtimeInfo":{"uptimeMs":"86400000"}}'),
    (f_bytes(30, f_bytes(10, imu(raw_acc=(-5, 0, 0), acc_scale=-0.0))),
     '{"sensorData":{"imuData":{"accXMg":-2.44140625,"accYMg":0.0,"accZMg":0.0,"acc_x_mg":-2.44140625,'
     '"acc_y_mg":0.0,"acc_z_mg":0.0,"gyroXDps":0.0,"gyroYDps":0.0,"gyroZDps":0.0,"gyro_x_dps":0.0,'
     '"gyro_y_dps":0.0,"gyro_z_dps":0.0,"rawAccX":-5}}}'),
    (f_varint(1, 5) + f_bytes(30, f_varint(1, 3) + f_varint(2, 1000) + f_varint(3, 7)
                              + f_bytes(11, f_bytes(1, bytes([1, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                0xFF, 0x01])))),
     '{"msgId":5,"sensorData":{"deviceId":"DEVICE_RIGHT","pressureData":{"pressure":[1,0,-2]},"seqNum":7,'
     '"timestampMs":1000}}'),
    (f_bytes(10, f_varint(1, 3) + f_bytes(2, "sn\u00e9\"".encode()) + f_varint(3, 9)),
     '{"deviceInfo":{"deviceId":"DEVICE_RIGHT","productId":9,"serialNumber":"sn\u00e9\\""}}'),
    (f_bytes(50, f_varint(1, 2) + f_varint(2, 512) + f_varint(3, 7)),
     '{"otaResp":{"offset":512,"result":"OTA_RESULT_ERR_BUSY","state":"DOWNLOAD_FINISHED"}}'),
]


@pytest.mark.parametrize("payload,expected", JSON_CASES)
def test_json_texts(mod, payload, expected):
    out = mod.StreamParser().push(frame(payload))
    assert out == [expected]
    assert canonical(out[0]) == out[0]


def test_texts_are_sorted_compact_json_with_float_forms(mod):
    p = mod.StreamParser()
    body = sensor(seq=9, ts=123, imu_body=imu(acc=(1, -2, 3), gyro=(4, 5, 6), raw_acc=(7, 8, 9),
                                             raw_gyro=(10, 11, 12), acc_scale=2.0, gyro_scale=1e-7),
                  pressure=list(range(48)), battery=f_varint(1, 80) + f_varint(2, 3900) + f_varint(3, 1))
    text = p.push(frame(body))[0]
    assert canonical(text) == text  # key order, separators and float forms as Python writes them
    assert '"accScale":2.0' in text and '"gyroScale":1.0000000116860974e-07' in text
    assert '"batteryData":{"batteryPct":80,"status":"BATTERY_STATUS_CHARGING","voltageMv":3900}' in text


@pytest.mark.parametrize("payload,message", [
    (f_bytes(30, f_varint(1, 1)), "Invalid variant 1"),
    (f_varint(2, 9), "Invalid variant 9"),
    (f_bytes(50, f_varint(1, 6)), "Invalid variant 6"),
    (f_bytes(50, f_varint(3, 8)), "Invalid variant 8"),
    (f_varint(2, 9) + f_bytes(30, f_varint(1, 1)), "Invalid variant 9"),
    (device_event(0, 10), "Invalid variant 10"),
])
def test_conversion_errors(mod, payload, message):
    p = mod.StreamParser()
    with pytest.raises(ValueError) as info:
        p.push(frame(payload))
    assert str(info.value) == message
    assert p.stats()["protobuf_errors"] == 0 and p.stats()["frames_received"] == 1


def test_conversion_error_still_takes_the_sequence_number(mod):
    p = mod.StreamParser()
    with pytest.raises(ValueError, match="Invalid variant 1"):
        p.push(frame(sensor(seq=41, device_id=1)))
    assert p.stats()["last_seq"] == 41


def test_decode_failure_keeps_the_valid_messages_for_the_next_push(mod):
    p = mod.StreamParser()
    good1, good2 = frame(sensor(seq=1)), frame(sensor(seq=2))
    broken = frame(b"\x08")  # truncated varint
    with pytest.raises(ValueError) as info:
        p.push(good1 + broken + good2)
    assert str(info.value).startswith("failed to decode Protobuf message: ")
    st = p.stats()
    assert st["protobuf_errors"] == 1 and st["frames_received"] == 2 and st["last_seq"] == 1
    # the message before the failure, then the one after it, then the new chunk
    out = p.push(frame(sensor(seq=3)))
    assert [json.loads(t)["sensorData"]["seqNum"] for t in out] == [1, 2, 3]
    assert p.stats()["frames_received"] == 4 and p.stats()["sequence_discontinuities"] == 0
    assert p.push(b"") == []


def test_two_failures_in_one_chunk(mod):
    p = mod.StreamParser()
    chunk = frame(sensor(seq=1)) + frame(b"\x08") + frame(sensor(seq=2, device_id=1)) + frame(sensor(seq=3))
    with pytest.raises(ValueError, match="^failed to decode"):
        p.push(chunk)
    with pytest.raises(ValueError, match="^Invalid variant 1$"):
        p.push(b"")
    out = p.push(b"")
    assert [json.loads(t)["sensorData"]["seqNum"] for t in out] == [1, 3]


def test_rejected_data_leaves_state_alone(mod):
    p = mod.StreamParser()
    p.push(frame(sensor(seq=1))[:7])
    before = p.stats()
    with pytest.raises(TypeError):
        p.push(bytearray(frame(sensor(seq=2))))
    assert p.stats() == before


def test_reset_stats_and_reset(mod):
    data = frame(sensor(seq=8))
    p = mod.StreamParser(True, False)
    p.push(frame(sensor(seq=7)) + data[:12])
    p.reset_stats()
    assert p.stats() == dict(ZERO_STATS, buffered_bytes=12)
    assert len(p.push(data[12:])) == 1
    assert p.stats()["frames_received"] == 1 and p.stats()["last_seq"] == 8

    p.push(data[:12])
    p.reset()
    assert p.buffered_len() == 0 and p.stats() == ZERO_STATS
    assert p.push(data[12:]) == []
    # discarded byte by byte; only a possible magic prefix may stay buffered
    st = p.stats()
    assert st["dropped_bytes"] + st["buffered_bytes"] == len(data) - 12 and st["buffered_bytes"] < 4
    assert st["frames_received"] == 0
    # options survive a reset: checksum failures are still dropped
    assert p.push(frame(sensor(seq=1), bad_crc=True)) == []


def test_subclass_of_bytes_is_accepted(mod):
    class Chunk(bytes):
        pass

    assert len(mod.StreamParser().push(data=Chunk(frame(sensor(seq=1))))) == 1


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="collections no longer run inside C calls")
def test_borrow_flags_under_reentrancy(mod):
    """A collection triggered inside a call runs gc callbacks, which may call
    the same parser again: that must fail with the borrow errors."""
    p = mod.StreamParser()
    seen = set()

    def on_gc(phase, info):
        if phase != "start":
            return
        # only calls that change nothing when they do get through
        for call in (p.stats, p.buffered_len, lambda: p.push(b"")):
            try:
                call()
            except RuntimeError as e:
                seen.add(str(e))

    chunk = frame(sensor(seq=1)) * 50
    old = gc.get_threshold()
    gc.callbacks.append(on_gc)
    gc.set_threshold(1)
    # Keeping the results drains the interpreter's free lists of lists and
    # dicts, so that the allocations inside the calls count towards a
    # collection.
    kept = []
    try:
        for _ in range(500):
            kept.append(p.push(chunk))
            kept.append(p.stats())
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(on_gc)
    assert seen == {"Already borrowed", "Already mutably borrowed"}
    assert p.stats()["frames_received"] == 25000  # the parser is usable afterwards


@pytest.fixture(scope="module")
def long_capture() -> bytes:
    """A real capture of the mock insole, several times the parser's buffer."""
    result = zvis_cli.run("capture", "--samples", "1000", "--foot", "left")
    assert result.returncode == 0, result.stderr
    assert len(result.stdout) > 2 * 65536
    return result.stdout


@pytest.mark.parametrize("block", [65536, 16398, 1 << 30], ids=["64K", "just-over-limit", "whole"])
def test_capture_in_large_blocks_loses_nothing(mod, long_capture, block):
    p = mod.StreamParser()
    texts: list[str] = []
    for at in range(0, len(long_capture), block):
        texts += p.push(long_capture[at:at + block])
    assert [json.loads(t)["sensorData"]["seqNum"] for t in texts] == list(range(1, 1001))
    assert p.stats() == dict(ZERO_STATS, frames_received=1000, last_seq=1000)


def test_largest_frame_is_delivered(mod):
    # Long header + 16384-byte payload: 16397 bytes, the largest legal frame.
    # msg_id, and a field unknown to the decoder (skipped) filling the rest
    payload = f_varint(1, 7) + f_bytes(2000, b"x" * (16384 - 6))
    data = frame(payload)
    assert len(payload) == 16384 and len(data) == 16397
    for cut in (len(data), 16394, 1):
        p = mod.StreamParser()
        out = p.push(data[:cut]) + p.push(data[cut:])
        assert [json.loads(t)["msgId"] for t in out] == [7], cut
        assert p.stats()["buffer_overflows"] == 0 and p.buffered_len() == 0


def _f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


# IMU counts across the int32 range times the default and odd scales: the
# text of each physical value is Python's own shortest repr of the single
# precision product, whichever way the writer arrives at it.
IMU_COUNTS = [1, -1, 7, 2048, -340, 99999, 134217, -134218, 2**24, 2**24 + 1, 123456789, 2**31 - 1, -2**31]
# (acc_scale sent, gyro_scale sent); 0 stands for the default units
IMU_SCALES = [(0.0, 0.0), (0.48828125, 0.06103515625), (0.1, 0.1), (3.0, 3.0), (1.5e-5, 1.5e-5), (1e-30, 1e-30)]


@pytest.mark.parametrize("acc_scale,gyro_scale", IMU_SCALES)
def test_derived_imu_text_is_the_shortest_repr(mod, acc_scale, gyro_scale):
    acc_unit = _f32(acc_scale or 0.48828125)
    gyro_unit = _f32(gyro_scale or 0.06103515625)
    p = mod.StreamParser()
    for seq, count in enumerate(IMU_COUNTS, start=1):
        body = imu(acc=(count, 0, 0), gyro=(0, 0, count), acc_scale=acc_scale, gyro_scale=gyro_scale)
        text = p.push(frame(sensor(seq=seq, imu_body=body)))[0]
        acc = repr(_f32(_f32(count) * acc_unit))
        gyro = repr(_f32(_f32(count) * gyro_unit))
        assert f'"accXMg":{acc},' in text and f'"acc_x_mg":{acc},' in text, (count, acc_scale, text)
        assert f'"gyroZDps":{gyro},' in text and f'"gyro_z_dps":{gyro}}}' in text, (count, gyro_scale, text)
