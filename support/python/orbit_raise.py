"""The minimum-time low-thrust raise between circular orbits, as ASSET's optimiser is given it:
the tests solve it with our field in the dynamics, the end-to-end benchmark times it.

Canonical units (GM = 1); the ODE is the caller's, with states [r, v], time and controls u
(|u| <= 1, scaled by the ODE's constant thrust acceleration). The raise starts from a given
state on a circular orbit and ends on the circular orbit of the given radius, in any plane.
"""

from __future__ import annotations

import math

import asset_asrl as ast
import numpy as np

vf = ast.VectorFunctions


def circular_orbit(radius):
    """|r| = radius, |v|^2 = 1 / radius, r . v = 0: an osculating circular orbit, of [r, v]."""
    R, V = vf.Arguments(6).head3(), vf.Arguments(6).tail3()
    return vf.stack([R.norm() - radius, V.squared_norm() - 1.0 / radius, R.dot(V)])


def spiral_guess(ode, start, start_radius, final_radius, thrust):
    """Full thrust along the velocity from `start` ([r, v, t]), propagated by ASSET's
    integrator for the time the change between the two circular speeds needs."""
    law = vf.Arguments(3).normalized()
    integrator = ode.integrator(0.01, law, [3, 4, 5])
    duration = (1.0 / math.sqrt(start_radius) - 1.0 / math.sqrt(final_radius)) / thrust
    return integrator.integrate_dense(np.concatenate([start, [0.0, 0.0, 0.0]]), duration, 400)


def raise_phase(
    ode,
    guess,
    segments,
    start,
    final_radius,
    threads=1,
    qp_threads=1,
    vectorized=None,
    print_level=3,
):
    """LGL3 collocation of the raise on `segments` segments from `guess`, with PSIOPT set up
    for it; `threads` function and KKT-assembly threads, `qp_threads` factorisation threads,
    and the phase's vectorization as ASSET has it unless `vectorized` says otherwise.

    The barrier tolerance matters here: the thrust bound is active all the way, and with
    ASSET's default (1e-6) the solve stops with |u| about 1 - 1e-8 and the transfer time 1e-8
    off. At 1e-10 solves from different guesses agree to about 5e-12."""
    phase = ode.phase("LGL3", guess, segments)
    phase.setThreads(threads, threads)
    phase.optimizer.QPThreads = qp_threads
    if vectorized is not None:
        phase.enable_vectorization(vectorized)
    phase.addBoundaryValue("Front", range(7), start)
    phase.addLUNormBound("Path", [7, 8, 9], 0.001, 1.0, 1.0)
    phase.addEqualCon("Back", circular_orbit(final_radius), range(6))
    phase.addDeltaTimeObjective(1.0)
    optimizer = phase.optimizer
    optimizer.set_PrintLevel(print_level)
    optimizer.set_BoundFraction(0.995)
    optimizer.set_OptLSMode("L1")
    optimizer.set_MaxLSIters(2)
    optimizer.set_EContol(1.0e-11)
    optimizer.set_KKTtol(1.0e-9)
    optimizer.set_Bartol(1.0e-10)
    return phase
