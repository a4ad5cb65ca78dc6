"""`make demo-moon`'s script, on a short span and a modest degree: the table, the optimum
flown under its own field, and the figure."""

import re
import subprocess
import sys

from gravity_data import GRAVITY_DATA, REPO

SCRIPT = REPO / "examples" / "lunar_orbit_study.py"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*arguments):
    return subprocess.run(
        [sys.executable, str(SCRIPT), "--field", str(GRAVITY_DATA / "grgm900c.cof"), *arguments],
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_table_and_figure(tmp_path):
    plot = tmp_path / "moon.png"
    out = run("--degree", "24", "--days", "0.5", "--plot", str(plot))
    assert out.returncode == 0, out.stderr
    propagation = re.findall(
        r"^\s+(2|20|24)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$", out.stdout, re.MULTILINE
    )
    assert [row[0] for row in propagation] == ["2", "20", "24"], out.stdout
    lowest = {int(row[0]): float(row[2]) for row in propagation}
    # Degree 2 keeps the 30 km orbit near 30 km; the lumpy field pulls the periapsis down.
    assert 28.0 < lowest[2] < 30.5 and lowest[24] < lowest[2]
    descent = re.findall(
        r"^\s+(2|20|24)\s+[\d.]+\s+\d+\s+(\w+)\s+([\d.]+)\s+\S+\s+\S+\s+\S+\s+(-?[\d.]+)$",
        out.stdout,
        re.MULTILINE,
    )
    assert [row[0] for row in descent] == ["2", "20", "24"], out.stdout
    assert all(row[1] == "CONVERGED" for row in descent)
    assert all(19.0 < float(row[2]) < 20.0 for row in descent)  # about the two-body 19.4 m/s
    miss = {int(row[0]): abs(float(row[3])) for row in descent}
    assert miss[24] < 5.0 < miss[2]  # the own field's optimum arrives; degree 2's does not
    assert f"figure       {plot}" in out.stdout
    assert plot.read_bytes()[:8] == PNG_SIGNATURE and plot.stat().st_size > 50_000


def test_a_degree_not_above_twenty_is_refused_in_one_line():
    out = run("--degree", "20")
    assert out.returncode == 2
    assert "--degree must be above 20" in out.stderr and "Traceback" not in out.stderr
