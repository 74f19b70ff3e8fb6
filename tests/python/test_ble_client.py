"""The BLE client end to end: the real client and bumble's real host stack on
virtual controllers, against the kit's virtual insoles on the same link."""
from __future__ import annotations

import asyncio
from typing import Any, Awaitable, Callable

import numpy as np
import pytest
import ra_rirave_div as rr

import zvis
from zvis.ble import BleError, InsoleClient, first_of_each, insoles
from zvis.ble.bumble_backend import BumbleBackend
from zvis.ble.virtual import virtual_link
from zvis.emulator import ACC_SCALE_MG, GYRO_SCALE_DPS, Faults, VirtualInsole


def run(coro: Awaitable[Any], timeout_s: float = 60.0) -> Any:
    return asyncio.run(asyncio.wait_for(coro, timeout_s))


class Capture:
    """What the client handed out besides the samples: raw notification times, link events."""

    def __init__(self) -> None:
        self.times: dict[str, list[int]] = {"left": [], "right": []}
        self.events: list[tuple[str, int, str]] = []

    def notification(self, foot: str, t: int, data: bytes) -> None:
        self.times[foot].append(t)

    def event(self, foot: str, t: int, text: str) -> None:
        self.events.append((foot, t, text))


class Run:
    """One streaming session's outcome, per foot."""

    def __init__(self, client: InsoleClient, capture: Capture, insoles: dict[str, VirtualInsole]) -> None:
        self.capture = capture
        self.insoles = insoles
        self.batch = {foot: zvis.SampleBatch.concat(s.batches) for foot, s in client.feet.items()}
        self.stats = {foot: s.parser.stats() for foot, s in client.feet.items()}
        self.reconnects = {foot: s.reconnects for foot, s in client.feet.items()}

    def sent_seqs(self, foot: str) -> list[int]:
        return [seq for seq, _ in self.insoles[foot].sent]

    def check_values(self, foot: str) -> None:
        """Every sample received is the one the insole sent under that number."""
        sent = dict(self.insoles[foot].sent)
        batch = self.batch[foot]
        values = [sent[int(seq)] for seq in batch.seq]
        assert np.array_equal(batch.pressure, np.array([v.pressure for v in values]))
        assert np.allclose(batch.acc, np.array([v.acc for v in values]) * ACC_SCALE_MG)
        assert np.allclose(batch.gyro, np.array([v.gyro for v in values]) * GYRO_SCALE_DPS)


Action = Callable[[InsoleClient, dict[str, VirtualInsole]], Awaitable[None]]


async def streaming_pair(seconds: float, *, left_faults: Faults | None = None, during: Action | None = None,
                         recording: Any = None) -> Run:
    async with virtual_link(3) as link:
        pair = {"left": VirtualInsole(link.device(0), "left", faults=left_faults, keep_sent=True),
                "right": VirtualInsole(link.device(1), "right", keep_sent=True)}
        for insole in pair.values():
            await insole.start()
        central = link.device(2)
        await central.power_on()
        backend = BumbleBackend(central)
        capture = Capture()
        client = InsoleClient(backend, observers=[capture.notification], on_event=capture.event, parse=True,
                              recording=recording)
        found = await first_of_each(backend, ["left", "right"], 5.0)
        for foot in ("left", "right"):
            await client.connect(foot, found[foot].address)
            await client.start_stream(foot, 50)
        if during is not None:
            await during(client, pair)
        await asyncio.sleep(seconds)
        # Closing stops each stream and waits for the answer, which comes after
        # every sample the insole sent before it: nothing is in flight after.
        await client.close()
        return Run(client, capture, pair)


def test_scan_finds_both_feet_with_their_sides() -> None:
    async def scenario() -> tuple[list[Any], dict[str, Any], dict[str, str]]:
        async with virtual_link(4) as link:
            pair = {foot: VirtualInsole(link.device(i), foot) for i, foot in enumerate(("left", "right"))}
            for insole in pair.values():
                await insole.start()
            stranger = link.device(2)  # advertises, but is no insole
            await stranger.power_on()
            await stranger.start_advertising(advertising_data=bytes([2, 0x01, 0x06, 4, 0x09]) + b"Mug")
            central = link.device(3)
            await central.power_on()
            backend = BumbleBackend(central)
            found = await insoles(backend, 0.5)
            first = await first_of_each(backend, ["right"], 5.0)
            # The virtual controller answers a scan request with the advertisement
            # itself, so the short name there is what a scan sees.
            names = {foot: insole.short_name for foot, insole in pair.items()}
            return found, first, names

    found, first, names = run(scenario())
    assert [a.foot for a in found] == ["left", "right"]
    assert [a.name for a in found] == [names["left"], names["right"]]
    assert all(rr.INSOLE_SERVICE_UUID in a.service_uuids for a in found)
    assert list(first) == ["right"] and first["right"].address == found[1].address


def test_requests_are_answered_by_msg_id_and_time_out_with_a_clear_error() -> None:
    async def scenario() -> tuple[dict[str, Any], dict[str, Any], str]:
        async with virtual_link(2) as link:
            insole = VirtualInsole(link.device(0), "left", battery_pct=64)
            await insole.start()
            central = link.device(1)
            await central.power_on()
            backend = BumbleBackend(central)
            client = InsoleClient(backend)
            await client.connect("left", (await first_of_each(backend, ["left"], 5.0))["left"].address)
            info, battery = await asyncio.gather(client.device_info("left"), client.battery("left"))
            with pytest.raises(BleError) as error:  # no insole answers that fast
                await client.request("left", rr.build_battery_request, "battery", timeout_s=1e-6)
            # The late answer to the abandoned request must not be taken for the next one's.
            insole.battery_pct = 63
            again = await client.battery("left")
            await client.close()
            return info, battery | {"again": again["batteryPct"]}, str(error.value)

    info, battery, error = run(scenario())
    assert info["deviceId"] == "DEVICE_LEFT" and info["fwVersion"]
    assert battery["batteryPct"] == 64 and battery["again"] == 63
    assert error == "the left insole did not answer the battery request within 1e-06 s"


def test_record_ten_seconds_of_both_feet_loses_nothing() -> None:
    result = run(streaming_pair(10.0))
    for foot, insole in result.insoles.items():
        batch = result.batch[foot]
        sent = result.sent_seqs(foot)
        assert len(sent) >= 450  # ten seconds at 50 Hz, give or take the start
        assert batch.seq.tolist() == sent  # every sample, in order
        result.check_values(foot)  # values as sent
        # asked for calibrated loads, not raw cell readings; shear on too
        assert np.all(batch.pressure_count == 48) and not batch.raw_pressure_count.any()
        assert np.all(batch.shear_x_count > 0)
        assert not batch.gap.any()
        assert np.all(np.diff(batch.host_time_ns) > 0)
        times = result.capture.times[foot]
        assert all(b > a for a, b in zip(times, times[1:]))
        stats = result.stats[foot]
        assert stats["packets_lost"] == stats["crc_errors"] == stats["dropped_bytes"] == stats["duplicates"] == 0
    assert result.capture.events == []


def test_link_lost_mid_stream_reconnects_and_marks_the_gap(tmp_path: Any) -> None:
    async def drop_left(client: InsoleClient, pair: dict[str, VirtualInsole]) -> None:
        await asyncio.sleep(1.0)
        connection = pair["left"].connection
        assert connection is not None
        await connection.disconnect()

    path = tmp_path / "dropped.zvr"
    with zvis.RecordingWriter(path, source="test") as writer:
        result = run(streaming_pair(3.0, during=drop_left, recording=writer))
    events = result.capture.events
    assert [(foot, text) for foot, _, text in events] == [("left", "disconnected"), ("left", "reconnected")]
    assert (events[1][1] - events[0][1]) / 1e9 < 2.0
    assert result.insoles["left"].stats.connections == 2 and result.reconnects == {"left": 1, "right": 0}

    left = result.batch["left"]
    seqs = left.seq.astype(np.int64)
    assert np.all(np.diff(seqs) > 0)  # nothing twice
    jumps = np.flatnonzero(np.diff(seqs) != 1) + 1
    assert len(jumps) == 1
    missing = int(seqs[jumps[0]] - seqs[jumps[0] - 1] - 1)
    assert missing > 0
    assert left.gap.tolist() == [missing if i == jumps[0] else 0 for i in range(len(left))]
    assert result.stats["left"]["packets_lost"] == missing and result.stats["left"]["duplicates"] == 0
    result.check_values("left")

    right = result.batch["right"]  # the other foot streamed on undisturbed
    assert right.seq.tolist() == result.sent_seqs("right") and len(right) >= 140
    assert not right.gap.any()

    recording = zvis.read(path)  # the recording tells the same story
    assert recording.left is not None and recording.right is not None
    assert recording.left.seq.tolist() == left.seq.tolist() and recording.left.gap.tolist() == left.gap.tolist()
    assert recording.right.seq.tolist() == right.seq.tolist()
    host_events = [(e.foot, e.text) for e in recording.events if e.origin == "host"]
    assert host_events == [("left", "disconnected"), ("left", "reconnected")]


def test_one_percent_notification_loss_is_counted_as_lost_and_nothing_else() -> None:
    result = run(streaming_pair(6.0, left_faults=Faults(loss=0.01, seed=7)))
    lost = result.insoles["left"].stats.notifications_lost
    assert lost > 0  # the seed gives some loss in six seconds
    batch, stats = result.batch["left"], result.stats["left"]
    sent = result.sent_seqs("left")
    assert len(sent) - len(batch) == lost == int(batch.gap.sum()) == stats["packets_lost"]
    assert set(batch.seq.tolist()) <= set(sent)
    result.check_values("left")
    assert stats["crc_errors"] == stats["dropped_bytes"] == stats["protobuf_errors"] == 0
    assert result.capture.events == []
    assert result.stats["right"]["packets_lost"] == 0
