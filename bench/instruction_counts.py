"""Callgrind instruction counts per evaluation: a figure that does not move
with the machine's load. Runs build/instruction_count under valgrind for each
path, jet degree and series degree, and prints one table."""

import os
import re
import subprocess
import sys

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
DEGREES = (20, 70, 360)
PATHS = ("generic", "scalar", "lanes")


def count(path: str, jet_degree: int, degree: int) -> float:
    # Fewer repetitions where one evaluation is already long.
    repeats = 8 if degree < 100 else 2
    if path == "generic" and degree >= 100:
        repeats = 1
    result = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--instr-atstart=no",
            "--callgrind-out-file=/dev/null",
            os.path.join(BUILD, "instruction_count"),
            path,
            str(jet_degree),
            str(degree),
            str(repeats),
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    collected = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if not collected:
        raise RuntimeError("no instruction count in callgrind's output:\n" + result.stderr)
    evaluations = repeats * (4 if path == "lanes" else 1)
    return int(collected.group(1)) / evaluations


def main() -> None:
    print(
        "\ncallgrind: instructions per evaluation (four-lane: per lane; valgrind has no AVX-512,"
        " so this is the 256-bit four-lane series)"
    )
    print(
        f"{'evaluation':<18} {'N=M':>4} {'generic':>14} {'scalar':>14} {'4-lane':>14}"
        f" {'gen/sca':>8} {'sca/4ln':>8}"
    )
    names = {1: "evaluate", 2: "evaluate_jacobian", 3: "evaluate_adjoint"}
    for jet_degree in (1, 2, 3):
        for degree in DEGREES:
            g, s, l = (count(p, jet_degree, degree) for p in PATHS)
            print(
                f"{names[jet_degree]:<18} {degree:>4} {g:>14.0f} {s:>14.0f} {l:>14.0f}"
                f" {g / s:>8.2f} {s / l:>8.2f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
