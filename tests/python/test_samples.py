"""zvis.SampleParser / SampleBatch: the columnar path against the JSON texts of
ra_rirave_div.StreamParser, absent fields, gaps and repeats, host time, the
bulk entry point, errors, pandas."""
import json
import math
import random
import sys

import numpy as np
import pytest

import zvis
from insole import f_bytes, f_packed, f_varint, frame, imu, sensor, device_event
from zvis._core import native

DEVICE_IDS = {"DEVICE_LEFT": 2, "DEVICE_RIGHT": 3}
BATTERY_STATUS = {"BATTERY_STATUS_CHARGING": 1, "BATTERY_STATUS_FULL": 2, "BATTERY_STATUS_FAULT": 3}


def shear(x=(), y=(), raw_x=(), raw_y=()) -> bytes:
    return f_packed(1, x) + f_packed(2, y) + f_packed(3, raw_x) + f_packed(4, raw_y)


def battery(pct=0, mv=0, status=0) -> bytes:
    return f_varint(1, pct) + f_varint(2, mv) + f_varint(3, status)


def sample_payload(seq, ts, *, device_id=2, pressure=(), raw_pressure=(), imu_body=None, shear_body=None,
                   battery_body=None, pressure_present=None) -> bytes:
    """A sensor message; pressure_present=True writes an empty pressureData."""
    body = f_varint(1, device_id) + f_varint(2, ts) + f_varint(3, seq)
    if imu_body is not None:
        body += f_bytes(10, imu_body)
    if pressure or raw_pressure or pressure_present:
        body += f_bytes(11, f_packed(1, pressure) + f_packed(2, raw_pressure))
    if shear_body is not None:
        body += f_bytes(12, shear_body)
    if battery_body is not None:
        body += f_bytes(20, battery_body)
    return f_bytes(30, body)


def random_sample(rng: random.Random, seq: int, ts: int) -> bytes:
    def val():
        return 0 if rng.random() < 0.2 else rng.randint(-5000, 5000)

    def lst(n):
        return [val() for _ in range(rng.randint(0, n))]

    kw = {}
    if rng.random() < 0.7:
        kw["pressure"] = lst(48)
    if rng.random() < 0.3:
        kw["raw_pressure"] = lst(48)
    if rng.random() < 0.5:
        kw["imu_body"] = imu(acc=(val(), val(), val()), gyro=(val(), val(), val()),
                             raw_acc=(val(), val(), val()),
                             acc_scale=rng.choice([0.0, 0.48828125, 0.1, math.inf, math.nan]),
                             gyro_scale=rng.choice([0.0, 0.061, math.nan]))
    if rng.random() < 0.4:
        kw["shear_body"] = shear(lst(3), lst(3), lst(3), lst(3))
    if rng.random() < 0.3:
        kw["battery_body"] = battery(rng.randint(0, 100), rng.choice([0, 3900]), rng.randint(0, 3))
    return sample_payload(seq, ts, device_id=rng.choice([0, 2, 3]), **kw)


def random_stream(seed: int):
    """(bytes, chunk ends) of a stream with garbage, bad checksums, legacy
    pressure, absent fields, gaps, repeats, mock frames, other messages and
    an undecodable payload."""
    rng = random.Random(seed)
    frames = []
    seq, ts = 1, 1000
    sent = []
    for i in range(500):
        r = rng.random()
        if r < 0.05:
            frames.append(bytes(rng.randint(0x30, 0x45) for _ in range(rng.randint(1, 7))))  # no 'Z'
        elif r < 0.08:
            frames.append(frame(device_event(ts, 6)))
        elif r < 0.10 and sent:
            frames.extend(sent[-rng.randint(1, min(3, len(sent))):])  # a reconnect resends
        elif r < 0.11:
            frames.append(frame(b"\x08\x80"))  # undecodable
        else:
            seq += rng.choice([1] * 8 + [2, 4])
            ts += 20
            if r < 0.20:
                f = native.mock_sample_frame("left", seq)
            else:
                f = frame(random_sample(rng, seq, ts), bad_crc=rng.random() < 0.05)
            frames.append(f)
            sent.append(f)
    data = b"".join(frames)
    ends, at = [], 0
    while at < len(data):
        at = min(len(data), at + rng.randint(1, 244))
        ends.append(at)
    return data, ends


def json_messages(mod, data, ends, strict):
    """StreamParser's sensor messages as dicts, and its final stats."""
    p = mod.StreamParser(strict_crc=strict)
    out, start = [], 0
    for end in ends + [len(data)]:
        chunk = data[start:end]
        start = end
        while True:
            try:
                out += p.push(chunk)
                break
            except ValueError:
                chunk = b""  # the frames after the bad one come with the next call
    return [json.loads(t)["sensorData"] for t in out if "sensorData" in json.loads(t)], p.stats()


def expected_rows(messages):
    """What the columns must hold: repeats (same seq and time) dropped, gap
    counted from the previous kept sample."""
    rows, seen, last = [], set(), None
    for m in messages:
        key = (m.get("seqNum", 0), m.get("timestampMs", 0))
        if key in seen:
            continue
        seen.add(key)
        seq = key[0]
        diff = None if last is None else (seq - last) % 2**32
        gap = 0 if diff in (None, 1) else diff - 1 if 2 <= diff <= 1000 else -1
        last = seq
        rows.append((m, gap))
    return rows


def padded(values, width):
    return (values + [0] * width)[:width], min(len(values), width)


def check_row(b, i, m, gap):
    assert b.seq[i] == m.get("seqNum", 0)
    assert b.device_time_ms[i] == m.get("timestampMs", 0)
    assert b.gap[i] == gap
    assert b.device_id[i] == DEVICE_IDS.get(m.get("deviceId"), 0)
    p = m.get("pressureData", {})
    for column, key, width in [("pressure", "pressure", 48), ("raw_pressure", "rawPressure", 48)]:
        values, count = padded(p.get(key, []), width)
        assert getattr(b, column + "_count")[i] == count, column
        assert getattr(b, column)[i].tolist() == values, column
    s = m.get("shearData", {})
    for column, key in [("shear_x", "shearForceX"), ("shear_y", "shearForceY"), ("raw_shear_x", "rawShearX"),
                        ("raw_shear_y", "rawShearY")]:
        values, count = padded(s.get(key, []), 3)
        assert getattr(b, column + "_count")[i] == count, column
        assert getattr(b, column)[i].tolist() == values, column
    u = m.get("imuData")
    assert b.has_imu[i] == (u is not None)
    for axis, a in enumerate("xyz"):
        for column, key in [("acc", f"acc_{a}_mg"), ("gyro", f"gyro_{a}_dps")]:
            got = getattr(b, column)[i, axis]
            want = (u or {}).get(key)  # absent, or left out as not finite
            assert (math.isnan(got) if want is None else got == want), (column, axis)
    bat = m.get("batteryData")
    assert b.has_battery[i] == (bat is not None)
    bat = bat or {}
    assert (b.battery_pct[i], b.battery_voltage_mv[i], b.battery_status[i]) == (
        bat.get("batteryPct", 0), bat.get("voltageMv", 0), BATTERY_STATUS.get(bat.get("status"), 0))


@pytest.mark.parametrize("strict", [False, True])
def test_agrees_with_stream_parser_json(mod, strict):
    data, ends = random_stream(5 if strict else 6)
    messages, json_stats = json_messages(mod, data, ends, strict)
    rows = expected_rows(messages)

    parser = zvis.SampleParser("left", strict_crc=strict)
    batches, start = [], 0
    for end in ends:
        batches.append(parser.push(data[start:end]))
        start = end
    b = zvis.SampleBatch.concat(batches)

    assert len(rows) > 300 and len(b) == len(rows)
    for i, (m, gap) in enumerate(rows):
        check_row(b, i, m, gap)
    stats = parser.stats()
    assert {k: stats[k] for k in json_stats} == json_stats
    assert stats["duplicates"] == len(messages) - len(rows) > 0
    assert stats["decode_failures"] == stats["protobuf_errors"] > 0
    assert json_stats["crc_errors"] > 0 and json_stats["packets_lost"] > 0


ZERO_IMU = imu()


@pytest.mark.parametrize("payload,column,present", [
    (sample_payload(1, 20, pressure_present=True), "pressure_count", 0),
    (sample_payload(1, 20, pressure=[0] * 48), "pressure_count", 48),
    (sample_payload(1, 20), "pressure_count", 0),
    (sample_payload(1, 20, raw_pressure=[0, 0]), "raw_pressure_count", 2),
    (sample_payload(1, 20, shear_body=shear(y=[0])), "shear_y_count", 1),
    (sample_payload(1, 20, shear_body=shear(y=[0])), "shear_x_count", 0),
    (sample_payload(1, 20, imu_body=ZERO_IMU), "has_imu", True),
    (sample_payload(1, 20), "has_imu", False),
    (sample_payload(1, 20, battery_body=b""), "has_battery", True),
    (sample_payload(1, 20), "has_battery", False),
])
def test_absent_is_not_zero(payload, column, present):
    b = zvis.SampleParser("right").push(frame(payload))
    assert getattr(b, column).tolist() == [present]
    if column == "has_imu":
        assert (b.acc[0] == 0).all() if present else np.isnan(b.acc[0]).all()


def test_reconnect_repeats_dropped_and_gap_marked():
    frames = [frame(sensor(seq=s, ts=20 * s)) for s in range(1, 8)]
    p = zvis.SampleParser("left")
    first = p.push(b"".join(frames[:4]) + frames[4][:10])  # 1..4, then the link drops mid-frame
    p.reset_stream()
    # The insole resends 3 and 4, lost 5 and 6 in the gap, then goes on with 7.
    second = p.push(frames[2] + frames[3] + frames[6])
    assert first.seq.tolist() == [1, 2, 3, 4]
    assert second.seq.tolist() == [7] and second.gap.tolist() == [2]
    assert p.stats()["duplicates"] == 2


def test_push_chunks_equals_push_one_by_one():
    data, ends = random_stream(9)
    rng = random.Random(1)
    times = [rng.choice([-1, 10**9 + 1000 * i]) for i in range(len(ends))]
    one = zvis.SampleParser("right", origin_ns=10**9)
    start, batches = 0, []
    for end, t in zip(ends, times):
        batches.append(one.push(data[start:end], None if t < 0 else t))
        start = end
    bulk = zvis.SampleParser("right", origin_ns=10**9)
    got = bulk.push_chunks(data, np.array(ends), np.array(times))
    assert got == zvis.SampleBatch.concat(batches) and len(got) > 300
    assert bulk.stats() == one.stats()
    # A sample's host time is its chunk's.
    known = got.host_time_ns >= 0
    assert set(got.host_time_ns[known].tolist()) <= set(times) and (~known).any()


def test_host_time_of_any_integer_type():
    frames = [frame(sensor(seq=s, ts=20 * s)) for s in (1, 2)]
    p = zvis.SampleParser("left")
    got = [p.push(frames[0], np.int64(7)), p.push(frames[1], 9)]
    assert [b.host_time_ns.tolist() for b in got] == [[7], [9]]


def test_time_axis_without_host_times_is_device_seconds():
    p = zvis.SampleParser("left")
    b = p.push(b"".join(frame(sensor(seq=s, ts=5000 + 20 * s)) for s in range(1, 4)))
    assert b.host_time_ns.tolist() == [-1, -1, -1]
    np.testing.assert_allclose(b.time_s, [0.0, 0.02, 0.04])


@pytest.mark.parametrize("seed", [3, 4])
def test_one_push_of_a_whole_capture_equals_notifications(seed):
    # Far beyond the parser's buffer, with everything a stream can hold.
    data, ends = random_stream(seed)
    data += b"".join(native.mock_sample_frame("right", n) for n in range(5000, 6000))
    assert len(data) > 16394 * 10
    whole, pieces = zvis.SampleParser("right"), zvis.SampleParser("right")
    got = whole.push(data)
    want = zvis.SampleBatch.concat([pieces.push(data[i:i + 244]) for i in range(0, len(data), 244)])
    assert got == want and len(got) > 1300
    assert whole.stats() == pieces.stats() and whole.stats()["buffer_overflows"] == 0


def _columns_of_one():
    return zvis.SampleParser("left").push(frame(sensor(seq=1, ts=20))).columns()


@pytest.mark.parametrize("call,error,text", [
    (lambda: zvis.SampleParser("middle"), ValueError, "'left' or 'right'"),
    (lambda: zvis.SampleParser("left").push("text"), TypeError, "chunk"),
    (lambda: zvis.SampleParser("left").push(b"", -5), ValueError, "host_time_ns"),
    (lambda: zvis.SampleParser("left").push(b"", 1.5), TypeError, "host_time_ns"),
    (lambda: zvis.SampleParser("left").push_chunks(b"abc", [1, 3], [0]), ValueError, "differ in length"),
    (lambda: zvis.SampleParser("left").push_chunks(b"abc", [2, 1], [0, 0]), ValueError, "non-decreasing"),
    (lambda: zvis.SampleParser("left").push_chunks(b"abc", [4], [0]), ValueError, "0..3"),
    (lambda: zvis.SampleParser("left").push_chunks(b"abc", [2], [0]), ValueError, "must be len"),
    (lambda: zvis.SampleBatch(), TypeError, "SampleParser"),
    (lambda: zvis.SampleBatch.from_arrays("left", {"seq": [1]}), ValueError, "missing columns: device_time_ms"),
    (lambda: zvis.SampleBatch.from_arrays("left", _columns_of_one() | {"pressure": np.zeros((1, 47))}),
     ValueError, r"'pressure' has shape \(1, 47\), expected \(N, 48\)"),
    (lambda: zvis.SampleBatch.from_arrays("left", _columns_of_one() | {"gap": [0, 0]}), ValueError,
     "'gap' has 2 rows, others 1"),
    (lambda: zvis.SampleBatch.concat([]), ValueError, "at least one"),
    (lambda: zvis.SampleBatch.concat([zvis.SampleBatch.empty("left"), zvis.SampleBatch.empty("right")]),
     ValueError, "different feet"),
])
def test_errors_say_what_to_do(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_bad_table_changes_nothing():
    p = zvis.SampleParser("left")
    whole = frame(sensor(seq=1, ts=20))
    with pytest.raises(ValueError):
        p.push_chunks(whole, [len(whole) + 1], [0])
    assert p.stats()["frames_received"] == 0 and len(p.push(whole)) == 1


def test_to_pandas_marks_absent_values():
    pd = pytest.importorskip("pandas")
    payloads = [sample_payload(1, 20, pressure=[5, 0], imu_body=imu(acc=(2, 0, 0), acc_scale=0.5),
                               battery_body=battery(80, 3900, 1)),
                sample_payload(2, 40, raw_pressure=[7] * 48, shear_body=shear(x=[1, 2, 3], y=[4, 5, 6]))]
    b = zvis.SampleParser("right").push(b"".join(frame(p) for p in payloads), 123)
    df = b.to_pandas()
    assert df["foot"].tolist() == ["right", "right"]
    assert df["p0"].tolist() == [5, 7] and df["p1"].tolist() == [0, 7]
    assert df["p2"].isna().tolist() == [True, False]
    assert df["host_time_ns"].tolist() == [123, 123]
    assert df["acc_x_mg"].iloc[0] == 1.0 and math.isnan(df["acc_x_mg"].iloc[1])
    assert df["shear_x0"].isna().tolist() == [True, False]
    assert df["battery_pct"].isna().tolist() == [False, True] and df["battery_status"].iloc[0] == 1
    assert "raw_p0" not in df and b.to_pandas(raw=True)["raw_p47"].tolist()[1] == 7
    none = zvis.SampleParser("left").push(frame(sensor(seq=1, ts=20)))
    assert pd.isna(none.to_pandas()["host_time_ns"].iloc[0])


def test_to_pandas_without_pandas_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    b = zvis.SampleParser("left").push(frame(sensor(seq=1, ts=20)))
    with pytest.raises(ImportError, match=r"ra_rirave_div\[pandas\]"):
        b.to_pandas()




def test_time_axis_never_goes_back():
    # The link gets faster after a while (60 ms late, then 5 ms): the clock
    # map finds a lower envelope and moves its line back, yet a foot's time_s
    # must stay ordered, so that both feet can be merged by it as they stream.
    rng = random.Random(4)
    p = zvis.SampleParser("left", origin_ns=0)
    batches = []
    for k in range(3000):
        delay_ms = 60 if k < 1500 else 5
        host = 10**9 + k * 20_000_000 + (delay_ms + rng.randint(0, 3)) * 1_000_000
        batches.append(p.push(frame(sensor(seq=k + 1, ts=(7_000 + 20 * k) % 2**32)), host))
    t = zvis.SampleBatch.concat(batches).time_s
    assert len(t) == 3000 and (np.diff(t) >= 0).all()
