"""Gait events and metrics: against the walking model's true events, on a
small fixture whose steps are known exactly, streamed and whole."""
from __future__ import annotations

import math
from types import SimpleNamespace

import numpy as np
import pytest

import zvis
from zvis import gait
from zvis.gait import StepDetector, live_summary, symmetry_index
from zvis.samples import SampleBatch
from zvis.walking import CELLS, SHEAR_SENSORS, Gait, GaitEvent, Samples, Walker, sample_times, to_batch

RATE = 50.0


def cut(batch: SampleBatch, keep: np.ndarray) -> SampleBatch:
    """The batch's samples where ``keep`` holds (as a receiver missing the rest
    would have them; the gap counts stay those of the original)."""
    return SampleBatch.from_arrays(batch.foot, {k: v[keep] for k, v in batch.columns().items()})


def piece(batch: SampleBatch, a: int, b: int) -> SampleBatch:
    keep = np.zeros(len(batch), dtype=bool)
    keep[a:b] = True
    return cut(batch, keep)


def walked(foot: str, g: Gait, seed: int, seconds: float, *, ppm: float = 0.0, loss: float = 0.0,
           rng: np.random.Generator | None = None, start_s: float = 0.0) -> tuple[SampleBatch, list[GaitEvent]]:
    """A foot's samples from the walking model (with lost samples dropped) and
    its true events over the same span."""
    walker = Walker(foot, g, seed)
    t = sample_times(seconds, clock_drift_ppm=ppm, start_s=start_s)
    keep = None if not loss else (rng or np.random.default_rng(seed)).random(len(t)) >= loss
    batch = to_batch(foot, walker.samples(t), keep=keep, clock_drift_ppm=ppm)
    return batch, walker.events(float(t[0]), float(t[-1]))


def match(true: list[GaitEvent], found: list[GaitEvent], tol: float = 1 / RATE) -> tuple[int, int, np.ndarray]:
    """Pairs each true event with the nearest unused found one of its kind
    within ``tol``: (hits, found events left unpaired, timing errors)."""
    ft = np.array([e.time_s for e in found])
    fk = np.array([e.kind for e in found])
    used = np.zeros(len(found), dtype=bool)
    errors = []
    for e in true:
        cand = np.flatnonzero((fk == e.kind) & ~used)
        if not len(cand):
            continue
        k = cand[np.argmin(np.abs(ft[cand] - e.time_s))]
        if abs(ft[k] - e.time_s) <= tol:
            used[k] = True
            errors.append(ft[k] - e.time_s)
    return len(errors), int((~used).sum()), np.asarray(errors)


def inside(events: list[GaitEvent], batch: SampleBatch, margin: float = 0.5) -> list[GaitEvent]:
    # a stream's first and last half second may hold half a step
    return [e for e in events if batch.time_s[0] + margin < e.time_s < batch.time_s[-1] - margin]


# -- against the walking model ----------------------------------------------

def test_ten_minutes_of_walking_detected_within_one_sample(capsys):
    """2 % noise, sensor baseline drift, clocks 100 ppm fast and slow, 1 % of
    samples lost, cadences 80 to 130 steps/min."""
    rng = np.random.default_rng(14)
    hits = total = false = found_total = 0
    errors = []
    for cadence in (80, 95, 110, 130):
        g = Gait(cadence=cadence, noise=0.02, baseline_drift=0.05)
        for foot, ppm in (("left", 100.0), ("right", -100.0)):
            batch, true = walked(foot, g, cadence, 600.0, ppm=ppm, loss=0.01, rng=rng)
            found = inside(gait.analyse(batch).events, batch)
            true = inside(true, batch)
            h, f, err = match(true, found)
            hits, total, false, found_total = hits + h, total + len(true), false + f, found_total + len(found)
            errors.append(err)
    err_ms = np.abs(np.concatenate(errors)) * 1000
    rate, false_rate = hits / total, false / found_total
    with capsys.disabled():
        print(f"\n  gait validation: {hits}/{total} true events within 20 ms ({100 * rate:.2f} %), "
              f"timing error p50 {np.percentile(err_ms, 50):.1f} ms p95 {np.percentile(err_ms, 95):.1f} ms, "
              f"false events {false}/{found_total} ({100 * false_rate:.2f} %)")
    assert total > 8000
    assert rate >= 0.99
    assert false_rate <= 0.005


@pytest.mark.parametrize("activity", ["stand", "sit"])
def test_standing_and_sitting_make_no_events(activity):
    g = Gait(activity=activity, noise=0.02, baseline_drift=0.05)
    for foot in ("left", "right"):
        batch, _ = walked(foot, g, 21, 120.0, ppm=100.0, loss=0.01)
        assert gait.analyse(batch).events == []


def test_walking_after_standing_is_found():
    # stand, then walk: the recording is one stream; the detector must take up steps
    stand, _ = walked("left", Gait(activity="stand", noise=0.02), 3, 30.0)
    walk, true = walked("left", Gait(cadence=100, noise=0.02), 3, 60.0, start_s=30.0)
    both = SampleBatch.concat([stand, walk])
    found = gait.analyse(both).events
    assert not [e for e in found if e.time_s < 30.0]
    later = [e for e in true if e.time_s > 33.0]
    hits, false, _ = match(later, [e for e in found if e.time_s > 33.0])
    assert hits >= len(later) - 1 and false == 0


def test_streaming_in_any_pieces_gives_the_whole_recordings_events():
    batch, _ = walked("right", Gait(cadence=90, noise=0.02, baseline_drift=0.05), 8, 120.0, loss=0.01)
    whole = gait.analyse(batch).events
    rng = np.random.default_rng(2)
    for sizes in ([int(x) for x in rng.integers(1, 40, 10_000)], [1] * 6000, [3000, 3000]):
        detector = StepDetector("right")
        streamed: list[GaitEvent] = []
        at = 0
        for size in sizes:
            if at >= len(batch):
                break
            part = piece(batch, at, at + size)
            new = detector.push(part)
            # reported at most one step late: no event older than a stride before the new samples
            assert all(e.time_s > part.time_s[0] - 2.0 for e in new)
            streamed += new
            at += size
        streamed += detector.flush()
        assert streamed == whole


def test_a_long_gap_neither_creates_nor_hides_events():
    batch, true = walked("left", Gait(cadence=100, noise=0.02), 5, 60.0)
    holed = cut(batch, ~((batch.time_s > 20.3) & (batch.time_s < 22.0)))
    result = gait.analyse(holed)
    # nothing in the hole, everything measurable around it
    assert not [e for e in result.events if 20.3 <= e.time_s <= 22.0]
    outside = [e for e in inside(true, batch) if not 20.25 <= e.time_s <= 22.05]
    hits, false, _ = match(outside, inside(result.events, batch))
    assert hits == len(outside) and false == 0
    # no stride is measured across the hole
    steps = result.steps
    across = (steps["contact_s"] < 20.3) & (steps["contact_s"] + np.nan_to_num(steps["stride_s"]) > 22.0)
    assert np.all(np.isnan(steps["stride_s"][steps["contact_s"] < 20.3][-1:]))
    assert not np.any(across)


def test_zero_load_and_noise_alone_make_no_events():
    rng = np.random.default_rng(0)
    t = np.arange(3000) / RATE
    for name, load in [("unworn", np.zeros(3000)), ("noise", np.abs(rng.normal(0, 20, 3000)))]:
        detector = StepDetector("left")
        assert detector.push_arrays(t, load) + detector.flush() == [], name


@pytest.mark.parametrize("bad,message", [
    (lambda d: d.push_arrays([0.0, 1.0], [1.0]), "same length"),
    (lambda d: d.push(SampleBatch.empty("right")), "right batch"),
])
def test_detector_rejects_bad_input(bad, message):
    with pytest.raises(ValueError, match=message):
        bad(StepDetector("left"))


def test_samples_out_of_time_order_are_passed_over_and_counted():
    batch, _ = walked("left", Gait(cadence=100), 2, 30.0)
    clean = gait.analyse(batch).events
    t = batch.time_s.copy()
    load = gait.foot_load(batch)
    # a clock stepping back by 0.1 s once, a sample repeated, one without a time
    t_bad = np.concatenate([t[:700], t[695:700], [np.nan], t[700:]])
    load_bad = np.concatenate([load[:700], load[695:700], [0.0], load[700:]])
    d = StepDetector("left")
    found = d.push_arrays(t_bad[:702], load_bad[:702]) + d.push_arrays(t_bad[702:], load_bad[702:]) + d.flush()
    assert found == clean
    assert d.skipped == 6


# -- metrics on a fixture with known steps --------------------------------------

def trapezoid_foot(foot: str, stances: list[tuple[float, float]], *, peak: float = 800.0, ramp: float = 0.09,
                   seconds: float = 6.0) -> SampleBatch:
    """Samples at 50 Hz of a load that rises linearly from 0 at each contact to
    ``peak`` over ``ramp`` seconds, holds, and falls to 0 at the toe-off."""
    t = np.arange(int(seconds * RATE)) / RATE
    load = np.zeros(len(t))
    for c, o in stances:
        shape = np.clip(np.minimum(t - c, o - t) / ramp, 0.0, 1.0)
        load = np.maximum(load, shape * peak)
    pressure = np.zeros((len(t), CELLS), dtype=np.int32)
    pressure[:, 0] = np.rint(load * 1000.0).astype(np.int32)
    still = np.zeros((len(t), 3), dtype=np.int32)
    shear = np.zeros((len(t), SHEAR_SENSORS), dtype=np.int32)
    return to_batch(foot, Samples(t, pressure, shear, shear, still, still))


# Left: stride 1.2 s, stance 0.7 s. Right: same stride, stance 0.5 s, landing 0.6 s after the left.
LEFT = [(0.41, 1.11), (1.61, 2.31), (2.81, 3.51), (4.01, 4.71)]
RIGHT = [(1.01, 1.51), (2.21, 2.71), (3.41, 3.91), (4.61, 5.11)]


def fixture_result() -> gait.GaitResult:
    recording = SimpleNamespace(left=trapezoid_foot("left", LEFT), right=trapezoid_foot("right", RIGHT))
    return zvis.gait(recording)


def test_fixture_events_are_exact():
    result = fixture_result()
    want = sorted([GaitEvent(c, "left", "contact") for c, _ in LEFT] + [GaitEvent(o, "left", "toe_off") for _, o in LEFT]
                  + [GaitEvent(c, "right", "contact") for c, _ in RIGHT]
                  + [GaitEvent(o, "right", "toe_off") for _, o in RIGHT], key=lambda e: e.time_s)
    assert [(e.foot, e.kind) for e in result.events] == [(e.foot, e.kind) for e in want]
    assert [e.time_s for e in result.events] == pytest.approx([e.time_s for e in want], abs=1e-6)


# Hand-computed per step (NaN where the neighbour is outside the recording):
#   stance: toe-off - contact; swing: next contact - toe-off; stride: next contact - contact
#   step: contact - the other foot's last contact; cadence 60 / step
#   double support: overlap with the other foot's stances
#   impulse: 800 N * (stance - 0.09 s) (two ramps of 0.09 s); loading rate 800 N / 0.09 s
NAN = math.nan
EXPECTED = {
    # foot, contact: stance, swing, stride, step, cadence, double support
    ("left", 0.41): (0.7, 0.5, 1.2, NAN, NAN, NAN),
    ("right", 1.01): (0.5, 0.7, 1.2, 0.6, 100.0, 0.1),
    ("left", 1.61): (0.7, 0.5, 1.2, 0.6, 100.0, 0.1),
    ("right", 2.21): (0.5, 0.7, 1.2, 0.6, 100.0, 0.1),
    ("left", 2.81): (0.7, 0.5, 1.2, 0.6, 100.0, 0.1),
    ("right", 3.41): (0.5, 0.7, 1.2, 0.6, 100.0, 0.1),
    ("left", 4.01): (0.7, NAN, NAN, 0.6, 100.0, 0.1),
    ("right", 4.61): (0.5, NAN, NAN, 0.6, 100.0, 0.1),
}


def test_fixture_metrics_match_hand_computed_values():
    steps = fixture_result().steps
    assert list(zip(steps["foot"], np.round(steps["contact_s"], 6))) == list(EXPECTED)
    for row, (key, (stance, swing, stride, step, cadence, ds)) in enumerate(EXPECTED.items()):
        got = [steps[c][row] for c in ("stance_s", "swing_s", "stride_s", "step_s", "cadence_spm",
                                       "double_support_s")]
        assert got == pytest.approx([stance, swing, stride, step, cadence, ds], abs=1e-6, nan_ok=True), key
        assert steps["peak_load_n"][row] == pytest.approx(800.0)
        assert steps["impulse_ns"][row] == pytest.approx(800.0 * (stance - 0.09), abs=1e-3)
        assert steps["loading_rate_nps"][row] == pytest.approx(800.0 / 0.09, rel=1e-4)


def test_fixture_summary_and_symmetry():
    summary = fixture_result().summary
    assert summary["left"]["stance_s"] == pytest.approx(0.7)
    assert summary["right"]["swing_s"] == pytest.approx(0.7)
    # 100 * (L - R) / mean(L, R)
    assert summary["symmetry"]["stance_s"] == pytest.approx(100 * 0.2 / 0.6)
    assert summary["symmetry"]["swing_s"] == pytest.approx(-100 * 0.2 / 0.6)
    assert summary["symmetry"]["stride_s"] == pytest.approx(0.0, abs=1e-6)
    assert summary["cadence_spm"] == pytest.approx(100.0)
    assert summary["steps"] == 8


def test_one_foot_alone_has_no_two_foot_metrics():
    result = gait.analyse(trapezoid_foot("right", RIGHT))
    assert np.all(np.isnan(result.steps["double_support_s"])) and np.all(np.isnan(result.steps["step_s"]))
    assert result.steps["stride_s"][0] == pytest.approx(1.2)
    assert "symmetry" not in result.summary
    assert result.summary["cadence_spm"] == pytest.approx(100.0)  # from the strides


def test_table_as_pandas():
    pd = pytest.importorskip("pandas")
    frame = fixture_result().to_pandas()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns[:3]) == ["foot", "contact_s", "toe_off_s"]
    assert len(frame) == 8 and frame["foot"].tolist()[:2] == ["left", "right"]


@pytest.mark.parametrize("left,right,index", [(1.0, 1.0, 0.0), (1.1, 0.9, 20.0), (0.9, 1.1, -20.0),
                                              (0.0, 0.0, math.nan), (math.nan, 1.0, math.nan)])
def test_symmetry_index(left, right, index):
    assert symmetry_index(left, right) == pytest.approx(index, nan_ok=True)


def test_live_summary_line():
    result = fixture_result()
    by_foot = [(foot, [e for e in result.events if e.foot == foot]) for foot in ("left", "right")]
    line = live_summary(by_foot)
    assert line == "cadence 100 steps/min | L stance 0.70s swing 0.50s | R stance 0.50s swing 0.70s"
    assert live_summary([("left", []), ("right", [])]) == "cadence -- steps/min | L stance -- swing -- | R stance -- swing --"


def test_analyse_needs_samples():
    with pytest.raises(TypeError, match="recording"):
        gait.analyse(42)
    assert gait.analyse(SimpleNamespace(left=None, right=None)).events == []


# -- live -----------------------------------------------------------------------------

def notifications(seconds: float, g: Gait, seed: int, origin: int = 10**12) -> tuple[list, dict[str, list[GaitEvent]]]:
    """Both feet's notifications of the walking model, as an insole encodes
    them, with host receive times, in time order; and the true events."""
    from zvis._core import native
    from zvis.mock import Chunk

    chunks = []
    truth = {}
    for foot, device_id in (("left", 2), ("right", 3)):
        walker = Walker(foot, g, seed)
        t = sample_times(seconds)
        s = walker.samples(t)
        truth[foot] = walker.events(0.0, float(t[-1]))
        for k in range(len(t)):
            fields = {"sensor_data": {"device_id": device_id, "timestamp_ms": 20 * k, "seq_num": k + 1,
                                      "pressure_data": {"pressure": s.pressure[k].tolist()}}}
            chunks.append(Chunk(foot, origin + round(t[k] * 1e9), native.encode_response(fields, device_id)))
    chunks.sort(key=lambda c: c.host_time_ns)
    return chunks, truth


def test_live_gait_follows_the_notifications():
    chunks, truth = notifications(30.0, Gait(cadence=100, variability=0.0), 6)
    live = gait.LiveGait()
    live("a connect event has no data")
    for chunk in chunks:
        live(chunk)
    for foot in ("left", "right"):
        # the last events found are the true ones (times on the first notification's clock)
        found = live.events(foot)
        assert len(found) == 16
        hits, false, _ = match([e for e in truth[foot] if e.time_s > found[0].time_s - 0.01], found)
        assert hits == len(found) and false == 0
    assert live.line().startswith("cadence 100 steps/min | L stance 0.72s swing 0.48s | R stance 0.72s")


def test_record_live_shows_the_gait_line(tmp_path):
    import zvis_cli

    run = zvis_cli.run("record", "--mock", "--seconds", "1", "--live", "-o", str(tmp_path / "r.zvr"))
    assert run.returncode == 0, run.stderr.decode()
    # the mock insoles do not walk: the line is there, without values
    assert "| cadence -- steps/min | L stance -- swing -- | R stance -- swing --" in run.stderr.decode()


def test_package_offers_gait_as_a_callable_module():
    import subprocess
    import sys

    import zvis_cli

    code = ("import types, zvis\n"
            "r = zvis.gait(types.SimpleNamespace(left=None, right=None))\n"
            "print(type(r).__name__, len(r.events), zvis.gait.StepDetector.__name__, zvis.Walker.__name__)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=zvis_cli.env(), timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["GaitResult", "0", "StepDetector", "Walker"]
