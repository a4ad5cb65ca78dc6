#!/usr/bin/env bash
# Prints the path of a CPython of the series given (3.10, 3.11, 3.12): on PATH,
# under pyenv or in the usual system places. Exits 1 if there is none.
set -euo pipefail
series=$1
for c in "python$series" "$HOME"/.pyenv/versions/"$series".*/bin/"python$series" \
         /usr/local/bin/"python$series" /usr/bin/"python$series"; do
  if "$c" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$series'" >/dev/null 2>&1; then
    command -v "$c"
    exit 0
  fi
done
echo "CPython $series not found (looked on PATH, under ~/.pyenv/versions and in /usr)" >&2
exit 1
