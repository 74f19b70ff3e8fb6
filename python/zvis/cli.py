"""The ``zvis`` command: one entry for every subcommand of the kit.

Subcommands written in C++ (demo, decode, frame, capture) run in the kit's
native tool, which this command starts in its place; the others are Python
modules with a ``main(argv) -> int``. Each row of ``COMMANDS`` is the one home
of a subcommand's name, its module and its one-line summary.
"""
from __future__ import annotations

import importlib
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

NATIVE = "native"
NATIVE_TOOL = "zvis-native"


@dataclass(frozen=True)
class Command:
    name: str
    module: str  # NATIVE, or the module whose main(argv) runs it
    usage: str  # the arguments, as shown in the overview
    summary: str


COMMANDS = [
    Command("demo", NATIVE, "[--seconds N]", "stream both mock insoles live, then a mock firmware update"),
    Command("decode", NATIVE, "[--strict-crc] [FILE|-]", "decode a captured insole byte stream into JSON lines"),
    Command("frame", NATIVE, "REQUEST [...]", "print the frame of one request in hex"),
    Command("capture", NATIVE, "[...]", "write what a mock insole sends, as a capture file"),
    Command("record", "zvis.record", "[--transport TRANSPORT | --mock] [--seconds N] -o FILE", "record both insoles' notifications into a file"),
    Command("export", "zvis.export", "[--left F] [--right F] [REC] -o OUT", "write samples of both feet as CSV or Parquet"),
    Command("emulate", "zvis.emulate", "--foot left|right|both --transport TRANSPORT [...]",
            "run a virtual insole on a BLE controller"),
    Command("scan", "zvis.ble.scan", "[--transport TRANSPORT] [--seconds N]", "list the insoles in range over BLE"),
    Command("update", "zvis.ble.update", "FIRMWARE --foot left|right [...]", "update an insole's firmware over BLE"),
    Command("report", "zvis.report", "RECORDING -o report.html|report.png", "gait events, steps and symmetry of a recording, as a page or a figure"),
]


def usage() -> str:
    width = max(len(f"{c.name} {c.usage}") for c in COMMANDS)
    lines = ["Usage: zvis COMMAND [OPTIONS]", "", "Commands:"]
    lines += [f"  {f'{c.name} {c.usage}':<{width}}  {c.summary}" for c in COMMANDS]
    lines += ["", "Run 'zvis COMMAND --help' for the options of a command."]
    return "\n".join(lines) + "\n"


def native_tool() -> Path:
    """The native tool's path: $ZVIS_NATIVE_TOOL, else the copy installed in
    this package, else the one of the build tree this package was loaded
    from (<build>/python/zvis -> <build>/bin)."""
    override = os.environ.get("ZVIS_NATIVE_TOOL")
    if override:
        return Path(override)
    here = Path(__file__).resolve().parent
    installed = here / "_bin" / NATIVE_TOOL
    if installed.exists():
        return installed
    import ra_rirave_div

    assert ra_rirave_div.__file__ is not None
    return Path(ra_rirave_div.__file__).resolve().parent.parent / "bin" / NATIVE_TOOL


def run_native(argv: Sequence[str]) -> int:
    tool = native_tool()
    if not os.access(tool, os.X_OK):
        sys.stderr.write(f"zvis: the native tool is missing ({tool}); reinstall the kit with 'pip install .'\n")
        return 1
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(tool, [NATIVE_TOOL, *argv])
    return 1  # not reached


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if not args:
        sys.stderr.write(usage())
        return 2
    name = args[0]
    if name in ("-h", "--help", "help"):
        sys.stdout.write(usage())
        return 0
    if name in ("-V", "--version"):
        import zvis

        sys.stdout.write(f"zvis {zvis.__version__}\n")
        return 0
    command = next((c for c in COMMANDS if c.name == name), None)
    if command is None:
        sys.stderr.write(f"zvis: unknown command '{name}'\nTry 'zvis --help' for more information.\n")
        return 2
    if command.module == NATIVE:
        return run_native(args)
    try:
        return int(importlib.import_module(command.module).main(args[1:]))
    except KeyboardInterrupt:
        sys.stderr.write("zvis: interrupted\n")
        return 130
