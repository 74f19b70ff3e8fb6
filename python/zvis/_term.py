"""Status lines redrawn in place on a terminal."""
from __future__ import annotations

import io
import os
from typing import TextIO


def fit(line: str, stream: TextIO) -> str:
    """``line`` cut to the width of the terminal ``stream`` is on: a line that
    wraps can no longer be redrawn in place with a carriage return, and each
    redraw would scroll a new row. Unchanged when ``stream`` is no terminal."""
    try:
        columns = os.get_terminal_size(stream.fileno()).columns
    except (OSError, ValueError, io.UnsupportedOperation):
        return line
    if columns <= 1 or len(line) < columns:
        return line
    return line[: columns - 2] + "…"
