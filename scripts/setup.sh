#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need; installs only what is missing.
set -euo pipefail
packages=(build-essential cmake pkg-config libeigen3-dev libboost-dev picojson-dev libfccp-dev
          libgtest-dev googletest libbenchmark-dev clang libclang-rt-14-dev
          python3 python3-matplotlib python3-numpy python3-pytest time valgrind
          python3-mpi4py pybind11-dev python3-dev python3-scipy openmpi-bin libopenmpi-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
