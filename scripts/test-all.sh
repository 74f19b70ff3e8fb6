#!/usr/bin/env bash
# Runs every test of the kit: a normal build (C++ tests, fuzz corpus replays,
# Python tests), an AddressSanitizer + UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build of the concurrency tests. Installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

jobs=$(nproc)
test_jobs=$((jobs * 2))  # many tests sleep through fixed protocol delays

echo "== normal build =="
cmake -S . -B build-ci/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVIS_BENCH=ON >/dev/null
cmake --build build-ci/normal -j"$jobs"
(cd build-ci/normal && ZVIS_BUILD_DIR="$root/build-ci/normal" ctest -j"$test_jobs" --output-on-failure)

echo "== installed kit: C examples against the CMake package and pkg-config =="
bash scripts/check-install.sh build-ci/normal

echo "== pip install . (the module as a user installs it) =="
site=$(mktemp -d "${TMPDIR:-/tmp}/zvis-pip.XXXXXX")
trap 'rm -rf "$site"' EXIT
python3 -m pip install -q --no-build-isolation --target "$site" .
(cd "$site" && PYTHONPATH="$site" MYPYPATH="$site" python3 -m mypy.stubtest ra_rirave_div)
(cd "$site" && PYTHONPATH="$site" python3 -c \
  'import ra_rirave_div as m; assert m.__version__ == "0.4.0"; print("pip install: ok,", m.__file__)')

echo "== address + undefined sanitizers =="
cmake -S . -B build-ci/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZVIS_SANITIZE=address,undefined \
  -DZVIS_PYTHON=OFF >/dev/null
cmake --build build-ci/asan -j"$jobs"
(cd build-ci/asan && ctest -j"$test_jobs" --output-on-failure)

echo "== thread sanitizer (concurrency tests) =="
cmake -S . -B build-ci/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVIS_SANITIZE=thread \
  -DZVIS_PYTHON=OFF -DZVIS_TOOLS=OFF >/dev/null
cmake --build build-ci/tsan -j"$jobs" --target test_c test_dfu
(cd build-ci/tsan && ctest -j"$test_jobs" --output-on-failure -R 'Concurrency|MockStream')
