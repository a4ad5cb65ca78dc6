"""A minimum-time low-thrust transfer between circular orbits, for ASSET's optimiser.

Canonical units: the length unit is the initial orbit radius (7000 km), GM = 1,
so the time unit is sqrt(LU^3 / GM) and the acceleration unit GM / LU^2. The
state is Cartesian position and velocity, the control u a vector with |u| <= 1
scaled by a constant thrust acceleration; the extra gravity term is a vector
function of the position in these units.

Our function takes positions in reference radii R and returns GM / R^2, so in
the problem's units it is f(r * LU/R) * (LU/R)^2. ASSET's J2 term is built in
the problem's units directly, with the body radius R / LU.
"""

from __future__ import annotations

import pathlib
import re
import time

import asset
import asset_asrl as ast
import numpy as np
import orbit_raise
import velmora_harmonics_native as vh

vf = ast.VectorFunctions
oc = ast.OptimalControl

REPO = pathlib.Path(__file__).resolve().parents[2]

LENGTH_UNIT = 7000.0e3  # m: the initial orbit radius
INCLINATION = np.radians(28.5)
FINAL_RADIUS = 1.5  # length units
THRUST = 0.02  # GM / LU^2
SEGMENTS = 64


def egm2008_degree_4():
    """EGM2008 degrees 2-4 (C, S indexed [n, m]) and its reference radius in
    metres, read from examples/earth_egm2008.hpp (the C++ side's copy)."""
    text = (REPO / "examples" / "earth_egm2008.hpp").read_text()
    radius = float(re.search(r"kReferenceRadius\s*=\s*([0-9.eE+-]+)", text).group(1))
    number = r"([-+0-9.eE]+)"
    terms = re.findall(rf"\{{\s*(\d+),\s*(\d+),\s*{number},\s*{number}\s*\}}", text)
    if len(terms) != 12:
        raise RuntimeError(
            f"examples/earth_egm2008.hpp: expected 12 terms of degrees 2-4, read {len(terms)}"
        )
    C, S = np.zeros((5, 5)), np.zeros((5, 5))
    for n, m, c, s in terms:
        C[int(n), int(m)], S[int(n), int(m)] = float(c), float(s)
    return C, S, radius


def harmonic_acceleration(C, S, degree, order, reference_radius_m):
    """Our acceleration as a function of the position in problem units."""
    scale = LENGTH_UNIT / reference_radius_m
    R = vf.Arguments(3)
    return vh.acceleration_function(C, S, degree, order)(R * scale) * scale**2


def asset_j2_acceleration(j2, reference_radius_m):
    """ASSET's own J2 term (mu = 1, body radius in length units, pole +z)."""
    j2_term = asset.Astro.J2Cartesian(1.0, j2, reference_radius_m / LENGTH_UNIT)
    R = vf.Arguments(3)
    return j2_term(R, np.array([0.0, 0.0, 1.0]))


class LowThrustODE(oc.ODEBase):
    """r' = v, v' = -r/|r|^3 + extra(r) + THRUST u; states r, v, controls u."""

    def __init__(self, extra):
        XtU = oc.ODEArguments(6, 3)
        R, V, U = XtU.head3(), XtU.segment3(3), XtU.tail3()
        acceleration = R.normalized_power3() * (-1.0) + extra(R) + U * THRUST
        super().__init__(vf.stack([V, acceleration]), 6, 3)


def initial_state():
    """Circular orbit of radius 1 at INCLINATION, at the ascending node, t = 0."""
    i = INCLINATION
    return np.array([1.0, 0.0, 0.0, 0.0, np.cos(i), np.sin(i), 0.0])


def spiral_guess(ode):
    """Full thrust along the velocity from the initial orbit (orbit_raise.spiral_guess)."""
    return orbit_raise.spiral_guess(ode, initial_state(), 1.0, FINAL_RADIUS, THRUST)


def solve_transfer(ode, guess, threads=1, vectorized=True):
    """Minimum time from the initial orbit to the final one (orbit_raise.raise_phase), by
    PSIOPT's `optimize`, with `threads` function, KKT-assembly and factorisation threads and
    the phase's vectorization on or off. Returns the convergence flag, iteration count,
    objective (the transfer time), trajectory (rows [r, v, t, u] at the collocation nodes),
    its interpolation table and the wall time of the solve."""
    phase = orbit_raise.raise_phase(
        ode, guess, SEGMENTS, initial_state(), FINAL_RADIUS, threads, threads, vectorized
    )
    optimizer = phase.optimizer
    start = time.perf_counter()
    flag = phase.optimize()
    wall = time.perf_counter() - start
    traj = np.array(phase.returnTraj())
    table = phase.returnTrajTable()
    return {
        "flag": flag,
        "iterations": optimizer.LastIterNum,
        "objective": optimizer.LastObjVal,
        "traj": traj,
        "table": table,
        "wall": wall,
    }
