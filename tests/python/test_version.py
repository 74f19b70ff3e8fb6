"""The version has one home, the public header's ZVIS_VERSION_* macros;
everything that shows a version must agree with it."""
from __future__ import annotations

import re
import tomllib

import conftest
import ra_rirave_div

HEADER = conftest.ROOT / "src" / "c" / "zvis.h"


def header_version() -> str:
    text = HEADER.read_text()
    parts = [re.search(rf"^#define ZVIS_VERSION_{p} (\d+)$", text, re.M) for p in ("MAJOR", "MINOR", "PATCH")]
    assert all(parts), "the header lacks a ZVIS_VERSION_* macro"
    return ".".join(m.group(1) for m in parts if m)


def test_every_version_is_the_headers():
    version = header_version()
    # The library's own version, as the Python module reports it.
    assert ra_rirave_div.__version__ == version
    # CMake's project version, as it went into the pkg-config file.
    pc = (conftest.BUILD_DIR.parent / "src" / "zvis.pc").read_text()
    assert re.search(r"^Version: (.+)$", pc, re.M).group(1) == version  # type: ignore[union-attr]
    # The wheel's version, through the same metadata plugin the build uses.
    from scikit_build_core.metadata import regex

    settings = tomllib.loads((conftest.ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]["metadata"]
    settings = dict(settings["version"])
    assert settings.pop("provider") == "scikit_build_core.metadata.regex"
    settings["input"] = str(conftest.ROOT / settings["input"])
    assert regex.dynamic_metadata("version", settings) == version
