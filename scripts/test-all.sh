#!/usr/bin/env bash
# Runs every test of the kit and ends with one line "N passed, N failed"
# over all stages: a normal build (C++ tests, fuzz corpus replays, Python
# tests), lint (clang-format, clang-tidy), the installed C kit, `pip install .` into a fresh environment, an
# AddressSanitizer + UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build (C++ and Python tests, see tests/python/CMakeLists.txt for what the
# sanitized Python run leaves out). Installs what it needs (scripts/setup.sh
# test). A failing stage does not stop the later ones; the exit status is 1
# when anything failed. Each stage's duration is printed after it.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh test || exit 1
py=$root/.venv/bin/python

jobs=$(nproc)
test_jobs=$((jobs * 2))  # many tests sleep through fixed protocol delays
passed=0
failed=0
failures=()
work=$(mktemp -d "${TMPDIR:-/tmp}/zvis-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# check NAME COMMAND...: one check, passed or failed by its exit status.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "FAILED: $name" >&2
  fi
}

# ctest_in NAME DIR [ctest args]: counts each ctest test.
ctest_in() {
  local name=$1 dir=$2
  shift 2
  local log=$work/ctest-$name.log
  (cd "$dir" && ctest -j"$test_jobs" --output-on-failure "$@") 2>&1 | tee "$log"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z $line ]]; then
    failed=$((failed + 1))
    failures+=("$name: ctest did not run")
    return
  fi
  local bad total
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  ((bad == 0)) || failures+=("$name: $bad ctest tests")
}

# build NAME DIR [cmake -D args]: configure and build; a failure counts once.
build() {
  local name=$1 dir=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DPython3_EXECUTABLE="$py" "$@" >/dev/null &&
    cmake --build "$dir" -j"$jobs"
}

# stage TITLE: ends the previous stage, printing its duration, and begins
# this one ("" begins none).
stage_title=""
stage_start=$SECONDS
stage() {
  [[ -n $stage_title ]] && echo "== $stage_title: $((SECONDS - stage_start)) s"
  stage_title=$1
  stage_start=$SECONDS
  [[ -z $stage_title ]] || echo "== $stage_title =="
}

stage "normal build"
if check "normal build" build normal build-ci/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVIS_BENCH=ON; then
  ctest_in normal build-ci/normal

  stage "installed kit: C examples against the CMake package and pkg-config"
  check "install check" bash scripts/check-install.sh build-ci/normal
fi

stage "lint: clang-format and clang-tidy"
check "format" bash scripts/lint.sh --format
[[ -f build-ci/normal/compile_commands.json ]] && check "tidy" bash scripts/lint.sh --tidy build-ci/normal

stage "the README's C quick start, exactly as written"
check "README C quick start" bash scripts/check-readme-c.sh

stage "pip install . into a fresh environment, as a user installs it"
check "pip install" bash scripts/check-pip-install.sh "$work/pip-venv"

stage "address + undefined sanitizers (C++ and Python tests)"
if check "asan build" build asan build-ci/asan -DCMAKE_BUILD_TYPE=Debug \
  -DZVIS_SANITIZE=address,undefined; then
  ctest_in asan build-ci/asan
fi

stage "thread sanitizer (C++ and Python tests)"
# Any report fails its test. The only suppressions, tests/python/tsan.supp
# for the Python tests, are for races inside uninstrumented libraries those
# tests load; the C++ tests run with none.
if check "tsan build" build tsan build-ci/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZVIS_SANITIZE=thread; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest_in tsan build-ci/tsan
fi
stage ""

((${#failures[@]} == 0)) || printf 'failed: %s\n' "${failures[@]}"
echo "$passed passed, $failed failed"
((failed == 0))
