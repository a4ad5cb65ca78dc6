"""Prints, as one JSON object, the bits of a fixed set of the installed module's results.

tests/python/test_processor_support.py runs this script on this machine and on an emulated
AVX2-only processor and requires the same output: there the module (and ASSET) run without
AVX-512, so this compares the AVX2 code paths with the ones this machine takes.

Included: `compute`, `jacobian`, `adjointgradient` and `adjointhessian` at 20 positions for a
random field of degree 20 and for EGM96 at degree 70, and a short ASSET integration of eight
states with the vectorized integrator (four-lane evaluations), states and transition matrices.

Every input is built from exact operations only (+, -, *, / and square roots of Python floats,
NumPy's uniform random numbers): some NumPy routines (norms, products through BLAS, its own
vectorized sines) give other last bits on other processors.
"""

import json
import math

import asset_asrl as ast
import numpy as np
import velmora_harmonics_native as vh
from gravity_data import GRAVITY_DATA, read_cof

vf, oc = ast.VectorFunctions, ast.OptimalControl


def hexes(values):
    return [float(v).hex() for v in np.asarray(values, dtype=np.float64).ravel(order="C")]


def random_field(rng, degree):
    C = (rng.random((degree + 1, degree + 1)) * 2.0 - 1.0) * 1e-6
    S = (rng.random((degree + 1, degree + 1)) * 2.0 - 1.0) * 1e-6
    C[2, 0] = -4.84e-4
    return C, S


def positions(rng, count):
    """Points 1.02 to 1.52 reference radii from the centre, in every direction."""
    points = []
    for _ in range(count):
        d = [float(v) * 2.0 - 1.0 for v in rng.random(3)]
        scale = (1.02 + 0.5 * float(rng.random())) / math.sqrt(
            d[0] * d[0] + d[1] * d[1] + d[2] * d[2]
        )
        points.append([c * scale for c in d])
    return points


def evaluations(f, rng):
    out = []
    for x in positions(rng, 20):
        multipliers = [float(v) * 2.0 - 1.0 for v in rng.random(3)]
        out += hexes(f.compute(x))
        out += hexes(f.jacobian(x))
        out += hexes(f.adjointgradient(x, multipliers))
        out += hexes(f.adjointhessian(x, multipliers))
    return out


class OnlyAcceleration(oc.ODEBase):
    """x' = v, v' = f(r): every number the integrator sees comes from our model."""

    def __init__(self, f):
        XtU = oc.ODEArguments(6)
        super().__init__(vf.stack([XtU.segment3(3), f(XtU.head3())]), 6)


def integration(f, rng):
    """Eight near-circular orbits, a tenth of a revolution each, four lanes at a time."""
    states = []
    for r in positions(rng, 8):
        radius = math.sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2])
        t = [-r[1], r[0], 0.0]  # horizontal, perpendicular to r
        speed = 1.0 / math.sqrt(radius) / math.sqrt(t[0] * t[0] + t[1] * t[1])
        states.append([*r, t[0] * speed, t[1] * speed, 0.0, 0.0])
    times = [0.1 * 2.0 * math.pi * 1.3**1.5] * len(states)
    integrator = OnlyAcceleration(f).integrator(0.01)
    integrator.setAbsTol(1e-11)
    integrator.setRelTol(1e-11)
    integrator.EnableVectorization = True
    integrator.VectorizeBatchCalls = True
    ends = integrator.integrate_parallel(states, times, 2)
    stms = [s[1] for s in integrator.integrate_stm_parallel(states, times, 2)]
    return hexes(ends) + hexes(stms)


def main():
    rng = np.random.default_rng(20261216)
    random_20 = vh.acceleration_function(*random_field(rng, 20), 20, 20)
    egm96_70 = vh.acceleration_function(*read_cof(GRAVITY_DATA / "EGM96.cof", 70), 70, 70)
    print(
        json.dumps(
            {
                "random field, degree 20": evaluations(random_20, rng),
                "EGM96, degree 70": evaluations(egm96_70, rng),
                "vectorized integration, random field": integration(random_20, rng),
            }
        )
    )


if __name__ == "__main__":
    main()
