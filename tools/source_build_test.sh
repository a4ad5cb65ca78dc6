#!/usr/bin/env bash
# make source-build-test: pip install . and pip install <the sdist in DIST>,
# each in a fresh environment with the system's Eigen hidden, so that Eigen
# comes from the cmeel-eigen build requirement; each module must give the bits
# of the one make test installs (tests/python/bit_fingerprint.py). Scratch in
# OUT (environments, build trees, logs).
#   tools/source_build_test.sh OUT DIST JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
rm -rf "$1" && mkdir -p "$1"
out=$(realpath "$1") dist=$2 jobs=$3
venv_bin=$PWD/.venv/bin
hide_system=(-C cmake.define.CMAKE_IGNORE_PREFIX_PATH=/usr)

(cd tests/python && "$venv_bin/python" bit_fingerprint.py) > "$out/installed.json"
for source in . $(ls "$dist"/velmora_harmonics_native-*.tar.gz); do
  if [ "$source" = . ]; then name=checkout; else name=$(basename "$source" .tar.gz); fi
  env=$out/env-$name log=$out/log-$name
  echo "source-build-test: pip install $source, system Eigen hidden"
  "$venv_bin/python" -m venv "$env"
  PATH=$venv_bin:$PATH CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$env/bin/python" -m pip install -v "$source" \
    "${hide_system[@]}" -C build-dir="$out/tree-$name" > "$log" 2>&1 || { tail -30 "$log"; exit 1; }
  grep -o "velmora: Eigen .*" "$log" | grep cmeel.prefix
  (cd tests/python && "$env/bin/python" bit_fingerprint.py) > "$out/$name.json"
  cmp "$out/installed.json" "$out/$name.json" && echo "  same bits as make test's module"
done
