"""What the rotating frame costs: acceleration_in_frame against the body-fixed function in the
same units (acceleration_in_units), both timed by ASSET's own loop, VectorFunction.rpt, which
prints the time of n calls of compute, of the Jacobian and of the adjoint Hessian.

Each (degree, function) pair runs in a worker process of its own, the two functions in
turn, ROUNDS times; the table gives, per degree and operation, the median time per call of
each and the ratio of the medians. Written to bench/frames_cost.md with the commit, date,
processor and command.

    .venv/bin/python bench/frames_cost.py [--rounds 7] [--calls 200000]
"""

from __future__ import annotations

import argparse
import datetime as dt
import pathlib
import platform
import re
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
DEGREES = (8, 20, 70)
OPERATIONS = ("Compute", "Compute_jacobian", "Compute_jacobian_hessian")
LABELS = {
    "Compute": "compute",
    "Compute_jacobian": "jacobian",
    "Compute_jacobian_hessian": "adjoint Hessian",
}

WORKER = """
import sys
import numpy as np
sys.path.insert(0, {python!r})
import velmora_harmonics as vh
degree, kind, calls = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
field = vh.standard_field("EGM96", degree=degree)
if kind == "frame":
    rotation = vh.body_rotation("earth", "2026-03-01T00:00:00", "2026-03-02T00:00:00")
    f = vh.acceleration_in_frame(field, rotation, 1000.0, 1.0)
    x = np.array([5200.0, -3100.0, 2900.0, 4000.0])
else:
    f = vh.acceleration_in_units(field, 1000.0, 1.0)
    x = np.array([5200.0, -3100.0, 2900.0])
f.rpt(x, calls)
"""


def measure(degree: int, kind: str, calls: int) -> dict[str, float]:
    """Seconds per call of each operation, as rpt prints them."""
    script = WORKER.format(python=str(REPO / "python"))
    out = subprocess.run(
        [sys.executable, "-c", script, str(degree), kind, str(calls)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    times = {}
    for op in OPERATIONS:
        match = re.search(rf"^{op} Time:\s*([0-9.eE+-]+) ms", out, re.MULTILINE)
        if match is None:
            raise RuntimeError(f"no '{op} Time' in rpt's output:\n{out}")
        times[op] = float(match.group(1)) * 1e-3 / calls
    return times


def processor() -> str:
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "frames_cost.md")
    args = parser.parse_args()
    samples: dict[tuple[int, str, str], list[float]] = {}
    for _ in range(args.rounds):
        for degree in DEGREES:
            for kind in ("body", "frame"):
                for op, seconds in measure(degree, kind, args.calls).items():
                    samples.setdefault((degree, kind, op), []).append(seconds)
    commit = subprocess.run(
        ["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True, text=True
    ).stdout.strip()
    lines = [
        "# The rotating frame's cost inside ASSET",
        "",
        f"Commit {commit}, {dt.date.today().isoformat()}, {processor()}; "
        f"`.venv/bin/python bench/frames_cost.py --rounds {args.rounds} --calls {args.calls}`.",
        "",
        "ASSET's `VectorFunction.rpt` (n calls of each operation in its own loop) on",
        "`acceleration_in_frame` (EGM96, the Earth's rotation over a day, km and s; input",
        "(x, y, z, t)) and on `acceleration_in_units` (the same field and units, body-fixed,",
        "input (x, y, z)). Median over the rounds of the time per call; ratio = frame / body.",
        "",
        "| degree | operation | body-fixed (ns) | in the frame (ns) | ratio |",
        "|---|---|---|---|---|",
    ]
    for degree in DEGREES:
        for op in OPERATIONS:
            body = statistics.median(samples[(degree, "body", op)])
            frame = statistics.median(samples[(degree, "frame", op)])
            lines.append(
                f"| {degree} | {LABELS[op]} | {body * 1e9:.0f} | {frame * 1e9:.0f} |"
                f" {frame / body:.3f} |"
            )
    text = "\n".join(lines) + "\n"
    args.output.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
