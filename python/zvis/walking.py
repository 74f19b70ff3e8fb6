"""A walking model: what a pair of insoles would measure, with the truth known.

The virtual insole streams these values and the gait tests check detected
events against the true ones. The model is plausible rather than
biomechanically exact: a double-humped vertical load per stance that rolls
from the heel cells to the toe cells, anterior-posterior shear that brakes
then propels, and a foot that pitches through stance and swing.

Units are those of the sensor message: calibrated pressure per cell in
millinewtons (so the sum of a sample over the cells, / 1000, is the foot's
load in newtons), shear force per sensor in millinewtons, acceleration and
angular rate in sensor counts at the default scales ``ACC_SCALE_MG`` and
``GYRO_SCALE_DPS`` (2048 counts per g). The cell order is the one of
docs/sensor-layout.md: channel k sits in row k // 4 (0 heel .. 11 toes) and
column k % 4 (0 medial .. 3 lateral), on both feet.

Both feet walk on one schedule of strides drawn from the seed, so
``Walker("left", gait, seed)`` and ``Walker("right", gait, seed)`` form one
walking person.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from zvis._core import native

FEET = ("left", "right")
ACTIVITIES = ("walk", "stand", "sit")
CELLS = 48
ROWS = 12  # heel to toes
COLUMNS = 4  # medial to lateral
SHEAR_SENSORS = 3
SAMPLE_RATE_HZ = 50
ACC_SCALE_MG: float = native.DEFAULT_ACC_SCALE_MG  # milli-g per count (the message's default)
GYRO_SCALE_DPS: float = native.DEFAULT_GYRO_SCALE_DPS  # degrees per second per count (the message's default)
G_COUNTS = 1000.0 / ACC_SCALE_MG  # 2048 counts at 1 g

EventKind = Literal["contact", "toe_off"]
FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int32]


@dataclass(frozen=True)
class GaitEvent:
    """A foot touching (``"contact"``) or leaving (``"toe_off"``) the ground
    at ``time_s`` seconds."""

    time_s: float
    foot: str
    kind: EventKind


@dataclass(frozen=True)
class Gait:
    """How the modelled person moves.

    ``cadence``: steps per minute (a stride is two steps). ``stance``: the
    fraction of a stride a foot is on the ground (over 0.5 gives double
    support). ``offset``: the fraction of a stride by which the right foot's
    contact follows the left's. ``body_load_n``: body weight in newtons.
    ``noise``: measurement noise, the standard deviation of a foot's summed
    load as a fraction of body load. ``variability``: stride-to-stride
    standard deviation of stride time and of step peaks, as a fraction.
    ``baseline_drift``: amplitude of a slow sensor offset (period
    ``drift_period_s``) on the summed load, as a fraction of body load.
    ``activity``: ``"walk"``, ``"stand"`` (weight shifting and partial
    unloading, both feet always on the ground) or ``"sit"`` (light load).
    """

    cadence: float = 110.0
    stance: float = 0.6
    offset: float = 0.5
    body_load_n: float = 700.0
    noise: float = 0.0
    variability: float = 0.02
    baseline_drift: float = 0.0
    drift_period_s: float = 97.0
    activity: str = "walk"

    def __post_init__(self) -> None:
        if self.activity not in ACTIVITIES:
            raise ValueError(f"activity must be one of {', '.join(ACTIVITIES)}, not {self.activity!r}")
        if not 20.0 <= self.cadence <= 250.0:
            raise ValueError(f"cadence must be 20 to 250 steps per minute, not {self.cadence}")
        if not 0.3 <= self.stance <= 0.85:
            raise ValueError(f"stance must be a fraction of the stride from 0.3 to 0.85, not {self.stance}")
        if not 0.0 <= self.offset < 1.0:
            raise ValueError(f"offset must be a fraction of the stride in [0, 1), not {self.offset}")
        for name in ("body_load_n", "drift_period_s"):
            if not getattr(self, name) > 0:
                raise ValueError(f"{name} must be positive")
        for name in ("noise", "variability", "baseline_drift"):
            if not 0.0 <= getattr(self, name) <= 0.5:
                raise ValueError(f"{name} must be a fraction from 0 to 0.5")

    @property
    def stride_s(self) -> float:
        """Mean stride time in seconds."""
        return 120.0 / self.cadence


@dataclass(frozen=True)
class Samples:
    """Sensor values of N samples, as the sensor message carries them."""

    time_s: FloatArray  # (N,)
    pressure: IntArray  # (N, 48) millinewtons per cell
    shear_x: IntArray  # (N, 3) millinewtons, medio-lateral
    shear_y: IntArray  # (N, 3) millinewtons, anterior-posterior
    acc: IntArray  # (N, 3) counts, x forward, y left, z up
    gyro: IntArray  # (N, 3) counts

    def __len__(self) -> int:
        return len(self.time_s)

    def load_n(self) -> FloatArray:
        """Each sample's summed load in newtons."""
        return np.asarray(self.pressure.sum(axis=1, dtype=np.int64) / 1000.0)


@dataclass(frozen=True)
class Sample:
    """One sample's values as plain integers, for a sender that encodes one
    message at a time."""

    time_s: float
    pressure: tuple[int, ...]
    shear_x: tuple[int, ...]
    shear_y: tuple[int, ...]
    acc: tuple[int, int, int]
    gyro: tuple[int, int, int]


def _cell_capacity() -> FloatArray:
    """How strongly each cell takes load when the roll passes its row:
    heel and forefoot carry, the arch little; medial/lateral shares per row."""
    rows = np.array([0.9, 1.0, 0.9, 0.45, 0.3, 0.3, 0.45, 0.9, 1.0, 0.9, 0.7, 0.5])
    heel = [0.2, 0.3, 0.3, 0.2]
    mid = [0.05, 0.15, 0.35, 0.45]
    fore = [0.3, 0.3, 0.25, 0.15]
    toes = [0.5, 0.25, 0.15, 0.1]
    columns = np.array([heel] * 3 + [mid] * 4 + [fore] * 3 + [toes] * 2)
    return np.asarray(rows[:, None] * columns)


_CAPACITY = _cell_capacity()  # (ROWS, COLUMNS)
_ROW_INDEX = np.arange(ROWS, dtype=np.float64)


def _stance_load(u: FloatArray) -> FloatArray:
    """Vertical load over stance (u from 0 at contact to 1 at toe-off) as a
    fraction of body load: zero at both ends, peaks near 1.15 at about a
    fifth and four fifths of stance, a valley at mid-stance."""
    return np.asarray(_STANCE_SCALE * (np.sin(np.pi * u) + 0.3 * np.sin(3 * np.pi * u)))


_STANCE_SCALE = 1.15 / float(np.max(np.sin(np.pi * np.linspace(0, 1, 2001))
                                    + 0.3 * np.sin(3 * np.pi * np.linspace(0, 1, 2001))))


def _distribute(total_n: FloatArray, row_centre: FloatArray, width: float) -> FloatArray:
    """Spread each sample's load over the cells around a row centre; returns
    (N, 48) newtons summing to ``total_n`` per sample."""
    rows = np.exp(-0.5 * ((_ROW_INDEX[None, :] - row_centre[:, None]) / width) ** 2)
    cells = rows[:, :, None] * _CAPACITY[None, :, :]
    cells = cells.reshape(len(total_n), CELLS)
    norm = cells.sum(axis=1)
    return np.asarray(cells * (total_n / norm)[:, None])


def _to_counts(values: FloatArray) -> IntArray:
    return np.asarray(np.clip(np.rint(values), -(2**31), 2**31 - 1).astype(np.int32))


@dataclass
class _Schedule:
    """The strides of the person both feet belong to, drawn as far as asked:
    left contacts, stride times and step peak scales."""

    gait: Gait
    rng: np.random.Generator
    contacts: list[float] = field(default_factory=list)
    strides: list[float] = field(default_factory=list)
    peaks: list[float] = field(default_factory=list)

    def extend_to(self, t: float) -> None:
        g = self.gait
        if not self.contacts:
            # start somewhere in a stride, so a stream does not begin with a contact
            self.contacts.append(-float(self.rng.uniform(0.2, 1.0)) * g.stride_s - g.stride_s)
        while self.contacts[-1] <= t + 2 * g.stride_s:
            stride = g.stride_s * max(0.5, 1.0 + g.variability * float(self.rng.standard_normal()))
            self.strides.append(stride)
            self.peaks.append(max(0.7, 1.0 + g.variability * float(self.rng.standard_normal())))
            self.contacts.append(self.contacts[-1] + stride)


class Walker:
    """The sensor values of one foot of a modelled person.

    One owner: the noise is drawn in call order, so a given seed and sequence
    of calls gives the same values. Times are seconds on the person's own
    clock, from 0; ask in increasing order for reproducible noise.
    """

    def __init__(self, foot: str, gait: Gait | None = None, seed: int = 0) -> None:
        if foot not in FEET:
            raise ValueError(f"foot must be 'left' or 'right', not {foot!r}")
        self.foot = foot
        self.gait = gait if gait is not None else Gait()
        self.seed = seed
        self._schedule = _Schedule(self.gait, np.random.default_rng([seed, 0]))
        self._noise = np.random.default_rng([seed, 1 + FEET.index(foot)])
        # the foot's own sensor offsets: drift phase and small per-cell gains
        own = np.random.default_rng([seed, 10 + FEET.index(foot)])
        self._drift_phase = float(own.uniform(0, 2 * np.pi))
        self._gain = 1.0 + 0.03 * own.standard_normal(CELLS)

    # -- the truth ---------------------------------------------------------

    def _stances(self, t_end: float) -> tuple[FloatArray, FloatArray, FloatArray]:
        """This foot's stance starts, durations and peak scales, up to t_end."""
        s = self._schedule
        s.extend_to(t_end)
        n = len(s.strides)
        contacts = np.asarray(s.contacts[:n])
        strides = np.asarray(s.strides)
        if self.foot == "right":
            contacts = contacts + self.gait.offset * strides
        return contacts, self.gait.stance * strides, np.asarray(s.peaks)

    def events(self, t0: float, t1: float) -> list[GaitEvent]:
        """The true contacts and toe-offs of this foot in [t0, t1), in time
        order. Standing and sitting have none."""
        if self.gait.activity != "walk" or t1 <= t0:
            return []
        contacts, durations, _ = self._stances(t1)
        out: list[GaitEvent] = []
        for c, d in zip(contacts.tolist(), durations.tolist()):
            for time_s, kind in ((c, "contact"), (c + d, "toe_off")):
                if t0 <= time_s < t1:
                    out.append(GaitEvent(time_s, self.foot, kind))  # type: ignore[arg-type]
        out.sort(key=lambda e: e.time_s)
        return out

    # -- the values --------------------------------------------------------

    def sample(self, t: float) -> Sample:
        """One sample at time ``t``, as plain integers."""
        s = self.samples(np.array([t], dtype=np.float64))
        acc = s.acc[0].tolist()
        gyro = s.gyro[0].tolist()
        return Sample(float(t), tuple(s.pressure[0].tolist()), tuple(s.shear_x[0].tolist()),
                      tuple(s.shear_y[0].tolist()), (acc[0], acc[1], acc[2]), (gyro[0], gyro[1], gyro[2]))

    def samples(self, t: npt.ArrayLike) -> Samples:
        """The samples at the given times (seconds, increasing)."""
        times = np.asarray(t, dtype=np.float64).reshape(-1)
        if len(times) and not np.all(np.isfinite(times)):
            raise ValueError("sample times must be finite")
        g = self.gait
        body = g.body_load_n
        if g.activity == "walk":
            load, row, shear_x, shear_y, pitch, swing_acc = self._walk(times)
        else:
            load, row, shear_x, shear_y, pitch, swing_acc = self._rest(times)
        cells = _distribute(load, row, 1.8) * self._gain[None, :]
        n = len(times)
        if g.baseline_drift:
            offset = g.baseline_drift * body * np.sin(2 * np.pi * times / g.drift_period_s + self._drift_phase)
            cells += offset[:, None] / CELLS
        if g.noise:
            cells += self._noise.standard_normal((n, CELLS)) * (g.noise * body / math.sqrt(CELLS))
        pressure = _to_counts(np.maximum(cells, 0.0) * 1000.0)

        # shear shared by the heel, midfoot and forefoot sensors
        shares = np.array([0.4, 0.2, 0.4])
        sx = shear_x[:, None] * shares[None, :] * 1000.0
        sy = shear_y[:, None] * shares[None, :] * 1000.0
        if g.noise:
            sx += self._noise.standard_normal((n, SHEAR_SENSORS)) * g.noise * body * 100.0
            sy += self._noise.standard_normal((n, SHEAR_SENSORS)) * g.noise * body * 100.0

        # gravity seen by a foot pitched by `pitch` (nose up positive), plus swing motion
        acc = np.empty((n, 3))
        acc[:, 0] = -np.sin(pitch) + swing_acc[:, 0]
        acc[:, 1] = 0.0
        acc[:, 2] = np.cos(pitch) + swing_acc[:, 1]
        rate_dps = np.zeros((n, 3))
        rate_dps[:, 1] = self._pitch_rate_dps(times)
        if g.noise:
            acc += self._noise.standard_normal((n, 3)) * 0.01
            rate_dps += self._noise.standard_normal((n, 3)) * 1.0
        return Samples(times, pressure, _to_counts(sx), _to_counts(sy),
                       _to_counts(acc * G_COUNTS), _to_counts(rate_dps / GYRO_SCALE_DPS))

    def _phase(self, times: FloatArray) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
        """Per time: the stance fraction u (NaN in swing), the swing fraction
        v (NaN in stance), and the stride's stance duration and peak scale."""
        end = float(times.max()) if len(times) else 0.0
        contacts, durations, peaks = self._stances(end)
        k = np.searchsorted(contacts, times, side="right") - 1
        k = np.clip(k, 0, len(contacts) - 2)
        since = times - contacts[k]
        u = since / durations[k]
        swing_s = contacts[k + 1] - (contacts[k] + durations[k])
        v = (since - durations[k]) / swing_s
        in_stance = (u >= 0) & (u < 1)
        return (np.where(in_stance, u, np.nan), np.where(in_stance | (v < 0), np.nan, v),
                durations[k], peaks[k])

    def _walk(self, times: FloatArray) -> tuple[FloatArray, ...]:
        body = self.gait.body_load_n
        u, v, _, peak = self._phase(times)
        stance = ~np.isnan(u)
        uu = np.where(stance, u, 0.0)
        load = np.where(stance, _stance_load(uu) * peak * body, 0.0)
        row = np.where(stance, 0.8 + 10.4 * uu, 5.5)
        # braking then propulsion along the foot; a little medial shear
        shear_y = np.where(stance, -0.18 * body * np.sin(2 * np.pi * uu) * np.sin(np.pi * uu), 0.0)
        shear_x = np.where(stance, 0.04 * body * np.sin(np.pi * uu), 0.0)
        pitch = self._pitch(times)
        vv = np.where(np.isnan(v), 0.0, v)
        swing_acc = np.zeros((len(times), 2))
        swing_acc[:, 0] = np.where(np.isnan(v), 0.0, 1.6 * np.sin(2 * np.pi * vv))
        swing_acc[:, 1] = np.where(np.isnan(v), 0.0, 0.6 * np.sin(np.pi * vv))
        return load, row, shear_x, shear_y, pitch, swing_acc

    def _pitch(self, times: FloatArray) -> FloatArray:
        """Foot pitch in radians: heel strike toes-up, flat in mid-stance,
        toes-down at push-off, swinging back through swing."""
        if self.gait.activity != "walk":
            return np.full(len(times), 0.17 if self.gait.activity == "sit" else 0.0)
        u, v, _, _ = self._phase(times)
        deg = np.zeros(len(times))
        st = ~np.isnan(u)
        uu = u[st]
        deg[st] = np.where(uu < 0.15, 15.0 * (1 + np.cos(np.pi * uu / 0.15)) / 2,
                           np.where(uu > 0.6, -30.0 * (1 - np.cos(np.pi * (uu - 0.6) / 0.4)) / 2, 0.0))
        sw = ~np.isnan(v)
        vv = v[sw]
        deg[sw] = -30.0 + 45.0 * (1 - np.cos(np.pi * vv)) / 2 + 12.0 * np.sin(np.pi * vv)
        return np.asarray(np.radians(deg))

    def _pitch_rate_dps(self, times: FloatArray) -> FloatArray:
        dt = 0.004
        return np.asarray(np.degrees(self._pitch(times + dt) - self._pitch(times - dt)) / (2 * dt))

    def _rest(self, times: FloatArray) -> tuple[FloatArray, ...]:
        """Standing: the weight sways between the feet and now and then one
        foot is partly unloaded, never lifted. Sitting: a light, slowly
        varying load on heel and forefoot."""
        g = self.gait
        body = g.body_load_n
        sign = 1.0 if self.foot == "left" else -1.0
        n = len(times)
        if g.activity == "stand":
            share = 0.5 + sign * 0.1 * np.sin(2 * np.pi * times / 6.3)
            # shuffles every ~9 s: one foot (alternating) drops to about a quarter of body load
            period = 9.0
            k = np.floor(times / period)
            into = times - k * period
            bump = np.where(into < 1.5, np.sin(np.pi * into / 1.5) ** 2, 0.0)
            unload_me = (k % 2 == 0) == (self.foot == "left")
            share = share + np.where(unload_me, -0.28, 0.28) * bump
            load = share * body
            row = 4.0 + sign * 0.4 * np.sin(2 * np.pi * times / 4.1) + 1.5 * bump * np.where(unload_me, 1, 0)
            shear_y = 0.01 * body * np.sin(2 * np.pi * times / 6.3)
        else:
            load = body * (0.09 + 0.02 * np.sin(2 * np.pi * times / 23.0 + sign))
            row = np.full(n, 5.5)
            shear_y = np.zeros(n)
        return (np.asarray(load), np.asarray(row), np.zeros(n), np.asarray(shear_y),
                self._pitch(times), np.zeros((n, 2)))


def sample_times(seconds: float, *, rate_hz: float = SAMPLE_RATE_HZ, start_s: float = 0.0,
                 clock_drift_ppm: float = 0.0) -> FloatArray:
    """Times on the person's clock at which an insole whose own clock runs
    ``clock_drift_ppm`` fast (negative: slow) takes its samples."""
    n = int(round(seconds * rate_hz))
    return np.asarray(start_s + np.arange(n) / rate_hz / (1.0 + clock_drift_ppm * 1e-6))


def to_batch(foot: str, samples: Samples, *, keep: npt.ArrayLike | None = None,
             clock_drift_ppm: float = 0.0) -> Any:
    """The samples as a ``zvis.SampleBatch``, as a receiver would have them:
    sequence numbers from 1, device time in ms (on a clock running
    ``clock_drift_ppm`` fast), ``time_s`` on the person's clock, and only the
    samples where ``keep`` is true (the rest lost, counted in ``gap``)."""
    from zvis.samples import SampleBatch

    n = len(samples)
    mask = np.ones(n, dtype=bool) if keep is None else np.asarray(keep, dtype=bool)
    if mask.shape != (n,):
        raise ValueError("keep must have one flag per sample")
    idx = np.flatnonzero(mask)
    m = len(idx)
    t = samples.time_s[idx]
    zeros3 = np.zeros((m, 3), dtype=np.int32)
    columns: dict[str, Any] = {
        "device_time_ms": np.rint(t * 1000.0 * (1.0 + clock_drift_ppm * 1e-6)).astype(np.int64),
        "host_time_ns": np.full(m, -1, dtype=np.int64),
        "time_s": t,
        "acc": samples.acc[idx] * ACC_SCALE_MG,
        "gyro": samples.gyro[idx] * GYRO_SCALE_DPS,
        "seq": (idx + 1).astype(np.uint32),
        "gap": (np.diff(np.concatenate([[-1], idx])) - 1).astype(np.int32),
        "device_id": np.full(m, 2 if foot == "left" else 3, dtype=np.int32),
        "pressure": samples.pressure[idx],
        "raw_pressure": np.zeros((m, CELLS), dtype=np.int32),
        "shear_x": samples.shear_x[idx],
        "shear_y": samples.shear_y[idx],
        "raw_shear_x": zeros3,
        "raw_shear_y": zeros3,
        "battery_pct": np.zeros(m, dtype=np.uint32),
        "battery_voltage_mv": np.zeros(m, dtype=np.uint32),
        "battery_status": np.zeros(m, dtype=np.int32),
        "pressure_count": np.full(m, CELLS, dtype=np.uint8),
        "raw_pressure_count": np.zeros(m, dtype=np.uint8),
        "shear_x_count": np.full(m, SHEAR_SENSORS, dtype=np.uint8),
        "shear_y_count": np.full(m, SHEAR_SENSORS, dtype=np.uint8),
        "raw_shear_x_count": np.zeros(m, dtype=np.uint8),
        "raw_shear_y_count": np.zeros(m, dtype=np.uint8),
        "has_imu": np.ones(m, dtype=bool),
        "has_battery": np.zeros(m, dtype=bool),
    }
    return SampleBatch.from_arrays(foot, columns)
