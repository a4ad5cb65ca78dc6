"""Coefficient sets for the module's tests, and the gravity core's own numbers.

`read_cof` reads the shared `.cof` files (never copied into the repository), from
$VELMORA_GRAVITY_DATA or else ../shared/data/gravity beside the repository.
`core_evaluate` runs the core's `evaluate_points` tool, built by `make` in the build
directory ($VELMORA_BUILD, default build/), and returns its outputs bit for bit: the
reference the module must reproduce. Without the tool, the tests that need it skip.
"""

from __future__ import annotations

import os
import pathlib
import subprocess

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[2]
GRAVITY_DATA = pathlib.Path(
    os.environ.get("VELMORA_GRAVITY_DATA", REPO.parent / "shared" / "data" / "gravity")
)
if not GRAVITY_DATA.is_dir():
    raise RuntimeError(
        f"gravity data not found at {GRAVITY_DATA}:"
        " the tests read the shared coefficient files from "
        "../shared/data/gravity beside the repository,"
        " or from the directory named by VELMORA_GRAVITY_DATA"
    )
BUILD = pathlib.Path(os.environ.get("VELMORA_BUILD", REPO / "build"))
CORE_TOOL = BUILD / "evaluate_points"
NO_CORE_TOOL = (
    f"{CORE_TOOL} is not built: the gravity core's reference tool comes from the build tree "
    "(make build; make test and make wheel-test build it)"
)


def read_cof(path, degree):
    """C and S, (degree + 1) square, indexed [n, m], of a `.cof` file cut at `degree`.

    Columns are fixed (1-based): n 9-11, m 12-14, C 18-38, S 39-59 (absent for
    m = 0); the two numbers may touch, so they are split by column.
    """
    C = np.zeros((degree + 1, degree + 1))
    S = np.zeros((degree + 1, degree + 1))
    with open(path) as f:
        for line in f:
            if not line.startswith("RECOEF"):
                continue
            n, m = int(line[8:11]), int(line[11:14])
            if n > degree:
                continue
            C[n, m] = float(line[17:38].replace("D", "E"))
            s = line[38:59].strip()
            S[n, m] = float(s.replace("D", "E")) if s else 0.0
    return C, S


def core_evaluate(C, S, N, M, points, multipliers):
    """The core's evaluate_adjoint at each point: dict of value (k, 3),
    jacobian (k, 3, 3), adjoint_gradient (k, 3), adjoint_hessian (k, 3, 3)."""
    if not CORE_TOOL.is_file():
        import pytest  # here only: bit_fingerprint.py uses this module outside pytest

        pytest.skip(NO_CORE_TOOL)
    lines = [f"harmonics {N} {M} {C.shape[0]}"]
    for n in range(C.shape[0]):
        for m in range(C.shape[1]):
            if C[n, m] != 0.0 or S[n, m] != 0.0:
                lines.append(f"coefficient {n} {m} {float(C[n, m]).hex()} {float(S[n, m]).hex()}")
    for p, l in zip(points, multipliers, strict=True):
        lines.append("point " + " ".join(float(v).hex() for v in (*p, *l)))
    out = subprocess.run(
        [CORE_TOOL], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True
    )
    rows = [[float.fromhex(w) for w in line.split()] for line in out.stdout.splitlines()]
    data = np.array(rows)
    k = len(rows)
    return {
        "value": data[:, 0:3],
        # column-major in the tool's output
        "jacobian": data[:, 3:12].reshape(k, 3, 3).transpose(0, 2, 1),
        "adjoint_gradient": data[:, 12:15],
        "adjoint_hessian": data[:, 15:24].reshape(k, 3, 3).transpose(0, 2, 1),
    }


def bits(a):
    """Bit patterns, for exact comparisons (+0.0 and -0.0 differ, NaNs compare)."""
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.uint64)
