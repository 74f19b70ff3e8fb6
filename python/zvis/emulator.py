"""A virtual insole: an insole peripheral on bumble's BLE host stack.

It advertises as a left or right insole, offers the insole service with its
TX (notify) and RX (write) characteristics, answers every request the kit's
builders produce, streams samples at the configured rate with each frame
split across notifications at the link's ATT MTU, and plays the device's side
of the firmware update. Fault knobs (clock drift, notification loss, link
drops, slow or wrong update answers) make the unhappy paths of a client
testable without hardware.

Frames are read and written by the kit's own codec (``zvis._native``), so the
virtual insole speaks exactly what the kit reads. It runs on any bumble
``Device``: one on a virtual controller in-process (see ``zvis.ble.virtual``),
or one reaching a controller through a transport such as
``tcp-client:127.0.0.1:9000``.
"""
from __future__ import annotations

import asyncio
import csv
import math
import random
import struct
import time
import zlib
from dataclasses import dataclass
from typing import IO, Any, Callable, Protocol, Sequence

import ra_rirave_div as rr
from bumble import gatt
from bumble.core import AdvertisingData, UUID
from bumble.device import Connection, Device

from zvis._core import native
from zvis.walking import ACC_SCALE_MG, GYRO_SCALE_DPS

FOOT_IDS = {"left": rr.DEVICE_LEFT, "right": rr.DEVICE_RIGHT}
ACC_COUNTS_PER_G = round(1000.0 / ACC_SCALE_MG)
MAX_RATE_HZ = 200  # what the sensors can sample at
OTA_CHUNK_MAX = 4096  # a chunk longer than this is refused as a size error

# Wire values of the enumerations the device side uses.
ERR_INVALID_COMMAND, ERR_PARAM_ERROR, ERR_NOT_READY = 2, 3, 7
STREAM_START, STREAM_STOP = 1, 2
OTA_CMD_START, OTA_CMD_VERIFY, OTA_CMD_REBOOT = 1, 2, 3
OTA_DOWNLOADING, OTA_DOWNLOAD_FINISHED, OTA_VERIFYING, OTA_REBOOTING, OTA_ABORT = 1, 2, 3, 4, 5
OTA_RESULT_ERR_CHECKSUM, OTA_RESULT_ERR_SIZE, OTA_RESULT_ERR_BUSY = 2, 4, 7
MODE_CALIBRATED, MODE_RAW, MODE_BOTH = 0, 1, 2

# The columns of a true-events file.
EVENTS_HEADER = "host_time_ns,device_time_ms,foot,kind\n"

DFU_FAULTS = ("none", "checksum", "silent", "abort", "bad-state", "busy")


class MotionSample(Protocol):
    """What the sensors read at one instant, in the units the sensor message
    carries: pressure per cell, shear per sensor, IMU in sensor counts."""

    @property
    def pressure(self) -> Sequence[int]: ...
    @property
    def shear_x(self) -> Sequence[int]: ...
    @property
    def shear_y(self) -> Sequence[int]: ...
    @property
    def acc(self) -> tuple[int, int, int]: ...
    @property
    def gyro(self) -> tuple[int, int, int]: ...


class MotionEvent(Protocol):
    """A true gait event: ``kind`` "contact" or "toe_off" at ``time_s``."""

    @property
    def time_s(self) -> float: ...
    @property
    def kind(self) -> str: ...


class Motion(Protocol):
    """What moves the insole (the walking model's ``Walker`` is one): the
    sensor values at a time, and the true gait events in [t0, t1), both in
    seconds on the wearer's clock (the host's, from the motion's origin)."""

    def sample(self, t: float) -> MotionSample: ...

    def events(self, t0: float, t1: float) -> Sequence[MotionEvent]: ...


@dataclass(frozen=True)
class SampleValues:
    """One sample's values as plain integers."""

    pressure: tuple[int, ...]
    shear_x: tuple[int, ...]
    shear_y: tuple[int, ...]
    acc: tuple[int, int, int]
    gyro: tuple[int, int, int]


class _Lookahead:
    """Takes a motion's samples a block at a time where the motion computes
    many at once (``samples(times)``, as the walking model does): one array
    call per block instead of one per sample. The block's times are those
    the sampler will ask for next; any other time starts a new block."""

    BLOCK = 25

    def __init__(self, motion: Motion) -> None:
        self.motion = motion
        self._batch = getattr(motion, "samples", None)
        self._ahead: list[tuple[float, MotionSample]] = []

    def sample(self, t: float, upcoming: Callable[[int], list[float]]) -> MotionSample:
        """The sample at t; ``upcoming(n)`` gives t and the n - 1 times after it."""
        if self._batch is None:
            return self.motion.sample(t)
        if not self._ahead or self._ahead[-1][0] != t:  # the next one is at the end
            times = upcoming(self.BLOCK)
            block = self._batch(times)
            rows = zip(block.pressure.tolist(), block.shear_x.tolist(), block.shear_y.tolist(),
                       block.acc.tolist(), block.gyro.tolist())
            self._ahead = [(time_s, SampleValues(tuple(p), tuple(sx), tuple(sy), (a[0], a[1], a[2]),
                                                 (g[0], g[1], g[2])))
                           for time_s, (p, sx, sy, a, g) in zip(times, rows)]
            self._ahead.reverse()  # taken from the end
        return self._ahead.pop()[1]


class StandingMotion:
    """Quiet standing: a steady load over the heel and forefoot, 1 g on the
    accelerometer, no rotation, no events."""

    def __init__(self, foot: str) -> None:
        channels = rr.PRESSURE_CHANNELS
        # Heel cells (the first third) and forefoot cells carry the weight.
        pressure = tuple(400 + 10 * (k % 7) if (k < channels // 3 or k >= 2 * channels // 3) else 60
                         for k in range(channels))
        shear = tuple(0 for _ in range(rr.SHEAR_CHANNELS))
        lean = 40 if foot == "left" else -40  # each foot tilts a little outwards
        self._sample = SampleValues(pressure, shear, shear, (lean, 0, ACC_COUNTS_PER_G), (0, 0, 0))

    def sample(self, t: float) -> SampleValues:
        return self._sample

    def events(self, t0: float, t1: float) -> Sequence[MotionEvent]:
        return ()


@dataclass
class Faults:
    """What goes wrong on purpose. ``loss`` is the share (0..1) of sample
    notifications never sent (answers to requests always go out); ``drop_every_s`` ends the link that long after
    each connection; ``dfu_delay_s`` delays every update answer; ``dfu_fault``
    is one of ``DFU_FAULTS``: a checksum failure at verification, silence
    after the first chunk, an abort half-way, an invalid state, or busy."""

    drift_ppm: float = 0.0
    loss: float = 0.0
    drop_every_s: float | None = None
    dfu_delay_s: float = 0.0
    dfu_fault: str = "none"
    seed: int = 0

    def __post_init__(self) -> None:
        if not 0.0 <= self.loss < 1.0:
            raise ValueError(f"loss is a share from 0 to below 1, not {self.loss}")
        if self.drop_every_s is not None and self.drop_every_s <= 0:
            raise ValueError(f"drop_every_s must be positive, not {self.drop_every_s}")
        if self.dfu_delay_s < 0:
            raise ValueError(f"dfu_delay_s must not be negative, not {self.dfu_delay_s}")
        if self.dfu_fault not in DFU_FAULTS:
            raise ValueError(f"dfu_fault is one of {', '.join(DFU_FAULTS)}, not {self.dfu_fault!r}")
        if abs(self.drift_ppm) >= 1e5:
            raise ValueError(f"drift_ppm is a small clock error, not {self.drift_ppm}")


@dataclass
class InsoleStats:
    connections: int = 0
    link_drops: int = 0  # links ended by the drop knob
    requests: int = 0
    bad_requests: int = 0  # frames or bytes on RX that could not be read
    samples: int = 0  # samples taken while streaming
    notifications: int = 0  # notifications sent
    notifications_lost: int = 0  # notifications the loss knob swallowed
    firmware_updates: int = 0  # images verified and rebooted into


def default_sensor_config(rate_hz: int) -> dict[str, Any]:
    """The configuration an insole boots with: everything but shear streamed at
    rate_hz, raw pressure, calibrated IMU."""
    return {
        "imu_config": {"acc_subscription": True, "gyro_subscription": True, "sample_rate_hz": rate_hz, "mode": 0},
        "pressure_config": {"subscription": True, "sample_rate_hz": rate_hz, "mode": MODE_RAW},
        "shear_config": {"subscription": False, "sample_rate_hz": rate_hz, "mode": 0},
    }


class _DeviceClock:
    """The insole's millisecond clock: starts at ``start_ms`` when created and
    runs ``drift_ppm`` fast (or slow) against the host's monotonic clock."""

    def __init__(self, drift_ppm: float, start_ms: int = 0) -> None:
        self._boot_ns = time.monotonic_ns()
        self._factor = 1.0 + drift_ppm * 1e-6
        self.start_ms = start_ms

    def seconds(self, host_ns: int | None = None) -> float:
        """Device seconds since boot."""
        now = time.monotonic_ns() if host_ns is None else host_ns
        return (now - self._boot_ns) * 1e-9 * self._factor

    def host_ns(self, device_s: float) -> int:
        """The host monotonic time at which the device clock reads device_s."""
        return self._boot_ns + round(device_s / self._factor * 1e9)

    def ms(self, device_s: float) -> int:
        # Rounded: samples taken on a whole-millisecond grid keep exact steps
        # despite the float sum of their periods.
        return (self.start_ms + round(device_s * 1000.0)) & 0xFFFFFFFF


class _Dfu:
    """The device side of one firmware update: the image being received and
    the answer to each update request."""

    def __init__(self, fault: str) -> None:
        self.fault = fault
        self.size = 0
        self.crc = 0
        self.image = bytearray()
        self.active = False
        self.chunks = 0

    def answer(self, req: dict[str, Any]) -> list[tuple[float, dict[str, Any]]]:
        """The ota_resp answers to one request, each with its extra delay in
        seconds; empty when the device stays silent."""
        cmd = req.get("ota_cmd")
        if cmd is not None:
            if cmd["cmd"] == OTA_CMD_START:
                if self.fault == "busy":
                    return [(0.0, {"state": OTA_DOWNLOADING, "result": OTA_RESULT_ERR_BUSY})]
                self.size, self.crc = cmd["fw_size"], cmd["fw_crc32"]
                self.image = bytearray()
                self.active = True
                self.chunks = 0
                return [(0.0, {"state": OTA_DOWNLOADING, "offset": 0})]
            if cmd["cmd"] == OTA_CMD_VERIFY:
                good = self.active and len(self.image) == self.size and zlib.crc32(self.image) == self.crc
                if self.fault == "checksum" or not good:
                    self.active = False
                    return [(0.0, {"state": OTA_VERIFYING, "offset": len(self.image),
                                   "result": OTA_RESULT_ERR_CHECKSUM})]
                # Verification takes the device a moment before it reboots.
                return [(0.0, {"state": OTA_VERIFYING, "offset": self.size}),
                        (0.3, {"state": OTA_REBOOTING, "offset": self.size})]
            if cmd["cmd"] == OTA_CMD_REBOOT:
                self.active = False
                return []
            return [(0.0, {"state": OTA_ABORT, "result": 1})]
        data = req["ota_data"]
        if not self.active:
            return [(0.0, {"state": OTA_ABORT, "result": 1})]
        self.chunks += 1
        if self.fault == "silent" and self.chunks > 1:
            return []
        if self.fault == "abort" and len(self.image) * 2 >= self.size:
            self.active = False
            return [(0.0, {"state": OTA_ABORT, "offset": len(self.image)})]
        if self.fault == "bad-state" and len(self.image) * 2 >= self.size:
            return [(0.0, {"state": 9, "offset": len(self.image)})]
        chunk: bytes = data["data"]
        if len(chunk) > OTA_CHUNK_MAX:
            self.active = False
            return [(0.0, {"state": OTA_DOWNLOADING, "offset": len(self.image), "result": OTA_RESULT_ERR_SIZE})]
        # A chunk that is not the one asked for, or arrived damaged, is asked for again.
        if data["offset"] == len(self.image) and zlib.crc32(chunk) == data["crc32"]:
            self.image += chunk[: max(0, self.size - len(self.image))]
        if len(self.image) >= self.size:
            return [(0.0, {"state": OTA_DOWNLOAD_FINISHED, "offset": len(self.image)})]
        return [(0.0, {"state": OTA_DOWNLOADING, "offset": len(self.image)})]


class VirtualInsole:
    """One virtual insole on a bumble ``Device``.

    One owner: the asyncio task that calls ``start``; every callback runs on
    that task's event loop. ``start`` adds the insole service, powers the
    device on if needed and advertises; the insole then accepts one central
    at a time, advertising again after each disconnection. ``stop`` ends
    streaming and advertising and drops the link.

    ``motion`` gives the sensor values (default: quiet standing); its time
    zero is ``motion_origin_ns`` on the host's monotonic clock (default: when
    the insole is made; give two insoles one origin to make them one person).
    With ``events`` the true gait events up to each sample taken are written
    there as CSV rows (host_time_ns on the monotonic clock, device_time_ms,
    foot, kind). With ``keep_sent`` every sample sent while a central was
    connected is kept in ``sent`` as ``(seq, motion sample)``, and the
    sequence numbers of those that did not fully reach the link (the loss
    knob or the link took a notification of theirs) in ``undelivered``.
    """

    def __init__(self, device: Device, foot: str, *, motion: Motion | None = None, faults: Faults | None = None,
                 rate_hz: int = rr.DEFAULT_SAMPLE_RATE_HZ, name: str | None = None, serial_number: str | None = None,
                 battery_pct: int = 87, device_start_ms: int = 0, motion_origin_ns: int | None = None,
                 events: IO[str] | None = None, keep_sent: bool = False) -> None:
        if foot not in FOOT_IDS:
            raise ValueError(f"foot is 'left' or 'right', not {foot!r}")
        if not 0 < rate_hz <= MAX_RATE_HZ:
            raise ValueError(f"rate_hz is 1 to {MAX_RATE_HZ}, not {rate_hz}")
        self.device = device
        self.foot = foot
        self.device_id = FOOT_IDS[foot]
        self.motion: Motion = motion if motion is not None else StandingMotion(foot)
        self._lookahead = _Lookahead(self.motion)
        self.faults = faults if faults is not None else Faults()
        self.name = name or f"ZV Insole {foot[0].upper()}"
        self.short_name = f"ZV{foot[0].upper()}"
        self.stats = InsoleStats()
        self.sensor_config = default_sensor_config(rate_hz)
        self.battery_pct = battery_pct
        self.fw_version = "1.4.2"
        self.mac = device.random_address.to_string(with_type_qualifier=False)  # the address it advertises with
        suffix = f"{zlib.crc32(self.mac.encode()) % 10**6:06d}"
        self.factory_config: dict[str, Any] = {
            "serial_number": serial_number or f"ZV{self.device_id}{suffix}",
            "device_id": self.device_id,
            "model_name": "ZV-Insole 48",
            "mac_address": self.mac,
            "factory_key": "",
        }
        self.sent: list[tuple[int, MotionSample]] = []
        self.undelivered: list[int] = []
        self.connection: Connection | None = None
        self._keep_sent = keep_sent
        self._events_writer = csv.writer(events) if events is not None else None
        self._events_file = events
        self._clock = _DeviceClock(self.faults.drift_ppm, device_start_ms)
        self._origin_ns = motion_origin_ns if motion_origin_ns is not None else time.monotonic_ns()
        self._events_done_s: float | None = None  # motion time up to which events are written
        self._rng = random.Random(self.faults.seed)
        self._dfu = _Dfu(self.faults.dfu_fault)
        self._rx_pending = bytearray()
        # frames to notify, each with its sample's seq (None for answers)
        self._outbox: asyncio.Queue[tuple[bytes, int | None]] = asyncio.Queue()
        self._tasks: set[asyncio.Task[Any]] = set()
        self._sampler: asyncio.Task[None] | None = None
        self._sender: asyncio.Task[None] | None = None
        self._dropper: asyncio.Task[None] | None = None
        self._seq = 0
        self._next_sample_s = 0.0
        self._started = False
        self._tx: gatt.Characteristic[bytes] = gatt.Characteristic(
            rr.INSOLE_TX_UUID, gatt.Characteristic.Properties.NOTIFY, gatt.Characteristic.READABLE, b"")
        self._rx: gatt.Characteristic[bytes] = gatt.Characteristic(
            rr.INSOLE_RX_UUID,
            gatt.Characteristic.Properties.WRITE | gatt.Characteristic.Properties.WRITE_WITHOUT_RESPONSE,
            gatt.Characteristic.WRITEABLE, gatt.CharacteristicValue[bytes](write=self._on_rx_write))

    # ---- life cycle ---------------------------------------------------------------

    @property
    def streaming(self) -> bool:
        return self._sampler is not None and not self._sampler.done()

    def advertising_data(self) -> bytes:
        """Flags, the insole service, the manufacturer entry whose first
        payload byte tells the foot, and a three-letter name."""
        company = struct.pack("<H", rr.COMPANY_ID_ZORVIK)
        return bytes(AdvertisingData([
            (AdvertisingData.FLAGS, bytes([AdvertisingData.LE_GENERAL_DISCOVERABLE_MODE_FLAG
                                           | AdvertisingData.BR_EDR_NOT_SUPPORTED_FLAG])),
            (AdvertisingData.COMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS, bytes(UUID(rr.INSOLE_SERVICE_UUID))),
            (AdvertisingData.MANUFACTURER_SPECIFIC_DATA, company + bytes([self.device_id])),
            # The full name is in the scan response; this fills the 31 bytes.
            (AdvertisingData.SHORTENED_LOCAL_NAME, self.short_name.encode()),
        ]))

    def scan_response_data(self) -> bytes:
        return bytes(AdvertisingData([(AdvertisingData.COMPLETE_LOCAL_NAME, self.name.encode())]))

    async def start(self) -> None:
        if self._started:
            raise RuntimeError("this virtual insole is already started")
        self._started = True
        self.device.add_service(gatt.Service(rr.INSOLE_SERVICE_UUID, [self._tx, self._rx]))
        self.device.on(self.device.EVENT_CONNECTION, self._on_connection)
        if not self.device.powered_on:
            await self.device.power_on()
        self._sender = asyncio.get_running_loop().create_task(self._send_loop())
        await self.device.start_advertising(auto_restart=True, advertising_data=self.advertising_data(),
                                            scan_response_data=self.scan_response_data(),
                                            advertising_interval_min=20.0, advertising_interval_max=20.0)

    async def stop(self) -> None:
        self._stop_sampling()
        for task in [self._sender, self._dropper, *self._tasks]:
            if task is not None:
                task.cancel()
        self._tasks.clear()
        try:
            await self.device.stop_advertising()
        except Exception:  # noqa: BLE001 - the controller may already be gone
            pass
        if self.connection is not None:
            try:
                await self.connection.disconnect()
            except Exception:  # noqa: BLE001 - already disconnected
                pass
        if self._events_file is not None:
            self._events_file.flush()

    async def __aenter__(self) -> VirtualInsole:
        await self.start()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.stop()

    @property
    def address(self) -> str:
        """The address it advertises with, as text."""
        return self.mac

    def status(self) -> str:
        """One line for a terminal."""
        s = self.stats
        link = "connected" if self.connection is not None else "advertising"
        stream = f"streaming at {self.rate_hz} Hz" if self.streaming else "idle"
        return (f"{self.foot} insole: {link}, {stream}, seq {self._seq}, {s.notifications} notifications "
                f"({s.notifications_lost} lost), {s.requests} requests, {s.connections} connections, "
                f"{s.link_drops} drops")

    # ---- link --------------------------------------------------------------------

    def _on_connection(self, connection: Connection) -> None:
        self.connection = connection
        self.stats.connections += 1
        self._rx_pending.clear()
        connection.on(connection.EVENT_DISCONNECTION, lambda *_: self._on_disconnection(connection))
        if self.faults.drop_every_s is not None:
            self._dropper = asyncio.get_running_loop().create_task(self._drop_later(connection))

    def _on_disconnection(self, connection: Connection) -> None:
        if self.connection is connection:
            self.connection = None
        if self._dropper is not None:
            self._dropper.cancel()
            self._dropper = None
        # Frames queued for the lost link are never sent. Sampling goes on:
        # the samples taken meanwhile are the gap a reconnecting host sees.
        while not self._outbox.empty():
            _, seq = self._outbox.get_nowait()
            if seq is not None and self._keep_sent:
                self.undelivered.append(seq)

    async def _drop_later(self, connection: Connection) -> None:
        assert self.faults.drop_every_s is not None
        await asyncio.sleep(self.faults.drop_every_s)
        if self.connection is connection:
            await self.drop_link()

    async def drop_link(self) -> None:
        """Ends the current link from the insole's side, as a lost link
        would; it advertises again at once. Nothing happens without a link."""
        connection = self.connection
        if connection is None:
            return
        self.stats.link_drops += 1
        await connection.disconnect()

    async def _send_loop(self) -> None:
        """Sends each queued frame as a real link does: split into
        notifications of at most ATT MTU - 3 bytes."""
        while True:
            frame, seq = await self._outbox.get()
            connection = self.connection
            delivered = connection is not None
            if connection is not None:
                size = connection.att_mtu - 3
                for start in range(0, len(frame), size):
                    # Only samples are lost: an answer lost on purpose would
                    # only make the requester time out.
                    if seq is not None and self.faults.loss and self._rng.random() < self.faults.loss:
                        self.stats.notifications_lost += 1
                        delivered = False
                        continue
                    try:
                        await self.device.notify_subscriber(connection, self._tx, frame[start:start + size])
                    except Exception:  # noqa: BLE001 - the link went away under the frame
                        delivered = False
                        break
                    self.stats.notifications += 1
            if seq is not None and not delivered and self._keep_sent:
                self.undelivered.append(seq)

    def _send(self, fields: dict[str, Any], seq: int | None = None) -> None:
        self._outbox.put_nowait((native.encode_response(fields, self.device_id), seq))

    def _send_later(self, delay: float, fields: dict[str, Any]) -> None:
        if delay <= 0:
            self._send(fields)
            return
        task = asyncio.get_running_loop().create_task(self._sleep_then_send(delay, fields))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def _sleep_then_send(self, delay: float, fields: dict[str, Any]) -> None:
        await asyncio.sleep(delay)
        self._send(fields)

    # ---- requests ----------------------------------------------------------------

    def _on_rx_write(self, connection: Connection, value: bytes) -> None:
        self._rx_pending += value
        requests, errors, consumed = native.read_requests(bytes(self._rx_pending))
        del self._rx_pending[:consumed]
        self.stats.bad_requests += len(errors)
        for req in requests:
            self.stats.requests += 1
            self._answer(req)

    def _answer(self, req: dict[str, Any]) -> None:
        if "ota_cmd" in req or "ota_data" in req:
            delay = self.faults.dfu_delay_s
            for extra, resp in self._dfu.answer(req):
                self._send_later(delay + extra, {"msg_id": req["msg_id"], "ota_resp": resp})
            if req.get("ota_cmd", {}).get("cmd") == OTA_CMD_REBOOT:
                self.stats.firmware_updates += 1
                self.fw_version = self.fw_version + "+1"
            return
        out: dict[str, Any] = {"msg_id": req["msg_id"]}
        config = req.get("set_sensor_config")
        if config is not None:
            error = self._apply_sensor_config(config)
            if error:
                self._send({"msg_id": req["msg_id"], "err_code": error})
                return
            out["sensor_config"] = self.sensor_config
        factory = req.get("set_factory_config")
        if factory is not None:
            self.factory_config = factory
            out["factory_config"] = factory
        control = req.get("stream_control")
        if control is not None:
            if control["command"] == STREAM_START:
                if self.rate_hz == 0:
                    out["err_code"] = ERR_NOT_READY  # nothing subscribed: configure first
                self._start_sampling()
            elif control["command"] == STREAM_STOP:
                self._stop_sampling()
            else:
                out["err_code"] = ERR_INVALID_COMMAND
        if req["get_device_info"]:
            out["device_info"] = {
                "device_id": self.device_id, "serial_number": self.factory_config["serial_number"],
                "product_id": 0x4830, "model_name": self.factory_config["model_name"],
                "fw_version": self.fw_version, "hw_version": "C2", "git_commit": "5f3e9a1",
                "mac": self.mac,
            }
        if req["get_runtime_info"]:
            out["runtime_info"] = {"boot_time": 1, "uptime_ms": int(self._clock.seconds() * 1000)}
        if req["get_battery_data"]:
            out["battery_data"] = self._battery()
        if req["get_sensor_config"]:
            out["sensor_config"] = self.sensor_config
        if req["get_device_status"]:
            out["device_status"] = {"is_wearing": True, "imu_calibrated": True, "pressure_calibrated": True,
                                    "shear_calibrated": True}
        if req["get_factory_config"]:
            out["factory_config"] = self.factory_config
        if len(out) == 1 and config is None and factory is None and control is None:
            out["err_code"] = ERR_INVALID_COMMAND  # asked for nothing this insole knows
        self._send(out)

    def _battery(self) -> dict[str, int]:
        return {"battery_pct": self.battery_pct, "voltage_mv": 3600 + 6 * self.battery_pct}

    def _apply_sensor_config(self, config: dict[str, Any]) -> int:
        """Stores a new configuration; an error code (nothing stored) when a
        rate or a mode is out of range."""
        for part in ("imu_config", "pressure_config", "shear_config"):
            sub = config.get(part)
            if sub is not None and (sub["sample_rate_hz"] > MAX_RATE_HZ
                                    or sub["mode"] not in (MODE_CALIBRATED, MODE_RAW, MODE_BOTH)):
                return ERR_PARAM_ERROR
        merged = dict(self.sensor_config)
        merged.update({k: v for k, v in config.items() if v is not None})
        self.sensor_config = merged
        return 0

    # ---- streaming ---------------------------------------------------------------

    @property
    def rate_hz(self) -> int:
        """The rate of the fastest subscribed sensor (0: nothing subscribed)."""
        c = self.sensor_config
        rates = [c["imu_config"]["sample_rate_hz"]
                 if c["imu_config"]["acc_subscription"] or c["imu_config"]["gyro_subscription"] else 0,
                 c["pressure_config"]["sample_rate_hz"] if c["pressure_config"]["subscription"] else 0,
                 c["shear_config"]["sample_rate_hz"] if c["shear_config"]["subscription"] else 0]
        return max(rates)

    def _start_sampling(self) -> None:
        if self.streaming or self.rate_hz == 0:
            return
        self._next_sample_s = math.ceil(self._clock.seconds() * 1000.0) / 1000.0  # on a whole millisecond
        self._sampler = asyncio.get_running_loop().create_task(self._sample_loop())

    def _stop_sampling(self) -> None:
        if self._sampler is not None:
            self._sampler.cancel()
            self._sampler = None

    async def _sample_loop(self) -> None:
        """Takes samples on the device clock, free-running across link loss:
        sequence numbers count every sample taken, so a host sees the samples
        of an outage as a gap."""
        while True:
            rate = self.rate_hz
            if rate == 0:
                return
            delay = (self._clock.host_ns(self._next_sample_s) - time.monotonic_ns()) * 1e-9
            if delay > 0:
                await asyncio.sleep(delay)
            t_s = self._next_sample_s
            self._next_sample_s += 1.0 / rate
            self._seq = (self._seq + 1) & 0xFFFFFFFF
            t_motion = self._motion_time(t_s)
            values = self._lookahead.sample(t_motion, lambda n: self._upcoming(t_s, rate, n))
            self._write_events(t_motion)
            self.stats.samples += 1
            if self.connection is None:
                continue
            data = self._sensor_data(t_s, values)
            if self._keep_sent:
                self.sent.append((self._seq, values))
            self._send({"sensor_data": data}, self._seq)

    def _motion_time(self, device_s: float) -> float:
        return (self._clock.host_ns(device_s) - self._origin_ns) * 1e-9

    def _upcoming(self, device_s: float, rate: int, n: int) -> list[float]:
        """The motion times of the next n samples from device_s on, summed
        period by period exactly as the sampler sums them."""
        times = []
        for _ in range(n):
            times.append(self._motion_time(device_s))
            device_s += 1.0 / rate
        return times

    def _write_events(self, t: float) -> None:
        if self._events_writer is None:
            return
        start = self._events_done_s if self._events_done_s is not None else t
        for event in self.motion.events(start, t):
            host_ns = self._origin_ns + round(event.time_s * 1e9)
            device_ms = self._clock.ms(self._clock.seconds(host_ns))
            self._events_writer.writerow([host_ns, device_ms, self.foot, event.kind])
        self._events_done_s = t

    def _sensor_data(self, t_s: float, v: MotionSample) -> dict[str, Any]:
        """One sample as the configuration asks for it: subscribed sensors
        only, calibrated and/or raw fields by each sensor's mode."""
        c = self.sensor_config
        data: dict[str, Any] = {"device_id": self.device_id, "timestamp_ms": self._clock.ms(t_s),
                                "seq_num": self._seq}
        imu_c = c["imu_config"]
        if imu_c["acc_subscription"] or imu_c["gyro_subscription"]:
            acc = v.acc if imu_c["acc_subscription"] else (0, 0, 0)
            gyro = v.gyro if imu_c["gyro_subscription"] else (0, 0, 0)
            imu: dict[str, Any] = {"acc_scale": ACC_SCALE_MG, "gyro_scale": GYRO_SCALE_DPS}
            for prefix in _mode_prefixes(imu_c["mode"]):
                imu.update(zip((f"{prefix}acc_x", f"{prefix}acc_y", f"{prefix}acc_z"), acc))
                imu.update(zip((f"{prefix}gyro_x", f"{prefix}gyro_y", f"{prefix}gyro_z"), gyro))
            data["imu_data"] = imu
        p_c = c["pressure_config"]
        if p_c["subscription"]:
            mode = p_c["mode"]
            data["pressure_data"] = {
                "pressure": v.pressure if mode in (MODE_CALIBRATED, MODE_BOTH) else [],
                "raw_pressure": v.pressure if mode in (MODE_RAW, MODE_BOTH) else [],
            }
        s_c = c["shear_config"]
        if s_c["subscription"]:
            mode = s_c["mode"]
            cal, raw = mode in (MODE_CALIBRATED, MODE_BOTH), mode in (MODE_RAW, MODE_BOTH)
            data["shear_data"] = {"shear_force_x": v.shear_x if cal else [], "shear_force_y": v.shear_y if cal else [],
                                  "raw_shear_x": v.shear_x if raw else [], "raw_shear_y": v.shear_y if raw else []}
        if self._seq % 250 == 1:  # the battery rides along every few seconds
            data["battery_data"] = self._battery()
        return data


def _mode_prefixes(mode: int) -> tuple[str, ...]:
    return {MODE_CALIBRATED: ("",), MODE_RAW: ("raw_",)}.get(mode, ("", "raw_"))

