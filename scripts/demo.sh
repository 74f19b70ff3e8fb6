#!/usr/bin/env bash
# The kit's main job without an insole, from power-on to a gait report:
#   1. "zvis demo": both mock insoles live through the native receive path,
#      then a mock firmware update;
#   2. two walking virtual insoles on virtual BLE controllers ("zvis emulate"),
#      recorded over the BLE link by the real client ("zvis record --live"),
#      exported to CSV ("zvis export") and analysed into a gait report
#      ("zvis report"), whose path it names at the end.
# Installs what it needs and builds the kit first.
#
# Options: --seconds N (the live view's length, default 10), --walk N (the
# recording's length, default 20), --out DIR (default demo-output/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

live_seconds=10
walk_seconds=20
out=$root/demo-output
while (($#)); do
  case $1 in
  --seconds) live_seconds=$2; shift 2 ;;
  --walk) walk_seconds=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  -h | --help)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "demo.sh: unknown option $1 (see --help)" >&2
    exit 2
    ;;
  esac
done

bash scripts/setup.sh demo
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE="$root/.venv/bin/python" >/dev/null
# The library (for the C quick start), the Python modules and the native tool.
cmake --build build -j"$(nproc)" --target zvis ra_rirave_div zvis_tool >&2

export PYTHONPATH=$root/build/python
zvis() { "$root/.venv/bin/python" -m zvis "$@"; }
# show + run one step, as a user would type it
step() {
  printf '\n\033[1m$ zvis %s\033[0m\n' "$*"
  zvis "$@"
}

echo "== 1. Two mock insoles, live =="
zvis demo --seconds "$live_seconds"

echo
echo "== 2. Two virtual insoles walking, over BLE, to a gait report =="
mkdir -p "$out"
rm -f "$out"/walk.* "$out"/true-events.csv "$out"/report.*
port=$("$root/.venv/bin/python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '\n\033[1m$ zvis emulate --foot both --controllers tcp-server:127.0.0.1:%s --events %s &\033[0m\n' \
  "$port" "$out/true-events.csv"
# exec: the signal that ends the demo must reach the emulator itself, not a
# shell wrapped around it
(exec "$root/.venv/bin/python" -m zvis emulate --foot both --controllers "tcp-server:127.0.0.1:$port" \
  --events "$out/true-events.csv" >"$out/emulate.log" 2>&1) &
emulator=$!
trap 'kill -TERM $emulator 2>/dev/null || true; wait $emulator 2>/dev/null || true' EXIT
# The insoles are up once the emulator shows its first status line.
for _ in $(seq 100); do
  grep -q advertising "$out/emulate.log" 2>/dev/null && break
  kill -0 $emulator 2>/dev/null || { cat "$out/emulate.log" >&2; exit 1; }
  sleep 0.1
done
echo "two virtual insoles advertising; the client reaches their link on tcp-client:127.0.0.1:$port"

step record --transport "tcp-client:127.0.0.1:$port" --seconds "$walk_seconds" --live -o "$out/walk.zvr"
# the insoles' true gait events are complete once the emulator has stopped
kill -TERM $emulator
wait $emulator || true
step export "$out/walk.zvr" -o "$out/walk.csv"
step report "$out/walk.zvr" -o "$out/report.html"

echo
echo "Recording:  $out/walk.zvr"
echo "Samples:    $out/walk.csv (events: $out/walk.events.csv)"
echo "True steps: $out/true-events.csv ($(($(wc -l <"$out/true-events.csv") - 1)) contacts and toe-offs the virtual insoles made)"
echo "Report:     $out/report.html — open it in a browser"
