#!/usr/bin/env bash
# check-pip-install.sh VENV_DIR
#
# Installs the kit as a user does — `pip install <this clone>` with build
# isolation into a new virtual environment — and checks what the user then
# has: the zvis command and its subcommands, both modules importable, the
# README's Python quick start printing decoded messages, and the module's stub
# matching the installed module.
set -euo pipefail
if (($# != 1)); then
  echo "usage: $0 VENV_DIR   (a directory to create the environment in)" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
venv=$1
py=${PYTHON:-python3}
rm -rf "$venv"
"$py" -m venv "$venv"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$root" mypy
cd "$venv"  # away from the sources, so that only the installed copy is found

echo "-- zvis --help"
help=$("$venv/bin/zvis" --help)
echo "$help"
for command in demo decode frame capture; do
  grep -q "^  $command " <<<"$help" || { echo "zvis --help does not list $command" >&2; exit 1; }
done
"$venv/bin/zvis" frame battery | grep -Eq '^[0-9A-F]+$'

echo "-- import zvis, ra_rirave_div"
"$venv/bin/python" -c 'import zvis, ra_rirave_div; print("zvis", zvis.__version__, "from", zvis.__file__)'

echo "-- the README's Python quick start"
"$venv/bin/python" "$root/scripts/readme_snippet.py" "Python quick start" python >quickstart.py
out=$("$venv/bin/python" quickstart.py)
echo "$out" | head -n 5
grep -q 'seq' <<<"$out" || { echo "the quick start printed no decoded message" >&2; exit 1; }

echo "-- stub of the installed module"
"$venv/bin/python" -m mypy.stubtest ra_rirave_div
echo "pip install: ok"
