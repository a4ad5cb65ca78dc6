"""The module as built for each CPython series, and the interpreters that load each build.

ASSET 0.5.1 ships a wheel per series and so do we. The suite runs in one interpreter (its own
build of the module); `make test` also names the test environments of the other series in
$VELMORA_OTHER_PYTHONS (their interpreters, separated by blanks), each with ASSET's wheel and
our module built for it (tools/python_env.sh). A name given there that does not run is an
error, never a skip.
"""

from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
# Every series a build is checked against, ours and those we refuse.
KNOWN_SERIES = ("3.10", "3.11", "3.12", "3.13")

_DESCRIBE = """
import importlib.util, json, sys
print(json.dumps({
    "series": "%d.%d" % sys.version_info[:2],
    "module": importlib.util.find_spec("velmora_harmonics_native").origin,
    "host": importlib.util.find_spec("asset").origin,
}))
"""


@dataclasses.dataclass(frozen=True)
class Build:
    series: str  # "3.12"
    python: str  # an interpreter with this build and ASSET's wheel of the series installed
    module: pathlib.Path  # our extension, as installed there
    host: pathlib.Path  # ASSET's extension, as installed there

    @property
    def tag(self):
        return "cpython-" + self.series.replace(".", "")


def describe(python):
    out = subprocess.run(
        [python, "-c", _DESCRIBE], capture_output=True, text=True, timeout=120, check=True
    )
    fields = json.loads(out.stdout)
    return Build(
        fields["series"], python, pathlib.Path(fields["module"]), pathlib.Path(fields["host"])
    )


def this_build():
    return describe(sys.executable)


def other_builds():
    return [describe(p) for p in os.environ.get("VELMORA_OTHER_PYTHONS", "").split()]


def interpreter(series):
    """A CPython of that series on this machine (tools/find_python.sh), or None."""
    out = subprocess.run(
        [str(REPO / "tools" / "find_python.sh"), series], capture_output=True, text=True
    )
    return out.stdout.strip() if out.returncode == 0 else None


def run_script(python, script, *arguments):
    """stdout of one of this directory's scripts, run from this directory by `python`."""
    out = subprocess.run(
        [python, script, *arguments],
        cwd=pathlib.Path(__file__).parent,
        capture_output=True,
        timeout=600,
    )
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    return out.stdout
