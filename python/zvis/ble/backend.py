"""The one small interface between the insole client and a BLE stack.

A back end scans for advertisements and opens links; a link negotiates its MTU,
subscribes to the insole's transmit characteristic, writes to its receive
characteristic and reports its own loss once. Everything the insole protocol
needs goes through these few calls, so the client is the same over the OS
stack (bleak) and over a host stack of our own (bumble).
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable, Protocol

import ra_rirave_div as rr

BLEAK = "bleak"
FEET = {rr.DEVICE_LEFT: "left", rr.DEVICE_RIGHT: "right"}
WANTED_MTU = 247  # the largest ATT MTU that fits one LE data packet


class BleError(RuntimeError):
    """A BLE operation failed; the message says what and on which insole."""


@dataclass(frozen=True)
class Advert:
    """One advertiser as a scan saw it (advertisement and scan response merged)."""

    address: str
    name: str
    rssi: int
    manufacturer_data: dict[int, bytes] = field(default_factory=dict)
    service_uuids: tuple[str, ...] = ()

    @property
    def foot(self) -> str | None:
        """"left", "right", or None for anything that is not an insole."""
        side = rr.parse_foot_side(self.manufacturer_data)
        return None if side is None else FEET[side]


class Link(Protocol):
    """One connection to one insole. Owned by one client; not thread-safe."""

    address: str

    @property
    def mtu(self) -> int: ...

    @property
    def connected(self) -> bool: ...

    async def subscribe(self, on_notification: Callable[[bytes], None]) -> None:
        """Enable notifications of the transmit characteristic; each one is
        handed over as bytes, on the event loop's thread."""

    async def write(self, data: bytes) -> None:
        """Write one frame to the receive characteristic (without response,
        split into MTU-sized writes when longer)."""

    async def disconnect(self) -> None: ...


class Backend(Protocol):
    """A BLE stack that scans and connects. Owned by one program."""

    async def scan(self, seconds: float, on_advert: Callable[[Advert], None] | None = None) -> list[Advert]:
        """Advertisers of the insole service seen within ``seconds``, one per
        address (the last advertisement of each); ``on_advert`` sees each as it
        arrives."""

    async def connect(self, address: str, on_disconnect: Callable[[], None]) -> Link:
        """Open a link, exchange the MTU and find the insole's characteristics.
        ``on_disconnect`` runs once when the link is lost afterwards (not on
        our own ``disconnect``)."""

    async def close(self) -> None: ...


def split_writes(data: bytes, mtu: int) -> list[bytes]:
    """A frame cut into writes that fit the ATT payload (MTU − 3)."""
    size = max(mtu - 3, 20)
    return [data[i : i + size] for i in range(0, len(data), size)] or [b""]


async def open_backend(transport: str = BLEAK) -> Backend:
    """``"bleak"`` for the OS stack, anything else is a bumble transport name
    (``usb:0``, ``serial:/dev/ttyACM0``, ``tcp-client:127.0.0.1:9000``, ...)."""
    if transport == BLEAK:
        from zvis.ble.bleak_backend import BleakBackend

        return BleakBackend()
    from zvis.ble.bumble_backend import BumbleBackend

    return await BumbleBackend.open(transport)
