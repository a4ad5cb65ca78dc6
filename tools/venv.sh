# shellcheck shell=bash
# Sourced, not run: how this checkout makes a virtual environment, in one place
# (tools/setup.sh, tools/python_env.sh and the wheel scripts use it). The
# interpreter is tools/find_python.sh's; pip is pinned so that every
# environment resolves and builds the same way.

VENV_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VENV_PIP="pip==25.3"

# fresh_venv SERIES DIR: DIR made anew with CPython SERIES and the pinned pip.
fresh_venv() {
  local series=$1 dir=$2 py
  py=$("$VENV_TOOLS/find_python.sh" "$series") || return 1
  echo "${0##*/}: creating $dir with $py"
  rm -rf "$dir"
  "$py" -m venv "$dir"
  "$dir/bin/python" -m pip install -q --upgrade "$VENV_PIP"
}

# series_venv SERIES DIR: DIR kept if it is an environment of CPython SERIES,
# else made anew.
series_venv() {
  local series=$1 dir=$2
  if [ -x "$dir/bin/python" ] &&
    "$dir/bin/python" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$series'" \
      2>/dev/null; then
    return 0
  fi
  fresh_venv "$series" "$dir"
}

# pinned_packages DIR PINS: the requirements file PINS installed into DIR, once
# per content of PINS (a stamp of its hash in DIR).
pinned_packages() {
  local dir=$1 pins=$2 stamp=$1/.requirements.sha256 want
  want=$(sha256sum "$pins" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "${0##*/}: installing Python packages into $dir"
    "$dir/bin/python" -m pip install -q -r "$pins"
    echo "$want" > "$stamp"
  fi
}
