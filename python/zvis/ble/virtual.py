"""Virtual BLE controllers on one in-process link, for tests and demos.

bumble's ``Controller`` objects attached to one ``LocalLink`` behave as radios
that see each other: advertising, scanning, connecting, GATT, notifications,
link loss. This module builds such a link with any number of controllers;
each is reached either in-process (``VirtualLink.device(i)``: a bumble
``Device`` on its own host) or from another process through an HCI transport
it is exposed on (``tcp-server:127.0.0.1:9000``, which that process opens as
``tcp-client:127.0.0.1:9000``).

In-process, a test::

    async with virtual_link(3) as link:
        left = VirtualInsole(link.device(0), "left")
        right = VirtualInsole(link.device(1), "right")
        await left.start(); await right.start()
        central = link.device(2)
        await central.power_on()
        ...

The demo pair, two walking insoles and a controller for the client::

    async with walking_pair() as pair:            # all in-process
        central = pair.central                    # a Device, not yet powered on
    async with walking_pair(expose="tcp-server:127.0.0.1:9000") as pair:
        ...                                       # a client in another process
                                                  # opens tcp-client:127.0.0.1:9000

From a shell, controllers for other processes only (each gets a host in the
process that opens the matching client transport)::

    python -m zvis.ble.virtual tcp-server:127.0.0.1:9000 tcp-server:127.0.0.1:9001
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import sys
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, AsyncIterator, Mapping, Sequence

from bumble.controller import Controller
from bumble.device import Device
from bumble.hci import Address
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport import open_transport
from bumble.transport.common import AsyncPipeSink, Transport

if TYPE_CHECKING:
    from zvis.emulator import Faults, VirtualInsole


def controller_address(index: int) -> str:
    """A distinct static random address per controller (top bits 11)."""
    return f"F0:5A:56:00:{index >> 8:02X}:{index & 0xFF:02X}"


@dataclass
class VirtualLink:
    """Controllers on one link. One owner: the task inside ``virtual_link``."""

    link: LocalLink
    controllers: list[Controller]
    # The transports of exposed controllers, by controller index.
    exposed: dict[int, Transport] = field(default_factory=dict)
    _devices: dict[int, Device] = field(default_factory=dict)

    def device(self, index: int, name: str | None = None) -> Device:
        """The in-process bumble Device on controller ``index`` (made on first
        use, not yet powered on)."""
        if index in self.exposed:
            raise ValueError(f"controller {index} is exposed on a transport; its host is in another process")
        if index not in self._devices:
            controller = self.controllers[index]
            address = controller_address(index)
            self._devices[index] = Device(name=name or f"zvis-{index}", address=Address(address),
                                          host=Host(controller, AsyncPipeSink(controller)))
        return self._devices[index]


@contextlib.asynccontextmanager
async def virtual_link(n_controllers: int = 2, *, expose: Sequence[str] = ()) -> AsyncIterator[VirtualLink]:
    """A link with ``n_controllers`` in-process controllers (indices 0 ..
    n-1) followed by one controller per transport name in ``expose``
    (indices n, n+1, ...). Transports are closed and devices powered off on
    exit."""
    if n_controllers < 0:
        raise ValueError("n_controllers must not be negative")
    link = LocalLink()  # type: ignore[no-untyped-call]
    controllers = [Controller(f"C{i}", link=link, public_address=controller_address(i))
                   for i in range(n_controllers)]
    result = VirtualLink(link, controllers)
    try:
        for name in expose:
            index = len(controllers)
            try:
                transport = await open_transport(name)
            except Exception as exc:
                raise OSError(f"cannot open the transport {name!r} for a virtual controller: {exc}") from exc
            result.exposed[index] = transport
            controllers.append(Controller(f"C{index}", host_source=transport.source, host_sink=transport.sink,
                                          link=link, public_address=controller_address(index)))
        yield result
    finally:
        for device in result._devices.values():
            with contextlib.suppress(Exception):
                await device.power_off()
        for transport in result.exposed.values():
            with contextlib.suppress(Exception):
                await transport.close()


@dataclass
class WalkingPair:
    """Two walking virtual insoles and the controller a client uses."""

    link: VirtualLink
    left: VirtualInsole
    right: VirtualInsole
    central_index: int

    @property
    def central(self) -> Device:
        """The client's in-process Device (only when the client controller is
        not exposed on a transport)."""
        return self.link.device(self.central_index, "zvis-central")


@contextlib.asynccontextmanager
async def walking_pair(*, expose: str | None = None, gait: Mapping[str, float] | None = None,
                       activity: str = "walk", faults: Faults | None = None, events: IO[str] | None = None,
                       seed: int = 1) -> AsyncIterator[WalkingPair]:
    """Starts a left and a right virtual insole worn by one walking person
    (one stride schedule, the feet ``gait["offset"]`` of a stride apart) on
    one link, plus a third controller for the client: in-process
    (``pair.central``), or exposed on the transport ``expose`` for a client
    in another process. ``gait`` holds the walking model's Gait parameters
    (cadence, stance, offset, noise, ...); ``faults`` and ``events`` go to
    both insoles (see ``zvis.emulator``)."""
    import time

    from zvis.emulate import make_motion
    from zvis.emulator import VirtualInsole

    origin_ns = time.monotonic_ns()
    async with virtual_link(2 if expose else 3, expose=[expose] if expose else []) as link:
        insoles = [VirtualInsole(link.device(i, f"insole-{foot}"), foot,
                                 motion=make_motion(foot, gait, seed, activity), faults=faults,
                                 motion_origin_ns=origin_ns, events=events)
                   for i, foot in enumerate(("left", "right"))]
        for insole in insoles:
            await insole.start()
        try:
            yield WalkingPair(link, insoles[0], insoles[1], 2)
        finally:
            for insole in insoles:
                await insole.stop()


async def _serve(specs: Sequence[str]) -> None:
    async with virtual_link(0, expose=specs):
        print(f"{len(specs)} virtual controllers on one link: {', '.join(specs)} (Ctrl-C ends)", flush=True)
        await asyncio.get_running_loop().create_future()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m zvis.ble.virtual",
        description="Virtual BLE controllers on one link, each exposed on an HCI transport for another process.")
    parser.add_argument("transports", nargs="+", metavar="TRANSPORT",
                        help="e.g. tcp-server:127.0.0.1:9000 (the other process opens tcp-client:127.0.0.1:9000)")
    args = parser.parse_args(argv)
    try:
        asyncio.run(_serve(args.transports))
    except KeyboardInterrupt:
        return 0
    except OSError as exc:
        sys.stderr.write(f"zvis: {exc}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

