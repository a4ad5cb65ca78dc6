"""A Monte Carlo of dispersed orbits, spread over a Dask cluster.

    python examples/monte_carlo.py [--scheduler tcp://HOST:8786] [--runs 400] [--degree 20]
        [--hours 24]

Dispersed starts of a 500 km, 51.6 deg circular orbit (100 m and 0.1 m/s, one sigma, per
axis) are propagated under EGM96 cut at --degree, the Earth turning beneath, and the spread of
the final positions is printed. Without --scheduler a LocalCluster of two single-threaded
worker processes runs here; with it, the same code runs on the cluster behind that scheduler
(every worker needs this package, ASSET and the same Dask version installed). The serial run
is repeated here at the end for a bit-for-bit comparison (--no-check skips it).
"""

from __future__ import annotations

import argparse
import math
import pathlib
import time

import numpy as np
import velmora_harmonics as vh
from velmora_harmonics import monte_carlo, orbits

REPO = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_FIELD = REPO.parent / "shared" / "data" / "gravity" / "EGM96.cof"
EARTH_ROTATION = 7.292115e-5  # rad/s


def dispersed_states(field, count, seed=0):
    """Starts around the nominal orbit, in canonical units."""
    length, time_unit = orbits.canonical_units(field)
    nominal = orbits.circular_state((field.reference_radius_m + 500e3) / length, math.radians(51.6))
    return monte_carlo.dispersed(nominal, count, 100.0 / length, 0.1 * time_unit / length, seed)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--scheduler", help="address of a Dask scheduler (default: a LocalCluster here)"
    )
    parser.add_argument("--workers", type=int, default=2, help="LocalCluster workers (default 2)")
    parser.add_argument("--runs", type=int, default=400)
    parser.add_argument("--degree", type=int, default=20)
    parser.add_argument("--hours", type=float, default=24.0)
    parser.add_argument("--field", type=pathlib.Path, default=DEFAULT_FIELD)
    parser.add_argument("--no-check", action="store_true", help="skip the serial run")
    args = parser.parse_args(argv)

    field = vh.read_coefficients(args.field, degree=args.degree)
    problem = monte_carlo.Propagation(field, args.degree, EARTH_ROTATION, args.hours * 3600.0)
    states = dispersed_states(field, args.runs)
    with monte_carlo.dask_client(args.scheduler, workers=args.workers) as client:
        began = time.perf_counter()
        finals = monte_carlo.propagate_many(problem, states, client)
        distributed = time.perf_counter() - began
        where = args.scheduler or f"LocalCluster of {args.workers} workers"
    length, _ = orbits.canonical_units(field)
    spread = (finals[:, :3] - finals[:, :3].mean(axis=0)) * length / 1e3
    print(
        f"{args.runs} runs of {args.hours:g} h under {field.metadata.model_name}"
        f" degree {args.degree}, on {where}: "
        f"{distributed:.1f} s"
    )
    print(
        f"final position spread (1 sigma per axis):"
        f" {', '.join(f'{s:.2f}' for s in spread.std(axis=0))} km; "
        f"largest distance from the mean {np.linalg.norm(spread, axis=1).max():.2f} km"
    )
    if not args.no_check:
        began = time.perf_counter()
        serial = monte_carlo.propagate_many(problem, states)
        same = bool((serial.view(np.uint64) == finals.view(np.uint64)).all())
        print(f"serial run here: {time.perf_counter() - began:.1f} s; the same bits: {same}")
        return 0 if same else 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
