"""The BLE back end on the operating system's stack, through bleak (BlueZ on
Linux, CoreBluetooth on macOS, WinRT on Windows)."""
from __future__ import annotations

import asyncio
from typing import Any, Callable

import ra_rirave_div as rr

from zvis.ble.backend import Advert, BleError, split_writes

try:
    from bleak import BleakClient, BleakScanner
    from bleak.exc import BleakError
except ImportError as error:  # pragma: no cover - a dependency of the kit, missing only when left out on purpose
    raise ImportError("the default BLE back end needs the 'bleak' package: pip install bleak") from error

CONNECT_TIMEOUT_S = 10.0
NO_STACK_HINT = "is Bluetooth on, with an adapter? or use --transport with a bumble controller such as usb:0"


class BleakLink:
    """One connection through the OS stack. One owner; runs on the event loop."""

    def __init__(self, client: BleakClient) -> None:
        self.address = str(client.address)
        self._client = client
        self._subscribed = False
        self.closing = False

    @property
    def mtu(self) -> int:
        return int(self._client.mtu_size)

    @property
    def connected(self) -> bool:
        return bool(self._client.is_connected)

    async def subscribe(self, on_notification: Callable[[bytes], None]) -> None:
        if self._subscribed:  # a second subscription would deliver every notification twice
            raise BleError(f"{self.address}: already subscribed")
        await self._client.start_notify(rr.INSOLE_TX_UUID, lambda _char, data: on_notification(bytes(data)))
        self._subscribed = True

    async def write(self, data: bytes) -> None:
        try:
            for part in split_writes(data, self.mtu):
                await self._client.write_gatt_char(rr.INSOLE_RX_UUID, part, response=False)
        except BleakError as error:
            raise BleError(f"{self.address}: write failed: {error}") from error

    async def disconnect(self) -> None:
        self.closing = True
        if self._client.is_connected:
            await self._client.disconnect()


class BleakBackend:
    """Scanning and connecting through bleak. One owner. ``scanner_backend``
    and ``client_backend`` choose bleak's platform layer (default: the OS's)."""

    def __init__(self, *, scanner_backend: Any = None, client_backend: Any = None) -> None:
        self._scanner_backend = scanner_backend
        self._client_backend = client_backend
        self._devices: dict[str, Any] = {}
        # The OS stacks, like the controllers under them, take one LE connection attempt at a time.
        self._connect_lock = asyncio.Lock()

    async def scan(self, seconds: float, on_advert: Callable[[Advert], None] | None = None) -> list[Advert]:
        found: dict[str, Advert] = {}

        def seen(device: Any, data: Any) -> None:
            advert = Advert(
                address=str(device.address),
                name=str(data.local_name or device.name or ""),
                rssi=int(data.rssi),
                manufacturer_data={int(k): bytes(v) for k, v in data.manufacturer_data.items()},
                service_uuids=tuple(str(u).lower() for u in data.service_uuids),
            )
            self._devices[advert.address] = device
            found[advert.address] = advert
            if on_advert is not None:
                on_advert(advert)

        scanner = BleakScanner(seen, [rr.INSOLE_SERVICE_UUID], backend=self._scanner_backend)
        try:
            await scanner.start()
        except (BleakError, OSError) as error:
            raise BleError(f"cannot scan through the OS Bluetooth stack: {error} ({NO_STACK_HINT})") from error
        try:
            await asyncio.sleep(seconds)
        finally:
            await scanner.stop()
        return list(found.values())

    async def connect(self, address: str, on_disconnect: Callable[[], None]) -> BleakLink:
        link: BleakLink | None = None

        def lost(_client: Any) -> None:
            if link is not None and not link.closing:
                on_disconnect()

        client = BleakClient(self._devices.get(address, address), lost, timeout=CONNECT_TIMEOUT_S,
                             backend=self._client_backend)
        async with self._connect_lock:
            try:
                await client.connect()
            except (BleakError, asyncio.TimeoutError) as error:
                raise BleError(f"{address}: cannot connect: {error}") from error
            except OSError as error:
                raise BleError(f"{address}: cannot connect through the OS Bluetooth stack: {error} "
                               f"({NO_STACK_HINT})") from error
        if client.services.get_characteristic(rr.INSOLE_TX_UUID) is None \
                or client.services.get_characteristic(rr.INSOLE_RX_UUID) is None:
            await client.disconnect()
            raise BleError(f"{address}: no insole service with TX and RX characteristics (is it an insole?)")
        link = BleakLink(client)
        return link

    async def close(self) -> None:
        pass
