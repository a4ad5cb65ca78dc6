#!/usr/bin/env bash
# make wheel: one wheel per CPython series from the sdist in DIST, each built
# the way pip builds one (an isolated environment with the pinned build
# requirements; CMake and Ninja from .venv) by that series' pip, then checked
# and tagged by auditwheel for PLATFORM.
#   tools/build_wheels.sh BUILD DIST PLATFORM JOBS SERIES...
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 dist=$2 platform=$3 jobs=$4
shift 4
. tools/venv.sh
venv_bin=$PWD/.venv/bin
sdist=$(ls "$dist"/velmora_harmonics_native-*.tar.gz)

rm -rf "$build/wheel"
rm -f "$dist"/velmora_harmonics_native-*.whl
for series in "$@"; do
  builder=$build/wheel-builders/$series  # kept between runs
  series_venv "$series" "$builder"
  echo "wheel: CPython $series"
  PATH=$venv_bin:$PATH CMAKE_BUILD_PARALLEL_LEVEL=$jobs \
    "$builder/bin/python" -m pip wheel -q --no-deps -w "$build/wheel" "$sdist"
done
PATH=$venv_bin:$PATH "$venv_bin/auditwheel" repair --plat "$platform" --only-plat -w "$dist" \
  "$build"/wheel/*.whl
for wheel in "$dist"/velmora_harmonics_native-*.whl; do "$venv_bin/auditwheel" show "$wheel"; done
