"""Gait events and metrics from the insoles' summed pressure.

A foot is on the ground while its summed load stands well above the level it
falls to in swing. ``StepDetector`` follows one foot through a stream of
sample batches and reports initial contacts and toe-offs; ``analyse`` (also
reached as ``zvis.gait(recording)``) runs one detector per foot over a whole
recording and measures every step. Both give the same events: the whole
recording is one push into a detector.

How a step is found: the load is compared with the range it spanned over the
last few seconds (a lower envelope for the unloaded level, an upper one for
the step peaks), with hysteresis between a higher contact trigger and a lower
toe-off trigger. A stance counts only when the foot was unloaded before it
(the unloaded level under a fifth of the stance's own peak) and the stance
lifted the load by a body-weight-sized amount: weight shifting while standing
and the light load of sitting never qualify. The time of each event is then
placed on the step's own ramp, between the last unloaded sample and the first
loaded one (loaded: more than 4 % of the step's own peak, or four times the
swing's noise, above the swing's level), where the slope of the ramp's first
(or last) two samples meets the swing's level; so a slowly drifting baseline
or a different body weight does not shift it.

Lost samples: the event times come from ``time_s``, so missing samples make
the ramp coarser but never move a clock. An event whose ramp falls into a
gap longer than ``max_gap_s`` cannot be placed and is not reported; metrics
that would span such a gap are left out (NaN) rather than stretched.

Loads are in newtons: the sum of a sample's 48 calibrated pressures
(millinewtons) / 1000.
"""
from __future__ import annotations

import math
import sys
import types
from dataclasses import dataclass, field
from typing import Any, Iterable, Protocol, Sequence

import numpy as np
import numpy.typing as npt

from zvis.walking import FEET, GaitEvent

__all__ = ["GaitEvent", "GaitResult", "LiveGait", "StepDetector", "analyse", "foot_load", "live_summary", "METRICS"]

FloatArray = npt.NDArray[np.float64]


class _Batch(Protocol):
    """What the detector reads from a sample batch (``zvis.SampleBatch``)."""

    # Read-only: a batch is a value.
    @property
    def foot(self) -> str: ...
    @property
    def time_s(self) -> Any: ...  # (N,) float64 seconds
    @property
    def gap(self) -> Any: ...  # (N,) int32: samples missing before each
    @property
    def pressure(self) -> Any: ...  # (N, 48) int32 millinewtons

    def __len__(self) -> int: ...


def foot_load(batch: _Batch) -> FloatArray:
    """The summed load of each sample in newtons."""
    pressure = np.asarray(batch.pressure)
    if pressure.ndim != 2:
        raise ValueError("pressure must be an N x 48 array")
    return np.asarray(pressure.sum(axis=1, dtype=np.int64) / 1000.0)


@dataclass(frozen=True)
class DetectorSettings:
    """The detector's knobs; the defaults suit walking at 50 samples/s."""

    window: int = 200  # samples over which the load's range is tracked (4 s)
    on_fraction: float = 0.3  # contact trigger, of the tracked range
    off_fraction: float = 0.1  # toe-off trigger, of the tracked range
    event_fraction: float = 0.04  # a sample this share of the step peak above the unloaded level is loaded
    # (window, lookahead and the swing's median are counted in samples: tuned at 50 samples/s)
    unloaded_ratio: float = 0.2  # unloaded level must stay under this share of the stance peak
    min_step_load_n: float = 100.0  # a stance lifts the load at least this much
    min_stance_s: float = 0.1
    max_stance_s: float = 2.5
    max_gap_s: float = 0.1  # a ramp across a longer gap cannot be placed


def _median(values: FloatArray) -> float:
    # np.median's checks cost more than the sort of a swing's samples
    v = np.sort(values)
    n = len(v)
    return float(v[n // 2]) if n % 2 else float(0.5 * (v[n // 2 - 1] + v[n // 2]))


def _running(values: FloatArray, window: int, reduce: Any) -> FloatArray:
    """Causal running min or max over ``window`` samples (van Herk / Gil-Werman:
    prefix and suffix reductions per block), the first outputs over fewer."""
    n = len(values)
    if n == 0:
        return values.copy()
    w = window
    fill = np.inf if reduce is np.minimum else -np.inf
    padded = np.concatenate([np.full(w - 1, fill), values])
    blocks = -(-len(padded) // w)
    full = np.concatenate([padded, np.full(blocks * w - len(padded), fill)]).reshape(blocks, w)
    prefix = reduce.accumulate(full, axis=1).reshape(-1)
    suffix = reduce.accumulate(full[:, ::-1], axis=1)[:, ::-1].reshape(-1)
    # window ending at padded index j = i + w - 1 starts at i
    i = np.arange(n)
    return np.asarray(reduce(suffix[i], prefix[i + w - 1]))


_OFF, _ON = 0, 1
_LOOKAHEAD = 10  # samples after a toe-off trigger searched for the first unloaded one


class StepDetector:
    """Contacts and toe-offs of one foot from its sample batches, in order.

    One owner: push the foot's batches in time order; each push returns the
    events it completed. A contact is reported with its toe-off (so at most
    one stance late), or alone once a stance outlasts ``max_stance_s``.
    ``flush()`` ends the stream and reports a contact still open.
    """

    def __init__(self, foot: str, settings: DetectorSettings | None = None) -> None:
        if foot not in FEET:
            raise ValueError(f"foot must be 'left' or 'right', not {foot!r}")
        self.foot = foot
        self.settings = settings if settings is not None else DetectorSettings()
        s = self.settings
        self._t = np.empty(0)
        self._load = np.empty(0)
        self._lo = np.empty(0)
        self._hi = np.empty(0)
        self._base = 0  # global index of the buffer's first sample
        self._pos = 0  # next global index the state machine looks at
        self._phase = _OFF
        self._contact = -1  # global index of the open stance's trigger, -1 if none
        self._swing_from = -1  # global index of the last toe-off trigger
        self._keep = max(s.window, 2 * int(s.max_stance_s * 50)) + 8
        self.long_gaps: list[tuple[float, float]] = []  # (from, to) seconds of gaps over max_gap_s
        self.skipped = 0  # samples passed over: time not finite or not after the previous one
        self._last_t = -math.inf
        self._level_cache: tuple[int, float, float] = (-1, 0.0, 0.0)

    # -- input -------------------------------------------------------------

    def push(self, batch: _Batch) -> list[GaitEvent]:
        """Feed the foot's next samples; returns the events completed."""
        if getattr(batch, "foot", self.foot) != self.foot:
            raise ValueError(f"a {batch.foot} batch pushed into the {self.foot} foot's detector")
        return self.push_arrays(np.asarray(batch.time_s, dtype=np.float64), foot_load(batch))

    def push_arrays(self, time_s: npt.ArrayLike, load_n: npt.ArrayLike) -> list[GaitEvent]:
        """Feed samples as times (seconds) and summed loads (newtons)."""
        t = np.asarray(time_s, dtype=np.float64).reshape(-1)
        load = np.asarray(load_n, dtype=np.float64).reshape(-1)
        if t.shape != load.shape:
            raise ValueError("time_s and load_n must have the same length")
        # a sample without a usable time, or not after the samples before it
        # (a clock stepping back), cannot be placed: it is passed over and counted
        finite = np.isfinite(t) & np.isfinite(load)
        before = np.maximum.accumulate(np.concatenate([[self._last_t], np.where(finite, t, -np.inf)]))[:-1]
        usable = finite & (t > before)
        if not np.all(usable):
            self.skipped += int(len(t) - usable.sum())
            t, load = t[usable], load[usable]
        if len(t) == 0:
            return []
        steps = np.diff(np.concatenate([[self._last_t], t]))
        long = np.flatnonzero(steps > self.settings.max_gap_s)
        prev = np.concatenate([[self._last_t], t[:-1]])
        self.long_gaps.extend((float(prev[k]), float(t[k])) for k in long if np.isfinite(prev[k]))
        self._last_t = float(t[-1])

        w = self.settings.window
        tail = min(w - 1, len(self._load))
        ext = np.concatenate([self._load[len(self._load) - tail:], load])
        lo = _running(ext, w, np.minimum)[tail:]
        hi = _running(ext, w, np.maximum)[tail:]
        self._t = np.concatenate([self._t, t])
        self._load = np.concatenate([self._load, load])
        self._lo = np.concatenate([self._lo, lo])
        self._hi = np.concatenate([self._hi, hi])
        events = self._run()
        self._trim()
        return events

    def flush(self) -> list[GaitEvent]:
        """End of the stream: a contact whose stance never ended is reported
        if the stance so far qualifies."""
        events: list[GaitEvent] = []
        if self._phase == _ON and self._contact >= 0:
            end = self._base + len(self._load)
            event = self._contact_event(self._contact, end)
            if event is not None:
                events.append(event)
            self._contact = -1
        return events

    # -- the state machine ---------------------------------------------------

    def _run(self) -> list[GaitEvent]:
        s = self.settings
        b0 = self._base
        load, lo, hi, t = self._load, self._lo, self._hi, self._t
        start = self._pos - b0
        span = hi[start:] - lo[start:]
        seg = load[start:]
        up = (seg > lo[start:] + s.on_fraction * span) & (span >= s.min_step_load_n) & \
             (lo[start:] <= s.unloaded_ratio * hi[start:])
        down = seg < lo[start:] + s.off_fraction * span
        up_idx = np.flatnonzero(up) + start
        down_idx = np.flatnonzero(down) + start
        events: list[GaitEvent] = []
        i = start
        n = len(load)
        while i < n:
            if self._phase == _OFF:
                k = int(np.searchsorted(up_idx, i))
                if k == len(up_idx):
                    break
                i = int(up_idx[k])
                self._phase = _ON
                self._contact = i + b0
                i += 1
            else:
                k = int(np.searchsorted(down_idx, i))
                limit = -1
                if self._contact >= 0:
                    # a stance longer than a step is not walking: report its contact alone
                    c = self._contact - b0
                    over = int(np.searchsorted(t, t[c] + s.max_stance_s, side="right"))
                    limit = over if over < n else -1
                j = int(down_idx[k]) if k < len(down_idx) else -1
                if limit >= 0 and (j < 0 or j > limit):
                    event = self._contact_event(self._contact, limit + b0)
                    if event is not None:
                        events.append(event)
                    self._contact = -1
                    i = limit
                    continue
                if j < 0 or not self._settled(j):
                    break  # wait for the samples that place the toe-off
                events.extend(self._stance_events(self._contact, j + b0))
                self._phase = _OFF
                self._contact = -1
                self._swing_from = j + b0
                i = j + 1
        self._pos = min(i, n) + b0
        return events

    def _settled(self, j: int) -> bool:
        """Whether the buffer holds what placing a toe-off triggered at j needs:
        the first unloaded sample after it, or the whole lookahead. A stream
        pushed in pieces must wait for it to place events as a whole one does."""
        if self._contact < 0:
            return True
        end = min(len(self._load), j + _LOOKAHEAD + 1)
        if end == j + _LOOKAHEAD + 1:
            return True
        base, spread = self._level(self._contact - self._base)
        peak = float(self._load[self._contact - self._base:j].max())
        margin = self._margin(spread, base, peak)
        return bool(np.any(self._load[j:end] <= base + margin))

    def _trim(self) -> None:
        # keep the window's tail, the open stance and the swing before each
        # sample still to be looked at
        keep_from = min(len(self._load), self._pos - self._base) - self._keep
        if self._contact >= 0:
            keep_from = min(keep_from, self._contact - self._base - self._keep)
        keep_from = max(0, keep_from)
        if keep_from > 0:
            self._t = self._t[keep_from:]
            self._load = self._load[keep_from:]
            self._lo = self._lo[keep_from:]
            self._hi = self._hi[keep_from:]
            self._base += keep_from

    # -- placing events ----------------------------------------------------

    def _unloaded_level(self, c: int) -> tuple[float, float]:
        """The level the foot rested at in the swing before buffer index c and
        the spread of its noise: median and scaled MAD of that swing's inner
        samples, or the lower envelope when the swing is not in view."""
        start = max(0, self._swing_from - self._base + 2, c - 100)
        stop = c - 2
        if stop - start >= 5:
            swing = self._load[start:stop]
            level = _median(swing)
            return level, 1.4826 * _median(np.abs(swing - level))
        return float(self._lo[c]), 0.0

    def _level(self, c: int) -> tuple[float, float]:
        """``_unloaded_level`` once per stance: asked again while a toe-off
        waits for its samples."""
        key = c + self._base
        if self._level_cache[0] != key:
            self._level_cache = (key, *self._unloaded_level(c))
        return self._level_cache[1], self._level_cache[2]

    def _margin(self, spread: float, base: float, peak: float) -> float:
        """How far above the unloaded level a sample must be to be loaded."""
        return max(4.0 * spread, self.settings.event_fraction * (peak - base))

    def _qualifies(self, base: float, peak: float) -> bool:
        s = self.settings
        return peak - base >= s.min_step_load_n and base <= s.unloaded_ratio * peak

    def _contact_event(self, contact: int, end: int) -> GaitEvent | None:
        c = contact - self._base
        e = end - self._base
        base, spread = self._level(c)
        peak = float(self._load[c:max(e, c + 1)].max())
        if not self._qualifies(base, peak):
            return None
        when = self._place_rise(c, base, self._margin(spread, base, peak))
        return None if when is None else GaitEvent(when, self.foot, "contact")

    def _stance_events(self, contact: int, toe_off: int) -> list[GaitEvent]:
        s = self.settings
        if contact < 0:
            return []  # the stance began in a gap or before a long stance: no contact to pair
        c = contact - self._base
        j = toe_off - self._base
        base, spread = self._level(c)
        peak = float(self._load[c:j].max())
        if not self._qualifies(base, peak):
            return []
        margin = self._margin(spread, base, peak)
        rise = self._place_rise(c, base, margin)
        fall = self._place_fall(j, base, margin)
        out: list[GaitEvent] = []
        if rise is not None and fall is not None and not s.min_stance_s <= fall - rise <= s.max_stance_s:
            return []
        if rise is not None:
            out.append(GaitEvent(rise, self.foot, "contact"))
        if fall is not None:
            out.append(GaitEvent(fall, self.foot, "toe_off"))
        return out

    def _place_rise(self, c: int, base: float, margin: float) -> float | None:
        """Contact time: between the last unloaded sample and the first loaded
        one, where the ramp's first slope carries back to the unloaded level."""
        load, t = self._load, self._t
        k1 = c
        while k1 > 0 and load[k1 - 1] > base + margin:
            k1 -= 1
        if k1 == 0:
            return None  # the ramp's foot is no longer in the buffer
        k0 = k1 - 1
        gap = self.settings.max_gap_s
        if t[k1] - t[k0] > gap:
            return None  # the foot landed somewhere in a gap
        if k1 + 1 < len(load) and t[k1 + 1] - t[k1] <= gap and load[k1 + 1] > load[k1]:
            a, b = k1, k1 + 1
        else:
            a, b = k0, k1
        slope = (load[b] - load[a]) / (t[b] - t[a])
        when = float(t[k1] - (load[k1] - base) / slope) if slope > 0 else float(t[k0])
        return min(max(when, float(t[k0])), float(t[k1]))

    def _place_fall(self, j: int, base: float, margin: float) -> float | None:
        """Toe-off time: between the last loaded sample and the first unloaded
        one, where the ramp's last slope carries down to the unloaded level."""
        load, t = self._load, self._t
        m0 = j
        while m0 < min(len(load) - 1, j + _LOOKAHEAD) and load[m0] > base + margin:
            m0 += 1  # the trigger may fire above the margin; the unloaded sample follows
        while m0 > 1 and load[m0 - 1] <= base + margin:
            m0 -= 1
        m1 = m0 - 1  # the last loaded sample
        if load[m0] > base + margin or m1 < 1:
            return None
        gap = self.settings.max_gap_s
        if t[m0] - t[m1] > gap:
            return None  # the foot left the ground in a gap
        if t[m1] - t[m1 - 1] <= gap and load[m1 - 1] > load[m1]:
            a, b = m1 - 1, m1
        else:
            a, b = m1, m0
        slope = (load[b] - load[a]) / (t[b] - t[a])
        when = float(t[m1] + (load[m1] - base) / -slope) if slope < 0 else float(t[m0])
        return max(min(when, float(t[m0])), float(t[m1]))


# -- metrics ------------------------------------------------------------------

METRICS = ("stance_s", "swing_s", "stride_s", "step_s", "cadence_spm", "double_support_s",
           "peak_load_n", "impulse_ns", "loading_rate_nps")


@dataclass(frozen=True)
class GaitResult:
    """Events and the measured steps of a recording.

    ``steps``: one row per stance (a contact with its toe-off), columns
    ``foot``, ``contact_s``, ``toe_off_s`` and every name of ``METRICS``
    (NaN where a value cannot be measured: the neighbouring event is missing,
    a long gap lies between, or the other foot is not recorded).
    ``summary``: per foot the mean of each metric (``summary["left"]``,
    ``summary["right"]``), the left/right symmetry index in percent of each
    (``summary["symmetry"]``: 100 * (L - R) / ((L + R) / 2)), and overall
    ``steps``, ``cadence_spm`` and ``duration_s``.
    """

    events: list[GaitEvent]
    steps: dict[str, np.ndarray]
    summary: dict[str, Any]
    long_gaps: dict[str, list[tuple[float, float]]] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.steps["foot"])

    def to_pandas(self) -> Any:
        """The per-step table as a pandas DataFrame."""
        try:
            import pandas as pd  # type: ignore[import-untyped,unused-ignore]
        except ImportError as exc:  # pragma: no cover - depends on the installation
            raise ImportError("GaitResult.to_pandas needs pandas: pip install 'ra_rirave_div[pandas]'") from exc
        return pd.DataFrame(self.steps)


def _stances(events: Sequence[GaitEvent]) -> tuple[FloatArray, FloatArray]:
    """Contacts with the toe-off that follows each (NaN when the next event is
    not that stance's toe-off)."""
    contacts, toe_offs = [], []
    for k, e in enumerate(events):
        if e.kind != "contact":
            continue
        nxt = events[k + 1] if k + 1 < len(events) else None
        contacts.append(e.time_s)
        toe_offs.append(nxt.time_s if nxt is not None and nxt.kind == "toe_off" else math.nan)
    return np.asarray(contacts, dtype=np.float64), np.asarray(toe_offs, dtype=np.float64)


def _crosses_gap(a: FloatArray, b: FloatArray, gaps: list[tuple[float, float]]) -> npt.NDArray[np.bool_]:
    out = np.zeros(len(a), dtype=bool)
    for g0, g1 in gaps:
        out |= (a < g1) & (b > g0)
    return out


def _foot_steps(events: Sequence[GaitEvent], time_s: FloatArray, load: FloatArray,
                gaps: list[tuple[float, float]]) -> dict[str, FloatArray]:
    contact, toe_off = _stances(events)
    n = len(contact)
    nxt = np.append(contact[1:], math.nan)
    # the next contact only counts when no other event of the foot lies between
    kinds = [e.kind for e in events]
    k_contact = np.flatnonzero(np.asarray(kinds) == "contact") if events else np.empty(0, dtype=int)
    paired_next = np.zeros(n, dtype=bool)
    for row, k in enumerate(k_contact):
        paired_next[row] = (k + 2 < len(kinds) and kinds[k + 1] == "toe_off" and kinds[k + 2] == "contact")
    nxt = np.where(paired_next, nxt, math.nan)
    nxt = np.where(_crosses_gap(contact, np.nan_to_num(nxt, nan=-np.inf), gaps), math.nan, nxt)
    toe_off = np.where(_crosses_gap(contact, np.nan_to_num(toe_off, nan=-np.inf), gaps), math.nan, toe_off)
    stance = toe_off - contact
    swing = nxt - toe_off
    stride = nxt - contact

    peak = np.full(n, math.nan)
    impulse = np.full(n, math.nan)
    rate = np.full(n, math.nan)
    if n:
        lo = np.searchsorted(time_s, contact, side="right")  # first sample in each stance
        hi = np.searchsorted(time_s, np.nan_to_num(toe_off, nan=-np.inf), side="left")  # one past the last
        ok = np.isfinite(toe_off) & (hi > lo)
        base = _bases_before(load, lo)
        # area under the load above the unloaded level, the events at that level
        seg = np.concatenate([[0.0], np.cumsum((load[1:] + load[:-1]) * np.diff(time_s) / 2.0)])
        a, b = lo[ok], hi[ok] - 1
        c, o, bs = contact[ok], toe_off[ok], base[ok]
        inner = seg[b] - seg[a] - bs * (time_s[b] - time_s[a])
        ends = (time_s[a] - c) * (load[a] - bs) / 2.0 + (o - time_s[b]) * (load[b] - bs) / 2.0
        impulse[ok] = inner + ends
        rows = np.flatnonzero(ok)
        half_end = np.searchsorted(time_s, contact + stance / 2.0, side="left")
        for row in rows.tolist():
            ls = load[lo[row]:hi[row]]
            peak[row] = float(ls.max())
            # loading rate: up to the highest load of the first half of stance
            h = half_end[row] - lo[row]
            if h > 0:
                k = int(np.argmax(ls[:h]))
                rise = time_s[lo[row] + k] - contact[row]
                rate[row] = float((ls[k] - base[row]) / rise) if rise > 0 else math.nan
    return {"contact_s": contact, "toe_off_s": toe_off, "stance_s": stance, "swing_s": swing,
            "stride_s": stride, "peak_load_n": peak, "impulse_ns": impulse, "loading_rate_nps": rate}


def _bases_before(load: FloatArray, first_in_stance: npt.NDArray[np.intp]) -> FloatArray:
    """Unloaded level before each stance: the median of up to 15 samples
    (0.3 s) before it, leaving out the one next to the contact."""
    width = 15
    stop = np.maximum(np.asarray(first_in_stance) - 1, 0)
    out = np.zeros(len(stop))
    full = stop >= width
    if np.any(full):
        idx = stop[full, None] - width + np.arange(width)[None, :]
        out[full] = np.median(load[idx], axis=1)
    for row in np.flatnonzero(~full & (stop > 0)).tolist():  # at the recording's start
        out[row] = _median(load[:stop[row]])
    return out


def _double_support(contact: FloatArray, toe_off: FloatArray, other_c: FloatArray, other_o: FloatArray,
                    gaps: list[tuple[float, float]]) -> FloatArray:
    """Time both feet are on the ground during each stance; NaN unless the
    other foot's stances around it are all known."""
    out = np.full(len(contact), math.nan)
    if len(other_c) == 0:
        return out
    for row, (c, o) in enumerate(zip(contact.tolist(), toe_off.tolist())):
        if not (math.isfinite(c) and math.isfinite(o)):
            continue
        # the other foot's stances touching [c, o], plus its last one before
        k0 = int(np.searchsorted(other_c, c, side="right")) - 1
        k1 = int(np.searchsorted(other_c, o, side="left"))
        if k0 < 0:
            continue  # the other foot has not landed yet in this recording
        idx = range(k0, k1)
        if any(not math.isfinite(other_o[k]) for k in idx):
            continue  # a stance of the other foot has no known end
        total = 0.0
        for k in idx:
            total += max(0.0, min(o, other_o[k]) - max(c, other_c[k]))
        out[row] = total
    bad = _crosses_gap(contact, toe_off, gaps)
    out[bad] = math.nan
    return out


def _step_time(contact: FloatArray, other_contact: FloatArray) -> FloatArray:
    """From the other foot's last contact to each contact."""
    out = np.full(len(contact), math.nan)
    if len(other_contact) == 0:
        return out
    k = np.searchsorted(other_contact, contact, side="left") - 1
    ok = k >= 0
    out[ok] = contact[ok] - other_contact[k[ok]]
    return out


def symmetry_index(left: float, right: float) -> float:
    """100 * (L - R) / mean(L, R): 0 for equal sides, positive when the left is larger."""
    mean = (left + right) / 2.0
    if not (math.isfinite(left) and math.isfinite(right)) or mean == 0:
        return math.nan
    return 100.0 * (left - right) / mean


def measure(events: dict[str, list[GaitEvent]], series: dict[str, tuple[FloatArray, FloatArray]],
            long_gaps: dict[str, list[tuple[float, float]]] | None = None) -> GaitResult:
    """Steps and summary from each foot's events and its (time_s, load) series."""
    gaps_by_foot = long_gaps or {}
    all_gaps = [g for foot in gaps_by_foot for g in gaps_by_foot[foot]]
    per: dict[str, dict[str, FloatArray]] = {}
    for foot in FEET:
        if foot in events:
            t, load = series[foot]
            per[foot] = _foot_steps(events[foot], t, load, gaps_by_foot.get(foot, []))
    for foot in per:
        other = "right" if foot == "left" else "left"
        mine = per[foot]
        if other in per:
            theirs = per[other]
            mine["double_support_s"] = _double_support(mine["contact_s"], mine["toe_off_s"],
                                                       theirs["contact_s"], theirs["toe_off_s"], all_gaps)
            step = _step_time(mine["contact_s"], theirs["contact_s"])
            step[_crosses_gap(mine["contact_s"] - np.nan_to_num(step, nan=0.0), mine["contact_s"], all_gaps)] = math.nan
            step[step > 2.5] = math.nan  # the other foot stood still meanwhile
        else:
            mine["double_support_s"] = np.full(len(mine["contact_s"]), math.nan)
            step = np.full(len(mine["contact_s"]), math.nan)
        mine["step_s"] = step
        mine["cadence_spm"] = 60.0 / step

    columns = ["foot", "contact_s", "toe_off_s", *METRICS]
    feet_col: list[str] = []
    for foot, table in per.items():
        feet_col += [foot] * len(table["contact_s"])
    order_keys = np.concatenate([per[f]["contact_s"] for f in per]) if per else np.empty(0)
    order = np.argsort(order_keys, kind="stable")
    steps: dict[str, np.ndarray] = {"foot": np.asarray(feet_col, dtype=object)[order]}
    for c in columns[1:]:
        steps[c] = np.concatenate([per[f][c] for f in per])[order] if per else np.empty(0)

    summary: dict[str, Any] = {}
    for foot in per:
        summary[foot] = {m: _nanmean(per[foot][m]) for m in METRICS}
        summary[foot]["steps"] = int(len(per[foot]["contact_s"]))
    if "left" in per and "right" in per:
        summary["symmetry"] = {m: symmetry_index(summary["left"][m], summary["right"][m]) for m in METRICS}
    all_events = sorted((e for f in events for e in events[f]), key=lambda e: e.time_s)
    times = [series[f][0] for f in series if len(series[f][0])]
    duration = float(max(t[-1] for t in times) - min(t[0] for t in times)) if times else 0.0
    step_col = steps.get("step_s", np.empty(0))
    summary["steps"] = int(len(steps["foot"]))
    summary["duration_s"] = duration
    mean_step = _nanmean(step_col)
    if not math.isfinite(mean_step):
        # one foot only: a stride is two steps
        mean_step = _nanmean(steps.get("stride_s", np.empty(0))) / 2.0
    summary["cadence_spm"] = 60.0 / mean_step if math.isfinite(mean_step) and mean_step > 0 else math.nan
    return GaitResult(all_events, steps, summary, {f: list(g) for f, g in gaps_by_foot.items()})


def _nanmean(values: FloatArray) -> float:
    finite = values[np.isfinite(values)]
    return float(finite.mean()) if len(finite) else math.nan


def detect(batch: _Batch, settings: DetectorSettings | None = None) -> tuple[list[GaitEvent], StepDetector]:
    """All events of one foot's batch, and the detector that found them."""
    detector = StepDetector(batch.foot, settings)
    events = detector.push(batch)
    events += detector.flush()
    return events, detector


def _feet(recording: Any) -> dict[str, _Batch]:
    if hasattr(recording, "time_s") and hasattr(recording, "foot"):
        return {recording.foot: recording}
    out = {}
    for foot in FEET:
        batch = getattr(recording, foot, None)
        if batch is not None and len(batch):
            out[foot] = batch
    if not out and not (hasattr(recording, "left") or hasattr(recording, "right")):
        raise TypeError("gait analysis needs a recording (zvis.read) or a SampleBatch")
    return out


def analyse(recording: Any, settings: DetectorSettings | None = None) -> GaitResult:
    """Events and per-step metrics of a recording (``zvis.read(...)``, with
    ``.left``/``.right`` sample batches on one clock) or of one foot's batch."""
    feet = _feet(recording)
    events: dict[str, list[GaitEvent]] = {}
    series: dict[str, tuple[FloatArray, FloatArray]] = {}
    gaps: dict[str, list[tuple[float, float]]] = {}
    for foot, batch in feet.items():
        found, detector = detect(batch, settings)
        events[foot] = found
        series[foot] = (np.asarray(batch.time_s, dtype=np.float64), foot_load(batch))
        gaps[foot] = detector.long_gaps
    return measure(events, series, gaps)


def live_summary(detectors: Iterable[tuple[str, Sequence[GaitEvent]]], *, last: int = 3) -> str:
    """One line for a live view: cadence and the last steps' stance and swing
    per foot, from the events the streaming detectors reported so far."""
    parts: list[str] = []
    step_times: list[float] = []
    contacts_all: list[float] = []
    for foot, events in detectors:
        contact, toe_off = _stances(events)
        contacts_all += contact.tolist()
        nxt = np.append(contact[1:], math.nan)
        stance = (toe_off - contact)[-last - 1:]
        swing = (nxt - toe_off)[-last - 1:]
        st = _nanmean(stance[np.isfinite(stance)][-last:])
        sw = _nanmean(swing[np.isfinite(swing)][-last:])
        parts.append(f"{foot[0].upper()} stance {_fmt(st)} swing {_fmt(sw)}")
    contacts_all.sort()
    if len(contacts_all) >= 2:
        step_times = np.diff(np.asarray(contacts_all[-(2 * last + 1):])).tolist()
    steps = [s for s in step_times if 0 < s < 2.5]
    cadence = f"{60.0 / (sum(steps) / len(steps)):.0f} steps/min" if steps else "-- steps/min"
    return " | ".join([f"cadence {cadence}", *parts])


class LiveGait:
    """Gait while recording: takes the notifications of both feet (items with
    ``foot``, ``host_time_ns`` and ``data``, as ``zvis.mock.Chunk``), runs a
    streaming detector per foot and gives ``line()`` for a status line.
    Other items (connect events, say) are passed over. One owner; keeps only
    the last events of each foot.
    """

    def __init__(self, *, keep: int = 16) -> None:
        self._parsers: dict[str, Any] = {}
        self._detectors: dict[str, StepDetector] = {}
        self._events: dict[str, list[GaitEvent]] = {}
        self._origin_ns: int | None = None
        self._keep = keep

    def __call__(self, item: Any) -> None:
        data = getattr(item, "data", None)
        foot = getattr(item, "foot", None)
        if data is None or foot not in FEET:
            return
        if self._origin_ns is None:
            self._origin_ns = int(item.host_time_ns)
        parser = self._parsers.get(foot)
        if parser is None:
            from zvis.samples import SampleParser

            parser = self._parsers[foot] = SampleParser(foot, origin_ns=self._origin_ns)
            self._detectors[foot] = StepDetector(foot)
            self._events[foot] = []
        batch = parser.push(data, int(item.host_time_ns))
        if len(batch):
            found = self._events[foot]
            found += self._detectors[foot].push(batch)
            del found[:-self._keep]

    def events(self, foot: str) -> list[GaitEvent]:
        """The last events of a foot found so far."""
        return list(self._events.get(foot, []))

    def line(self) -> str:
        return live_summary([(foot, self._events.get(foot, [])) for foot in FEET])


def _fmt(seconds: float) -> str:
    return f"{seconds:.2f}s" if math.isfinite(seconds) else "--"


class _CallableModule(types.ModuleType):
    """Lets ``zvis.gait(recording)`` call ``analyse`` while ``zvis.gait`` stays
    the module that holds ``StepDetector`` and the rest."""

    def __call__(self, recording: Any, settings: DetectorSettings | None = None) -> GaitResult:
        return analyse(recording, settings)


sys.modules[__name__].__class__ = _CallableModule
