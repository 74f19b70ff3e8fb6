#!/usr/bin/env bash
# The kit's main job without an insole: build it, then stream two mock insoles
# through the receive path and run a mock firmware update ("zvis demo").
# Extra arguments go to "zvis demo", e.g. --seconds 5.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target zvis_tool >&2
exec ./build/zvis demo "$@"
