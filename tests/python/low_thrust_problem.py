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


def circular_at_final_radius():
    """|r| = FINAL_RADIUS, |v|^2 = 1 / FINAL_RADIUS, r . v = 0 (osculating circular orbit)."""
    R, V = vf.Arguments(6).head3(), vf.Arguments(6).tail3()
    return vf.stack([R.norm() - FINAL_RADIUS, V.squared_norm() - 1.0 / FINAL_RADIUS, R.dot(V)])


def spiral_guess(ode):
    """Full thrust along the velocity, propagated by ASSET's integrator for the
    time the velocity change between the two circular speeds needs."""
    law = vf.Arguments(3).normalized()
    integrator = ode.integrator(0.01, law, [3, 4, 5])
    duration = (1.0 - 1.0 / np.sqrt(FINAL_RADIUS)) / THRUST
    return integrator.integrate_dense(
        np.concatenate([initial_state(), [0.0, 0.0, 0.0]]), duration, 400
    )


def solve_transfer(ode, guess, threads=1, vectorized=True):
    """Minimum time from the initial orbit to the final one, by PSIOPT's
    `optimize`, with `threads` function, KKT-assembly and factorisation threads
    and the phase's vectorization on or off. Returns the convergence flag,
    iteration count, objective (the transfer time), trajectory (rows
    [r, v, t, u] at the collocation nodes), its interpolation table and the
    wall time of the solve.

    The barrier tolerance matters here: the thrust bound is active all the way,
    and with ASSET's default (1e-6) the solve stops with |u| about 1 - 1e-8 and
    the transfer time 1e-8 off. At 1e-10 solves from different guesses agree
    to about 5e-12."""
    phase = ode.phase("LGL3", guess, SEGMENTS)
    phase.setThreads(threads, threads)
    phase.optimizer.QPThreads = threads
    phase.enable_vectorization(vectorized)
    phase.addBoundaryValue("Front", range(7), initial_state())
    phase.addLUNormBound("Path", [7, 8, 9], 0.001, 1.0, 1.0)
    phase.addEqualCon("Back", circular_at_final_radius(), range(6))
    phase.addDeltaTimeObjective(1.0)
    optimizer = phase.optimizer
    optimizer.set_PrintLevel(3)
    optimizer.set_BoundFraction(0.995)
    optimizer.set_OptLSMode("L1")
    optimizer.set_MaxLSIters(2)
    optimizer.set_EContol(1.0e-11)
    optimizer.set_KKTtol(1.0e-9)
    optimizer.set_Bartol(1.0e-10)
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
