#!/usr/bin/env bash
# Installs what building and testing the kit needs, on a fresh Debian 12
# machine (run as root). Quick when everything is already there.
set -euo pipefail

apt_packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libbenchmark-dev nlohmann-json3-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler
  python3-dev
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

py=${PYTHON:-python3}
pip_packages=(pytest scikit-build-core mypy numpy bleak matplotlib)
need_pip=()
for p in "${pip_packages[@]}"; do
  mod=${p//-/_}
  "$py" -c "import ${mod}" >/dev/null 2>&1 || need_pip+=("$p")
done
if ((${#need_pip[@]})); then
  echo "setup: pip installing ${need_pip[*]}"
  "$py" -m pip install -q "${need_pip[@]}"
fi
