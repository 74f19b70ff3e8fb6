"""``zvis record``: both feet's notifications into a recording file.

A source is an iterable, or an async iterable, of ``zvis.mock.Chunk`` (one
notification) and ``zvis.recording.Event`` (a connect, a disconnect, ...).
``Recorder`` takes each item from the source into the file and on to the
listeners (a live view, say). Sources are chosen by the command's options in
``open_source``; a new kind of source is one more option and one more branch
there.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType
from typing import AsyncIterable, Callable, Iterable, Iterator, Sequence, TextIO, Union

from zvis.ble.backend import BleError
from zvis.mock import FEET, Chunk, mock_chunks
from zvis._term import fit
from zvis.recording import Event, RecordingWriter

Item = Union[Chunk, Event]
Source = Union[Iterable[Item], AsyncIterable[Item]]
Listener = Callable[[Item], None]


@dataclass
class NamedSource:
    """A source and the text the recording's header keeps about it."""

    description: str
    items: Source


def mock_source(seconds: float | None) -> NamedSource:
    """Both mock insoles at the pace of a real pair: a connect event per foot,
    then their notifications, for ``seconds`` (None: until stopped)."""

    def items() -> Iterator[Item]:
        start = time.monotonic_ns()
        for foot in FEET:
            yield Event(foot, start, "connected")
        # The mock stream has an end; a recording without one is ended by the user.
        yield from mock_chunks(seconds if seconds is not None else 1e9, realtime=True, start_ns=start)

    return NamedSource("mock", items())


@dataclass
class Progress:
    """The progress line on stderr: redrawn in place on a terminal, a line
    now and then otherwise (logs stay readable)."""

    out: TextIO
    path: Path
    interval_s: float = 0.5
    live: Callable[[], str] | None = None  # more for the line: the gait so far, say
    _last: float = 0.0
    _drawn: bool = False

    def __post_init__(self) -> None:
        self._tty = self.out.isatty()
        if not self._tty:
            self.interval_s = max(self.interval_s, 10.0)

    def update(self, recorder: Recorder, *, final: bool = False) -> None:
        now = time.monotonic()
        if not final and now - self._last < self.interval_s:
            return
        self._last = now
        counts = ", ".join(f"{foot} {recorder.notifications.get(foot, 0)}" for foot in FEET)
        line = (f"zvis record: {recorder.elapsed_s():.1f} s, notifications {counts}, "
                f"{recorder.writer.bytes_written / 1e6:.2f} MB")
        if final:
            line = f"zvis record: {self.path}: " + line.removeprefix("zvis record: ")
        if self.live is not None:
            line += " | " + self.live()
        if self._tty:
            self.out.write("\r\x1b[K" + (line if final else fit(line, self.out)) + ("\n" if final else ""))
        else:
            self.out.write(line + "\n")
        self.out.flush()


@dataclass
class Recorder:
    """Takes a source's items into a recording and on to listeners. One owner."""

    writer: RecordingWriter
    listeners: list[Listener] = field(default_factory=list)
    notifications: dict[str, int] = field(default_factory=dict)
    events: int = 0
    started_ns: int = field(default_factory=time.monotonic_ns)

    def take(self, item: Item) -> None:
        if isinstance(item, Chunk):
            self.writer.notification(item.foot, item.host_time_ns, item.data)
            self.notifications[item.foot] = self.notifications.get(item.foot, 0) + 1
        else:
            self.writer.event(item.foot, item.host_time_ns, item.text)
            self.events += 1
        for listener in self.listeners:
            listener(item)

    def elapsed_s(self) -> float:
        return (time.monotonic_ns() - self.started_ns) / 1e9

    def run(self, source: Source, progress: Progress | None = None) -> None:
        """Records until the source ends (or KeyboardInterrupt)."""
        if isinstance(source, AsyncIterable):
            asyncio.run(self._run_async(source, progress))
            return
        for item in source:
            self.take(item)
            if progress is not None:
                progress.update(self)

    async def _run_async(self, source: AsyncIterable[Item], progress: Progress | None) -> None:
        async for item in source:
            self.take(item)
            if progress is not None:
                progress.update(self)


class Stopped(Exception):
    """SIGTERM, turned into an exception so the recording is closed properly."""


def _on_sigterm(signum: int, frame: FrameType | None) -> None:
    raise Stopped


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="zvis record", description=(
        "Record the notifications of both insoles, with the host's receive time, into FILE. "
        "Stop with Ctrl-C (or SIGTERM): the file is complete whenever it stops."))
    p.add_argument("--mock", action="store_true", help="record a mock pair of insoles instead of real ones")
    ble = p.add_argument_group("insoles over BLE (the default source)")
    ble.add_argument("--transport", default="bleak", metavar="TRANSPORT",
                     help="'bleak' (the OS stack, default) or a bumble transport such as usb:0 or tcp-client:HOST:PORT")
    ble.add_argument("--left", metavar="ADDR", help="the left insole's address (default: the first one found)")
    ble.add_argument("--right", metavar="ADDR", help="the right insole's address (default: the first one found)")
    ble.add_argument("--rate", type=int, default=50, metavar="HZ", help="sample rate (default 50)")
    ble.add_argument("--scan-seconds", type=float, default=5.0, metavar="N",
                     help="how long to look for insoles without an address (default 5)")
    p.add_argument("--seconds", type=float, metavar="N", help="stop after N seconds (default: until stopped)")
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="the recording to write")
    p.add_argument("-f", "--force", action="store_true", help="overwrite FILE if it exists")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    p.add_argument("--live", action="store_true",
                   help="add the gait to the progress line: cadence, last steps' stance and swing per foot")
    return p


def open_source(args: argparse.Namespace) -> NamedSource:
    if args.mock:
        return mock_source(args.seconds)
    from zvis.ble.source import ble_chunks

    def say(text: str) -> None:
        # over the progress line, when one is drawn in place
        sys.stderr.write(("\r\x1b[K" if sys.stderr.isatty() else "") + f"zvis record: {text}\n")

    return NamedSource(f"ble {args.transport}",
                       ble_chunks(args.transport, left=args.left, right=args.right, rate_hz=args.rate,
                                  seconds=args.seconds, scan_seconds=args.scan_seconds, log=say))


def main(argv: Sequence[str], listeners: Sequence[Listener] = ()) -> int:
    args = parser().parse_args(argv)
    if args.seconds is not None and args.seconds <= 0:
        sys.stderr.write("zvis record: --seconds must be positive\n")
        return 2
    if not args.mock and args.rate <= 0:
        sys.stderr.write("zvis record: --rate must be a positive number of hertz\n")
        return 2
    path = Path(args.output)
    if path.exists() and not args.force:
        sys.stderr.write(f"zvis record: {path} exists; choose another name or add --force to overwrite it\n")
        return 1
    source = open_source(args)
    try:
        writer = RecordingWriter(path, source=source.description)
    except OSError as e:
        sys.stderr.write(f"zvis record: cannot write {path}: {e.strerror}\n")
        return 1
    recorder = Recorder(writer, list(listeners))
    live = None
    if args.live:
        from zvis.gait import LiveGait

        live = LiveGait()
        recorder.listeners.append(live)
    progress = None if args.quiet else Progress(sys.stderr, path, live=live.line if live is not None else None)
    previous = signal.signal(signal.SIGTERM, _on_sigterm)
    stopped = ""
    failed = ""
    try:
        recorder.run(source.items, progress)
    except BleError as e:
        failed = str(e)
    except KeyboardInterrupt:
        stopped = "interrupted"
    except Stopped:
        stopped = "terminated"
    finally:
        # Nothing may interrupt the closing: it is what makes the file whole.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            if stopped:
                writer.event("", time.monotonic_ns(), f"stopped: {stopped}")
            writer.close()
        finally:
            signal.signal(signal.SIGTERM, previous)
    if failed:
        sys.stderr.write(f"zvis record: {failed}\n")
        if not recorder.notifications:
            path.unlink(missing_ok=True)  # nothing was recorded: leave no empty file behind
        return 1
    if progress is not None:
        progress.update(recorder, final=True)
    return 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main(sys.argv[1:]))
