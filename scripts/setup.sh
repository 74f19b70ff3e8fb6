#!/usr/bin/env bash
# setup.sh demo|test — installs what the kit's main job (demo) or its tests
# (test) need on a fresh Debian 12 machine (run as root), and quickly does
# nothing when everything is there.
#
# Debian packages come from apt-get. Python packages go into the project's
# virtual environment .venv/ (created from the python3 on PATH, or $PYTHON),
# never into the system interpreter, which Debian manages itself (PEP 668).
# Prints nothing on standard output; progress goes to standard error.
set -euo pipefail
profile=${1:-test}
root=$(cd "$(dirname "$0")/.." && pwd)

case $profile in
demo)
  apt_packages=(cmake ninja-build g++ pkg-config zlib1g-dev python3-dev python3-venv)
  requirements=$root/scripts/requirements-demo.txt
  ;;
test)
  apt_packages=(cmake ninja-build g++ clang pkg-config
    libgtest-dev libbenchmark-dev nlohmann-json3-dev zlib1g-dev
    libprotobuf-dev protobuf-compiler
    python3-dev python3-venv chromium tmux time clang-format clang-tidy)
  requirements=$root/scripts/requirements-test.txt
  ;;
*)
  echo "usage: $0 demo|test" >&2
  exit 2
  ;;
esac

missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

venv=$root/.venv
py=${PYTHON:-python3}
if ! "$venv/bin/python" -c 'import sys; assert sys.version_info >= (3, 10)' 2>/dev/null; then
  echo "setup: creating the project's Python environment $venv (from $(command -v "$py"))" >&2
  rm -rf "$venv"
  "$py" -m venv "$venv"
fi
# pip runs only when the requirements changed since the last install.
stamp=$venv/.installed-$profile
wanted=$(cat "$root"/scripts/requirements-*.txt)
if [[ ! -f $stamp ]] || [[ $(cat "$stamp") != "$wanted" ]]; then
  echo "setup: installing Python packages of $(basename "$requirements") into $venv" >&2
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$requirements" >&2
  printf '%s' "$wanted" >"$stamp"
fi
