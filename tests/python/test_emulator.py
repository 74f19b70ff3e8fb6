"""The virtual insole over bumble's real BLE stack: virtual controllers on one
in-process link, a central written with plain bumble calls, the kit's own
builders and StreamParser on the host side."""
from __future__ import annotations

import asyncio
import contextlib
import csv
import io
import json
import struct
import threading
from dataclasses import dataclass, field
from typing import Any, AsyncIterator, Callable

import pytest
import ra_rirave_div as rr
from bumble.core import UUID, AdvertisingData
from bumble.device import Connection, Device, Peer

from insole import f_bytes, f_varint
from insole import frame as insole_frame
from zvis.ble.virtual import virtual_link
from zvis.emulator import EVENTS_HEADER, Faults, VirtualInsole

FOOT_IDS = {"left": rr.DEVICE_LEFT, "right": rr.DEVICE_RIGHT}


def run(coro: Any, timeout: float = 30.0) -> Any:
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def scan_for(central: Device, foot: str | None = None) -> Any:
    """The first advertisement of an insole (of that foot)."""
    found: asyncio.Future[Any] = asyncio.get_running_loop().create_future()

    def on_advertisement(adv: Any) -> None:
        side = rr.parse_foot_side(manufacturer_data(adv))
        if side is not None and (foot is None or side == FOOT_IDS[foot]) and not found.done():
            found.set_result(adv)

    central.on("advertisement", on_advertisement)
    await central.start_scanning(filter_duplicates=False)
    try:
        return await asyncio.wait_for(found, 5.0)
    finally:
        central.remove_listener("advertisement", on_advertisement)
        await central.stop_scanning()


def manufacturer_data(adv: Any) -> dict[int, bytes]:
    """company id -> payload, the form BLE host stacks hand over."""
    out = {}
    for entry in adv.data.get_all(AdvertisingData.MANUFACTURER_SPECIFIC_DATA, raw=True):
        company, = struct.unpack_from("<H", entry)
        out[company] = entry[2:]
    return out


@dataclass
class Link:
    """The central's side of one connection to the insole."""

    connection: Connection
    rx: Any
    parser: rr.StreamParser = field(default_factory=rr.StreamParser)
    messages: list[dict[str, Any]] = field(default_factory=list)
    chunk_sizes: list[int] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)
    arrived: asyncio.Event = field(default_factory=asyncio.Event)
    forward: Callable[[bytes], None] | None = None  # also hands every notification here

    def on_notification(self, value: bytes) -> None:
        self.chunk_sizes.append(len(value))
        if self.forward is not None:
            self.forward(bytes(value))
        try:
            texts = self.parser.push(bytes(value))
        except ValueError as exc:
            self.errors.append(str(exc))
            return
        self.messages += [json.loads(t) for t in texts]
        self.arrived.set()

    async def write(self, frame: bytes) -> None:
        # A write without response carries at most ATT MTU - 3 bytes.
        size = self.connection.att_mtu - 3
        for start in range(0, len(frame), size):
            await self.rx.write_value(frame[start:start + size], with_response=False)

    async def ask(self, frame: bytes, msg_id: int) -> dict[str, Any]:
        await self.write(frame)
        while True:
            for m in self.messages:
                if m.get("msgId", 0) == msg_id and "sensorData" not in m:
                    return m
            self.arrived.clear()
            await asyncio.wait_for(self.arrived.wait(), 5.0)

    def samples(self) -> list[dict[str, Any]]:
        return [m["sensorData"] for m in self.messages if "sensorData" in m]


async def connect(central: Device, foot: str, mtu: int | None = 247) -> Link:
    adv = await scan_for(central, foot)
    connection = await central.connect(adv.address)
    if mtu is not None:
        await connection.gatt_client.request_mtu(mtu)
    peer = Peer(connection)
    await peer.discover_services([UUID(rr.INSOLE_SERVICE_UUID)])
    service = peer.get_services_by_uuid(UUID(rr.INSOLE_SERVICE_UUID))[0]
    await service.discover_characteristics()
    tx = service.get_characteristics_by_uuid(UUID(rr.INSOLE_TX_UUID))[0]
    rx = service.get_characteristics_by_uuid(UUID(rr.INSOLE_RX_UUID))[0]
    link = Link(connection, rx)
    await tx.subscribe(link.on_notification)
    return link


@contextlib.asynccontextmanager
async def insole_and_central(foot: str = "left", **kwargs: Any) -> AsyncIterator[tuple[VirtualInsole, Device]]:
    async with virtual_link(2) as vlink:
        insole = VirtualInsole(vlink.device(0), foot, **kwargs)
        await insole.start()
        central = vlink.device(1)
        await central.power_on()
        try:
            yield insole, central
        finally:
            await insole.stop()


# ---- advertisement ---------------------------------------------------------------------


@pytest.mark.parametrize("foot", ["left", "right"])
def test_scan_sees_foot_side_service_and_name(foot: str) -> None:
    async def scenario() -> Any:
        async with insole_and_central(foot) as (insole, central):
            return insole.name, await scan_for(central)

    name, adv = run(scenario())
    assert rr.parse_foot_side(manufacturer_data(adv)) == FOOT_IDS[foot]
    services = adv.data.get(AdvertisingData.COMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS)
    assert UUID(rr.INSOLE_SERVICE_UUID) in services
    # (the virtual controller repeats the advertisement as its scan
    # response, so only the short name in the advertisement is seen here)
    assert adv.data.get(AdvertisingData.SHORTENED_LOCAL_NAME) == f"ZV{foot[0].upper()}"
    assert adv.is_connectable
    assert len(adv.data_bytes) <= 31


# ---- answers -----------------------------------------------------------------------------

# builder call (msg_id 7) -> what the answer must hold, given the insole's foot id
ANSWERS = [
    (lambda: rr.build_device_info_request(7),
     lambda a, foot: a["deviceInfo"]["deviceId"] == foot and a["deviceInfo"]["serialNumber"]),
    (lambda: rr.build_runtime_info_request(7), lambda a, foot: "uptimeMs" in a["runtimeInfo"]),
    (lambda: rr.build_battery_request(7), lambda a, foot: 0 < a["batteryData"]["batteryPct"] <= 100),
    (lambda: rr.build_sensor_config_request(7),
     lambda a, foot: a["sensorConfig"]["pressureConfig"]["sampleRateHz"] == 50),
    (lambda: rr.build_device_status_request(7), lambda a, foot: a["deviceStatus"]["isWearing"]),
    (lambda: rr.build_get_factory_config_request(7), lambda a, foot: a["factoryConfig"]["deviceId"] == foot),
    (lambda: rr.build_set_factory_config_request(7, "SN-42", 3, "Model X", "AA:BB", "k3y"),
     lambda a, foot: a["factoryConfig"] == {"serialNumber": "SN-42", "deviceId": "DEVICE_RIGHT",
                                            "modelName": "Model X", "macAddress": "AA:BB", "factoryKey": "k3y"}),
    (lambda: rr.build_set_sensor_config_request(7, 100),
     lambda a, foot: a["sensorConfig"]["imuConfig"]["sampleRateHz"] == 100),
    (lambda: rr.build_start_sensor_stream_request(7), lambda a, foot: "errCode" not in a),
    (lambda: rr.build_enable_sensor_stream_request(7, 0), lambda a, foot: "errCode" not in a),
    (lambda: rr.build_stop_sensor_stream_request(7), lambda a, foot: "errCode" not in a),
    (lambda: rr.build_sensor_stream_config_request(7, 2, 25, "both", "raw", "raw", True, True, True, True, False),
     lambda a, foot: a["sensorConfig"]["shearConfig"] == {"mode": "SHEAR_MODE_RAW", "sampleRateHz": 25,
                                                          "subscription": True}),
    (lambda: rr.build_set_sensor_config_request(7, 5000), lambda a, foot: a["errCode"] == "PARAM_ERROR"),
    # a pressure mode no builder makes (5), written by hand
    (lambda: insole_frame(f_varint(1, 7) + f_bytes(30, f_bytes(2, f_varint(3, 5))), dst=2),
     lambda a, foot: a["errCode"] == "PARAM_ERROR"),
    # after the rate-0 configuration above nothing is subscribed
    (lambda: rr.build_set_sensor_config_request(7, 0), lambda a, foot: "errCode" not in a),
    (lambda: rr.build_start_sensor_stream_request(7), lambda a, foot: a["errCode"] == "NOT_READY"),
]


def test_every_builder_request_is_answered_over_the_link() -> None:
    async def scenario() -> list[dict[str, Any]]:
        async with insole_and_central("right") as (insole, central):
            link = await connect(central, insole.foot)
            answers = []
            for build, _ in ANSWERS:
                answers.append(await link.ask(build(), 7))
                link.messages.clear()
            assert link.errors == [] and insole.stats.bad_requests == 0
            return answers

    answers = run(scenario())
    for (build, check), answer in zip(ANSWERS, answers):
        assert answer["msgId"] == 7
        assert check(answer, "DEVICE_RIGHT"), answer


def test_stored_settings_are_read_back() -> None:
    async def scenario() -> tuple[dict[str, Any], dict[str, Any]]:
        async with insole_and_central() as (insole, central):
            link = await connect(central, insole.foot)
            await link.ask(rr.build_set_factory_config_request(1, "SN-9", 2, "M", "11:22", "key"), 1)
            await link.ask(rr.build_set_sensor_config_request(2, 75), 2)
            factory = await link.ask(rr.build_get_factory_config_request(3), 3)
            config = await link.ask(rr.build_sensor_config_request(4), 4)
            return factory, config

    factory, config = run(scenario())
    assert factory["factoryConfig"]["serialNumber"] == "SN-9"
    assert config["sensorConfig"]["pressureConfig"]["sampleRateHz"] == 75


# ---- streaming -------------------------------------------------------------------------------


@pytest.mark.parametrize("mtu", [None, 247])  # None: the default ATT MTU of 23
def test_stream_arrives_at_rate_split_at_mtu_and_reassembles(mtu: int | None) -> None:
    async def scenario() -> tuple[VirtualInsole, Link]:
        async with insole_and_central(keep_sent=True) as (insole, central):
            link = await connect(central, insole.foot, mtu)
            await link.ask(rr.build_enable_sensor_stream_request(1, 50), 1)
            await asyncio.sleep(1.0)
            await link.ask(rr.build_stop_sensor_stream_request(2), 2)
            return insole, link

    insole, link = run(scenario())
    samples = link.samples()
    seqs = [s["seqNum"] for s in samples]
    # every sample of the stretch, 20 ms apart on the device clock; about
    # 1 s worth (wide bounds: a loaded machine delays start and stop)
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
    assert [s["timestampMs"] - samples[0]["timestampMs"] for s in samples] == [20 * k for k in range(len(samples))]
    assert 25 <= len(samples) <= 75
    assert link.errors == [] and link.parser.stats()["crc_errors"] == 0
    limit = (mtu or 23) - 3
    assert max(link.chunk_sizes) <= limit
    if mtu is None:
        assert max(link.chunk_sizes) == limit  # frames really were split
    sent = dict(insole.sent)
    for s in samples:
        # the default configuration streams raw pressure and calibrated IMU
        assert s["pressureData"]["rawPressure"] == list(sent[s["seqNum"]].pressure)
        acc = [s["imuData"].get(k, 0) for k in ("accX", "accY", "accZ")]  # 0 is not written
        assert acc == list(sent[s["seqNum"]].acc)
        assert s["deviceId"] == "DEVICE_LEFT"


def test_stream_follows_the_configured_modes() -> None:
    async def scenario() -> list[dict[str, Any]]:
        async with insole_and_central() as (insole, central):
            link = await connect(central, insole.foot)
            config = rr.build_sensor_stream_config_request(1, 2, 50, "calibrated", "both", "raw", True, True, True,
                                                           False, True)
            await link.ask(config, 1)
            while len(link.samples()) < 3:
                link.arrived.clear()
                await asyncio.wait_for(link.arrived.wait(), 5.0)
            return link.samples()

    sample = run(scenario())[0]
    assert len(sample["pressureData"]["pressure"]) == rr.PRESSURE_CHANNELS
    assert "rawPressure" not in sample["pressureData"]
    shear = sample["shearData"]
    assert set(shear) == {"shearForceX", "shearForceY", "rawShearX", "rawShearY"} or shear == {}
    imu = sample["imuData"]
    assert "rawAccZ" in imu and "accZ" not in imu  # raw IMU only
    assert all(not k.startswith("rawGyro") for k in imu)  # gyroscope not subscribed


def test_loss_knob_drops_about_its_share_and_the_gaps_are_counted() -> None:
    async def scenario() -> tuple[VirtualInsole, Link]:
        async with insole_and_central(keep_sent=True, faults=Faults(loss=0.2, seed=3)) as (insole, central):
            link = await connect(central, insole.foot)
            await link.ask(rr.build_enable_sensor_stream_request(1, 200), 1)
            for msg_id in range(2, 12):  # answers are never lost, streaming or not
                await link.ask(rr.build_battery_request(msg_id), msg_id)
            await asyncio.sleep(1.5)
            insole.faults.loss = 0.0  # the last samples arrive, so every gap is closed
            await asyncio.sleep(0.2)
            return insole, link

    insole, link = run(scenario())
    received = {s["seqNum"] for s in link.samples()}
    last = max(received)
    sent = [seq for seq, _ in insole.sent if seq <= last]
    missing = set(sent) - received
    assert missing == {seq for seq in insole.undelivered if seq <= last}
    lost = insole.stats.notifications_lost  # one notification per frame at this MTU
    assert len(missing) == lost
    assert link.parser.stats()["packets_lost"] == lost
    assert 0.12 <= lost / len(sent) <= 0.28
    assert link.errors == []


def test_link_drop_knob_disconnects_and_the_insole_advertises_again() -> None:
    async def scenario() -> tuple[VirtualInsole, list[int], list[int]]:
        async with insole_and_central(faults=Faults(drop_every_s=0.4)) as (insole, central):
            link = await connect(central, insole.foot)
            dropped: asyncio.Future[None] = asyncio.get_running_loop().create_future()
            link.connection.on("disconnection", lambda *_: dropped.set_result(None))
            await link.ask(rr.build_enable_sensor_stream_request(1, 50), 1)
            await asyncio.wait_for(dropped, 3.0)
            before = [s["seqNum"] for s in link.samples()]
            again = await connect(central, insole.foot)  # scans, so it advertises again
            await again.ask(rr.build_start_sensor_stream_request(2), 2)
            while len(again.samples()) < 3:
                again.arrived.clear()
                await asyncio.wait_for(again.arrived.wait(), 5.0)
            return insole, before, [s["seqNum"] for s in again.samples()]

    insole, before, after = run(scenario())
    assert insole.stats.link_drops >= 1 and insole.stats.connections == 2
    # sampling went on while the link was down: the outage is a gap in seq
    assert after[0] > before[-1] + 1


def test_device_clock_runs_fast_or_slow_by_the_drift() -> None:
    from zvis.emulator import _DeviceClock

    for ppm in (0.0, 500.0, -250.0):
        clock = _DeviceClock(ppm, start_ms=2**32 - 10)
        boot = clock.host_ns(0.0)
        assert clock.seconds(boot + 100 * 10**9) == pytest.approx(100.0 * (1 + ppm * 1e-6), rel=1e-12)
        assert clock.host_ns(clock.seconds(boot + 7 * 10**9)) == pytest.approx(boot + 7 * 10**9, abs=2)
    assert clock.ms(0.0) == 2**32 - 10 and clock.ms(0.011) == 1  # wraps like the device's counter
    plain = _DeviceClock(0.0)
    assert [plain.ms(0.007 + sum([0.02] * k)) for k in range(0, 2000, 97)] == \
        [7 + 20 * k for k in range(0, 2000, 97)]  # a sum of periods keeps whole steps


# ---- firmware update -------------------------------------------------------------------


async def update_over_link(faults: Faults, image: bytes, device_id: str) -> tuple[VirtualInsole, list[dict]]:
    """Drives ra_rirave_div.start_dfu against the insole: the engine's writes
    go to RX, TX notifications go into the kit's receive path."""
    loop = asyncio.get_running_loop()
    events: list[dict[str, Any]] = []
    finished = asyncio.Event()
    outgoing: asyncio.Queue[bytes] = asyncio.Queue()
    lock = threading.Lock()

    def on_write(dev: str, frame: bytes) -> None:  # on the engine's worker thread
        loop.call_soon_threadsafe(outgoing.put_nowait, bytes(frame))

    def on_progress(dev: str, event: dict[str, Any]) -> None:
        with lock:
            events.append(dict(event))
        if event["state"] in (6, 7, 8):
            loop.call_soon_threadsafe(finished.set)

    async with insole_and_central(faults=faults) as (insole, central):
        link = await connect(central, insole.foot)
        link.forward = lambda value: rr.feed_received_data(device_id, value)
        rr.register_ble_write_callback(on_write)
        rr.register_dfu_progress_callback(on_progress)
        rr.start_dfu(device_id, image)

        async def writer() -> None:
            while True:
                await link.write(await outgoing.get())

        task = asyncio.create_task(writer())
        await asyncio.wait_for(finished.wait(), 15.0)
        await asyncio.sleep(0.3)  # nothing may follow the terminal event
        task.cancel()
        with lock:
            return insole, list(events)


@pytest.mark.parametrize("faults, terminal, message", [
    (Faults(), 6, "Upgrade completed successfully!"),
    (Faults(dfu_delay_s=0.1), 6, "Upgrade completed successfully!"),
    (Faults(dfu_fault="checksum"), 7, "OTA failed with error code: 2"),
    (Faults(dfu_fault="busy"), 7, "OTA failed with error code: 7"),
    (Faults(dfu_fault="bad-state"), 7, "Invalid OTA state received"),
    (Faults(dfu_fault="abort"), 8, "OTA Aborted by device"),
    (Faults(dfu_fault="silent"), 7, "Timeout waiting for OTA response"),  # the engine waits 5 s
])
def test_firmware_update_over_the_link_ends_with_one_terminal_event(faults: Faults, terminal: int,
                                                                    message: str) -> None:
    image = bytes((i * 7 + 3) & 0xFF for i in range(3000))  # six chunks, the last one short
    insole, events = run(update_over_link(faults, image, f"emu-{terminal}-{faults.dfu_fault}"))
    kinds = [e["state"] for e in events]
    assert [k for k in kinds if k in (6, 7, 8)] == [terminal]
    assert kinds[-1] == terminal and events[-1]["message"] == message
    if terminal == 6:
        assert [e["message"] for e in events if e["state"] == 3][-1] == "Uploading offset: 2560"
        assert insole.stats.firmware_updates == 1
        assert bytes(insole._dfu.image) == image


# ---- walking -----------------------------------------------------------------------------


def test_walking_pair_streams_loads_that_match_the_true_events() -> None:
    from zvis.ble.virtual import walking_pair

    events = io.StringIO()

    async def scenario() -> dict[str, list[dict[str, Any]]]:
        async with walking_pair(gait={"cadence": 120.0, "stance": 0.6, "offset": 0.5}, events=events) as pair:
            central = pair.central
            await central.power_on()
            links = {foot: await connect(central, foot) for foot in ("left", "right")}  # one at a time
            for foot, link in links.items():
                await link.ask(rr.build_enable_sensor_stream_request(1, 50, FOOT_IDS[foot]), 1)
            await asyncio.sleep(2.5)
            return {foot: link.samples() for foot, link in links.items()}

    samples = run(scenario())
    rows = list(csv.DictReader(io.StringIO(EVENTS_HEADER + events.getvalue())))
    contacts = {foot: [int(r["host_time_ns"]) for r in rows if r["foot"] == foot and r["kind"] == "contact"]
                for foot in ("left", "right")}
    checked = 0
    for row in rows:
        by_time = {s["timestampMs"]: s for s in samples[row["foot"]]}
        t = int(row["device_time_ms"])
        before = [by_time[ms] for ms in by_time if t - 60 <= ms < t - 20]
        after = [by_time[ms] for ms in by_time if t + 40 <= ms < t + 80]
        if not before or not after:
            continue  # outside the streamed stretch
        load = [sum(s["pressureData"]["rawPressure"]) for s in (before[-1], after[0])]
        # unloaded in swing before a contact, loaded after it; the reverse at toe-off
        assert (load[0] == 0 < load[1]) if row["kind"] == "contact" else (load[0] > 0 == load[1]), row
        checked += 1
    assert checked >= 4
    # the right foot's contacts fall half a stride (0.5 s of 1 s at 120 steps/min) after the left's
    lag = [(r - max(l for l in contacts["left"] if l < r)) / 1e9 for r in contacts["right"]
           if any(l < r for l in contacts["left"])]
    assert lag and all(abs(x - 0.5) < 0.1 for x in lag)
    mid_stance = [s for s in samples["left"] if sum(s["pressureData"]["rawPressure"]) > 0]
    assert 1800 < sorted(s["imuData"]["accZ"] for s in mid_stance)[len(mid_stance) // 2] < 2300  # about 1 g


def test_update_device_side_asks_again_for_what_it_did_not_get() -> None:
    """The insole's half of the update, request by request: damaged or
    misplaced chunks are asked for again, nothing is taken before a start or
    beyond the announced size, and verification checks the whole image."""
    import zlib

    from zvis.emulator import _Dfu

    image = bytes(range(256)) * 4  # 1024 bytes

    def start(size: int = len(image), crc: int = zlib.crc32(image)) -> dict[str, Any]:
        return {"ota_cmd": {"cmd": 1, "fw_size": size, "fw_crc32": crc}}

    def chunk(offset: int, data: bytes, crc: int | None = None) -> dict[str, Any]:
        return {"ota_data": {"offset": offset, "data": data, "crc32": zlib.crc32(data) if crc is None else crc}}

    verify = {"ota_cmd": {"cmd": 2}}
    # (requests after a fresh start, the (state, offset, result) of the last answer)
    cases = [
        ([chunk(0, image[:512])], (1, 512, 0)),
        ([chunk(0, image[:512], crc=1)], (1, 0, 0)),  # damaged: again from 0
        ([chunk(512, image[512:])], (1, 0, 0)),  # not the one asked for
        ([chunk(0, image[:512]), chunk(512, image[512:] + b"extra")], (2, 1024, 0)),  # past the end: cut
        ([chunk(0, image[:512]), verify], (3, 512, 2)),  # verified too early: checksum error
        ([chunk(0, image[:512]), chunk(512, image[512:]), verify], (3, 1024, 0)),
        ([chunk(0, bytes(5000))], (1, 0, 4)),  # a chunk no insole takes: size error
    ]
    for requests, expected in cases:
        dfu = _Dfu("none")
        assert dfu.answer(start()) == [(0.0, {"state": 1, "offset": 0})]
        for req in requests:
            answers = dfu.answer(req)
        last = answers[0][1]
        assert (last["state"], last.get("offset", 0), last.get("result", 0)) == expected, requests
    dfu = _Dfu("none")
    assert dfu.answer(chunk(0, image[:512]))[0][1]["state"] == 5  # no update started
    dfu.answer(start())
    dfu.answer(chunk(0, image[:512]))
    dfu.answer(chunk(512, image[512:]))
    assert [a[1]["state"] for a in dfu.answer(verify)] == [3, 4]  # verifying, then rebooting
    assert bytes(dfu.image) == image


def test_lookahead_gives_each_sample_the_values_of_its_own_time() -> None:
    """Blocks of the walking model's samples, taken ahead, must hand out the
    values of exactly the time asked for, also when the times change course
    (a new rate) in the middle of a block."""
    from zvis.emulate import make_motion
    from zvis.emulator import _Lookahead

    def following(t: float, rate: int, n: int) -> list[float]:
        out = []
        for _ in range(n):  # period by period, as the sampler sums them
            out.append(t)
            t += 1.0 / rate
        return out

    times = following(0.0, 50, 40)
    times += following(times[-1] + 0.01, 100, 40)  # the rate doubles
    rates = [50] * 40 + [100] * 40

    model = make_motion("right", {"noise": 0.0}, seed=4)
    blocks = []
    batch = model.samples  # type: ignore[attr-defined]
    model.samples = lambda t: blocks.append(len(t)) or batch(t)  # type: ignore[attr-defined]
    ahead = _Lookahead(model)
    direct = make_motion("right", {"noise": 0.0}, seed=4)
    for t, rate in zip(times, rates):
        got, want = ahead.sample(t, lambda n: following(t, rate, n)), direct.sample(t)
        assert (tuple(got.pressure), tuple(got.acc), tuple(got.gyro), tuple(got.shear_y)) == \
            (tuple(want.pressure), tuple(want.acc), tuple(want.gyro), tuple(want.shear_y)), t
    assert len(blocks) == 4  # 25 + 15 at 50 Hz, 25 + 15 at 100 Hz
