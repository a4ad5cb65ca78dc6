"""Low lunar orbit: what the high degrees of the Moon's field change.

    python examples/lunar_orbit_study.py [--field FILE] [--degree N] [--days D] [--plot PATH]

The Moon's field is lumpy (mascons), and a low orbit feels it. With GRAIL's GRGM900C cut at
degree 2, 20 and N (default 100):

(a) ASSET's adaptive integrator propagates a 30 km circular polar orbit for D days (default
    20) under each field, the Moon turning beneath; the lowest altitude of each revolution
    (over the 1738 km reference sphere) shows how far each field lets the periapsis sink.
(b) ASSET's optimiser finds, under each field, the smallest impulse that takes a spacecraft
    from a 100 km circular polar orbit down to 15 km above the reference sphere half a
    revolution later (a descent-orbit insertion: LGL3 collocation of the half revolution,
    PSIOPT minimising |dv|^2). Each optimum is then flown by the integrator under the
    degree-N field: a plan made with a low-degree field misses the 15 km.

Only the Moon's field acts (no Earth, no Sun). The orbit is flown in inertial (ICRF) axes from
1 March 2026, 00:00 UTC, and the field turns with the Moon's true orientation: the IAU 2009
model in DE421's principal axes, the frame of GRGM900C (`body_rotation("moon")`). Prints a
table and writes the figure (default out/lunar_orbit_study.png).
"""

from __future__ import annotations

import argparse
import datetime as dt
import math
import pathlib
import sys
import time

import asset_asrl as ast
import numpy as np
import velmora_harmonics as vh
from velmora_harmonics import orbits

vf = ast.VectorFunctions
Converged = ast.Solvers.ConvergenceFlags.CONVERGED

REPO = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_FIELD = REPO.parent / "shared" / "data" / "gravity" / "grgm900c.cof"
START = dt.datetime(2026, 3, 1, tzinfo=dt.timezone.utc)
DAY = 86400.0  # s

ORBIT_ALTITUDE = 30e3  # m
INCLINATION = math.radians(90.0)
PROPAGATION_TOLERANCE = 1e-9  # canonical units: 1.7 mm in position

DESCENT_START = 100e3  # m
DESCENT_TARGET = 15e3  # m
DESCENT_SEGMENTS = 300
FLIGHT_TOLERANCE = 1e-11


def polar_start(radius, rotation):
    """A circular orbit over the Moon's poles at its ascending node on the Moon's x axis at the
    start, in inertial axes (canonical units)."""
    state = orbits.circular_state(radius, INCLINATION)
    to_inertial = rotation.matrix(0.0).T
    state[0:3] = to_inertial @ state[0:3]
    state[3:6] = to_inertial @ state[3:6]
    return state


def propagate(field, degree, days, rotation):
    """Altitude (km) every minute for `days`, the lowest altitude of each revolution, wall time."""
    length, time_unit = orbits.canonical_units(field)
    start = polar_start((field.reference_radius_m + ORBIT_ALTITUDE) / length, rotation)
    gravity = orbits.harmonic_function_in_frame(field, rotation, degree)
    integrator = orbits.FieldOrbit(gravity, None).integrator(0.01)
    integrator.setAbsTol(PROPAGATION_TOLERANCE)
    integrator.setRelTol(PROPAGATION_TOLERANCE)
    samples = int(days * DAY / 60.0)
    began = time.perf_counter()
    path = np.array(integrator.integrate_dense(start, days * DAY / time_unit, samples))
    wall = time.perf_counter() - began
    altitude = (np.linalg.norm(path[:, :3], axis=1) - 1.0) * length / 1e3
    days_axis = path[:, 6] * time_unit / DAY
    period = 2.0 * math.pi * np.linalg.norm(start[:3]) ** 1.5 * time_unit / DAY
    per_revolution = int(round(period / (days_axis[1] - days_axis[0])))
    lows = [
        (
            days_axis[i + np.argmin(altitude[i : i + per_revolution])],
            altitude[i : i + per_revolution].min(),
        )
        for i in range(0, len(altitude) - per_revolution + 1, per_revolution)
    ]
    return {"days": days_axis, "altitude": altitude, "lows": np.array(lows), "wall": wall}


class Descent:
    """The descent-orbit insertion of (b), in canonical units."""

    def __init__(self, field, rotation, flight_degree):
        self.field = field
        self.length, self.time_unit = orbits.canonical_units(field)
        self.rotation = rotation
        self.start = polar_start((field.reference_radius_m + DESCENT_START) / self.length, rotation)
        self.radius = float(np.linalg.norm(self.start[:3]))
        self.duration = math.pi * self.radius**1.5  # half a revolution
        self.target = (field.reference_radius_m + DESCENT_TARGET) / self.length
        flight = orbits.FieldOrbit(
            orbits.harmonic_function_in_frame(field, rotation, flight_degree), None
        )
        self.flight = flight.integrator(0.01)
        self.flight.setAbsTol(FLIGHT_TOLERANCE)
        self.flight.setRelTol(FLIGHT_TOLERANCE)

    def two_body_impulse(self):
        """dv (canonical) of the two-body answer: a tangential burn to a periapsis at the target."""
        a0 = self.radius
        a = (a0 + self.target) / 2.0
        return math.sqrt(2.0 / a0 - 1.0 / a) - 1.0 / math.sqrt(a0)

    def solve(self, degree):
        ode = orbits.FieldOrbit(
            orbits.harmonic_function_in_frame(self.field, self.rotation, degree), None
        )
        guess_start = self.start.copy()
        guess_start[3:6] *= 1.0 + self.two_body_impulse() * math.sqrt(self.radius)
        coast = ode.integrator(0.01)
        coast.setAbsTol(1e-11)
        coast.setRelTol(1e-11)
        guess = coast.integrate_dense(guess_start, self.duration, 4 * DESCENT_SEGMENTS)
        phase = ode.phase("LGL3", guess, DESCENT_SEGMENTS)
        phase.addBoundaryValue("Front", [0, 1, 2, 6], [*self.start[:3], 0.0])
        phase.addBoundaryValue("Back", [6], [self.duration])
        phase.addEqualCon("Back", vf.Arguments(3).norm() - self.target, [0, 1, 2])
        phase.addStateObjective(
            "Front", (vf.Arguments(3) - self.start[3:6]).squared_norm(), [3, 4, 5]
        )
        phase.optimizer.set_PrintLevel(3)
        phase.optimizer.set_EContol(1e-11)
        began = time.perf_counter()
        flag = phase.optimize()
        wall = time.perf_counter() - began
        trajectory = np.array(phase.returnTraj())
        first = trajectory[0]
        dv = (first[3:6] - self.start[3:6]) * self.length / self.time_unit
        return {
            "flag": flag,
            "iterations": phase.optimizer.LastIterNum,
            "wall": wall,
            "first": first,
            "dv": dv,
            "components": self.local_components(dv),
        }

    def local_components(self, dv):
        """dv in (radial, along-track, cross-track) at the start."""
        r, v = self.start[:3], self.start[3:6]
        radial = r / np.linalg.norm(r)
        cross = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
        along = np.cross(cross, radial)
        return np.array([dv @ radial, dv @ along, dv @ cross])

    def fly(self, first):
        """The optimum flown under the flight field: altitude (km) along the way, miss (m)."""
        path = np.array(self.flight.integrate_dense(first, self.duration, 600))
        altitude = (np.linalg.norm(path[:, :3], axis=1) - 1.0) * self.length / 1e3
        minutes = path[:, 6] * self.time_unit / 60.0
        return minutes, altitude, altitude[-1] * 1e3 - DESCENT_TARGET


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--field", type=pathlib.Path, default=DEFAULT_FIELD, help="a lunar .cof or .gfc file"
    )
    parser.add_argument("--degree", type=int, default=100, help="the high degree (default 100)")
    parser.add_argument("--days", type=float, default=20.0, help="days of propagation (default 20)")
    parser.add_argument("--plot", type=pathlib.Path, default=REPO / "out" / "lunar_orbit_study.png")
    args = parser.parse_args(argv)
    if args.degree <= 20:
        parser.error(f"--degree must be above 20 (the middle degree), got {args.degree}")
    if not args.days > 0:
        parser.error(f"--days must be positive, got {args.days}")
    try:
        field = vh.read_coefficients(args.field, degree=args.degree)
    except (OSError, vh.CoefficientFileError) as error:
        print(f"lunar_orbit_study: {error}", file=sys.stderr)
        return 2
    degrees = (2, 20, args.degree)
    # The Moon's orientation over the propagation, and an hour more.
    rotation = vh.body_rotation("moon", START, START + dt.timedelta(days=args.days, hours=1))

    print(
        f"field        {field.metadata.model_name} ({args.field}), GM {field.gm:.6e} m^3/s^2,"
        f" R {field.reference_radius_m / 1e3:.1f} km"
    )
    print(
        f"\n(a) {ORBIT_ALTITUDE / 1e3:.0f} km circular polar orbit, {args.days:g} days, "
        f"adaptive integrator at {PROPAGATION_TOLERANCE:g}; altitudes over the reference sphere"
    )
    print(
        f"{'degree':>6} {'propagation s':>14} {'lowest km':>10} {'on day':>7}"
        f" {'mean low, last 3 days km':>25}"
    )
    runs = {}
    for degree in degrees:
        run = propagate(field, degree, args.days, rotation)
        runs[degree] = run
        lows = run["lows"]
        lowest = np.argmin(lows[:, 1])
        recent = lows[lows[:, 0] > lows[-1, 0] - 3.0, 1].mean()
        print(
            f"{degree:>6} {run['wall']:>14.1f} {lows[lowest, 1]:>10.2f}"
            f" {lows[lowest, 0]:>7.2f} {recent:>25.2f}",
            flush=True,
        )
    high = runs[args.degree]["lows"][:, 1]
    for degree in degrees[:2]:
        gap = np.abs(runs[degree]["lows"][:, 1] - high[: len(runs[degree]["lows"])]).max()
        print(
            f"       degree {degree:>3}: revolution lows differ from degree {args.degree}"
            f" by up to {gap:.2f} km"
        )

    descent = Descent(field, rotation, args.degree)
    two_body = descent.two_body_impulse() * descent.length / descent.time_unit
    print(
        f"\n(b) smallest impulse from {DESCENT_START / 1e3:.0f} km circular"
        f" to {DESCENT_TARGET / 1e3:.0f} km half a revolution later"
        f" (two-body: {abs(two_body):.3f} m/s along-track); LGL3 x {DESCENT_SEGMENTS};"
        f" each optimum flown under degree {args.degree}"
    )
    print(
        f"{'degree':>6} {'solve s':>8} {'iters':>5} {'flag':>10} {'dv m/s':>8}"
        f" {'radial':>8} {'along':>8} {'cross':>8}"
        f" {'miss at degree ' + str(args.degree) + ', m':>22}"
    )
    plans = {}
    for degree in degrees:
        plan = descent.solve(degree)
        plan["flown"] = descent.fly(plan["first"])
        plans[degree] = plan
        flag = "CONVERGED" if plan["flag"] == Converged else str(plan["flag"]).split(".")[-1]
        radial, along, cross = plan["components"]
        print(
            f"{degree:>6} {plan['wall']:>8.2f} {plan['iterations']:>5} {flag:>10}"
            f" {np.linalg.norm(plan['dv']):>8.3f}"
            f" {radial:>8.3f} {along:>8.3f} {cross:>8.3f} {plan['flown'][2]:>22.1f}",
            flush=True,
        )

    figure(runs, plans, degrees, args, field.metadata.model_name, np.array([0.0, two_body, 0.0]))
    print(f"\nfigure       {args.plot}")
    return 0


def figure(runs, plans, degrees, args, name, two_body):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = dict(zip(degrees, ("C7", "C0", "C3"), strict=True))
    # One panel a row: the figure stays legible in a page's column as well as on its own.
    fig, axes = plt.subplots(3, 1, figsize=(8, 12), gridspec_kw={"height_ratios": [1.2, 1.0, 0.9]})
    axis = axes[0]
    for degree in degrees:
        lows = runs[degree]["lows"]
        axis.plot(lows[:, 0], lows[:, 1], color=colours[degree], lw=1.4, label=f"degree {degree}")
    axis.set_xlabel("days")
    axis.set_ylabel("lowest altitude of each revolution, km")
    axis.set_title(
        f"(a) {ORBIT_ALTITUDE / 1e3:.0f} km circular polar orbit: periapsis altitude", fontsize=10
    )
    axis.grid(alpha=0.3)
    axis.legend(fontsize=8)

    axis = axes[1]
    reference_minutes, reference_altitude, _ = plans[degrees[-1]]["flown"]
    for degree in degrees:
        minutes, altitude, miss = plans[degree]["flown"]
        axis.plot(
            minutes,
            altitude - reference_altitude,
            color=colours[degree],
            lw=1.4,
            label=f"plan made at degree {degree}: misses 15 km by {miss / 1e3:+.2f} km",
        )
    axis.set_xlabel("minutes after the burn")
    axis.set_ylabel(f"altitude above the degree-{args.degree} plan's, km")
    axis.set_title(f"(b) descent plans flown under degree {args.degree}", fontsize=10)
    axis.grid(alpha=0.3)
    axis.legend(fontsize=8)

    axis = axes[2]
    width = 0.8 / len(degrees)
    for k, degree in enumerate(degrees):
        axis.bar(
            np.arange(3) + (k - 1) * width,
            plans[degree]["components"] - two_body,
            width,
            color=colours[degree],
            label=f"degree {degree}: |dv| {np.linalg.norm(plans[degree]['dv']):.3f} m/s",
        )
    axis.axhline(0.0, color="k", lw=0.6)
    axis.set_xticks(range(3), ["radial", "along-track", "cross-track"])
    axis.set_ylabel("optimal impulse minus two-body impulse, m/s")
    axis.set_title("(c) the optimal impulse against the two-body one", fontsize=10)
    axis.grid(alpha=0.3, axis="y")
    axis.legend(fontsize=8)
    fig.suptitle(f"{name} lunar field: degree 2, 20 and {args.degree}")
    fig.tight_layout()
    args.plot.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.plot, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
