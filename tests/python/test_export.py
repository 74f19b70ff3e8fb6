"""zvis.read and zvis export: recordings and captures to samples of both
feet on one axis, as CSV and Parquet that read back with the same values."""
from __future__ import annotations

import csv
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import zvis
import zvis.export
import zvis_cli
from insole import device_event, f_bytes, f_varint, frame, imu, sensor
from zvis.export import SAMPLE_NAMES, events_path, export
from zvis.mock import mock_chunks
from zvis.recording import RecordingError, RecordingWriter

pd = pytest.importorskip("pandas")

START_NS = 5_000_000_000


DEVICE_EVENT = '{"deviceEvent":{"timestampMs":1234,"type":"EVENT_LOW_BATTERY_POWER_OFF"}}'
BATTERY_REPORT = '{"batteryData":{"batteryPct":77,"voltageMv":3900},"msgId":5}'


def left_frames(n: int) -> list[bytes]:
    """A left insole whose messages leave fields out: a varying number of
    pressures (none for some), IMU on every other sample, sample 7 lost;
    a device event and a battery report between samples."""
    frames = []
    for seq in range(1, n + 1):
        if seq == 7:
            continue
        if seq == 20:
            frames.append(frame(device_event(1234, 2)))
        if seq == 40:
            frames.append(frame(f_varint(1, 5) + f_bytes(12, f_varint(1, 77) + f_varint(2, 3900))))
        body = imu(acc=(100 + seq, -5, 1000), gyro=(3, 2, 1), acc_scale=0.5, gyro_scale=0.25) if seq % 2 else None
        pressure = tuple(range(seq % 49))
        frames.append(frame(sensor(seq=seq, ts=1000 + 20 * seq, imu_body=body, pressure=pressure)))
    return frames


@pytest.fixture(scope="module")
def recording(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("rec") / "walk.zvr"
    with RecordingWriter(path, source="test") as w:
        w.event("left", START_NS, "connected")
        w.event("right", START_NS, "connected")
        lefts = iter(left_frames(148))
        for chunk in mock_chunks(3.0, feet=["right"], start_ns=START_NS):
            w.notification("right", chunk.host_time_ns, chunk.data)
            f = next(lefts, None)
            if f is not None:  # each left frame in two notifications, 7 ms after the right one
                w.notification("left", chunk.host_time_ns + 7_000_000, f[:20])
                w.notification("left", chunk.host_time_ns + 7_000_001, f[20:])
        w.event("", START_NS + 4_000_000_000, "stopped: interrupted")
    return path


def normalised(df: pd.DataFrame) -> pd.DataFrame:
    """Values only: every column as float64 (NaN where absent), foot as text."""
    out = {}
    for name in df.columns:
        col = df[name]
        out[name] = col.astype(str) if name in ("foot", "kind", "text") else col.astype("Float64").astype(float)
    return pd.DataFrame(out).reset_index(drop=True)


def test_read_gives_both_feet_on_one_axis_with_absent_fields_marked(recording):
    r = zvis.read(recording)
    assert r.header is not None and r.header.source == "test"
    assert len(r.left) == 147 and len(r.right) == 150  # type: ignore[arg-type]
    left = r.left
    assert left is not None
    assert list(left.seq[5:7]) == [6, 8] and left.gap[6] == 1
    assert list(left.pressure_count[:3]) == [1, 2, 3]
    assert np.isnan(left.acc[1]).all() and not np.isnan(left.acc[0]).any()
    # one axis: a left sample is 7 ms after the right one received with it
    assert abs((left.time_s[10] - r.right.time_s[10]) - 0.007) < 0.003  # type: ignore[union-attr]
    assert [(e.foot, e.text, e.origin) for e in r.events] == [
        ("left", "connected", "host"), ("right", "connected", "host"), ("left", DEVICE_EVENT, "device"),
        ("left", BATTERY_REPORT, "device"), ("", "stopped: interrupted", "host")]
    # the host time of the notification that completed the message
    device = r.events[2]
    assert device.host_time_ns == START_NS + 19 * 20_000_000 + 7_000_001
    assert r.stats["file"]["complete"] and r.stats["left"]["packets_lost"] == 1


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_export_reads_back_with_the_values_of_read(recording, tmp_path, suffix, monkeypatch):
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
        monkeypatch.setattr(zvis.export, "ROW_GROUP_ROWS", 128)  # several row groups, the last one partly filled
    out = tmp_path / f"walk{suffix}"
    result = export(out, recording, block_size=2000)
    want = zvis.read(recording).to_pandas()
    got = pd.read_csv(out) if suffix == ".csv" else pd.read_parquet(out)
    assert list(got.columns) == SAMPLE_NAMES
    assert result.samples == len(want) == 297
    pd.testing.assert_frame_equal(normalised(got), normalised(want), check_exact=True)
    assert (np.diff(got["time_s"]) >= 0).all()
    if suffix == ".parquet":
        import pyarrow.parquet as pq

        assert pq.ParquetFile(out).metadata.num_row_groups == 3
    events = pd.read_csv(events_path(out)) if suffix == ".csv" else pd.read_parquet(events_path(out))
    battery = events[events["kind"] == "battery"]
    assert len(battery) == int(zvis.read(recording).right.has_battery.sum())  # type: ignore[union-attr]
    assert set(battery["foot"].astype(str)) == {"right"} and battery["battery_pct"].notna().all()
    recorded = events[events["kind"] == "event"]
    assert list(recorded["text"]) == ["connected", "connected", "stopped: interrupted"]
    assert list(recorded["foot"].fillna("").astype(str)) == ["left", "right", ""]
    device = events[events["kind"] == "device"]
    assert list(device["text"]) == [DEVICE_EVENT, BATTERY_REPORT]
    assert device["battery_pct"].isna().tolist() == [True, False] and device["battery_pct"].iloc[1] == 77
    assert device["battery_voltage_mv"].iloc[1] == 3900 and device["battery_status"].iloc[1] == 0  # left out: 0


def test_absent_values_are_empty_cells_not_zeros(recording, tmp_path):
    out = tmp_path / "walk.csv"
    export(out, recording)
    rows = [r for r in csv.DictReader(open(out)) if r["foot"] == "left"]
    second = rows[1]  # seq 2: two pressures, no IMU
    assert second["seq"] == "2" and second["p1"] == "1" and second["p2"] == "" and second["acc_x_mg"] == ""
    assert rows[0]["acc_x_mg"] != "" and rows[0]["p1"] == ""


@pytest.mark.parametrize("block_size", [1, 97, 4096])
def test_small_blocks_write_the_same_file(recording, tmp_path, block_size):
    whole = tmp_path / "whole.csv"
    export(whole, recording)
    blocked = tmp_path / "blocked.csv"
    # A short margin, so rows are written block by block while the recording is read.
    export(blocked, recording, block_size=block_size, merge_margin_s=0.05)
    assert blocked.read_bytes() == whole.read_bytes()
    assert events_path(blocked).read_text().splitlines()[0] == events_path(whole).read_text().splitlines()[0]
    assert sorted(events_path(blocked).read_text().splitlines()) == sorted(events_path(whole).read_text().splitlines())


def capture(tmp_path: Path, foot: str, samples: int) -> Path:
    path = tmp_path / f"{foot}.bin"
    result = zvis_cli.run("capture", "--foot", foot, "--samples", str(samples), "-o", str(path))
    assert result.returncode == 0, result.stderr
    return path


def test_captures_export_without_host_time(tmp_path):
    left, right = capture(tmp_path, "left", 100), capture(tmp_path, "right", 60)
    r = zvis.read(left=left, right=right)
    assert len(r.left) == 100 and len(r.right) == 60  # type: ignore[arg-type]
    assert (r.left.host_time_ns == -1).all() and r.left.time_s[0] == 0.0  # type: ignore[union-attr]
    out = tmp_path / "both.csv"
    result = zvis_cli.run("export", "--left", str(left), "--right", str(right), "-o", str(out))
    assert result.returncode == 0, result.stderr
    got = pd.read_csv(out)
    assert len(got) == 160 and got["host_time_ns"].isna().all()
    assert (np.diff(got["time_s"]) >= 0).all()
    pd.testing.assert_frame_equal(normalised(got), normalised(r.to_pandas()), check_exact=True)
    blocked = tmp_path / "blocked.csv"
    export(blocked, left=left, right=right, block_size=500)  # both feet advance a few samples at a time
    assert blocked.read_bytes() == out.read_bytes()


def test_a_torn_recording_exports_what_is_whole_and_says_so(recording, tmp_path):
    torn = tmp_path / "torn.zvr"
    torn.write_bytes(recording.read_bytes()[:-30])
    out = tmp_path / "torn.csv"
    result = zvis_cli.run("export", str(torn), "-o", str(out))
    assert result.returncode == 0, result.stderr
    assert "torn last record" in result.stderr.decode()
    assert len(pd.read_csv(out)) == 297  # the cut record is the final event


@pytest.mark.parametrize("call, error", [
    (lambda p, c: zvis.read(c), "raw capture of one foot, not a recording: read it as zvis.read(left="),
    (lambda p, c: zvis.read(left=p), "is a recording, not a capture"),
    (lambda p, c: zvis.read(p, left=c), "not both"),
    (lambda p, c: zvis.read(), "nothing to read"),
    (lambda p, c: export(p.with_suffix(".xlsx"), p), "must end in .csv or .parquet"),
    (lambda p, c: export(p.with_suffix(".csv"), c), "raw capture of one foot, not a recording: export it with --left"),
])
def test_wrong_inputs_are_named(recording, tmp_path, call, error):
    cap = capture(tmp_path, "left", 3)
    with pytest.raises((ValueError, RecordingError), match=error.replace("(", r"\(")):
        call(recording, cap)


def test_parquet_without_pyarrow_names_the_extra(recording, tmp_path):
    code = ("import sys; sys.modules['pyarrow'] = None; from zvis.cli import main; "
            f"sys.exit(main(['export', {str(recording)!r}, '-o', {str(tmp_path / 'x.parquet')!r}]))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, env=zvis_cli.env())
    assert result.returncode == 1
    assert "pip install 'ra_rirave_div[parquet]'" in result.stderr.decode()


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_event_texts_read_back_whatever_they_hold(tmp_path, suffix):
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    texts = ["plain", 'note: "größer", links\nzweite Zeile', "", "tab\there; semicolon", "\r\n"]
    path = tmp_path / "notes.zvr"
    with RecordingWriter(path) as w:
        for i, chunk in enumerate(mock_chunks(0.2, feet=["left"], start_ns=START_NS)):
            w.notification("left", chunk.host_time_ns, chunk.data)
            if i < len(texts):
                w.event("left", chunk.host_time_ns, texts[i])
    out = tmp_path / f"notes{suffix}"
    export(out, path)
    events = (pd.read_csv(events_path(out), keep_default_na=False) if suffix == ".csv"
              else pd.read_parquet(events_path(out)))
    assert list(events[events["kind"] == "event"]["text"]) == texts


def _merge_table(foot: int, times: list[float]) -> zvis.export.Table:
    n = len(times)
    ids = np.arange(n) + 1000 * foot
    # A list field, and a mask on the right foot's rows only.
    return {"time_s": (np.array(times), None), "id": (ids, None),
            "pressure": (np.stack([ids, -ids], axis=1), (ids % 3 == 0)[:, None].repeat(2, 1) if foot else None)}


@pytest.mark.parametrize("left, right, watermarks", [
    ([0, 1, 2, 3], [0.5, 1.5, 2.5], [1.5, 2.5, np.inf]),  # interleaved, cut inside both feet
    ([0, 1, 1, 2], [1, 1, 3], [1, 1.000001, np.inf]),  # ties: left first; a watermark at a time
    ([5, 6, 1, 2], [0, 3], [2, 5.5, np.inf]),  # a foot's time goes back: early rows not a prefix
    ([], [1, 2], [1.5, np.inf]),  # one foot only
])
def test_merger_hands_out_every_row_once_in_time_order(left, right, watermarks):
    merger = zvis.export.Merger()
    merger.add("left", _merge_table(0, left))
    merger.add("right", _merge_table(1, right))
    pending = [(t, 0, i) for i, t in enumerate(left)] + [(t, 1, 1000 + i) for i, t in enumerate(right)]
    for w in watermarks:
        want = sorted([r for r in pending if r[0] < w], key=lambda r: r[0])  # stable: left first on ties
        pending = [r for r in pending if not r[0] < w]
        got = merger.take_until(w)
        if not want:
            assert got is None
            continue
        assert got is not None
        ids = [r[2] for r in want]
        np.testing.assert_array_equal(got["id"][0], ids)
        np.testing.assert_array_equal(got["time_s"][0], [r[0] for r in want])
        np.testing.assert_array_equal(got["pressure"][0], np.stack([ids, [-i for i in ids]], axis=1))
        absent = got["pressure"][1]
        want_absent = [r[1] == 1 and r[2] % 3 == 0 for r in want]
        if any(r[1] == 1 for r in want):
            assert absent is not None
            np.testing.assert_array_equal(absent, np.array(want_absent)[:, None].repeat(2, 1))
        else:
            assert absent is None
    assert not pending
