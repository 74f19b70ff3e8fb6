"""The walking model: its true events, the loads they bound, and the values
the virtual insole streams."""
from __future__ import annotations

import numpy as np
import pytest

from zvis.walking import ACC_SCALE_MG, CELLS, Gait, Walker, sample_times


def pair(gait: Gait, seed: int = 3) -> tuple[Walker, Walker]:
    return Walker("left", gait, seed), Walker("right", gait, seed)


@pytest.mark.parametrize("cadence,stance,offset", [(80, 0.62, 0.5), (110, 0.6, 0.5), (130, 0.58, 0.45)])
def test_true_events_follow_the_gait(cadence, stance, offset):
    gait = Gait(cadence=cadence, stance=stance, offset=offset, variability=0.02)
    left, right = pair(gait)
    seconds = 120.0
    for walker in (left, right):
        events = walker.events(0.0, seconds)
        kinds = [e.kind for e in events]
        # a foot alternates contact and toe-off, in time order
        assert all(a != b for a, b in zip(kinds, kinds[1:]))
        assert all(a.time_s < b.time_s for a, b in zip(events, events[1:]))
        contacts = np.array([e.time_s for e in events if e.kind == "contact"])
        strides = np.diff(contacts)
        assert np.mean(strides) == pytest.approx(120.0 / cadence, rel=0.02)
        first = 0 if events[0].kind == "contact" else 1
        pairs = events[first:]
        stances = [b.time_s - a.time_s for a, b in zip(pairs[::2], pairs[1::2])]
        assert np.mean(stances) / np.mean(strides) == pytest.approx(stance, rel=0.02)
    # the right foot lands `offset` of a stride after the left
    lc = np.array([e.time_s for e in left.events(0, seconds) if e.kind == "contact"])
    rc = np.array([e.time_s for e in right.events(0, seconds) if e.kind == "contact"])
    lag = rc[:, None] - lc[None, :]
    lag = np.where(lag > 0, lag, np.inf).min(axis=1)
    assert np.median(lag) / (120.0 / cadence) == pytest.approx(offset, abs=0.02)


def test_events_window_is_half_open_and_sorted():
    walker = Walker("left", Gait(), seed=1)
    events = walker.events(0.0, 30.0)
    middle = events[len(events) // 2].time_s
    before, after = walker.events(0.0, middle), walker.events(middle, 30.0)
    assert before + after == events
    assert after[0] == events[len(events) // 2]
    assert walker.events(5.0, 5.0) == []


def test_load_is_on_exactly_between_contact_and_toe_off():
    walker = Walker("right", Gait(cadence=100, variability=0.03), seed=7)
    t = sample_times(60.0)
    load = walker.samples(t).load_n()
    events = walker.events(-10.0, 70.0)
    on = np.zeros(len(t), dtype=bool)
    for a, b in zip(events, events[1:]):
        if a.kind == "contact" and b.kind == "toe_off":
            on |= (t > a.time_s) & (t < b.time_s)
    assert np.all(load[~on] == 0.0)
    assert np.all(load[on] > 0.0)
    # a stance carries about body load, more at its peaks
    assert 1.0 < load.max() / 700.0 < 1.4


def test_stance_rolls_from_heel_to_toes():
    walker = Walker("left", Gait(cadence=100, variability=0.0), seed=2)
    events = walker.events(0.0, 10.0)
    contact = next(e for e in events if e.kind == "contact")
    toe_off = next(e for e in events if e.kind == "toe_off" and e.time_s > contact.time_s)
    stance = toe_off.time_s - contact.time_s
    s = walker.samples(contact.time_s + stance * np.array([0.1, 0.5, 0.9]))
    rows = np.arange(CELLS) // 4
    centre_row = (s.pressure * rows).sum(axis=1) / s.pressure.sum(axis=1)
    assert centre_row[0] < 3 < centre_row[1] < 8 < centre_row[2]


@pytest.mark.parametrize("activity", ["stand", "sit"])
def test_rest_has_no_events_and_keeps_both_feet_loaded(activity):
    gait = Gait(activity=activity, noise=0.02)
    left, right = pair(gait)
    t = sample_times(120.0)
    sl, sr = left.samples(t), right.samples(t)
    assert left.events(0, 120.0) == [] and right.events(0, 120.0) == []
    both = sl.load_n() + sr.load_n()
    if activity == "stand":
        assert np.median(both) == pytest.approx(700.0, rel=0.1)
        # weight shifts: a foot is partly unloaded now and then, never lifted
        assert sl.load_n().min() > 0.1 * 700 and sl.load_n().max() > 0.55 * 700
    else:
        assert both.max() < 0.35 * 700
    # a still foot feels 1 g and hardly turns
    g = np.linalg.norm(sl.acc * ACC_SCALE_MG / 1000.0, axis=1)
    assert np.median(g) == pytest.approx(1.0, abs=0.03)
    assert np.abs(np.median(sl.gyro, axis=0)).max() < 50


def test_walking_foot_swings():
    walker = Walker("left", Gait(cadence=110), seed=4)
    s = walker.samples(sample_times(20.0))
    rate_dps = s.gyro[:, 1] * 0.06103515625
    assert rate_dps.max() > 150 and rate_dps.min() < -150
    assert np.ptp(s.shear_y) > 0
    # on average the accelerometer still measures gravity
    assert np.mean(s.acc[:, 2]) * ACC_SCALE_MG / 1000.0 == pytest.approx(1.0, abs=0.15)


def test_noise_and_drift_move_the_unloaded_level():
    clean = Walker("left", Gait(), seed=5).samples(sample_times(200.0)).load_n()
    noisy_walker = Walker("left", Gait(noise=0.02, baseline_drift=0.05), seed=5)
    noisy = noisy_walker.samples(sample_times(200.0)).load_n()
    swing = clean == 0
    assert noisy[swing].std() > 5.0
    # the drift lifts the unloaded level for a while, minutes apart
    level = [np.median(noisy[swing & (np.arange(len(noisy)) // 2500 == k)]) for k in range(4)]
    assert max(level) - min(level) > 10.0


def test_same_seed_same_values_and_one_sample_matches_many():
    gait = Gait(noise=0.02)
    t = sample_times(2.0)
    a = Walker("left", gait, 9).samples(t)
    b = Walker("left", gait, 9).samples(t)
    assert np.array_equal(a.pressure, b.pressure) and np.array_equal(a.acc, b.acc)
    quiet = Walker("right", Gait(), 9)
    many = quiet.samples(t[:5])
    one = Walker("right", Gait(), 9).sample(float(t[3]))
    assert one.pressure == tuple(many.pressure[3].tolist())
    assert one.gyro == tuple(many.gyro[3].tolist())
    assert len(one.shear_x) == len(one.shear_y) == 3
    assert Walker("left", gait, 10).samples(t).pressure.tolist() != a.pressure.tolist()


@pytest.mark.parametrize("kwargs,word", [
    ({"activity": "run"}, "activity"),
    ({"cadence": 0}, "cadence"),
    ({"stance": 0.95}, "stance"),
    ({"offset": 1.0}, "offset"),
    ({"noise": -0.1}, "noise"),
    ({"body_load_n": 0}, "body_load_n"),
])
def test_bad_gait_parameters_are_named(kwargs, word):
    with pytest.raises(ValueError, match=word):
        Gait(**kwargs)


def test_bad_foot_and_times():
    with pytest.raises(ValueError, match="foot"):
        Walker("middle", Gait())
    with pytest.raises(ValueError, match="finite"):
        Walker("left").samples([0.0, float("nan")])

