"""The gait report: rendered by a real browser, as a figure, and its inputs
(sensor layouts, the centre of pressure)."""
from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import zvis_cli
from test_gait import walked
from zvis import gait, layout, report
from zvis.walking import Gait

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_browser = pytest.mark.skipif(CHROMIUM is None, reason="headless Chromium (Debian package chromium) not installed")


@pytest.fixture(scope="module")
def walk():
    g = Gait(cadence=105, noise=0.02, baseline_drift=0.03)
    left, _ = walked("left", g, 1, 40.0, loss=0.01)
    right, _ = walked("right", g, 1, 40.0, loss=0.01)
    recording = SimpleNamespace(left=left, right=right, stats={"left": {"crc_errors": 0}, "right": {"crc_errors": 2}})
    return recording, gait.analyse(recording)


def grid_layout_text() -> str:
    """A made-up layout of 18 mm x 20 mm cells, mirrored for the right foot."""
    lines = ["# foot channel x_mm y_mm"]
    for foot, side in (("left", -1), ("right", 1)):
        for ch in range(48):
            row, col = divmod(ch, 4)
            lines.append(f"{foot}\t{ch}\t{side * (col - 1.5) * 18:.1f}\t{15 + row * 20:.1f}")
    return "\n".join(lines) + "\n"


def browse(page: Path, tmp: Path) -> tuple[str, np.ndarray]:
    """The DOM after the page's script ran, and a screenshot, from headless Chromium."""
    base = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
            f"--user-data-dir={tmp / 'profile'}", "--virtual-time-budget=5000"]
    dom = subprocess.run([*base, "--dump-dom", page.as_uri()], capture_output=True, timeout=120, text=True)
    assert dom.returncode == 0, dom.stderr[-2000:]
    shot = tmp / "shot.png"
    run = subprocess.run([*base, "--window-size=1200,1400", f"--screenshot={shot}", page.as_uri()],
                         capture_output=True, timeout=120, text=True)
    assert run.returncode == 0 and shot.exists(), run.stderr[-2000:]
    import matplotlib.image

    return dom.stdout, matplotlib.image.imread(shot)[:, :, :3]


def pixels_like(image: np.ndarray, hex_colour: str, tol: float = 0.08) -> int:
    rgb = np.array([int(hex_colour[i:i + 2], 16) / 255 for i in (1, 3, 5)])
    return int((np.abs(image - rgb).max(axis=2) < tol).sum())


@needs_browser
@pytest.mark.parametrize("with_layout", [False, True])
def test_page_renders_in_a_browser_without_errors(walk, tmp_path, with_layout):
    recording, result = walk
    given = layout.parse(grid_layout_text()) if with_layout else None
    page = tmp_path / "report.html"
    page.write_text(report.html_page(recording, result, layout=given, title="walk"), encoding="utf-8")
    dom, image = browse(page, tmp_path)
    body = re.search(r"<body[^>]*>", dom).group(0)
    # three canvases drawn by the script (load, its overview, the steps), and a cell map per foot
    assert 'data-rendered="5"' in body, body
    assert "data-errors" not in body
    assert re.search(r'<pre id="errors"></pre>', dom)
    # the curves of both feet are on screen, in their colours
    assert pixels_like(image, report.FOOT_COLOURS["left"]) > 500
    assert pixels_like(image, report.FOOT_COLOURS["right"]) > 500
    if with_layout:
        assert dom.count("<circle") == 96 and "centre of pressure" in dom
    else:
        assert "No sensor layout given" in dom and dom.count("<rect") == 96


def test_page_is_self_contained_and_escapes_text(walk):
    recording, result = walk
    page = report.html_page(recording, result, title="</script><b>x</b>")
    # nothing fetched at view time
    assert not re.search(r"""(src|href)\s*=\s*["']?(https?:)?//""", page)
    assert "<link" not in page and "@import" not in page and "url(" not in page
    assert "</script><b>x</b>" not in page and "&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;" in page
    # the per-step table holds every step and the summary both feet with symmetry
    assert page.count("<td class=left>") + page.count("<td class=right>") == len(result)
    assert "symmetry index" in page
    # what the recording lost, per foot, beside the parser's own counters
    lost = [int(b.gap[b.gap > 0].sum()) for b in (recording.left, recording.right)]
    assert re.search(rf"<th>samples lost</th><td>{lost[0]}</td><td>{lost[1]}</td>", page)
    assert re.search(r"<th>crc_errors</th><td>0</td><td>2</td>", page)


@needs_browser
def test_page_of_an_empty_recording_says_so(tmp_path):
    page = tmp_path / "empty.html"
    page.write_text(report.html_page(SimpleNamespace(left=None, right=None), gait.analyse(
        SimpleNamespace(left=None, right=None))), encoding="utf-8")
    dom, _ = browse(page, tmp_path)
    assert "holds no samples" in dom and "data-errors" not in dom


def test_png_figure(walk, tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib.image

    recording, result = walk
    for name, given in (("grid.png", None), ("layout.png", layout.parse(grid_layout_text()))):
        out = tmp_path / name
        report.write_png(recording, result, out, layout=given, title="walk")
        image = matplotlib.image.imread(out)[:, :, :3]
        assert image.shape[0] > 600 and image.shape[1] > 900
        assert pixels_like(image, report.FOOT_COLOURS["left"]) > 300
        assert pixels_like(image, report.FOOT_COLOURS["right"]) > 300


@pytest.mark.parametrize("args,message", [
    (["walk.zvr", "-o", "report.pdf"], "must end in .html or .png"),
    (["-o", "report.html"], "give a recording"),
    (["missing.zvr", "-o", "report.html"], "cannot read missing.zvr: No such file or directory"),
])
def test_report_command_errors(tmp_path, args, message):
    run = zvis_cli.run("report", *args, cwd=str(tmp_path))
    assert run.returncode != 0
    assert message in run.stderr.decode()
    assert not list(tmp_path.glob("report.*"))


# -- layouts and the centre of pressure --------------------------------------------

def test_layout_file_round_trip(tmp_path):
    path = tmp_path / "cells.txt"
    path.write_text(grid_layout_text().replace("\t", ", ", 1), encoding="utf-8")
    given = layout.load(path)
    assert given.has("left") and given.has("right")
    assert given.cells["left"].shape == (48, 2)
    assert tuple(given.cells["right"][5]) == pytest.approx((-9.0, 35.0))


def test_one_foot_layout():
    text = "\n".join(line for line in grid_layout_text().splitlines() if not line.startswith("right"))
    given = layout.parse(text)
    assert given.has("left") and not given.has("right")


@pytest.mark.parametrize("text,message", [
    ("", "no cells"),
    ("left 0 1.0\n", "expected 'foot channel x_mm y_mm'"),
    ("middle 0 1 2\n", "foot must be left or right"),
    ("left x 1 2\n", "channel must be a whole number"),
    ("left 48 1 2\n", "channel must be 0-47"),
    ("left 0 a 2\n", "must be numbers"),
    ("left 0 nan 2\n", "finite"),
    ("left 0 1 2\nleft 0 1 2\n", "given twice"),
    ("left 0 1 2\n", "lacks channels 1, 2, 3"),
])
def test_layout_errors_say_where(text, message):
    with pytest.raises(layout.LayoutError, match=re.escape(message)):
        layout.parse(text, "cells.txt")


def test_missing_layout_file(tmp_path):
    with pytest.raises(layout.LayoutError, match="cannot read the layout file"):
        layout.load(tmp_path / "nope.txt")


def test_centre_of_pressure_is_the_load_weighted_mean():
    cells = np.zeros((48, 2))
    cells[0] = (0.0, 0.0)
    cells[47] = (40.0, 200.0)
    pressure = np.zeros((3, 48))
    pressure[0, 0] = 300  # all at channel 0
    pressure[1, [0, 47]] = (100, 300)  # a quarter at 0, three quarters at 47
    # row 2 without load
    cop = layout.centre_of_pressure(pressure, cells)
    assert cop[0] == pytest.approx((0.0, 0.0))
    assert cop[1] == pytest.approx((30.0, 150.0))
    assert np.all(np.isnan(cop[2]))
    with pytest.raises(ValueError, match="48"):
        layout.centre_of_pressure(np.zeros((2, 47)), cells)


def test_report_command_on_a_recording(tmp_path):
    import time

    from test_gait import notifications
    from zvis.recording import RecordingWriter, read

    path = tmp_path / "walk.zvr"
    with RecordingWriter(path, source="walking model") as writer:
        chunks, _ = notifications(20.0, Gait(cadence=110, noise=0.02), 4, origin=time.monotonic_ns())
        for chunk in chunks:
            writer.notification(chunk.foot, chunk.host_time_ns, chunk.data)
    result = gait.analyse(read(path))
    assert len(result) > 30
    for name in ("page.html", "figure.png"):
        run = zvis_cli.run("report", str(path), "-o", name, cwd=str(tmp_path))
        assert run.returncode == 0, run.stderr.decode()
        # the report is named at the end, and the steps found are those of the kit's analysis
        assert run.stdout.decode().strip() == name
        assert f"{len(result)} steps" in run.stderr.decode()
        assert (tmp_path / name).stat().st_size > 10_000
    page = (tmp_path / "page.html").read_text(encoding="utf-8")
    assert "Gait report: walk.zvr" in page and f"{len(result)} steps" in page


def test_report_command_on_captures_and_with_a_layout(tmp_path):
    # a mock insole's capture (it does not walk) and a layout file
    capture = tmp_path / "left.bin"
    made = zvis_cli.run("capture", "--samples", "300", "--foot", "left", "-o", str(capture))
    assert made.returncode == 0, made.stderr.decode()
    cells = tmp_path / "cells.txt"
    cells.write_text(grid_layout_text(), encoding="utf-8")
    run = zvis_cli.run("report", "--left", str(capture), "--layout", str(cells), "-o", "page.html", cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr.decode()
    assert "0 steps" in run.stderr.decode() and "no sensor layout" not in run.stderr.decode()
    page = (tmp_path / "page.html").read_text(encoding="utf-8")
    assert page.count("<circle") == 48 and "centre of pressure" in page
    bad = zvis_cli.run("report", "--left", str(capture), "--layout", str(capture), "-o", "x.html", cwd=str(tmp_path))
    assert bad.returncode == 1 and f"{capture}: not UTF-8 text" in bad.stderr.decode()
    assert not (tmp_path / "x.html").exists()
