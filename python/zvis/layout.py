"""Where the pressure cells are: a layout file given by the user, and the
centre of pressure that needs it.

The kit knows the cells' order but not their geometry, so it computes a
centre of pressure only from a layout the user gives (docs/sensor-layout.md
describes the file); without one, it leaves the centre of pressure out.
"""
from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Union

import numpy as np
import numpy.typing as npt

from zvis.walking import CELLS, COLUMNS, FEET

PathLike = Union[str, "os.PathLike[str]"]
NO_LAYOUT = ("No sensor layout given: the centre of pressure needs the cell centres in millimetres "
             "(see docs/sensor-layout.md; zvis report --layout FILE)")


class LayoutError(ValueError):
    """A layout file that cannot be used; the text names the file and line."""


@dataclass(frozen=True)
class Layout:
    """Cell centres in millimetres per foot: ``cells[foot]`` is a 48 x 2
    array (x to the foot's right, y from heel to toes), channel order."""

    cells: dict[str, npt.NDArray[np.float64]]

    def has(self, foot: str) -> bool:
        return foot in self.cells


def load(path: PathLike) -> Layout:
    """Reads a layout file; raises ``LayoutError`` naming what is wrong."""
    name = os.fspath(path)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as exc:
        raise LayoutError(f"cannot read the layout file {name}: {exc.strerror}") from exc
    except UnicodeDecodeError as exc:
        raise LayoutError(f"{name}: not UTF-8 text") from exc
    return parse(text, name)


def parse(text: str, name: str = "<layout>") -> Layout:
    """A layout from the text of a layout file."""
    found: dict[str, dict[int, tuple[float, float]]] = {}
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.split("#", 1)[0].replace(",", " ").split()
        if not line:
            continue
        where = f"{name}:{number}"
        if len(line) != 4:
            raise LayoutError(f"{where}: expected 'foot channel x_mm y_mm', got {raw.strip()!r}")
        foot, channel_text, x_text, y_text = line
        if foot not in FEET:
            raise LayoutError(f"{where}: foot must be left or right, not {foot!r}")
        try:
            channel = int(channel_text)
        except ValueError:
            raise LayoutError(f"{where}: channel must be a whole number 0-{CELLS - 1}, not {channel_text!r}") from None
        if not 0 <= channel < CELLS:
            raise LayoutError(f"{where}: channel must be 0-{CELLS - 1}, not {channel}")
        try:
            x, y = float(x_text), float(y_text)
        except ValueError:
            raise LayoutError(f"{where}: x_mm and y_mm must be numbers, not {x_text!r} {y_text!r}") from None
        if not (math.isfinite(x) and math.isfinite(y)):
            raise LayoutError(f"{where}: x_mm and y_mm must be finite")
        cells = found.setdefault(foot, {})
        if channel in cells:
            raise LayoutError(f"{where}: {foot} channel {channel} is given twice")
        cells[channel] = (x, y)
    if not found:
        raise LayoutError(f"{name}: no cells; each line is 'foot channel x_mm y_mm'")
    out: dict[str, npt.NDArray[np.float64]] = {}
    for foot, cells in found.items():
        missing = [c for c in range(CELLS) if c not in cells]
        if missing:
            shown = ", ".join(map(str, missing[:8])) + (" ..." if len(missing) > 8 else "")
            raise LayoutError(f"{name}: the {foot} foot lacks channels {shown} (all {CELLS} are needed)")
        out[foot] = np.array([cells[c] for c in range(CELLS)], dtype=np.float64)
    return Layout(out)


def centre_of_pressure(pressure: npt.ArrayLike, cells_mm: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Per sample, the pressure-weighted mean of the cell centres (N x 2, mm);
    NaN for a sample without load."""
    p = np.asarray(pressure, dtype=np.float64)
    xy = np.asarray(cells_mm, dtype=np.float64)
    if p.ndim != 2 or p.shape[1] != CELLS or xy.shape != (CELLS, 2):
        raise ValueError(f"expected N x {CELLS} pressures and {CELLS} x 2 cell centres")
    p = np.maximum(p, 0.0)  # a negative reading carries no weight
    total = p.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        cop = (p @ xy) / total[:, None]
    cop[total <= 0] = np.nan
    return np.asarray(cop)


def grid_position(channel: int) -> tuple[int, int]:
    """(row from the heel, column from the medial side) of a channel in the
    kit's display grid; an order, not a geometry."""
    return channel // COLUMNS, channel % COLUMNS
