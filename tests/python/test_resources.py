"""No reference or memory leaks on the hot paths."""
import gc
import sys

from insole import device_event, frame, imu, sensor


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_push_100000_frames_keeps_memory_flat(mod):
    p = mod.StreamParser()
    one = frame(sensor(seq=0, imu_body=imu(acc=(1, 2, 3), gyro=(4, 5, 6)), pressure=list(range(48))))
    chunk = one * 100
    broken = frame(b"\x08")

    def run(rounds):
        for _ in range(rounds):
            p.push(chunk)
        for _ in range(rounds // 10):  # the failure path keeps texts for the next call
            try:
                p.push(one + broken + one)
            except ValueError:
                pass
            p.push(b"")
            p.stats()

    run(100)  # warm up allocator pools
    gc.collect()
    before, blocks = rss_bytes(), sys.getallocatedblocks()
    run(1000)  # 100 000 frames
    gc.collect()
    # one leaked object per frame would be 100 000 blocks, one text ~90 MB
    assert sys.getallocatedblocks() - blocks < 1000
    assert rss_bytes() - before < 4 * 1024 * 1024
    assert p.stats()["frames_received"] == 110000 + 3 * 110


def test_callbacks_and_forwarders_keep_memory_flat(mod):
    calls = []

    def cb(dev, ev):
        calls.append(1)

    refs = sys.getrefcount(cb)
    data = frame(device_event(1, 6))

    def run(rounds):
        for _ in range(rounds):
            mod.register_device_event_callback(cb)
            mod.register_ble_write_callback(lambda d, b: None)
            mod.feed_received_data("leak-check", data)
        calls.clear()

    run(2000)
    gc.collect()
    before, blocks = rss_bytes(), sys.getallocatedblocks()
    run(50000)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 1000
    assert rss_bytes() - before < 4 * 1024 * 1024
    assert sys.getrefcount(cb) == refs + 1
    mod.register_device_event_callback(None)
    assert sys.getrefcount(cb) == refs
