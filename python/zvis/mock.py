"""A mock pair of insoles as a source of notification bytes.

The bytes are those the C mock stream feeds (one framed sensor message per
sample, 50 samples per second per foot), so they take the real receive path
wherever they are pushed: ``ra_rirave_div.StreamParser``, the kit's sample
parser, a recording.
"""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Iterable, Iterator

from zvis._core import native

FEET = ("left", "right")
SAMPLE_PERIOD_NS = 20_000_000  # the mock insoles stream at 50 Hz


@dataclass(frozen=True)
class Chunk:
    """One notification as a host receives it: which foot sent it, the host's
    monotonic receive time in nanoseconds, and the bytes."""

    foot: str
    host_time_ns: int
    data: bytes


def mock_chunks(seconds: float = 1.0, *, feet: Iterable[str] = FEET, realtime: bool = False,
                start_ns: int | None = None) -> Iterator[Chunk]:
    """Yield the notifications of mock insoles for ``seconds`` of streaming,
    both feet interleaved in time order.

    ``feet`` names the insoles (``"left"``, ``"right"``: the foot profile comes
    from the name). With ``realtime`` the chunks come at the pace a real pair
    streams; otherwise at once, with host times as if they had. Host times
    start at ``start_ns`` (default: now, on ``time.monotonic_ns``).
    """
    names = list(feet)
    for name in names:
        if not isinstance(name, str) or not name:
            raise ValueError(f"a foot is named by a non-empty string, not {name!r}")
    if seconds < 0:
        raise ValueError("seconds must not be negative")
    samples = round(seconds * 1e9 / SAMPLE_PERIOD_NS)
    t0 = time.monotonic_ns() if start_ns is None else start_ns
    for n in range(1, samples + 1):
        host_time_ns = t0 + n * SAMPLE_PERIOD_NS
        if realtime:
            delay = (host_time_ns - time.monotonic_ns()) / 1e9
            if delay > 0:
                time.sleep(delay)
        for name in names:
            yield Chunk(name, host_time_ns, native.mock_sample_frame(name, n))
