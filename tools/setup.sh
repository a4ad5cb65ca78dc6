#!/usr/bin/env bash
# Installs what the build and the tests need; safe to run again (it only
# installs what is missing). Debian packages with apt-get, Python packages in
# the project's virtual environment .venv (CPython 3.12, versions pinned in
# requirements.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  g++ make pkg-config
  libeigen3-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libbenchmark-tools  # compare.py of make bench-compare
  libgeographiclib-dev
  libsimde-dev  # SIMDe: the test build's AVX-512 backend on processors without AVX-512
  clang
  clang-format  # make lint
  libclang-rt-14-dev  # the sanitizer runtimes of make sanitize
  valgrind
  time  # GNU time: peak memory in bench/high_degree.py
  qemu-user  # qemu-x86_64: the module's tests on emulated processors without AVX2 / AVX-512
  chromium  # headless screenshots of the documentation site, as a reader sees it
)

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

. tools/venv.sh
series_venv 3.12 .venv
pinned_packages .venv requirements.txt
