"""How often ASSET 0.5.1's integrate_parallel takes the process down when one state's function
raises while other states still integrate.

    python bench/integrate_parallel_fault.py [--runs 12] [--output FILE]

Each run is a fresh interpreter that integrates a set of states on two threads, one of whose
ODEs raises: ours for a position at the origin ("Non-finite or zero harmonic radius"), or a
pure-Python ASSET function (`vf.PyVectorFunction`) that raises for the same state. A run that
ends with the exception caught in Python and the process exiting normally counts as sound; a
run that ends on a signal (a segmentation fault, an abort), or hangs, does not. The order of
the states is the variable: the failing state among others, or last.
"""

from __future__ import annotations

import argparse
import collections
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time

HERE = pathlib.Path(__file__).resolve().parent

PRELUDE = textwrap.dedent(
    """
    import numpy as np
    import asset_asrl as ast
    import velmora_harmonics_native as vhn

    vf, oc = ast.VectorFunctions, ast.OptimalControl
    C = np.zeros((4, 4)); C[2, 0] = -4.8e-4; C[3, 1] = 2.0e-6
    ours = vhn.acceleration_function(C, np.zeros((4, 4)), 3, 3)

    def python_field(r):
        if not np.linalg.norm(r) > 0.0:
            raise ValueError("position at the origin")
        return np.zeros(3)

    field = ours if FIELD == "ours" else vf.PyVectorFunction(3, 3, python_field).vf()

    class TwoBodyPlus(oc.ODEBase):
        def __init__(self):
            XtU = oc.ODEArguments(6)
            R, V = XtU.head3(), XtU.segment3(3)
            super().__init__(vf.stack([V, R.normalized_power3() * (-1.0) + field(R)]), 6)

    good = np.array([1.1, 0.0, 0.1, 0.0, 0.95, 0.1, 0.0])
    origin = np.array([0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0])
    states = STATES
    try:
        TwoBodyPlus().integrator(0.01).integrate_parallel(states, [1.0] * len(states), 2)
        print("no exception")
    except Exception as error:
        print(type(error).__name__)
    """
)

ORDERS = {
    "[good, origin] x 4": "[good, origin] * 4",
    "7 x good, then origin": "[good] * 7 + [origin]",
}
FIELDS = {"ours": "ours", "Python PyVectorFunction": "python"}
# Past this a run counts as hung: a sound one ends long before.
HANG_S = 20


def one_run(field: str, states: str) -> str:
    script = PRELUDE.replace("FIELD", repr(field)).replace("STATES", states)
    try:
        run = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=HANG_S
        )
    except subprocess.TimeoutExpired:
        return f"hung (ended after {HANG_S} s)"
    if run.returncode < 0:
        return signal.Signals(-run.returncode).name
    if run.returncode != 0:
        return f"exit {run.returncode}"
    return "sound" if run.stdout.strip() == "ValueError" else run.stdout.strip()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=12, help="fresh interpreters per case")
    parser.add_argument(
        "--output", type=pathlib.Path, default=HERE / "integrate_parallel_fault.txt"
    )
    args = parser.parse_args()
    git = ["git", "-C", str(HERE), "describe", "--always", "--dirty"]
    commit = subprocess.run(git, capture_output=True, text=True).stdout.strip() or "unknown"
    cpu = re.search(r"model name\s*:\s*(.*)", pathlib.Path("/proc/cpuinfo").read_text())
    lines = [
        "ASSET 0.5.1's integrate_parallel with one state whose function raises"
        " (bench/integrate_parallel_fault.py)",
        "",
        f"- commit: {commit}",
        f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"- processor: {cpu.group(1) if cpu else 'unknown'}",
        f"- command: python bench/integrate_parallel_fault.py --runs {args.runs}",
        f"- {args.runs} fresh interpreters per case, two threads; sound: the ValueError reached"
        " Python and the process exited normally",
        "",
        f"{'function that raises':<26} {'states':<24} outcome of {args.runs} runs",
    ]
    for field_name, field in FIELDS.items():
        for order_name, states in ORDERS.items():
            outcomes = collections.Counter(one_run(field, states) for _ in range(args.runs))
            text = ", ".join(f"{count} {what}" for what, count in outcomes.most_common())
            lines.append(f"{field_name:<26} {order_name:<24} {text}")
            print(lines[-1], flush=True)
    args.output.write_text("\n".join(lines) + "\n")
    print(f"table: {args.output}")


if __name__ == "__main__":
    main()
