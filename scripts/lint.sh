#!/usr/bin/env bash
# lint.sh [--format | --tidy] [BUILD_DIR] — checks the C and C++ sources
# against .clang-format (every tracked file) and .clang-tidy (the library's
# and the tool's sources, src/ and tools/, with BUILD_DIR's
# compile_commands.json; default build/). Without an option it runs both.
# Changes nothing; lists what it flags and exits 1 if anything is flagged.
# To apply the format: clang-format -i FILE...
set -uo pipefail
cd "$(dirname "$0")/.."

mode=all
case ${1:-} in
--format) mode=format; shift ;;
--tidy) mode=tidy; shift ;;
-h | --help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
build_dir=${1:-build}
status=0

need() {
  if ! command -v "$1" >/dev/null; then
    echo "lint: $1 is missing; install it with: sudo bash scripts/setup.sh test" >&2
    exit 2
  fi
}

if [[ $mode != tidy ]]; then
  need clang-format
  mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp')
  flagged=()
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || flagged+=("$f")
  done
  if ((${#flagged[@]})); then
    printf 'lint: not formatted: %s\n' "${flagged[@]}" >&2
    echo "lint: format: ${#flagged[@]} of ${#files[@]} files differ from .clang-format (clang-format -i FILE shows how)" >&2
    status=1
  else
    echo "lint: format: all ${#files[@]} files as .clang-format says"
  fi
fi

if [[ $mode != format ]]; then
  need clang-tidy
  if [[ ! -f $build_dir/compile_commands.json ]]; then
    echo "lint: no $build_dir/compile_commands.json; configure a build there first (see README)" >&2
    exit 2
  fi
  mapfile -t sources < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  # One file per clang-tidy run, in parallel; --quiet keeps only findings.
  if printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$build_dir" >"$log" 2>&1; then
    echo "lint: tidy: ${#sources[@]} files, no findings"
  else
    grep -E '(warning|error):' "$log" | sort -u >&2
    echo "lint: tidy: $(grep -cE '(warning|error):' "$log" | tr -d ' ') findings in ${#sources[@]} files" >&2
    status=1
  fi
fi
exit $status
