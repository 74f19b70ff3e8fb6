"""The zvis command-line tool, run as a user would run it."""

from __future__ import annotations

import json
import os
import pty
import random
import re
import select
import subprocess

import pytest

import ra_rirave_div as rr
import zvis_cli
from insole import frame as insole_frame, sensor

MAGIC = b"ZVRK"


def zvis(*args: str, input: bytes | None = None, timeout: float = 60) -> subprocess.CompletedProcess[bytes]:
    return zvis_cli.run(*args, input=input, timeout=timeout)


def split_frames(capture: bytes) -> list[bytes]:
    """The frames of a clean capture (long header only)."""
    frames = []
    at = 0
    while at < len(capture):
        assert capture[at : at + 4] == MAGIC
        length = int.from_bytes(capture[at + 6 : at + 8], "little")
        frames.append(capture[at : at + 13 + length])
        at += 13 + length
    return frames


def test_demo_piped_prints_both_feet_an_update_and_a_summary():
    result = zvis("demo", "--seconds", "3", timeout=60)
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert "\x1b[" not in out  # not a terminal: plain lines, no redrawing
    lines = out.splitlines()
    assert any(line.startswith("left ") and "rate=" in line for line in lines)
    assert any(line.startswith("right ") and "rate=" in line for line in lines)
    dfu = [line for line in lines if line.startswith("dfu event=")]
    assert [line.split()[1] for line in dfu][:3] == ["event=0", "event=1", "event=2"]
    assert sum(1 for line in dfu if line.startswith("dfu event=3 ")) == 20
    assert dfu[-1].endswith("Upgrade completed successfully!")
    summary = out[out.index("Summary") :]
    assert "left " in summary and "right " in summary
    assert "sequence gaps in total: 0" in summary


def run_on_terminal(*args: str, timeout: float = 90) -> tuple[int, str]:
    """Runs zvis with standard output on a pseudo-terminal; returns the exit
    status and everything it wrote there."""
    primary, secondary = pty.openpty()
    proc = subprocess.Popen(zvis_cli.argv(*args), stdout=secondary, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, env=zvis_cli.env())
    os.close(secondary)
    out = bytearray()
    try:
        while select.select([primary], [], [], timeout)[0]:
            try:
                chunk = os.read(primary, 65536)
            except OSError:  # the program ended and closed the terminal
                break
            if not chunk:
                break
            out += chunk
        status = proc.wait(timeout=timeout)
    finally:
        os.close(primary)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return status, out.decode()


def grey_level(colour: int) -> int:
    """Brightness 0-255 of a colour of the 256-colour palette's grey ramp or
    its black (16) and white (231)."""
    return {16: 0, 231: 255}.get(colour, 8 + 10 * (colour - 232))


def test_demo_live_view_redraws_in_place_with_legible_cells():
    status, out = run_on_terminal("demo", "--seconds", "2")
    assert status == 0
    live = out[: out.index("Firmware update")]
    # One clear when the view starts; after that each frame goes home and
    # overwrites, so nothing blanks the screen between frames.
    assert live.count("\x1b[2J") == 1 and live.index("\x1b[2J") < live.index("\x1b[H")
    frames = live.split("\x1b[H")[1:]
    assert len(frames) >= 10
    for frame in frames:
        body = frame.partition("\x1b[J")[0]
        lines = body.split("\r\n")
        assert len(lines) > 15 and lines[-1] == ""
        # Each line erases what an earlier, longer line left behind.
        assert all(line.endswith("\x1b[0m\x1b[K") for line in lines[:-1])
    # Every shaded cell sets its text colour too, far enough from the shade
    # to read on any theme.
    shaded = [m for m in re.findall(r"\x1b\[([0-9;]*)m", live) if "48;5;" in m]
    assert len(shaded) >= 96 * len(frames)
    for params in set(shaded):
        fg, bg = re.fullmatch(r"38;5;(\d+);48;5;(\d+)", params).groups()  # type: ignore[union-attr]
        assert abs(grey_level(int(fg)) - grey_level(int(bg))) >= 110, params
    # The cursor, hidden while the view redraws, comes back.
    assert out.rindex("\x1b[?25h") > out.rindex("\x1b[?25l")


def test_capture_is_the_mock_stream():
    result = zvis("capture", "--samples=5", "--foot", "right")
    assert result.returncode == 0, result.stderr
    frames = split_frames(result.stdout)
    assert len(frames) == 5
    texts = rr.StreamParser().push(result.stdout)
    first = json.loads(texts[0])["sensorData"]
    assert first["deviceId"] == "DEVICE_RIGHT"
    assert (first["seqNum"], first["timestampMs"]) == (1, 20)
    assert first["batteryData"] == {"batteryPct": 91, "voltageMv": 4070}
    assert first["imuData"]["accZ"] == 16384


def test_decode_a_damaged_capture(tmp_path):
    clean = zvis("capture", "--samples", "200", "--foot", "left").stdout
    frames = split_frames(clean)
    rng = random.Random(7)
    corrupted = set(rng.sample(range(len(frames)), 12))
    bad_payload = {rng.choice(sorted(set(range(len(frames))) - corrupted))}
    garbage_total = 0
    damaged = bytearray()
    for i, frame in enumerate(frames):
        if i % 17 == 3:
            junk = bytes(rng.choice(b"\x00\x01\xffZVR") for _ in range(rng.randint(1, 40)))
            # A run that ends in a magic prefix would swallow the next frame start.
            junk = junk.replace(b"Z", b"z")
            damaged += junk
            garbage_total += len(junk)
        frame = bytearray(frame)
        if i in corrupted:
            frame[20] ^= 0x40  # inside the payload: the checksum no longer matches
        if i in bad_payload:
            # A well-framed payload that is not a message: field number 0.
            frame = bytearray(insole_frame(b"\x00\x01"))
        damaged += frame
    path = tmp_path / "capture.bin"
    path.write_bytes(bytes(damaged))

    result = zvis("decode", "--strict-crc", str(path))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    expected_seqs = [i + 1 for i in range(len(frames)) if i not in corrupted and i not in bad_payload]
    assert [json.loads(line)["sensorData"]["seqNum"] for line in lines] == expected_seqs

    # The same texts as the Python StreamParser with the same policy.
    parser = rr.StreamParser(strict_crc=True)
    texts: list[str] = []
    data = bytes(damaged)
    for at in range(0, len(data), 300):
        try:
            texts += parser.push(data[at : at + 300])
        except ValueError:
            texts += parser.push(b"")
    assert lines == texts

    stats = json.loads(result.stderr.decode().splitlines()[-1])
    assert stats["crc_errors"] == len(corrupted)
    assert stats["protobuf_errors"] == 1
    assert stats["frames_received"] == len(frames) - len(corrupted)
    assert stats["dropped_bytes"] == garbage_total
    assert stats["last_seq"] == 200
    assert stats["buffered_bytes"] == 0
    assert "skipped a frame: failed to decode Protobuf message: " in result.stderr.decode()


def test_decode_keeps_checksum_failures_by_default():
    clean = bytearray(zvis("capture", "--samples", "3").stdout)
    clean[-1] ^= 0xFF  # the last frame's checksum
    result = zvis("decode", "-", input=bytes(clean))
    assert result.returncode == 0
    assert len(result.stdout.decode().splitlines()) == 3
    assert json.loads(result.stderr.decode().splitlines()[-1])["crc_errors"] == 1


def test_decode_reads_a_large_capture_in_blocks(tmp_path):
    # Enough frames to span several 64 KB read blocks, and one frame of 12 KB
    # placed across the first block boundary.
    clean = zvis("capture", "--samples", "1000").stdout
    frames = split_frames(clean)
    big = insole_frame(sensor(seq=10_000, pressure=[4000] * 6000))
    assert len(big) > 12_000
    before = next(i for i in range(len(frames)) if len(b"".join(frames[: i + 1])) > 65536 - 4000)
    data = b"".join(frames[:before]) + big + b"".join(frames[before:])
    assert len(b"".join(frames[:before])) < 65536 < len(b"".join(frames[:before])) + len(big)
    path = tmp_path / "capture.bin"
    path.write_bytes(data)

    result = zvis("decode", str(path))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    seqs = [json.loads(line)["sensorData"]["seqNum"] for line in lines]
    assert seqs == list(range(1, before + 1)) + [10_000] + list(range(before + 1, 1001))
    parser = rr.StreamParser()
    assert lines == [t for at in range(0, len(data), 4096) for t in parser.push(data[at : at + 4096])]
    stats = json.loads(result.stderr.decode().splitlines()[-1])
    assert (stats["frames_received"], stats["buffer_overflows"], stats["buffered_bytes"]) == (1001, 0, 0)


def test_decode_on_a_terminal_says_it_reads_standard_input():
    primary, secondary = pty.openpty()
    proc = subprocess.Popen(zvis_cli.argv("decode"), stdin=secondary, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=zvis_cli.env())
    os.close(secondary)
    try:
        # The notice comes before any input, so a user is never left waiting.
        assert proc.stderr is not None
        ready, _, _ = select.select([proc.stderr], [], [], 30)
        assert ready, "no notice on standard error"
        notice = proc.stderr.readline().decode()
        assert notice.startswith("zvis decode: reading standard input (Ctrl-D to end)")
        assert "give a FILE" in notice
        os.write(primary, b"\x04")  # Ctrl-D: end of input
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(primary)
    assert proc.returncode == 0, err
    assert out == b""
    assert json.loads(err.decode().splitlines()[-1])["frames_received"] == 0


@pytest.mark.parametrize(
    "request_name, dest, rate, builder",
    [
        ("battery", "left", None, lambda: rr.build_battery_request(9, dest_id=2)),
        ("stop-stream", "right", None, lambda: rr.build_stop_sensor_stream_request(9, dest_id=3)),
        ("enable-stream", "7", "25", lambda: rr.build_enable_sensor_stream_request(9, 25, dest_id=7)),
        ("stream-config", "left", "50", lambda: rr.build_sensor_stream_config_request(9, dest_id=2)),
    ],
)
def test_frame_matches_the_python_builder(request_name, dest, rate, builder):
    args = ["frame", request_name, "--dest", dest, "--msg-id", "9"] + (["--rate", rate] if rate else [])
    result = zvis(*args)
    assert result.returncode == 0, result.stderr
    ours = bytes.fromhex(result.stdout.decode().strip())
    theirs = builder()
    # Equal apart from the clock: header, msg_id and the key of the timestamp,
    # then six varint bytes of milliseconds, then the same request body.
    assert len(ours) == len(theirs)
    assert ours[:14] == theirs[:14]
    assert ours[20:-2] == theirs[20:-2]


@pytest.mark.parametrize(
    "args, message",
    [
        (["frame"], "missing REQUEST"),
        (["frame", "teleport"], "unknown request 'teleport'"),
        (["frame", "battery", "--dest", "256"], "invalid destination '256'"),
        (["frame", "battery", "--msg-id", "-1"], "invalid value '-1' for --msg-id"),
        (["demo", "--seconds", "0"], "invalid value '0' for --seconds"),
        (["decode", "/nonexistent/capture.bin"], "cannot open '/nonexistent/capture.bin'"),
        (["decode", "/"], "cannot read '/': Is a directory"),
        (["capture", "--samples", "x"], "invalid value 'x' for --samples"),
        (["capture", "--samples=0"], "invalid value '0' for --samples (1-100000000)"),
        (["capture", "--foot", "middle"], "invalid foot 'middle'"),
        (["capture", "--colour", "red"], "unknown option '--colour'"),
        (["demo", "--seconds"], "option '--seconds' needs a value"),
        (["decode", "--strict-crc=yes"], "option '--strict-crc' takes no value"),
        (["decode", "a.bin", "b.bin"], "unexpected argument 'b.bin'"),
        (["frame", "battery", "--rate", "4294967296"], "invalid value '4294967296' for --rate (0-4294967295)"),
        (["fly"], "unknown command 'fly'"),
    ],
)
def test_bad_arguments(args, message):
    result = zvis(*args)
    assert result.returncode != 0
    assert message in result.stderr.decode()


@pytest.mark.parametrize("command", ["demo", "decode", "frame", "capture"])
def test_help(command):
    result = zvis(command, "--help")
    assert result.returncode == 0
    assert result.stdout.decode().startswith(f"Usage: zvis {command}")
