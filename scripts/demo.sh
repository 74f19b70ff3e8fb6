#!/usr/bin/env bash
# The kit's main job without an insole: installs what it needs, builds the
# kit, and runs "zvis demo" (extra arguments go to it, e.g. --seconds 5).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
# The library (for the C quick start), the Python modules and the native tool.
cmake --build build -j"$(nproc)" --target zvis ra_rirave_div zvis_tool >&2
PYTHONPATH=$PWD/build/python exec .venv/bin/python -m zvis demo "$@"
