"""`make demo`'s script: ASSET propagates a day of low-Earth orbit with our
field, the measured nodal regression agrees with the J2 prediction, and the
surface map and the figure come out. The map runs on a coarse grid here."""

import re
import subprocess
import sys

import pytest
import velmora_harmonics
from gravity_data import GRAVITY_DATA, REPO

SCRIPT = REPO / "examples" / "gravity_field_demo.py"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run_demo(arguments, plot):
    out = subprocess.run(
        [sys.executable, str(SCRIPT), *arguments, "--plot", str(plot), "--grid-step", "15"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


def table_value(stdout, label):
    row = re.search(rf"^{re.escape(label)}\s+(.+)$", stdout, re.MULTILINE)
    assert row, f"no row {label!r} in\n{stdout}"
    return row.group(1)


def as_gfc(tmp_path):
    """JGM3 cut at degree 8, written as an ICGEM file: the demo reads both formats."""
    path = tmp_path / "jgm3_8.gfc"
    velmora_harmonics.write_gfc(
        path, velmora_harmonics.read_coefficients(GRAVITY_DATA / "JGM3.cof", 8)
    )
    return [str(path), "8"]


# (id, arguments, field name in the table)
CASES = [
    ("embedded EGM2008", lambda tmp: [], "EGM2008 degree 2-4 (embedded)"),
    ("JGM3 .cof", lambda tmp: [str(GRAVITY_DATA / "JGM3.cof"), "8"], "JGM3 degree 2-8"),
    ("JGM3 .gfc", as_gfc, "JGM3 degree 2-8"),
]


@pytest.mark.parametrize(
    ("arguments", "name"), [case[1:] for case in CASES], ids=[case[0] for case in CASES]
)
def test_demo_table_and_figure(tmp_path, arguments, name):
    plot = tmp_path / "figure.png"
    stdout = run_demo(arguments(tmp_path), plot)

    assert table_value(stdout, "field") == name
    measured = float(table_value(stdout, "node drift, measured").split()[0])
    predicted = float(table_value(stdout, "node drift, J2 prediction").split()[0])
    assert -5.0 < predicted < -4.5  # about -4.75 deg/day at 500 km, 51.6 deg
    assert abs(measured - predicted) < 0.01 * abs(predicted)

    # Without point mass and flattening, Earth's surface field is tens of mGal either way.
    low, high = (float(v) for v in table_value(stdout, "anomaly at r = R, min / max").split()[:3:2])
    rms = float(table_value(stdout, "anomaly at r = R, rms").split()[0])
    assert -200.0 < low < -5.0 and 5.0 < high < 200.0
    assert 3.0 < rms < 60.0
    assert table_value(stdout, "map").startswith(f"{13 * 25} points")  # 15 deg grid, both ends

    assert table_value(stdout, "figure") == str(plot)
    assert plot.read_bytes()[:8] == PNG_SIGNATURE
    assert plot.stat().st_size > 50_000  # two filled panels, not an empty canvas


# (arguments, what the one-line message says)
BAD_ARGUMENTS = [
    (
        ["JGM3.cof", "100"],
        "JGM3.cof, line 7: requested degree 100 is above the file's maximum degree 70",
    ),
    (["README.md", "8"], "cannot tell the format: the suffix '.md'"),
    (["absent.cof", "8"], "No such file or directory"),
]


@pytest.mark.parametrize(
    ("arguments", "message"), BAD_ARGUMENTS, ids=[a[0] for a, _ in BAD_ARGUMENTS]
)
def test_demo_reports_a_bad_file_in_one_line(arguments, message):
    path = str(GRAVITY_DATA / arguments[0])
    out = subprocess.run(
        [sys.executable, str(SCRIPT), path, arguments[1]],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.returncode == 2
    assert message in out.stderr and "Traceback" not in out.stderr, out.stderr
