"""End-to-end benchmark inside ASSET: our field against what a user would write instead.

    python bench/asset_benchmark.py [--full] [--out DIR]      (make bench-asset; FULL=1 for --full)

Workloads, EGM96 turning with the Earth, canonical units (R, sqrt(R^3/GM)), one thread:
  propagation   one day of a 500 km, 51.6 deg circular orbit, ASSET's adaptive integrator,
                tolerances 1e-12: `integrate` (values only) and `integrate_stm` (with the
                state-transition matrix, so the field's Jacobian too);
  optimisation  a minimum-time low-thrust raise from that orbit to a circular one 300 km
                higher, LGL3 collocation on 64 segments, PSIOPT's `solve` then `optimize`
                (so the field's Jacobian and second-order adjoint terms), each at most 60
                iterations (ours needs about 20 each; a capped run shows its flag).
Alternatives for the field (all the same function: body-fixed position in R -> acceleration
of degrees 2..N in GM/R^2):
  ours         velmora_harmonics_native.acceleration_function;
  numpy+fd     the field in NumPy in vf.PyVectorFunction (forward differences through the
               interpreter), with the steps that give the smallest derivative errors at
               points of the orbit (chosen per degree, printed);
  expressions  the same recursion in ASSET expressions (N <= 8);
  asset-j2     ASSET's own J2 term (asset.Astro.J2Cartesian) against ours with C(2,0) only.
Each case runs several times, the cases of a repetition in shuffled order, so that every
alternative sees the same load; the tables keep the fastest. Ratios are the alternative's time
over ours at the same degree.
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import random
import re
import subprocess
import sys
import time

import asset
import asset_asrl as ast
import numpy as np
import velmora_harmonics as vh
import velmora_harmonics_native as native
from velmora_harmonics import orbits

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from field_alternatives import NumpyField, expression_acceleration, numpy_acceleration  # noqa: E402

vf = ast.VectorFunctions
Converged = ast.Solvers.ConvergenceFlags.CONVERGED

GRAVITY_DATA = pathlib.Path(
    os.environ.get("VELMORA_GRAVITY_DATA", HERE.parents[1] / "shared" / "data" / "gravity")
)
EARTH_ROTATION = 7.292115e-5  # rad/s
ALTITUDE = 500e3  # m
RAISE = 300e3  # m
INCLINATION = math.radians(51.6)
DAY = 86400.0  # s
THRUST = 2.5e-3  # GM/R^2, about 0.025 m/s^2: the raise takes about 1.3 revolutions
SEGMENTS = 64
MAX_ITERATIONS = 60  # per solve and per optimize, the same for every alternative
TOLERANCE = 1e-12

DEGREES = (8, 20, 70)
OURS_ALONE = 360
EXPRESSION_DEGREES = (4, 8)
CPU = re.search(r"model name\s*:\s*(.*)", pathlib.Path("/proc/cpuinfo").read_text())


def repetitions(full: bool):
    """Repetitions per (alternative, workload, degree); 0 leaves a case out.

    FULL runs NumPy and ours at N = 360 three times and everything else five. The default run
    is capped to about a quarter of an hour on a quiet two-core machine (half an hour when the
    machine is shared): NumPy twice for `integrate` and once for the STM (N = 20 only) and the
    optimisation, at N = 70 only for `integrate`; ours at N = 360 only for `integrate`, once;
    ASSET expressions twice where they take seconds; the rest three times.
    """

    def count(alternative, workload, degree):
        slow = alternative == "numpy+fd" or degree >= 360
        if full:
            return 3 if slow else 5
        if degree >= 360:
            return 1 if workload == "propagation" else 0
        if alternative == "numpy+fd":
            if degree >= 70:
                return 1 if workload == "propagation" else 0
            if degree < 20 and workload == "stm":
                return 0
            return 2 if workload == "propagation" and degree < 70 else 1
        if alternative == "expressions" and workload != "propagation":
            return 2
        return 3

    return count


class Bench:
    def __init__(self, field):
        self.field = field
        self.length_unit, self.time_unit = orbits.canonical_units(field)
        self.rotation = EARTH_ROTATION * self.time_unit
        self.start = orbits.circular_state(
            (field.reference_radius_m + ALTITUDE) / self.length_unit, INCLINATION
        )
        self.final_radius = (field.reference_radius_m + ALTITUDE + RAISE) / self.length_unit
        self.day = DAY / self.time_unit
        self.steps = {}

    def cut(self, degree):
        return self.field.C[: degree + 1, : degree + 1], self.field.S[: degree + 1, : degree + 1]

    def harmonics(self, alternative, degree):
        """The field function of an alternative (degree 2 means C(2,0) only, for the J2 pair)."""
        if alternative == "asset-j2":
            j2 = -math.sqrt(5.0) * self.field.C[2, 0]
            R = vf.Arguments(3)
            return asset.Astro.J2Cartesian(1.0, j2, 1.0)(R, np.array([0.0, 0.0, 1.0]))
        if degree == 2:
            C, S = np.zeros((3, 3)), np.zeros((3, 3))
            C[2, 0] = self.field.C[2, 0]
            return native.acceleration_function(C, S, 2, 0)
        C, S = self.cut(degree)
        if alternative == "ours":
            return native.acceleration_function(C, S, degree, degree)
        if alternative == "expressions":
            return expression_acceleration(C, S, degree, degree)
        jacobian_step, hessian_step = self.steps[degree]
        return numpy_acceleration(C, S, degree, degree, jacobian_step, hessian_step)

    # -- finite-difference steps -------------------------------------------------------------

    def sample_positions(self, count=8):
        """Body-fixed positions along the orbit (and a little off it)."""
        ode = orbits.FieldOrbit(native.acceleration_function(*self.cut(4), 4, 4), self.rotation)
        integrator = ode.integrator(0.01)
        points = np.array(
            integrator.integrate_dense(self.start, 2 * math.pi * self.start[0] ** 1.5, count - 1)
        )
        return points[:, :3] * (1.0 + 1e-3 * np.sin(np.arange(len(points))))[:, None]

    def choose_steps(self, degree, points):
        """Jacobian step with the smallest Jacobian error; then the Hessian step with the
        smallest adjoint-Hessian error. Returns the steps and the NumPy field's value error."""
        C, S = self.cut(degree)
        ours = native.acceleration_function(C, S, degree, degree)
        numpy_field = NumpyField(C, S, degree, degree)
        value_error = max(
            np.abs(numpy_field(p) - ours.compute(p)).max() / np.abs(ours.compute(p)).max()
            for p in points
        )
        rng = np.random.default_rng(16)
        multipliers = [rng.standard_normal(3) for _ in points]

        def jacobian_error(step):
            f = numpy_acceleration(C, S, degree, degree, step, 1e-4)
            return max(
                np.abs(f.jacobian(p) - ours.jacobian(p)).max() / np.abs(ours.jacobian(p)).max()
                for p in points
            )

        def hessian_error(jstep, hstep):
            f = numpy_acceleration(C, S, degree, degree, jstep, hstep)
            errors = []
            for p, lm in zip(points, multipliers, strict=True):
                exact = ours.adjointhessian(p, lm)
                errors.append(np.abs(f.adjointhessian(p, lm) - exact).max() / np.abs(exact).max())
            return max(errors)

        jacobian_steps = [10.0**-k for k in np.arange(4.0, 10.5, 0.5)]
        jacobian_errors = {s: jacobian_error(s) for s in jacobian_steps}
        jstep = min(jacobian_errors, key=jacobian_errors.get)
        hessian_steps = [10.0**-k for k in np.arange(2.0, 7.5, 0.5)]
        hessian_errors = {s: hessian_error(jstep, s) for s in hessian_steps}
        hstep = min(hessian_errors, key=hessian_errors.get)
        self.steps[degree] = (jstep, hstep)
        return {
            "value": value_error,
            "jacobian step": jstep,
            "jacobian error": jacobian_errors[jstep],
            "hessian step": hstep,
            "hessian error": hessian_errors[hstep],
        }

    # -- workloads ---------------------------------------------------------------------------

    def propagate(self, harmonics):
        integrator = orbits.FieldOrbit(harmonics, self.rotation).integrator(0.01)
        integrator.setAbsTol(TOLERANCE)
        integrator.setRelTol(TOLERANCE)
        start = time.perf_counter()
        final = np.asarray(integrator.integrate(self.start, self.day))
        wall = time.perf_counter() - start
        return {"wall": wall, "final": final}

    def propagate_stm(self, harmonics):
        integrator = orbits.FieldOrbit(harmonics, self.rotation).integrator(0.01)
        integrator.setAbsTol(TOLERANCE)
        integrator.setRelTol(TOLERANCE)
        start = time.perf_counter()
        final, stm = integrator.integrate_stm(self.start, self.day)
        wall = time.perf_counter() - start
        return {"wall": wall, "final": np.asarray(final), "stm": np.asarray(stm)}

    def raise_guess(self):
        """Full thrust along the velocity, under the point mass, for the two-body velocity
        change."""
        zero = vf.Arguments(3) * 0.0
        ode = orbits.ThrustedFieldOrbit(zero, self.rotation, THRUST)
        law = vf.Arguments(3).normalized()
        integrator = ode.integrator(0.01, law, [3, 4, 5])
        duration = (1.0 / math.sqrt(self.start[0]) - 1.0 / math.sqrt(self.final_radius)) / THRUST
        return integrator.integrate_dense(
            np.concatenate([self.start, [0.0, 0.0, 0.0]]), duration, 400
        )

    def optimise(self, harmonics, guess, threads=1, qp_threads=1, segments=SEGMENTS):
        """PSIOPT's solve then optimize of the raise; `threads` function and KKT-assembly
        threads, `qp_threads` factorisation threads (bench/asset_threads.py varies them)."""
        ode = orbits.ThrustedFieldOrbit(harmonics, self.rotation, THRUST)
        phase = ode.phase("LGL3", guess, segments)
        phase.setThreads(threads, threads)
        phase.optimizer.QPThreads = qp_threads
        phase.addBoundaryValue("Front", range(7), self.start)
        phase.addLUNormBound("Path", [7, 8, 9], 0.001, 1.0, 1.0)
        R, V = vf.Arguments(6).head3(), vf.Arguments(6).tail3()
        circular = vf.stack(
            [R.norm() - self.final_radius, V.squared_norm() - 1.0 / self.final_radius, R.dot(V)]
        )
        phase.addEqualCon("Back", circular, range(6))
        phase.addDeltaTimeObjective(1.0)
        optimizer = phase.optimizer
        optimizer.set_PrintLevel(int(os.environ.get("BENCH_PRINT_LEVEL", "3")))
        optimizer.set_BoundFraction(0.995)
        optimizer.set_OptLSMode("L1")
        optimizer.set_MaxLSIters(2)
        optimizer.set_EContol(1.0e-11)
        optimizer.set_KKTtol(1.0e-9)
        optimizer.set_Bartol(1.0e-10)
        optimizer.set_MaxIters(MAX_ITERATIONS)
        start = time.perf_counter()
        solved = phase.solve()
        iterations = optimizer.LastIterNum
        flag = phase.optimize()
        wall = time.perf_counter() - start
        iterations += optimizer.LastIterNum
        return {
            "wall": wall,
            "flag": flag,
            "solve flag": solved,
            "iterations": iterations,
            "objective": optimizer.LastObjVal,
            "traj": np.array(phase.returnTraj()),
        }


def cases():
    """(workload, alternative, degree) of the benchmark."""
    out = []
    for workload in ("propagation", "stm", "optimisation"):
        out += [(workload, "ours", n) for n in (2, *EXPRESSION_DEGREES, *DEGREES, OURS_ALONE)]
        out += [(workload, "asset-j2", 2)]
        out += [(workload, "expressions", n) for n in EXPRESSION_DEGREES]
        out += [(workload, "numpy+fd", n) for n in DEGREES]
    return out


def differences(workload, result, reference, length_unit):
    """What differs from ours at the same degree: final position (m), STM (relative),
    objective (s), trajectory (m)."""
    out = (
        {"position m": np.abs(result["final"][:3] - reference["final"][:3]).max() * length_unit}
        if "final" in result
        else {}
    )
    if workload == "stm":
        out["stm rel"] = (
            np.abs(result["stm"] - reference["stm"]).max() / np.abs(reference["stm"]).max()
        )
    if workload == "optimisation":
        out["objective"] = abs(result["objective"] - reference["objective"])
        if result["traj"].shape == reference["traj"].shape:
            out["position m"] = (
                np.abs(result["traj"][:, :3] - reference["traj"][:, :3]).max() * length_unit
            )
    return out


def run(full: bool, out_dir: pathlib.Path):
    field = vh.read_coefficients(GRAVITY_DATA / "EGM96.cof", degree=OURS_ALONE)
    bench = Bench(field)
    commit = subprocess.run(
        ["git", "describe", "--always", "--dirty"], capture_output=True, text=True, cwd=HERE
    ).stdout.strip()
    head = [
        f"commit {commit}; processor {CPU.group(1) if CPU else 'unknown'}; "
        f"command: make bench-asset{' FULL=1' if full else ''}",
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}: "
        f"EGM96 ({GRAVITY_DATA / 'EGM96.cof'}), one thread, "
        + ("full run" if full else "default run (FULL=1 runs every repetition of every case)"),
        "",
        (
            "NumPy field against ours at points along the orbit; "
            "forward-difference steps chosen per degree"
        ),
        (
            "(in R, the position's unit: the smallest Jacobian error, "
            "then the smallest adjoint-Hessian error)"
        ),
        (
            f"{'N':>4} {'value rel. err':>15} {'J step':>8} {'J rel. err':>11}"
            f" {'H step':>8} {'H rel. err':>11}"
        ),
    ]
    for line in head:
        print(line)
    points = bench.sample_positions()
    for degree in DEGREES:
        s = bench.choose_steps(degree, points)
        if s["value"] > 1e-12:
            raise SystemExit(
                f"the NumPy field differs from ours by {s['value']:.1e} at N = {degree}"
            )
        head.append(
            f"{degree:>4} {s['value']:>15.1e}"
            f" {s['jacobian step']:>8.0e} {s['jacobian error']:>11.1e}"
            f" {s['hessian step']:>8.0e} {s['hessian error']:>11.1e}"
        )
        print(head[-1], flush=True)

    guess = bench.raise_guess()
    workloads = {
        "propagation": bench.propagate,
        "stm": bench.propagate_stm,
        "optimisation": lambda h: bench.optimise(h, guess),
    }
    count = repetitions(full)
    todo = [c for c in cases() if count(c[1], c[0], c[2]) > 0]
    results = {}
    rng = random.Random(16)
    most = max(count(a, w, n) for w, a, n in todo)
    started = time.perf_counter()
    print(
        f"\nrunning {len(todo)} cases, up to {most} repetitions each, in shuffled order ...",
        flush=True,
    )
    for repetition in range(most):
        order = [c for c in todo if repetition < count(c[1], c[0], c[2])]
        rng.shuffle(order)
        for workload, alternative, degree in order:
            harmonics = bench.harmonics(alternative, degree)
            result = workloads[workload](harmonics)
            if result["wall"] > 20.0:
                print(
                    f"    {alternative} {workload} N = {degree}: {result['wall']:.0f} s", flush=True
                )
            key = (workload, alternative, degree)
            if key not in results or result["wall"] < results[key]["wall"]:
                results[key] = result
        print(
            f"  repetition {repetition + 1} done after {time.perf_counter() - started:.0f} s",
            flush=True,
        )

    lines = report(results, bench, full)
    lines.append(
        f"whole run: {time.perf_counter() - started:.0f} s of benchmark after the step choice"
    )
    print(lines[-1])
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "asset_benchmark.txt").write_text("\n".join(head + lines) + "\n")
    figure(results, out_dir / "asset_benchmark.png")
    print(f"\ntables: {out_dir / 'asset_benchmark.txt'}; figure: {out_dir / 'asset_benchmark.png'}")
    ratio = {
        w: results[(w, "numpy+fd", 20)]["wall"] / results[(w, "ours", 20)]["wall"]
        for w in ("propagation", "stm", "optimisation")
    }
    print(
        f"in ASSET at N = 20: propagation {ratio['propagation']:.1f}x, STM {ratio['stm']:.1f}x, "
        f"optimisation {ratio['optimisation']:.1f}x faster than NumPy with finite differences"
    )


NAMES = {
    "propagation": "one day, integrate (adaptive, tolerances 1e-12)",
    "stm": "one day, integrate_stm (adaptive, tolerances 1e-12)",
    "optimisation": f"low-thrust raise, LGL3 x {SEGMENTS}, solve + optimize",
}


def report(results, bench, full):
    lines = []
    for workload in ("propagation", "stm", "optimisation"):
        lines += ["", NAMES[workload]]
        header = f"{'alternative':<12} {'N':>4} {'reps':>4} {'time s':>9} {'x ours':>8}"
        if workload == "optimisation":
            header += f" {'iters':>5} {'flag':>10} {'min. time':>17} {'|dobj|':>8}"
        header += f" {'dpos m':>8}"
        if workload == "stm":
            header += f" {'dSTM rel':>8}"
        lines.append(header)
        for key in sorted(
            (k for k in results if k[0] == workload), key=lambda k: (k[2], k[1] != "ours", k[1])
        ):
            _, alternative, degree = key
            result = results[key]
            reference = results[(workload, "ours", degree)]
            label = alternative if not (alternative == "ours" and degree == 2) else "ours C20"
            reps = repetitions(full)(alternative, workload, degree)
            row = (
                f"{label:<12} {degree:>4} {reps:>4} {result['wall']:>9.3f}"
                f" {result['wall'] / reference['wall']:>8.1f}"
            )
            diff = (
                differences(workload, result, reference, bench.length_unit)
                if alternative != "ours"
                else {}
            )
            if workload == "optimisation":
                flag = (
                    "CONVERGED"
                    if result["flag"] == Converged
                    else str(result["flag"]).split(".")[-1]
                )
                row += f" {result['iterations']:>5} {flag:>10} {result['objective']:>17.12f}"
                row += f" {diff['objective']:>8.1e}" if diff else f" {'':>8}"
            row += (
                f" {diff['position m']:>8.1e}"
                if diff.get("position m") is not None
                else f" {'':>8}"
            )
            if workload == "stm":
                row += f" {diff['stm rel']:>8.1e}" if diff else f" {'':>8}"
            lines.append(row)
    lines.append("")
    lines.append(
        "x ours: time over ours at the same degree; "
        "ours C20: ours with C(2,0) only, the pair of asset-j2;"
    )
    lines.append(
        "dpos: largest position difference from ours at the same degree (final state, or every"
    )
    lines.append("collocation node); dSTM: largest STM difference over the largest STM entry.")
    skipped = [f"{a} {w} N = {n}" for w, a, n in cases() if repetitions(full)(a, w, n) == 0]
    if skipped:
        lines.append("left out of the default run (FULL=1 runs them): " + ", ".join(skipped) + ".")
    for line in lines:
        print(line)
    return lines


def figure(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {
        "ours": ("C0", "o", "ours"),
        "numpy+fd": ("C3", "s", "NumPy + finite differences"),
        "expressions": ("C2", "^", "ASSET expressions"),
        "asset-j2": ("C1", "D", "ASSET's J2"),
    }
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.8), sharex=True)
    for axis, workload in zip(axes, ("propagation", "stm", "optimisation"), strict=True):
        for alternative, (colour, marker, label) in styles.items():
            keys = sorted(
                (k for k in results if k[0] == workload and k[1] == alternative), key=lambda k: k[2]
            )
            if alternative == "ours":
                keys = [k for k in keys if k[2] != 2]
            if not keys:
                continue
            axis.loglog(
                [k[2] for k in keys],
                [results[k]["wall"] for k in keys],
                marker=marker,
                color=colour,
                label=label,
            )
        c20 = (workload, "ours", 2)
        axis.loglog(
            [2],
            [results[c20]["wall"]],
            marker="o",
            color="C0",
            fillstyle="none",
            linestyle="",
            label="ours, C(2,0) only",
        )
        axis.set_title(NAMES[workload], fontsize=10)
        axis.set_xlabel("degree and order N")
        axis.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("wall time, s (fastest repetition)")
    axes[0].legend(fontsize=8)
    fig.suptitle("EGM96 inside ASSET, one thread: time against degree")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--full", action="store_true", help="every repetition of every case (also FULL=1)"
    )
    parser.add_argument(
        "--out", type=pathlib.Path, default=HERE, help="where the tables and the figure go"
    )
    args = parser.parse_args()
    run(args.full or os.environ.get("FULL", "") not in ("", "0"), args.out)


if __name__ == "__main__":
    main()
