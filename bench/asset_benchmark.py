"""End-to-end benchmark inside ASSET: our field against what a user would write instead.

    python bench/asset_benchmark.py [--workloads W..] [--alternatives A..] [--degrees N..]
        [--full] [-o FILE.json] [pyperf options: --fast, --debug-single-value, ...]
    python bench/asset_benchmark.py --report FILE.json      (table and figure of a JSON only)
    (make bench-asset [FULL=1] [ARGS="..."])

Workloads, EGM96 turning with the Earth, canonical units (R, sqrt(R^3/GM)), one thread:
  propagation   one day of a 500 km, 51.6 deg circular orbit, ASSET's adaptive integrator,
                tolerances 1e-12: `integrate`; stm: `integrate_stm` (the field's Jacobian too);
  optimisation  a minimum-time low-thrust raise from that orbit to a circular one 300 km
                higher, LGL3 collocation on 64 segments, PSIOPT's `solve` then `optimize`
                (the field's Jacobian and second-order adjoint terms), each at most 60
                iterations (ours needs about 20 each; a capped run shows its flag).
Alternatives for the field (body-fixed position in R -> acceleration of degrees 2..N in GM/R^2):
  ours         velmora_harmonics_native.acceleration_function (N = 2: C(2,0) only);
  numpy+fd     the field in NumPy in vf.PyVectorFunction (forward differences through the
               interpreter), with the steps that give the smallest derivative errors at
               points of the orbit (chosen per degree by this process, read by the workers);
  expressions  the same recursion in ASSET expressions (N <= 8);
  asset-j2     ASSET's own J2 term (asset.Astro.J2Cartesian), beside ours at N = 2.
Without --degrees each alternative runs at its DEGREES; LEFT_OUT runs with --full only.

pyperf times each case, named workload/alternative/N (propagation/ours/20), in worker processes
of its own; processes and values (pyperf's -p, -n, -w, -l) follow from how long a run of the
case takes (SECONDS): about BUDGET seconds a case, a quarter of an hour in all; --full (FULL=1)
four times that and at least three processes; pyperf's --fast a quarter, --rigorous twice. A
case's first run in a worker leaves its result to the main process, which puts the differences
from ours at the same degree, the iterations and flags into the case's metadata, beside the
commit, date, processor and command.

The JSON: -o, default bench/results/asset_benchmark.json (replaced; pyperf does not overwrite a
file named by -o). The table and figure are made from it: bench/asset_benchmark.txt and .png for
the default, FILE.txt and FILE.png beside any other. Two revisions, our field alone, compared by
pyperf's own significance test:
    make bench-asset ARGS="--alternatives ours --degrees 20 70 -o /tmp/before.json"
    (at the other revision, -o /tmp/after.json)
    .venv/bin/python -m pyperf compare_to /tmp/before.json /tmp/after.json --table
"""

from __future__ import annotations

import argparse
import functools
import json
import math
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile
import time

import asset
import asset_asrl as ast
import numpy as np
import pyperf
import velmora_harmonics as vh
import velmora_harmonics_native as native
from velmora_harmonics import orbits

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "support" / "python"))
import orbit_raise  # noqa: E402
from field_alternatives import NumpyField, expression_acceleration, numpy_acceleration  # noqa: E402
from pyperf_files import without_machine_paths  # noqa: E402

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

WORKLOADS = ("propagation", "stm", "optimisation")
ALTERNATIVES = ("ours", "numpy+fd", "expressions", "asset-j2")
DEGREES = {
    "ours": (2, 4, 8, 20, 70, 360),
    "numpy+fd": (8, 20, 70),
    "expressions": (4, 8),
    "asset-j2": (2,),
}
# The degrees an alternative takes with --degrees: ASSET's J2 is the J2 term alone, and the
# expressions take minutes to build above N = 8.
FITS = {"ours": (2, 360), "numpy+fd": (3, 360), "expressions": (3, 8), "asset-j2": (2, 2)}
# Minutes each: they run with --full only.
LEFT_OUT = {
    ("stm", "ours", 360),
    ("optimisation", "ours", 360),
    ("stm", "numpy+fd", 8),
    ("stm", "numpy+fd", 70),
    ("optimisation", "numpy+fd", 70),
}
# Seconds of one run at 686cabb (AMD EPYC, two cores, quiet); a degree above the nearest one
# listed scales as N^2. They only share out the time; pyperf measures.
SECONDS = {
    ("propagation", "ours"): {2: 0.015, 4: 0.016, 8: 0.022, 20: 0.074, 70: 1.1, 360: 39.0},
    ("propagation", "numpy+fd"): {8: 3.2, 20: 7.8, 70: 46.0},
    ("propagation", "expressions"): {4: 0.22, 8: 0.86},
    ("propagation", "asset-j2"): {2: 0.015},
    ("stm", "ours"): {2: 0.035, 4: 0.042, 8: 0.055, 20: 0.18, 70: 2.9},
    ("stm", "numpy+fd"): {20: 43.0},
    ("stm", "expressions"): {4: 0.5, 8: 1.9},
    ("stm", "asset-j2"): {2: 0.033},
    ("optimisation", "ours"): {2: 0.071, 4: 0.078, 8: 0.087, 20: 0.19, 70: 1.2},
    ("optimisation", "numpy+fd"): {8: 105.0, 20: 199.0},
    ("optimisation", "expressions"): {4: 0.65, 8: 3.2},
    ("optimisation", "asset-j2"): {2: 0.096},
}
BUDGET = 12.0  # s of runs per case in the default run
STARTUP = 1.5  # s for a worker to import ASSET and read the field
DEFAULT_OUTPUT = HERE / "results" / "asset_benchmark.json"
# pyperf starts its workers with a bare environment; ASSET's runtime and our module read these.
INHERITED = ("VELMORA_", "KMP_", "OMP_", "MKL_", "BENCH_PRINT_LEVEL")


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
        return orbit_raise.spiral_guess(ode, self.start, self.start[0], self.final_radius, THRUST)

    def optimise(self, harmonics, guess, threads=1, qp_threads=1, segments=SEGMENTS):
        """PSIOPT's solve then optimize of the raise; `threads` function and KKT-assembly
        threads, `qp_threads` factorisation threads (bench/asset_threads.py varies them)."""
        ode = orbits.ThrustedFieldOrbit(harmonics, self.rotation, THRUST)
        print_level = int(os.environ.get("BENCH_PRINT_LEVEL", "3"))
        phase = orbit_raise.raise_phase(
            ode,
            guess,
            segments,
            self.start,
            self.final_radius,
            threads,
            qp_threads,
            print_level=print_level,
        )
        optimizer = phase.optimizer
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


def cases(workloads, alternatives, degrees, full):
    """(workload, alternative, degree) to run, ours first at each degree, and those left out."""
    run, left_out = [], []
    for workload in workloads:
        for alternative in (a for a in ALTERNATIVES if a in alternatives):
            for degree in DEGREES[alternative] if degrees is None else sorted(degrees):
                case = (workload, alternative, degree)
                if FITS[alternative][0] <= degree <= FITS[alternative][1]:
                    (left_out if case in LEFT_OUT and not full else run).append(case)
    return run, left_out


def name(case):
    return "/".join(map(str, case))


def plan(case, args):
    """pyperf's processes, values, warm-ups and loops (0: pyperf calibrates) for a case."""
    if args.debug_single_value:
        return 1, 1, 0, 1
    known = SECONDS[case[:2]]
    nearest = min(known, key=lambda n: abs(math.log(n / case[2])))
    seconds = known[nearest] * max(1.0, case[2] / nearest) ** 2
    budget = BUDGET * (4 if args.full else 1) * (2 if args.rigorous else 1)
    budget /= 4 if args.fast else 1
    values, warmups = (3, 1) if seconds < 1.0 else (1, 0)
    per_process = (values + warmups) * max(seconds, args.min_time) + STARTUP
    processes = min(max(round(budget / per_process), 3 if args.full else 1), 20)
    return processes, values, warmups, 0 if seconds < args.min_time else 1


@functools.cache
def prepared(workload, alternative, degree, scratch):
    """The run of a case, built once per worker from the main process's set-up."""
    shared = json.loads((scratch / "setup.json").read_text())
    bench = Bench(vh.read_coefficients(pathlib.Path(shared["gravity"]), degree=max(degree, 2)))
    bench.steps = {int(n): tuple(s) for n, s in shared["steps"].items()}
    work = {
        "propagation": bench.propagate,
        "stm": bench.propagate_stm,
        "optimisation": functools.partial(bench.optimise, guess=bench.raise_guess()),
    }[workload]
    return functools.partial(work, bench.harmonics(alternative, degree))


def run_case(loops, workload, alternative, degree, scratch):
    """Seconds of `loops` runs of a case, in a worker; the first run's result is kept."""
    seconds = 0.0
    for _ in range(loops):
        result = prepared(workload, alternative, degree, scratch)()
        seconds += result.pop("wall")
    kept = scratch / f"{name((workload, alternative, degree)).replace('/', '_')}.json"
    if not kept.exists():
        kept.write_text(json.dumps(result, default=plain))
    return seconds


def plain(value):
    """Arrays as lists, the convergence flags by name."""
    return value.tolist() if isinstance(value, np.ndarray) else str(value).split(".")[-1]


def differences(workload, result, reference, length_unit):
    """What differs from ours at the same degree: final position (m), STM (relative),
    objective (s), trajectory (m)."""
    out, ours = {}, {k: np.asarray(v) for k, v in reference.items()}
    if "final" in result:
        out["dpos_m"] = np.abs(result["final"][:3] - ours["final"][:3]).max() * length_unit
    if workload == "stm":
        out["dstm_rel"] = np.abs(result["stm"] - ours["stm"]).max() / np.abs(ours["stm"]).max()
    if workload == "optimisation":
        out["dobj"] = abs(result["objective"] - reference["objective"])
        if np.shape(result["traj"]) == ours["traj"].shape:
            traj = np.asarray(result["traj"])
            out["dpos_m"] = np.abs(traj[:, :3] - ours["traj"][:, :3]).max() * length_unit
    return {k: float(v) for k, v in out.items()}


def main():
    runner = pyperf.Runner(add_cmdline_args=lambda cmd, args: cmd.extend(["--setup", args.setup]))
    parser = runner.argparser
    parser.add_argument("--workloads", nargs="+", choices=WORKLOADS, default=WORKLOADS)
    parser.add_argument("--alternatives", nargs="+", choices=ALTERNATIVES, default=ALTERNATIVES)
    parser.add_argument("--degrees", nargs="+", type=int, help="for every alternative that fits")
    parser.add_argument("--full", action="store_true", help="every case, more values (FULL=1)")
    parser.add_argument("--report", metavar="FILE.json", help="table and figure of FILE.json")
    parser.add_argument("--setup", help=argparse.SUPPRESS)  # the workers' shared set-up
    args = runner.parse_args()
    if args.worker:
        setup = pathlib.Path(args.setup)
        for case in json.loads(setup.read_text())["cases"]:
            runner.bench_time_func(name(case), run_case, *case, setup.parent)
        return
    if args.report:
        return report(pathlib.Path(args.report))
    if args.output is None:
        DEFAULT_OUTPUT.parent.mkdir(exist_ok=True)
        DEFAULT_OUTPUT.unlink(missing_ok=True)
        args.output = str(DEFAULT_OUTPUT)
    args.inherit_environ = (args.inherit_environ or []) + [
        v for v in os.environ if v.startswith(INHERITED)
    ]
    todo, left_out = cases(args.workloads, args.alternatives, args.degrees, args.full)
    if not todo:
        raise SystemExit("asset_benchmark: no case fits the selection")
    gravity = GRAVITY_DATA / "EGM96.cof"
    bench = Bench(vh.read_coefficients(gravity, degree=max(c[2] for c in todo)))
    git = ["git", "-C", str(HERE), "describe", "--always", "--dirty"]
    cpu = re.search(r"model name\s*:\s*(.*)", pathlib.Path("/proc/cpuinfo").read_text())
    shared = {
        "commit": subprocess.run(git, capture_output=True, text=True).stdout.strip() or "unknown",
        "processor": cpu.group(1) if cpu else "unknown",
        "command": shlex.join(["python", os.path.relpath(sys.argv[0]), *sys.argv[1:]]),
        "started": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "gravity": os.path.relpath(gravity, ROOT),
        "full": int(args.full),
        "left_out": ", ".join(map(name, left_out)) or "none",
    }
    metadata = {case: dict(shared) for case in todo}
    numpy_degrees = sorted({n for _, a, n in todo if a == "numpy+fd"})
    points = bench.sample_positions() if numpy_degrees else None
    for degree in numpy_degrees:
        s = bench.choose_steps(degree, points)
        if s["value"] > 1e-12:
            raise SystemExit(
                f"the NumPy field differs from ours by {s['value']:.1e} at N = {degree}"
            )
        for case in (c for c in todo if c[1:] == ("numpy+fd", degree)):
            metadata[case].update({f"fd {k}": float(v) for k, v in s.items()})
    with tempfile.TemporaryDirectory(prefix="velmora-asset-bench-") as directory:
        scratch = pathlib.Path(directory)
        args.setup = str(scratch / "setup.json")
        steps = {n: [float(s) for s in bench.steps[n]] for n in numpy_degrees}
        (scratch / "setup.json").write_text(
            json.dumps({"cases": todo, "steps": steps, "gravity": str(gravity)})
        )
        benchmarks = []
        for case in todo:
            args.processes, args.values, args.warmups, args.loops = plan(case, args)
            benchmarks.append(runner.bench_time_func(name(case), run_case, *case, scratch))
        kept = {
            case: json.loads((scratch / f"{name(case).replace('/', '_')}.json").read_text())
            for case in todo
        }
    for (workload, alternative, degree), result in kept.items():
        extra = metadata[workload, alternative, degree]
        extra.update({k: result[k] for k in ("flag", "iterations", "objective") if k in result})
        reference = kept.get((workload, "ours", degree))
        if alternative != "ours" and reference is not None:
            extra.update(differences(workload, result, reference, bench.length_unit))
    for benchmark, case in zip(benchmarks, todo, strict=True):
        benchmark.update_metadata(metadata[case])
    pyperf.BenchmarkSuite(benchmarks).dump(args.output, replace=True)
    without_machine_paths(pathlib.Path(args.output))
    report(pathlib.Path(args.output))


# pyperf's metadata that names this machine's own paths.


NAMES = {
    "propagation": "one day, integrate (adaptive, tolerances 1e-12)",
    "stm": "one day, integrate_stm (adaptive, tolerances 1e-12)",
    "optimisation": f"low-thrust raise, LGL3 x {SEGMENTS}, solve + optimize",
}
STYLES = {  # colour, marker, legend, filled
    "ours": ("C0", "o", "ours", True),
    "numpy+fd": ("C3", "s", "NumPy + finite differences", True),
    "expressions": ("C2", "^", "ASSET expressions", True),
    "asset-j2": ("C1", "D", "ASSET's J2", True),
    "ours C20": ("C0", "o", "ours, C(2,0) only", False),
}


def label(case):
    return "ours C20" if case[1:] == ("ours", 2) else case[1]


def cell(metadata, key, style, width=8):
    return f" {format(metadata[key], style) if key in metadata else '':>{width}}"


def report(path):
    """The table (printed, and beside the JSON) and the figure of a results file."""
    results = {}
    for benchmark in pyperf.BenchmarkSuite.load(str(path)):
        workload, alternative, degree = benchmark.get_name().split("/")
        results[workload, alternative, int(degree)] = benchmark
    order = sorted(results, key=lambda k: (WORKLOADS.index(k[0]), k[2], k[1] != "ours", k[1]))
    meta = {k: results[k].get_metadata() for k in order}
    first = meta[order[0]]
    lines = [
        f"commit {first['commit']}; processor {first['processor']}; command: {first['command']}",
        f"{first['started']}: EGM96 ({first['gravity']}), one thread, "
        + ("full run" if first["full"] else "default run (FULL=1 runs more values, every case)"),
        "pyperf runs each case in worker processes of its own: median, fastest and standard"
        " deviation of its values",
    ]
    steps = {k[2]: meta[k] for k in order if "fd value" in meta[k]}  # the same in every workload
    if steps:
        lines += [
            "",
            "NumPy field against ours at points along the orbit; forward-difference steps"
            " chosen per degree",
            "(in R, the position's unit: the smallest Jacobian error, then the smallest"
            " adjoint-Hessian error)",
            f"{'N':>4} {'value rel. err':>15} {'J step':>8} {'J rel. err':>11}"
            f" {'H step':>8} {'H rel. err':>11}",
        ]
    for degree, m in sorted(steps.items()):
        lines.append(
            f"{degree:>4}{cell(m, 'fd value', '.1e', 15)}{cell(m, 'fd jacobian step', '.0e')}"
            f"{cell(m, 'fd jacobian error', '.1e', 11)}{cell(m, 'fd hessian step', '.0e')}"
            f"{cell(m, 'fd hessian error', '.1e', 11)}"
        )
    for workload in WORKLOADS:
        keys = [k for k in order if k[0] == workload]
        if not keys:
            continue
        header = f"{'alternative':<12} {'N':>4} {'values':>7} {'median s':>9} {'min s':>9}"
        header += f" {'stdev s':>8} {'x ours':>8}"
        if workload == "optimisation":
            header += f" {'iters':>5} {'flag':>10} {'min. time':>17} {'|dobj|':>8}"
        header += f" {'dpos m':>8}" + (f" {'dSTM rel':>8}" if workload == "stm" else "")
        lines += ["", NAMES[workload], header]
        for key in keys:
            b, m = results[key], dict(meta[key])
            processes = sum(1 for run in b.get_runs() if run.values)
            ours = results.get((workload, "ours", key[2]))
            m.update(median=b.median(), min=min(b.get_values()))
            m.update({"stdev": b.stdev()} if b.get_nvalue() > 1 else {})
            m.update({"ratio": b.median() / ours.median()} if ours else {})
            row = f"{label(key):<12} {key[2]:>4} {f'{processes}x{b.get_nvalue() // processes}':>7}"
            row += cell(m, "median", ".4f", 9) + cell(m, "min", ".4f", 9) + cell(m, "stdev", ".4f")
            row += cell(m, "ratio", ".1f")
            if workload == "optimisation":
                row += f" {m['iterations']:>5} {m['flag']:>10}{cell(m, 'objective', '.12f', 17)}"
                row += cell(m, "dobj", ".1e")
            row += cell(m, "dpos_m", ".1e") + (
                cell(m, "dstm_rel", ".1e") if workload == "stm" else ""
            )
            lines.append(row)
    lines += [
        "",
        "values: processes x values per process; x ours: median over ours' at the same degree;",
        "ours C20: ours with C(2,0) only, the pair of asset-j2; dpos: largest position difference",
        "from ours at the same degree (final state, or every collocation node); dSTM: largest STM",
        "difference over the largest STM entry.",
    ]
    if first["left_out"] != "none":
        lines.append(f"left out of the default run (FULL=1 runs them): {first['left_out']}.")
    seconds = sum(b.get_total_duration() for b in results.values())
    lines.append(f"whole run: {seconds:.0f} s in pyperf's workers")
    text = (
        HERE / "asset_benchmark.txt"
        if path.resolve() == DEFAULT_OUTPUT
        else path.with_suffix(".txt")
    )
    text.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    figure(results, text.with_suffix(".png"))
    print(f"\nresults: {path}; table and figure: {text.with_suffix('.*')}")


def figure(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # One workload a row, so that the figure reads in a page's column and the legend with it.
    fig, axes = plt.subplots(3, 1, figsize=(8, 11), sharex=True)
    for axis, workload in zip(axes, WORKLOADS, strict=True):
        for name_, (colour, marker, legend, filled) in STYLES.items():
            keys = sorted(k for k in results if k[0] == workload and label(k) == name_)
            if keys:
                axis.loglog(
                    [k[2] for k in keys],
                    [results[k].median() for k in keys],
                    marker=marker,
                    color=colour,
                    label=legend,
                    fillstyle="full" if filled else "none",
                    linestyle="-" if filled else "",
                )
        axis.set_title(NAMES[workload], fontsize=10)
        axis.set_ylabel("wall time, s (median)")
        axis.grid(True, which="both", alpha=0.3)
    axes[-1].set_xlabel("degree and order N")
    next(axis for axis in axes if axis.lines).legend(fontsize=9, loc="lower right")
    fig.suptitle("EGM96 inside ASSET, one thread: time against degree")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    main()
