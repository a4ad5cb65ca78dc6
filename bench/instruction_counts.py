"""Callgrind instruction counts per evaluation: a figure that does not move
with the machine's load. Runs BUILD/instruction_count (default build/) under
valgrind for each path, jet degree and series degree, and prints one table.

    instruction_counts.py [BUILD]

`count` is also what compare_revisions.py --count instructions runs against
two builds."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

DEGREES = (20, 70, 360)
PATHS = ("generic", "scalar", "lanes")
# instruction_count's lanes path runs COUNT packs of four positions.
LANES = 4
# Below this series degree one evaluation is short enough that the first
# call's one-time work (lazy symbol binding, the instruction-set choice:
# about 2,700 instructions) would weigh in the count; it is subtracted there.
SHORT = 100


def repeats_for(path: str, degree: int) -> int:
    # Fewer repetitions where one evaluation is already long.
    if degree < 100:
        return 8
    return 1 if path == "generic" else 2


def collected(
    binary: os.PathLike | str,
    path: str,
    jet_degree: int,
    degree: int,
    repeats: int,
    env: dict[str, str] | None = None,
) -> int:
    """Callgrind's "Collected" for `repeats` evaluations (lanes: packs) of the
    instruction_count program `binary`: the instructions of those evaluations alone."""
    result = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--instr-atstart=no",
            "--callgrind-out-file=/dev/null",
            str(binary),
            path,
            str(jet_degree),
            str(degree),
            str(repeats),
        ],
        capture_output=True,
        text=True,
        check=True,
        env=env,
    )
    found = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if not found:
        raise RuntimeError("no instruction count in callgrind's output:\n" + result.stderr)
    return int(found.group(1))


def count(
    binary: os.PathLike | str,
    path: str,
    jet_degree: int,
    degree: int,
    env: dict[str, str] | None = None,
) -> float:
    """Instructions per evaluation (lanes: per lane) of the instruction_count
    program `binary`, without the first call's one-time work below N = SHORT."""
    repeats = repeats_for(path, degree)
    evaluations = repeats * (LANES if path == "lanes" else 1)
    if degree >= SHORT:
        return collected(binary, path, jet_degree, degree, repeats, env) / evaluations
    # 1 + R calls less 1 call: the first call's one-time work cancels, and
    # calls 2 to R + 1 visit each of the four positions equally often.
    more = collected(binary, path, jet_degree, degree, 1 + repeats, env)
    return (more - collected(binary, path, jet_degree, degree, 1, env)) / evaluations


def main() -> None:
    binary = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build") / "instruction_count"
    print(
        "\ncallgrind: instructions per evaluation (four-lane: per lane; valgrind has no AVX-512,"
        f" so this is the 256-bit four-lane series; below N = {SHORT} without the first call's"
        " one-time work)"
    )
    print(
        f"{'evaluation':<18} {'N=M':>4} {'generic':>14} {'scalar':>14} {'4-lane':>14}"
        f" {'gen/sca':>8} {'sca/4ln':>8}"
    )
    names = {1: "evaluate", 2: "evaluate_jacobian", 3: "evaluate_adjoint"}
    for jet_degree in (1, 2, 3):
        for degree in DEGREES:
            g, s, l = (count(binary, p, jet_degree, degree) for p in PATHS)
            print(
                f"{names[jet_degree]:<18} {degree:>4} {g:>14.0f} {s:>14.0f} {l:>14.0f}"
                f" {g / s:>8.2f} {s / l:>8.2f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
