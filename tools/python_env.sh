#!/usr/bin/env bash
# The test environment of one other CPython series (3.10, 3.11): .venv-SERIES
# with ASSET 0.5.1 and the packages pinned in requirements-SERIES.txt, and this
# checkout's package built for that interpreter and installed the way users get
# it (pip install .; incremental in build/<wheel tag>). Kept between runs and
# remade only when its pins change; safe to run again. Needs tools/setup.sh
# first (CMake and Ninja come from .venv).
set -euo pipefail
cd "$(dirname "$0")/.."
series=$1
env=.venv-$series
pins=requirements-$series.txt
[ -f "$pins" ] || { echo "python_env: no $pins: CPython $series is not a series we build for" >&2; exit 1; }

. tools/venv.sh
series_venv "$series" "$env"
pinned_packages "$env" "$pins"

PATH=$PWD/.venv/bin:$PATH "$env/bin/python" -m pip install -q --no-build-isolation --no-deps .
