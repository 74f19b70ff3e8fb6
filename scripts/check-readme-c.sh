#!/usr/bin/env bash
# Builds and runs the README's C quick start exactly as written — its program
# saved as app.c in the repository, its build command run there — against the
# build tree that scripts/demo.sh makes (build/, library built here if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
[[ -x $py ]] || py=python3
if [[ ! -e build/lib/libzvis.so ]]; then
  cmake -S . -B build -G Ninja -DPython3_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  cmake --build build -j"$(nproc)" --target zvis
fi
[[ ! -e app.c && ! -e app ]] || { echo "app.c or app is in the way in $PWD" >&2; exit 1; }
trap 'rm -f app.c app' EXIT
"$py" scripts/readme_snippet.py "C quick start" c >app.c
command=$("$py" scripts/readme_snippet.py "C quick start" sh)
echo "\$ $command"
out=$(bash -c "$command")
echo "$out" | head -n 3
grep -q '^left seq 1: cell 0 = ' <<<"$out" || { echo "the C quick start printed no sample" >&2; exit 1; }
