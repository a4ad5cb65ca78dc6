#!/usr/bin/env bash
# make wheel-test: each wheel in DIST against make test's module and then
# against the whole Python suite. Per series a fresh environment gets the wheel
# alone, with what pip brings for it (ASSET and NumPy), and must print the bit
# fingerprint of .venv's module byte for byte and run the README's first
# tutorial steps as printed (from an empty folder: tests/python/readme_steps.py);
# then the wheel's Dask extra and the test dependencies (versions from that
# series' pins) join it for the suite. VELMORA_TEST_INSTALLED=1 keeps the
# repository's python/ off the path; the gravity core's reference tool comes
# from the build tree BUILD.
#   tools/wheel_test.sh BUILD DIST SERIES...
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1") dist=$2
shift 2
. tools/venv.sh
venv_bin=$PWD/.venv/bin
test_packages=(pytest hypothesis mpmath matplotlib basemap)

(cd tests/python && "$venv_bin/python" bit_fingerprint.py) > "$build/fingerprint-make-test.json"
for series in "$@"; do
  env=$build/wheel-test-venv-$series
  echo "wheel-test: CPython $series in $env"
  pins=requirements-$series.txt
  [ "$series" != 3.12 ] || pins=requirements.txt
  wheel=$(ls "$dist"/velmora_harmonics_native-*-cp"${series/./}"-*.whl)
  fresh_venv "$series" "$env"
  "$env/bin/python" -m pip install -q --only-binary=:all: -c "$pins" "$wheel"
  (cd tests/python && "$env/bin/python" bit_fingerprint.py) > "$env/fingerprint.json"
  cmp "$build/fingerprint-make-test.json" "$env/fingerprint.json"
  echo "  $(basename "$wheel"): the bits of make test's module"
  "$env/bin/python" tests/python/readme_steps.py README.md
  "$env/bin/python" -m pip install -q --only-binary=:all: -c "$pins" "${wheel}[distributed]" \
    "${test_packages[@]}"
  PATH=$env/bin:$PATH VELMORA_TEST_INSTALLED=1 VELMORA_BUILD=$build \
    "$env/bin/python" -m pytest tests/python
done
