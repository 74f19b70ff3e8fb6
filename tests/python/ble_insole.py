"""Virtual insoles on a link of their own thread, reached through a
TCP-exposed controller: a program in the test's thread (a command, a blocking
source) reaches them as it would reach a USB dongle or another process."""
from __future__ import annotations

import asyncio
import socket
import threading
from typing import Any

from zvis.ble.virtual import virtual_link
from zvis.emulator import VirtualInsole


class RadioThread:
    def __init__(self, feet: tuple[str, ...] = ("left", "right"), **insole_options: Any) -> None:
        self.feet = feet
        self.insole_options = insole_options
        self.insoles: dict[str, VirtualInsole] = {}  # the first of each foot
        self.all: list[VirtualInsole] = []
        self.port = 0
        self._ready = threading.Event()
        self._failure: BaseException | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop: asyncio.Event | None = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    @property
    def transport(self) -> str:
        return f"tcp-client:127.0.0.1:{self.port}"

    @staticmethod
    def address(insole: VirtualInsole) -> str:
        return str(insole.device.random_address)

    def _run(self) -> None:
        try:
            asyncio.run(self._main())
        except BaseException as error:  # shown by __enter__
            self._failure = error
            self._ready.set()

    async def _main(self) -> None:
        self._loop, self._stop = asyncio.get_running_loop(), asyncio.Event()
        with socket.socket() as probe:  # a free port for the exposed controller
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        async with virtual_link(len(self.feet), expose=[f"tcp-server:127.0.0.1:{self.port}"]) as link:
            for n, foot in enumerate(self.feet):
                insole = VirtualInsole(link.device(n), foot, **self.insole_options)
                await insole.start()
                self.all.append(insole)
                self.insoles.setdefault(foot, insole)
            self._ready.set()
            await self._stop.wait()
            for insole in self.all:
                await insole.stop()

    def __enter__(self) -> RadioThread:
        self._thread.start()
        assert self._ready.wait(10), "the virtual radio did not start"
        if self._failure is not None:
            raise self._failure
        return self

    def __exit__(self, *_: object) -> None:
        assert self._loop is not None and self._stop is not None
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)
