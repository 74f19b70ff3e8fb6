"""The Python examples: the bleak client against a fake insole, and the plot."""

from __future__ import annotations

import argparse
import asyncio
import struct
import sys
import zlib
from pathlib import Path

import pytest

import fake_insole
from fake_insole import FakeClient, FakeInsole, FakeScanner

import ra_rirave_div as rr

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"
sys.path.insert(0, str(EXAMPLES))

import ble_client  # noqa: E402
import plot_pressure  # noqa: E402


@pytest.fixture
def two_insoles():
    left = FakeInsole("AA:00:00:00:00:02", rr.DEVICE_LEFT)
    # The right insole still advertises under the earlier company identifier.
    right = FakeInsole("AA:00:00:00:00:03", rr.DEVICE_RIGHT, company_id=rr.COMPANY_ID_LEGACY)
    FakeScanner.insoles = [left, right]
    FakeClient.by_address = {i.address: i for i in (left, right)}
    yield left, right
    FakeScanner.insoles = []
    FakeClient.by_address = {}


def run_client(**kwargs):
    args = argparse.Namespace(
        scan_timeout=1.0, foot="both", firmware=None, rate=50, seconds=0.3, **kwargs
    )
    return asyncio.run(ble_client.run(args, scanner=FakeScanner, client_class=FakeClient))


def test_scan_tells_the_feet_apart(two_insoles):
    left, right = two_insoles
    feet = asyncio.run(ble_client.scan(1.0, scanner=FakeScanner))
    assert {foot: d.address for foot, d in feet.items()} == {
        rr.DEVICE_LEFT: left.address,
        rr.DEVICE_RIGHT: right.address,
    }


def test_stream_both_feet(two_insoles, capsys):
    left, right = two_insoles
    assert run_client() == 0
    for insole in (left, right):
        # enable (start) then stop, each addressed to its own foot
        assert insole.stream_requests == [1, 2]
        assert set(insole.destinations) == {insole.foot}
        assert insole.seq >= 3
    out = capsys.readouterr().out
    assert "left: seq 1 " in out and "right: seq 1 " in out
    assert "left: " in out and " 0 lost" in out


def test_connect_stream_collects_decoded_samples(two_insoles):
    left, _ = two_insoles

    async def scenario():
        feet = await ble_client.scan(1.0, scanner=FakeScanner)
        insole = await ble_client.connect(rr.DEVICE_LEFT, feet[rr.DEVICE_LEFT], FakeClient)
        assert insole.client.tx_uuid == rr.INSOLE_TX_UUID
        await ble_client.start_stream(insole)
        await asyncio.sleep(0.15)
        await ble_client.stop_stream(insole)
        await insole.client.disconnect()
        return insole

    insole = asyncio.run(scenario())
    assert insole.client.written_to == {rr.INSOLE_RX_UUID}
    samples = [m["sensorData"] for m in insole.messages]
    assert [s["seqNum"] for s in samples] == list(range(1, len(samples) + 1))
    first = samples[0]
    assert first["deviceId"] == "DEVICE_LEFT"
    assert first["pressureData"]["pressure"] == [(7 + k) % 1000 for k in range(48)]
    assert first["imuData"]["accXMg"] == pytest.approx(0.48828125)
    assert insole.parser.stats()["crc_errors"] == 0


def test_firmware_update_writes_the_image(two_insoles, tmp_path):
    left, _ = two_insoles
    image = bytes((i * 13) & 0xFF for i in range(1300))
    firmware = tmp_path / "app.bin"
    firmware.write_bytes(image)
    args = argparse.Namespace(scan_timeout=1.0, foot="left", firmware=firmware, rate=50, seconds=0.0)
    assert asyncio.run(ble_client.run(args, scanner=FakeScanner, client_class=FakeClient)) == 0

    start = left.ota_requests[0]
    assert start[1] == 1 and start[2] == len(image) and start[3] == zlib.crc32(image)
    chunks = [r for r in left.ota_requests if 2 in r and isinstance(r[2], bytes)]
    assert [c.get(1, 0) for c in chunks] == [0, 512, 1024]
    assert [c.get(4) for c in chunks] == [1, 2, 3]
    assert bytes(left.image) == image
    # verify, then reboot after the insole reported REBOOTING
    assert [r.get(1) for r in left.ota_requests if r not in chunks][1:] == [2, 3]


def test_plot_from_a_capture(tmp_path):
    capture = tmp_path / "capture.bin"
    insole = FakeInsole("x", rr.DEVICE_RIGHT)
    capture.write_bytes(b"".join(insole.next_sample() for _ in range(60)) + b"\x00garbage")
    traces = plot_pressure.read_capture(capture)
    assert len(traces["right"].times_s) == 60 and not traces["left"].times_s
    assert traces["right"].pressure[0] == [(7 + k) % 1000 for k in range(48)]
    out = tmp_path / "plot.png"
    plot_pressure.plot(traces, out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_records_the_mock_stream(tmp_path):
    out = tmp_path / "mock.png"
    assert plot_pressure.main(["--seconds", "0.5", "-o", str(out)]) == 0
    header = out.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", header[16:24])
    assert width > 600 and height > 400
