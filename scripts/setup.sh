#!/usr/bin/env bash
# Installs the Debian packages a job needs, only those that are missing (with sudo when not root):
#   bash scripts/setup.sh         build the simulator and its Python package, fly, draw the figures
#   bash scripts/setup.sh test    all that, and the tests, the sanitizers, the fuzz targets, the
#                                 benchmarks, campaigns under MPI and the pages in a browser
set -euo pipefail
mode=${1:-run}
packages=(build-essential cmake pkg-config libeigen3-dev libboost-dev picojson-dev libfccp-dev
          python3 python3-dev pybind11-dev python3-numpy python3-matplotlib python3-pyshp
          python3-shapely python3-pyproj python3-rasterio)
# Wanted only for the Natural Earth coastlines it ships (the world map of the ground track), so
# it comes without the packages it recommends.
without_recommends=(python3-geopandas)
case "$mode" in
  run) ;;
  test)
    packages+=(libgtest-dev googletest python3-pytest python3-scipy python3-netcdf4 clang
               libclang-rt-14-dev libbenchmark-dev time valgrind openmpi-bin libopenmpi-dev
               python3-mpi4py python3-geographiclib chromium) ;;
  *) echo "usage: bash scripts/setup.sh [run|test]" >&2; exit 2 ;;
esac

missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing_packages < <(missing "${packages[@]}")
mapfile -t missing_plain < <(missing "${without_recommends[@]}")
[ ${#missing_packages[@]} -eq 0 ] && [ ${#missing_plain[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
if [ ${#missing_packages[@]} -gt 0 ]; then
  $sudo apt-get install -y -qq "${missing_packages[@]}"
fi
if [ ${#missing_plain[@]} -gt 0 ]; then
  $sudo apt-get install -y -qq --no-install-recommends "${missing_plain[@]}"
fi
