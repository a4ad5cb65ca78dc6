"""`make demo`'s script: ASSET propagates a day of low-Earth orbit with our
field; the measured nodal regression agrees with the J2 prediction."""

import pathlib
import re
import subprocess
import sys

import pytest

from gravity_data import GRAVITY_DATA, REPO

SCRIPT = REPO / "examples" / "leo_node_drift.py"


@pytest.mark.parametrize("arguments", [[], [str(GRAVITY_DATA / "JGM3.cof"), "8"]], ids=["embedded EGM2008", "JGM3 file"])
def test_node_drift_demo(tmp_path, arguments):
    plot = tmp_path / "drift.png"
    out = subprocess.run(
        [sys.executable, str(SCRIPT), *arguments, "--plot", str(plot)], capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    measured = float(re.search(r"measured ([-+0-9.]+) deg/day", out.stdout).group(1))
    predicted = float(re.search(r"J2 prediction ([-+0-9.]+) deg/day", out.stdout).group(1))
    assert -5.0 < predicted < -4.5  # about -4.75 deg/day at 500 km, 51.6 deg
    assert abs(measured - predicted) < 0.01 * abs(predicted)
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
