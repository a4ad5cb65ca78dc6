"""Prints, as one JSON object, an ASSET optimisation that reaches our field only through the
batched solver operations: test_batched_solver.py's problem (six applications of a zonal field
as equality constraints, a quadratic objective), solved by PSIOPT's `optimize` with one and with
two threads. Per run: the convergence flag, the iteration count and the optimum's bits.

test_python_series.py runs it under each CPython series and requires the same output.
"""

import json

import numpy as np
from test_batched_solver import solve_roots, zonal_field


def main():
    runs = {}
    for threads in (1, 2):
        flag, x, iterations = solve_roots(zonal_field(), "optimize", threads)
        runs[f"{threads} threads"] = {
            "flag": str(flag),
            "iterations": iterations,
            "optimum": [float(v).hex() for v in np.asarray(x, dtype=np.float64)],
        }
    print(json.dumps(runs))


if __name__ == "__main__":
    main()
