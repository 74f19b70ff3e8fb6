#!/usr/bin/env bash
# check-install.sh BUILD_DIR
#
# Checks the installed C kit the way a user of it would see it: installs the
# (already built) BUILD_DIR into a temporary prefix, builds every
# examples/c/*.c against that prefix alone, through the CMake package
# (find_package(zvis)) and one of them through pkg-config, and runs them all
# with the prefix's library. Fails on anything installed that does not belong
# to the kit, on a program that links a libzvis.so from outside the prefix, and
# on any program that does not exit 0.
set -euo pipefail

if (($# != 1)) || [[ ! -f $1/CMakeCache.txt ]]; then
  echo "usage: $0 BUILD_DIR   (a configured and built build directory of the kit)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
examples_src=$root/examples/c
run_timeout=${ZVIS_EXAMPLE_TIMEOUT:-120}

work=$(mktemp -d "${TMPDIR:-/tmp}/zvis-install-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "install check: FAILED: $*" >&2
  exit 1
}

# Runs a command with its output in a log file; shows the log if it fails.
logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    fail "$*"
  fi
}

echo "== install $build into a temporary prefix =="
logged "$work/install.log" cmake --install "$build" --prefix "$prefix"

lib=$(find "$prefix" -name 'libzvis.so' -print -quit)
[[ -n $lib ]] || fail "no libzvis.so installed"
libdir=$(dirname "$lib")
libdir_rel=${libdir#"$prefix"/}
[[ -f $prefix/include/zvis.h ]] || fail "include/zvis.h not installed"
for f in cmake/zvis/zvisConfig.cmake cmake/zvis/zvisConfigVersion.cmake pkgconfig/zvis.pc; do
  [[ -f $libdir/$f ]] || fail "$libdir_rel/$f not installed"
done

# The C kit installs its header, library and package files; tests,
# benchmarks, the static core, the tool and the Python package stay out.
libdir_re=${libdir_rel//./\\.}
unexpected=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort |
  grep -Ev "^(include/zvis\.h|${libdir_re}/libzvis\.so(\.[0-9]+)*|${libdir_re}/cmake/zvis/zvis[A-Za-z-]*\.cmake|${libdir_re}/pkgconfig/zvis\.pc)$" || true)
[[ -z $unexpected ]] || fail "installed files that are not part of the kit:"$'\n'"$unexpected"

shopt -s nullglob
sources=("$examples_src"/*.c)
shopt -u nullglob
((${#sources[@]})) || fail "no examples in $examples_src"

# A program built here must load the installed library, not one of a build tree.
check_links_prefix() {
  local exe=$1 resolved
  resolved=$(LD_LIBRARY_PATH=$libdir ldd "$exe" | awk '$1 ~ /^libzvis\.so/ {print $3}')
  [[ -n $resolved ]] || fail "$(basename "$exe") does not link libzvis.so"
  [[ $(realpath "$resolved") == "$(realpath "$libdir")"/* ]] ||
    fail "$(basename "$exe") loads $resolved, not the installed library"
}

echo "== build examples/c against the installed kit (CMake package) =="
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
logged "$work/examples-configure.log" cmake -S "$examples_src" -B "$work/examples" "${generator[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo
found_dir=$(sed -n 's/^zvis_DIR:PATH=//p' "$work/examples/CMakeCache.txt")
[[ $(realpath "$found_dir") == "$(realpath "$libdir")"/cmake/zvis ]] ||
  fail "find_package(zvis) found $found_dir instead of the installed package"
logged "$work/examples-build.log" cmake --build "$work/examples" --parallel 2

programs=()
for src in "${sources[@]}"; do
  exe=$work/examples/$(basename "$src" .c)
  [[ -x $exe ]] || fail "example $(basename "$src") was not built"
  check_links_prefix "$exe"
  programs+=("$exe")
done

echo "== build one example with pkg-config =="
export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_version=$(pkg-config --modversion zvis) || fail "pkg-config does not find zvis in $PKG_CONFIG_PATH"
grep -q "PACKAGE_VERSION \"$pc_version\"" "$libdir/cmake/zvis/zvisConfigVersion.cmake" ||
  fail "zvis.pc version $pc_version differs from the CMake package version"
[[ $(realpath "$(pkg-config --variable=includedir zvis)") == "$(realpath "$prefix/include")" ]] ||
  fail "zvis.pc includedir does not point into the prefix"
pc_src=${sources[0]}
pc_exe=$work/pkgconfig-$(basename "$pc_src" .c)
# shellcheck disable=SC2046  # pkg-config output is meant to be split into flags
logged "$work/pkgconfig-build.log" "${CC:-cc}" -std=c11 -Wall -Wextra -Wpedantic -Werror \
  $(pkg-config --cflags zvis) "$pc_src" -o "$pc_exe" $(pkg-config --libs zvis)
check_links_prefix "$pc_exe"
programs+=("$pc_exe")

echo "== run the examples with the installed library =="
for exe in "${programs[@]}"; do
  name=$(basename "$exe")
  status=0
  (cd "$work" && LD_LIBRARY_PATH=$libdir timeout "$run_timeout" "$exe" </dev/null >"$work/$name.out" 2>&1) || status=$?
  if ((status != 0)); then
    tail -n 40 "$work/$name.out" >&2
    ((status == 124)) && fail "$name did not finish within ${run_timeout}s"
    fail "$name exited with status $status"
  fi
  echo "ran $name: exit 0 ($(wc -l <"$work/$name.out") lines of output)"
done

echo "install check: ${#sources[@]} examples built and run against the installed kit, $(basename "$pc_src") also built with pkg-config ($pc_version)"
