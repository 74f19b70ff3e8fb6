"""The BLE commands and the record source as a user runs them: through a
bumble transport name (a controller exposed on TCP, as a dongle or another
process would offer it)."""
from __future__ import annotations

import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

import zvis_cli
from ble_insole import RadioThread
import zvis
from zvis import cli
from zvis.ble import ble_chunks
from zvis.mock import Chunk
from zvis.recording import Event

ROOT = Path(__file__).resolve().parents[2]


def test_scan_command_prints_one_line_per_insole(capsys: pytest.CaptureFixture[str]) -> None:
    with RadioThread() as radio:
        assert cli.main(["scan", "--transport", radio.transport, "--seconds", "0.5"]) == 0
        lines = capsys.readouterr().out.splitlines()
        expected = [(radio.address(radio.insoles[f]), f) for f in ("left", "right")]
    assert [tuple(line.split()[:2]) for line in lines] == expected
    assert all(" dBm " in line for line in lines)


def test_commands_say_what_to_do_when_the_transport_cannot_open(capsys: pytest.CaptureFixture[str]) -> None:
    assert cli.main(["scan", "--transport", "tcp-client:127.0.0.1:1", "--seconds", "0.1"]) == 1
    assert "cannot open the BLE transport 'tcp-client:127.0.0.1:1'" in capsys.readouterr().err


def test_record_source_streams_both_feet_and_stops_cleanly_when_left_early() -> None:
    with RadioThread() as radio:
        items: list[Any] = []
        for item in ble_chunks(radio.transport, rate_hz=50):
            items.append(item)
            if sum(isinstance(i, Chunk) for i in items) >= 100:
                break  # as Ctrl-C would: the source stops the streams and closes the links
        insoles = radio.insoles
        deadline = time.monotonic() + 5  # the insoles' side hears of the closed links a moment later
        while any(i.connection is not None for i in insoles.values()) and time.monotonic() < deadline:
            time.sleep(0.01)
        streaming = {foot: i.streaming for foot, i in insoles.items()}
        connected = {foot: i.connection for foot, i in insoles.items()}
        addresses = {foot: radio.address(i) for foot, i in insoles.items()}
    events = [(i.foot, i.text) for i in items if isinstance(i, Event)]
    assert events == [("left", f"connected {addresses['left']}"), ("right", f"connected {addresses['right']}")]
    for foot in ("left", "right"):
        parser = zvis.SampleParser(foot)
        batch = zvis.SampleBatch.concat(parser.push(i.data, i.host_time_ns) for i in items
                                        if isinstance(i, Chunk) and i.foot == foot)
        assert len(batch) > 20 and not batch.gap.any()
        assert not streaming[foot] and connected[foot] is None  # stopped, then disconnected on the way out


def test_update_command_uploads_the_image_and_reports_the_outcome(tmp_path: Any, capsys: pytest.CaptureFixture[str]) -> None:
    image = bytes(range(256)) * 5
    firmware = tmp_path / "app.bin"
    firmware.write_bytes(image)
    with RadioThread(("right",)) as radio:
        code = cli.main(["update", str(firmware), "--foot", "right", "--transport", radio.transport])
        updates = radio.insoles["right"].stats.firmware_updates
    err = capsys.readouterr().err
    assert code == 0 and updates == 1  # the insole checked the image's checksum before it rebooted
    assert err.splitlines()[-1] == "update completed: Upgrade completed successfully!"
    assert "Uploading offset: 1024" in err  # the progress, one line per step without a terminal


def test_update_command_without_that_foot_in_range_says_so(tmp_path: Any, capsys: pytest.CaptureFixture[str]) -> None:
    firmware = tmp_path / "app.bin"
    firmware.write_bytes(b"\x01" * 10)
    with RadioThread(("right",)) as radio:
        code = cli.main(["update", str(firmware), "--foot", "left", "--transport", radio.transport,
                         "--scan-seconds", "0.3"])
    assert code == 1
    assert capsys.readouterr().err == "zvis update: no left insole found in 0.3 s (is it on and advertising?)\n"


@pytest.mark.parametrize("sig, why", [(signal.SIGINT, "interrupted"), (signal.SIGTERM, "terminated")])
def test_record_over_ble_stopped_by_a_signal_leaves_a_complete_recording(tmp_path: Any, sig: int, why: str) -> None:
    path = tmp_path / "walk.zvr"
    with RadioThread() as radio:
        child = subprocess.Popen(zvis_cli.argv("record", "--transport", radio.transport, "-o", str(path)),
                                 env=zvis_cli.env(), stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while (not path.exists() or path.stat().st_size < 20000) and time.monotonic() < deadline:
            time.sleep(0.05)
        child.send_signal(sig)
        _, err = child.communicate(timeout=30)
        deadline = time.monotonic() + 5  # the insoles' side hears of the closed links a moment later
        while any(i.connection is not None for i in radio.all) and time.monotonic() < deadline:
            time.sleep(0.01)
        streaming = [i.streaming for i in radio.all]
    assert child.returncode == 0, err
    assert streaming == [False, False]  # the streams were stopped on the way out
    recording = zvis.read(path)
    for batch in (recording.left, recording.right):
        assert batch is not None and len(batch) > 30 and not batch.gap.any()
    host_events = [e for e in recording.events if e.origin == "host"]  # not the insoles' own answers
    texts = [(e.foot, e.text.split()[0]) for e in host_events]
    assert texts[:2] == [("left", "connected"), ("right", "connected")] and texts[-1] == ("", "stopped:")
    assert host_events[-1].text == f"stopped: {why}"


def test_update_command_interrupted_aborts_through_the_engine(tmp_path: Any) -> None:
    firmware = tmp_path / "big.bin"
    firmware.write_bytes(bytes(range(256)) * 800)  # 400 chunks: long enough to interrupt
    with RadioThread(("left",)) as radio:
        child = subprocess.Popen(zvis_cli.argv("update", str(firmware), "--foot", "left", "--transport",
                                               radio.transport), env=zvis_cli.env(), stderr=subprocess.PIPE, text=True)
        assert child.stderr is not None
        lines = []
        for line in child.stderr:  # one line per step and per tenth of the upload
            lines.append(line)
            if "Uploading offset" in line:
                child.send_signal(signal.SIGINT)
                break
        _, rest = child.communicate(timeout=30)
        updates = radio.insoles["left"].stats.firmware_updates
    lines += rest.splitlines(keepends=True)
    assert child.returncode == 130
    assert "OTA Aborted by device" in lines[-2] and lines[-1] == "zvis update: aborted\n"
    assert updates == 0


def test_readme_ble_snippet_runs_as_written() -> None:
    sys.path.insert(0, str(ROOT / "scripts"))
    from readme_snippet import snippet

    code = snippet((ROOT / "README.md").read_text(), "Insoles over BLE", "python")
    with RadioThread() as radio:
        # Only the address of the controller differs from the text (and a shorter wait).
        code = code.replace("tcp-client:127.0.0.1:9000", radio.transport).replace("sleep(5)", "sleep(1)")
        result = subprocess.run([sys.executable, "-c", code], env=zvis_cli.env(), capture_output=True, text=True,
                                timeout=60)
    assert result.returncode == 0, result.stderr
    counts = {line.split()[0]: int(line.split()[1]) for line in result.stdout.splitlines()}
    assert sorted(counts) == ["left", "right"] and min(counts.values()) >= 40
