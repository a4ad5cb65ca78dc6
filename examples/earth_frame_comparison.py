"""What the Earth's true orientation changes in a day of low Earth orbit.

One day of a 500 km, 51.6 degree orbit under EGM96 to degree 20, from 1 March 2026 00:00 UTC,
integrated by ASSET in inertial axes (GCRS) three times, each with the field in another
orientation:

- the true one: IERS 2010 (precession-nutation, Earth rotation angle, polar motion), through
  `body_rotation("earth", ...)` and `acceleration_in_frame`;
- a plain rotation about the inertial z axis at the mean rate, started at the true Earth
  rotation angle (the best a plain rotation can do);
- the tutorial's former plain rotation: about z from angle zero at the start.

Prints the largest distance of each from the true-frame orbit over the day, in metres.

    .venv/bin/python examples/earth_frame_comparison.py
"""

from __future__ import annotations

import math

import asset_asrl as ast
import numpy as np
import velmora_harmonics as vh

vf, oc = ast.VectorFunctions, ast.OptimalControl
START, END = "2026-03-01T00:00:00", "2026-03-02T00:00:00"
EARTH_ROTATION = 7.292115e-5  # rad/s
DEGREE = 20


class Orbit(oc.ODEBase):
    """r' = v, v' = gravity(r, t): the field in a frame, with the central term."""

    def __init__(self, gravity: vf.VectorFunction) -> None:
        XtU = oc.ODEArguments(6)
        r, v, t = XtU.head3(), XtU.segment3(3), XtU.TVar()
        super().__init__(vf.stack([v, gravity(vf.stack([r, t]))]), 6)


def main() -> None:
    field = vh.standard_field("EGM96", degree=DEGREE)
    LU = field.reference_radius_m
    TU = math.sqrt(LU**3 / field.gm)
    true = vh.body_rotation("earth", START, END)
    era_at_start = float(true._model.decompose(np.zeros(1)).angle[0])
    # A uniform rotation's angle counts, as the IAU's W, from the node of the body's equator,
    # which for a pole at declination 90 degrees and right ascension 0 lies at +90 degrees.
    node = math.pi / 2
    frames = {
        "IERS 2010 (true)": true,
        "about z, true angle at start": vh.body_rotation(
            "uniform",
            START,
            END,
            pole_ra=0.0,
            pole_dec=math.pi / 2,
            angle_at_start=era_at_start - node,
            rate=EARTH_ROTATION,
        ),
        "about z from angle 0 (the old tutorial)": vh.body_rotation(
            "uniform",
            START,
            END,
            pole_ra=0.0,
            pole_dec=math.pi / 2,
            angle_at_start=-node,
            rate=EARTH_ROTATION,
        ),
    }
    a0 = (LU + 500e3) / LU
    inclination = math.radians(51.6)
    speed = 1.0 / math.sqrt(a0)
    x0 = np.array([a0, 0, 0, 0, speed * math.cos(inclination), speed * math.sin(inclination), 0])
    day = (true.span_s - 1.0) / TU
    times = np.linspace(0.0, day, 2001)
    orbits = {}
    for name, rotation in frames.items():
        gravity = vh.acceleration_in_frame(field, rotation, LU, TU, include_central=True)
        integrator = Orbit(gravity).integrator(0.01)
        integrator.setAbsTol(1e-13)
        integrator.setRelTol(1e-13)
        dense = np.array(integrator.integrate_dense(x0, day, 20000))
        orbits[name] = np.stack([np.interp(times, dense[:, 6], dense[:, k]) for k in range(3)], 1)
    reference = orbits["IERS 2010 (true)"]
    print(f"EGM96 to degree {DEGREE}, 500 km at 51.6 deg, {START} to {END} UTC")
    print("largest distance from the orbit in the true frame over the day, and at its end:")
    for name, orbit in orbits.items():
        if orbit is reference:
            continue
        gap = np.linalg.norm(orbit - reference, axis=1) * LU
        print(f"  {name}: {gap.max():.1f} m, {gap[-1]:.1f} m at the end")


if __name__ == "__main__":
    main()
