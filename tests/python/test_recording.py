"""Recording files: the writer, the scanner, and what a killed or damaged
recorder leaves behind."""
from __future__ import annotations

import io
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib
from pathlib import Path

import pytest

import ra_rirave_div as rr
import zvis_cli
from zvis.recording import (Event, RecordingError, RecordingWriter, ScanStats, read_header, scan)

MAGIC = b"ZVRC\r\n\x1a\n"


def records_of(path: Path, block_size: int = 1 << 20) -> tuple[dict[str, list[tuple[int, bytes]]], list[Event], ScanStats]:
    """Each foot's (host time, bytes) in order, the events and the scan's
    statistics."""
    feet: dict[str, list[tuple[int, bytes]]] = {"left": [], "right": []}
    events: list[Event] = []
    stats = ScanStats()
    with open(path, "rb") as f:
        assert read_header(f, path) is not None
        for block in scan(f, stats, block_size=block_size):
            for name in feet:
                chunks = block.foot(name)
                starts = [0, *chunks.ends[:-1]]
                feet[name] += [(int(t), chunks.data[s:e]) for s, e, t in zip(starts, chunks.ends, chunks.host_time_ns)]
            events += block.events
    return feet, events, stats


def sample_items(n: int) -> list[tuple[str, str, int, bytes]]:
    """n records of both feet and a few events; sizes vary so record
    boundaries fall everywhere in a block."""
    items = []
    for i in range(n):
        if i % 7 == 3:
            items.append(("event", ["left", "right", ""][i % 3], 10_000 + i, f"battery {i} % — ok".encode()))
        else:
            items.append(("notification", "left" if i % 2 else "right", 10_000 + i, bytes([i % 251]) * (1 + (i * 37) % 300)))
    return items


def write_items(path: Path, items: list[tuple[str, str, int, bytes]]) -> list[int]:
    """Writes the items; returns the file size after each record."""
    sizes = []
    with RecordingWriter(path, source="test ✓") as w:
        for kind, foot, t, payload in items:
            if kind == "event":
                w.event(foot, t, payload.decode())
            else:
                w.notification(foot, t, payload)
            sizes.append(w.bytes_written)
    return sizes


def expected(items: list[tuple[str, str, int, bytes]]) -> tuple[dict[str, list[tuple[int, bytes]]], list[Event]]:
    feet: dict[str, list[tuple[int, bytes]]] = {"left": [], "right": []}
    events = []
    for kind, foot, t, payload in items:
        if kind == "event":
            events.append(Event(foot, t, payload.decode()))
        else:
            feet[foot].append((t, payload))
    return feet, events


def test_written_records_read_back_in_order_for_any_block_size(tmp_path):
    items = sample_items(400)
    path = tmp_path / "r.zvr"
    write_items(path, items)
    with open(path, "rb") as f:
        header = read_header(f, path)
    assert header is not None and header.version == 1 and header.source == "test ✓"
    assert abs(header.wall_clock_ns - time.time_ns()) < 60e9
    assert 0 < header.monotonic_ns <= time.monotonic_ns()
    for block_size in (1, 17, 300, 4096, 1 << 20):
        feet, events, stats = records_of(path, block_size)
        assert (feet, events) == expected(items), block_size
        assert stats.as_dict() == {"records": 400, "skipped_bytes": 0, "torn_tail_bytes": 0, "complete": True}


def read_as_documented(data: bytes) -> tuple[tuple[int, int, int, str], list[tuple[int, int, int, bytes]]]:
    """A reader written from docs/recording-format.md alone: the header's
    (version, wall clock, monotonic clock, source), then each record's
    (kind, foot, host time, payload) of an undamaged file."""
    assert data[:8] == MAGIC
    version, body_len = struct.unpack_from("<HI", data, 8)
    end = 14 + body_len
    assert struct.unpack_from("<I", data, end)[0] == zlib.crc32(data[:end])
    wall, mono, source_len = struct.unpack_from("<qqH", data, 14)
    header = (version, wall, mono, data[32:32 + source_len].decode())
    records = []
    at = end + 4
    while at < len(data):
        length, crc = struct.unpack_from("<II", data, at)
        body = data[at + 8:at + 8 + length]
        assert 10 <= length <= 65536 and zlib.crc32(body) == crc
        kind, foot, host = struct.unpack_from("<BBq", body)
        records.append((kind, foot, host, body[10:]))
        at += 8 + length
    return header, records


def test_the_written_file_is_as_documented(tmp_path):
    items = sample_items(30)
    path = tmp_path / "r.zvr"
    write_items(path, items)
    (version, wall, mono, source), records = read_as_documented(path.read_bytes())
    with open(path, "rb") as f:
        header = read_header(f, path)
    assert header is not None and (version, wall, mono, source) == (1, header.wall_clock_ns, header.monotonic_ns,
                                                                    "test ✓")
    kinds = {"notification": 1, "event": 2}
    feet = {"left": 0, "right": 1, "": 2}
    assert records == [(kinds[kind], feet[foot], t, payload) for kind, foot, t, payload in items]


def test_a_file_cut_at_any_byte_reads_every_whole_record(tmp_path):
    items = sample_items(40)
    full = tmp_path / "full.zvr"
    sizes = write_items(full, items)
    data = full.read_bytes()
    cut_file = tmp_path / "cut.zvr"
    with open(full, "rb") as f:
        first = read_header(f, full).size  # type: ignore[union-attr]
    ends = sizes  # file offset after each record
    for cut in range(first, len(data) + 1):
        cut_file.write_bytes(data[:cut])
        whole = sum(1 for e in ends if e <= cut)
        feet, events, stats = records_of(cut_file, block_size=64)
        assert (feet, events) == expected(items[:whole]), cut
        assert stats.records == whole
        assert stats.skipped_bytes == 0
        assert stats.torn_tail_bytes == cut - (ends[whole - 1] if whole else first)


@pytest.mark.parametrize("damage", ["flip a payload byte", "flip the checksum", "length too large",
                                    "unknown kind", "zeros"])
def test_a_damaged_record_is_skipped_and_the_rest_read(tmp_path, damage):
    items = sample_items(30)
    path = tmp_path / "r.zvr"
    sizes = write_items(path, items)
    data = bytearray(path.read_bytes())
    k = 10  # the damaged record (a notification)
    start, end = sizes[k - 1], sizes[k]
    if damage == "flip a payload byte":
        data[end - 1] ^= 0x40
    elif damage == "flip the checksum":
        data[start + 4] ^= 0x01
    elif damage == "length too large":
        data[start + 2] = 0xFF
    elif damage == "unknown kind":
        body = bytearray(data[start + 8:end])
        body[0] = 9
        data[start + 4:start + 8] = zlib.crc32(body).to_bytes(4, "little")
        data[start + 8:end] = body
    else:
        data[start:end] = bytes(end - start)
    path.write_bytes(bytes(data))
    feet, events, stats = records_of(path, block_size=100)
    assert (feet, events) == expected(items[:k] + items[k + 1:])
    assert stats.skipped_bytes == end - start
    assert stats.torn_tail_bytes == 0 and not stats.complete


@pytest.mark.parametrize("damage", ["none", "cut inside a record", "a record zeroed"])
def test_read_takes_the_file_in_one_piece_and_reports_it_as_the_block_scan_does(tmp_path, damage):
    import zvis

    items = sample_items(30)
    path = tmp_path / "r.zvr"
    sizes = write_items(path, items)
    data = bytearray(path.read_bytes())
    if damage == "cut inside a record":
        data = data[:sizes[20] - 5]
    elif damage == "a record zeroed":
        data[sizes[11]:sizes[12]] = bytes(sizes[12] - sizes[11])
    path.write_bytes(bytes(data))
    _, events, stats = records_of(path, block_size=64)
    r = zvis.read(path)
    assert r.stats["file"] == stats.as_dict()
    assert [e for e in r.events if e.origin == "host"] == events


@pytest.mark.parametrize("content, message", [
    (MAGIC[:5], "ends inside its header"),
    (MAGIC + b"\x01\x00" + (18).to_bytes(4, "little") + bytes(10), "ends inside its header"),
    ("corrupt", "header is damaged"),
    ("version 2", "version 2 is newer"),
])
def test_header_problems_are_named(tmp_path, content, message):
    path = tmp_path / "r.zvr"
    if content in ("corrupt", "version 2"):
        write_items(path, [])
        data = bytearray(path.read_bytes())
        if content == "corrupt":
            data[20] ^= 1
        else:
            data[8] = 2
            data[-4:] = zlib.crc32(data[:-4]).to_bytes(4, "little")
        path.write_bytes(bytes(data))
    else:
        path.write_bytes(content)
    with open(path, "rb") as f, pytest.raises(RecordingError, match=message):
        read_header(f, path)


def test_a_capture_is_not_taken_for_a_recording():
    capture = rr.build_device_info_request(1)  # any frame: captures start with one
    f = io.BytesIO(capture + b"rest")
    assert read_header(f) is None
    assert f.read() == capture + b"rest"  # left at its start, for a capture reader


@pytest.mark.parametrize("call, error", [
    (lambda w: w.notification("middle", 1, b"x"), "foot must be 'left' or 'right'"),
    (lambda w: w.notification("", 1, b"x"), "a notification comes from a foot"),
    (lambda w: w.notification("left", 1, bytes(70_000)), "at most 65526 bytes"),
    (lambda w: w.event("left", 2**63, "x"), "int too big|too large|overflow"),
])
def test_writer_refuses_what_the_file_cannot_hold(tmp_path, call, error):
    path = tmp_path / "r.zvr"
    with RecordingWriter(path) as w:
        with pytest.raises((ValueError, OverflowError), match=error):
            call(w)
        w.notification("left", 5, b"kept")
    feet, _, stats = records_of(path)
    assert feet["left"] == [(5, b"kept")] and stats.complete


def test_writer_after_close_raises(tmp_path):
    w = RecordingWriter(tmp_path / "r.zvr")
    w.close()
    w.close()  # closing twice is harmless
    with pytest.raises(ValueError, match="closed"):
        w.notification("left", 1, b"x")


KILLED_WRITER = textwrap.dedent("""
    import sys
    from zvis.recording import RecordingWriter
    with RecordingWriter(sys.argv[1]) as w:
        print("ready", flush=True)
        i = 0
        while True:
            if i % 50 == 49:
                w.event("", i, f"event {i}")
            else:
                w.notification("left" if i % 2 else "right", i, bytes([i % 256]) * (20 + i % 200))
            i += 1
""")


def test_a_recorder_killed_mid_write_leaves_a_readable_file(tmp_path):
    rng = random.Random(12)
    for attempt in range(6):
        path = tmp_path / f"killed{attempt}.zvr"
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(path)], stdout=subprocess.PIPE,
                                 env=zvis_cli.env())
        assert child.stdout is not None and child.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0.01, 0.3))
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        feet, events, stats = records_of(path, block_size=1 << 16)
        n = stats.records
        assert n > 0 and stats.skipped_bytes == 0
        assert stats.torn_tail_bytes < 8 + 10 + 220  # at most one record, cut
        want_feet: dict[str, list[tuple[int, bytes]]] = {"left": [], "right": []}
        want_events = []
        for i in range(n):
            if i % 50 == 49:
                want_events.append(Event("", i, f"event {i}"))
            else:
                want_feet["left" if i % 2 else "right"].append((i, bytes([i % 256]) * (20 + i % 200)))
        assert (feet, events) == (want_feet, want_events)


# ---- zvis record ------------------------------------------------------------


def test_record_mock_writes_both_feet_as_the_insoles_sent_them(tmp_path):
    path = tmp_path / "mock.zvr"
    result = zvis_cli.run("record", "--mock", "--seconds", "1", "-o", str(path))
    assert result.returncode == 0, result.stderr
    assert str(path) in result.stderr.decode() and "left 50, right 50" in result.stderr.decode()
    feet, events, stats = records_of(path)
    assert stats.complete
    assert [(e.foot, e.text) for e in events] == [("left", "connected"), ("right", "connected")]
    for name in ("left", "right"):
        times = [t for t, _ in feet[name]]
        assert len(times) == 50 and times == sorted(times)
        assert 15e6 < (times[-1] - times[0]) / 49 < 25e6  # 50 Hz
        # The bytes take the real receive path to one sensor message each.
        parser = rr.StreamParser()
        messages = [m for _, data in feet[name] for m in parser.push(data)]
        assert len(messages) == 50 and all('"sensor"' in m or "pressure" in m for m in messages)
        assert parser.stats()["crc_errors"] == 0


@pytest.mark.parametrize("sig, why", [(signal.SIGINT, "interrupted"), (signal.SIGTERM, "terminated")])
def test_record_stopped_by_a_signal_leaves_a_complete_file(tmp_path, sig, why):
    path = tmp_path / "stopped.zvr"
    child = subprocess.Popen(zvis_cli.argv("record", "--mock", "-o", str(path)), env=zvis_cli.env(),
                             stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while (not path.exists() or path.stat().st_size < 5000) and time.monotonic() < deadline:
        time.sleep(0.05)
    child.send_signal(sig)
    _, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    feet, events, stats = records_of(path)
    assert stats.complete and len(feet["left"]) > 10
    assert events[-1].foot == "" and events[-1].text == f"stopped: {why}"


@pytest.mark.parametrize("args, code, message", [
    (["--mock", "-o", "EXISTING"], 1, "exists; choose another name or add --force"),
    (["--mock", "--seconds", "0", "-o", "new.zvr"], 2, "--seconds must be positive"),
    (["--rate", "0", "-o", "new.zvr"], 2, "--rate must be a positive number of hertz"),
    (["--transport", "tcp-client:127.0.0.1:1", "-o", "new.zvr"], 1, "cannot open the BLE transport"),
    (["--mock", "-o", "no/such/dir/x.zvr"], 1, "cannot write"),
])
def test_record_usage_errors(tmp_path, args, code, message):
    existing = tmp_path / "existing.zvr"
    existing.write_bytes(b"keep me")
    args = [str(existing) if a == "EXISTING" else a for a in args]
    result = zvis_cli.run("record", *args, cwd=str(tmp_path))
    assert result.returncode == code
    assert message in result.stderr.decode()
    assert existing.read_bytes() == b"keep me"
    assert not (tmp_path / "new.zvr").exists()
