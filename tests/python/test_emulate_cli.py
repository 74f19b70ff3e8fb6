"""`zvis emulate` as a user runs it: a pair of virtual insoles in one process,
a bumble central in another reaching them over a TCP-exposed controller."""
from __future__ import annotations

import asyncio
import signal
import socket
import sys
import subprocess
from pathlib import Path

import pytest
import ra_rirave_div as rr
from bumble.device import Device
from bumble.hci import Address
from bumble.transport import open_transport

import zvis_cli
from test_emulator import connect, manufacturer_data, scan_for


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


async def central_session(port: int, feet_expected: tuple[str, ...] = ("left", "right")) -> tuple[set[int], dict]:
    transport = await open_transport(f"tcp-client:127.0.0.1:{port}")
    try:
        central = Device.with_hci("central", Address("F0:5A:56:00:02:00"), transport.source, transport.sink)
        await central.power_on()
        feet = set()
        for foot in feet_expected:
            adv = await scan_for(central, foot)
            feet.add(rr.parse_foot_side(manufacturer_data(adv)))
        link = await connect(central, feet_expected[-1])
        answer = await link.ask(rr.build_device_info_request(5), 5)
        await link.connection.disconnect()
        return feet, answer
    finally:
        await transport.close()


def test_emulate_serves_both_feet_to_a_client_in_another_process(tmp_path: Path) -> None:
    port = free_port()
    events = tmp_path / "events.csv"
    proc = subprocess.Popen(zvis_cli.argv("emulate", "--foot", "both", "--controllers",
                                          f"tcp-server:127.0.0.1:{port}", "--events", str(events)),
                            stderr=subprocess.PIPE, env=zvis_cli.env())
    try:
        assert proc.stderr is not None
        first = proc.stderr.readline().decode()
        assert "virtual left and right insoles advertising" in first
        feet, answer = asyncio.run(asyncio.wait_for(central_session(port), 30))
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=20)
    assert proc.returncode == 0, err.decode()
    assert feet == {rr.DEVICE_LEFT, rr.DEVICE_RIGHT}
    assert answer["deviceInfo"]["deviceId"] == "DEVICE_RIGHT"
    # the last status line: the right insole answered one request on one link
    right = [part for part in err.decode().split("\r")[-1].split(" | ") if part.startswith("right insole")]
    assert right and "1 requests, 1 connections" in right[0], err.decode()
    assert events.read_text().startswith("host_time_ns,device_time_ms,foot,kind\n")


def test_emulate_on_a_controller_served_by_another_process() -> None:
    """Three processes as in the README's two-terminal set-up, with the
    controllers in a third: the insole's host and the central each open a
    tcp-client transport to their own controller on one link."""
    insole_port, central_port = free_port(), free_port()
    served = subprocess.Popen([sys.executable, "-m", "zvis.ble.virtual", f"tcp-server:127.0.0.1:{insole_port}",
                               f"tcp-server:127.0.0.1:{central_port}"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=zvis_cli.env())
    emulate = None
    try:
        assert served.stdout is not None
        assert "2 virtual controllers on one link" in served.stdout.readline().decode()
        emulate = subprocess.Popen(zvis_cli.argv("emulate", "--foot", "left", "--transport",
                                                 f"tcp-client:127.0.0.1:{insole_port}", "--activity", "stand"),
                                   stderr=subprocess.PIPE, env=zvis_cli.env())
        assert emulate.stderr is not None
        assert "virtual left insole advertising" in emulate.stderr.readline().decode()
        feet, _ = asyncio.run(asyncio.wait_for(central_session(central_port, ("left",)), 30))
        assert feet == {rr.DEVICE_LEFT}
    finally:
        for proc in (emulate, served):
            if proc is not None:
                # a service manager's stop request ends it as cleanly as Ctrl-C
                proc.send_signal(signal.SIGTERM if proc is emulate else signal.SIGINT)
                proc.communicate(timeout=20)
    assert emulate.returncode == 0 and served.returncode == 0


@pytest.mark.parametrize("args, code, message", [
    (["--foot", "left", "--transport", "tcp-client:127.0.0.1:1"], 1, "cannot open the transport"),
    (["--foot", "both", "--transport", "tcp-client:127.0.0.1:1"], 1, "one transport carries one insole"),
    (["--foot", "left", "--controllers", "tcp-server:127.0.0.1:1", "--loss", "150"], 2, "loss is a share"),
    (["--foot", "left", "--controllers", "tcp-server:127.0.0.1:1", "--dfu-delay", "-1"], 2, "dfu_delay_s"),
    (["--foot", "left"], 2, "one of the arguments --transport --controllers is required"),
    (["--foot", "left", "--controllers", "tcp-server:127.0.0.1:1", "--cadence", "500"], 2, "cadence must be"),
    (["--foot", "left", "--controllers", "tcp-server:127.0.0.1:1", "--clock-start-ms", "-1"], 2, "32-bit"),
])
def test_emulate_refuses_what_it_cannot_do(args: list[str], code: int, message: str) -> None:
    result = zvis_cli.run("emulate", *args, timeout=30)
    assert result.returncode == code
    assert message in result.stderr.decode()


def test_walking_pair_exposed_for_a_client_over_tcp() -> None:
    """The demo set-up: two walking insoles in-process, the client's
    controller reached over TCP as another process would."""
    from zvis.ble.virtual import walking_pair

    port = free_port()

    async def scenario() -> tuple[set[int], dict]:
        async with walking_pair(expose=f"tcp-server:127.0.0.1:{port}") as pair:
            with pytest.raises(ValueError, match="exposed on a transport"):
                _ = pair.central  # its host is the remote client's
            return await central_session(port)

    feet, answer = asyncio.run(asyncio.wait_for(scenario(), 30))
    assert feet == {rr.DEVICE_LEFT, rr.DEVICE_RIGHT}
    assert answer["deviceInfo"]["deviceId"] == "DEVICE_RIGHT"
