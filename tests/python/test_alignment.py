"""Both feet on one time axis: two insoles whose clocks run apart (+180 and
-170 ppm), streamed over a link with 5-60 ms delivery delay, bursts stamped
with their last notification's receive time and lost notifications, through
zvis.SampleParser.push(chunk, host_time_ns). time_s must follow the true
sample instants, not the receive times."""
import random

import numpy as np

import zvis
from insole import frame, sensor

ORIGIN_NS = 5_000_000_000_000
MIN_DELAY_MS = 5.0
SETTLE_S = 10.0


def simulate(foot_id: int, skew_ppm: float, device_start_ms: int, seconds: float, seed: int):
    """(chunk, host_time_ns, true_ns) per delivered notification, in arrival order."""
    rng = random.Random(seed)
    rate = 1 + skew_ppm * 1e-6
    out = []
    last_host = 0
    burst_left = 0
    burst_begin = 0
    for k in range(int(seconds * 50)):
        true_ns = ORIGIN_NS + round(k * 20 / rate * 1e6)
        if rng.random() < 0.01:
            continue
        host = max(true_ns + round(rng.uniform(MIN_DELAY_MS, 60.0) * 1e6), last_host)
        last_host = host
        chunk = frame(sensor(seq=k, device_id=foot_id, ts=(device_start_ms + 20 * k) % 2**32, pressure=[k % 7] * 48))
        out.append([chunk, host, true_ns])
        if burst_left == 0 and rng.random() < 0.05:
            burst_left = rng.randint(2, 8)
            burst_begin = len(out) - 1
        if burst_left:
            burst_left -= 1
            if burst_left == 0:
                # Held back, then delivered together: all carry the last one's time.
                for item in out[burst_begin:]:
                    item[1] = host
    return out


def mapped(foot: str, stream) -> tuple[np.ndarray, np.ndarray]:
    """(true seconds, time_s) per sample."""
    parser = zvis.SampleParser(foot, origin_ns=ORIGIN_NS)
    batch = zvis.SampleBatch.concat(parser.push(chunk, host) for chunk, host, _ in stream)
    true_s = np.array([(t - ORIGIN_NS) / 1e9 for _, _, t in stream])
    assert len(batch) == len(stream)
    return true_s, batch.time_s


def test_feet_share_one_time_axis():
    seconds = 120
    left = mapped("left", simulate(2, 180, 12_345_678, seconds, seed=1))
    right = mapped("right", simulate(3, -170, 2**32 - 30_000, seconds, seed=2))  # wraps on the way

    for name, (true_s, time_s) in (("left", left), ("right", right)):
        late = true_s >= SETTLE_S
        error_ms = np.abs((time_s[late] - true_s[late]) * 1e3 - MIN_DELAY_MS)
        assert np.percentile(error_ms, 95) <= 2.0, name
        assert error_ms.max() <= 5.0, name

    # A left and a right sample of the same instant: interpolate each foot's
    # axis at common instants and compare.
    instants = np.arange(SETTLE_S, seconds - 1, 0.5)
    left_at = np.interp(instants, *left)
    right_at = np.interp(instants, *right)
    assert np.abs(left_at - right_at).max() * 1e3 <= 5.0
