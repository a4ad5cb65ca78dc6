"""Field's evaluations over many positions from NumPy, side by side in one run with what a
user would otherwise have: the C++ four-lane forms, a Python loop of ASSET's compute, and
heyoka.py's compiled function called on whole arrays.

    make bench-field    (field_numpy.py [--build DIR] [--degrees N ...] [pyperf options;
                         --fast by default])

At N = 8, 20, 70 and 360 (the field and positions of `gravity_benchmark --peer_field=N`,
the 64 positions repeated to k = 10,000), per position:
  - Field.acceleration, .jacobian and .potential at threads=1 and threads=2;
  - the C++ lane forms of `make bench` (`lanes<1>`, `lanes<2>` of gravity_benchmark, run
    here in the same session; the series of four lanes per call, divided by four);
  - a Python loop of ASSET's `compute` over 200 of the positions;
  - heyoka.py's acceleration (and, to N = 70, acceleration and Jacobian) compiled as a
    cfunc of batch size 4 and called on the whole (3, k) array; its compile time apart.
pyperf runs the Python side in worker processes, its JSON in bench/results/field_numpy.json;
the table, under its commit, date and processor, in bench/field_numpy.md.
"""

from __future__ import annotations

import datetime
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pyperf

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import heyoka_peer  # noqa: E402
from pyperf_files import without_machine_paths  # noqa: E402

DEGREES = (8, 20, 70, 360)
POSITIONS = 10_000
LOOP_POSITIONS = 200
FORMS = ("acceleration", "jacobian", "potential")
THREADS = (1, 2)
HEYOKA_BATCH = 4
CPP_ROWS = {"acceleration": "lanes<1>", "jacobian": "lanes<2>", "potential": "lanes<1>"}
BUILD = HERE.parent / "build"
RESULTS = HERE / "results" / "field_numpy.json"
TABLE = HERE / "field_numpy.md"

FIELDS: dict = {}


def field_of(N: int):
    """(peer field, Field, ASSET function, positions (k, 3)), once per process."""
    if N not in FIELDS:
        import velmora_harmonics_native as vhn

        peer = heyoka_peer.Field(BUILD / "gravity_benchmark", N)
        x = np.ascontiguousarray(np.tile(peer.positions, (POSITIONS // 64 + 1, 1))[:POSITIONS])
        FIELDS[N] = (
            peer,
            vhn.Field(peer.C, peer.S, N, N),
            vhn.acceleration_function(peer.C, peer.S, N, N),
            x,
        )
    return FIELDS[N]


def time_field(loops: int, N: int, form: str, threads: int) -> float:
    _, field, _, x = field_of(N)
    method = getattr(field, form)
    t0 = pyperf.perf_counter()
    for _ in range(loops):
        method(x, threads=threads)
    return pyperf.perf_counter() - t0


def time_loop(loops: int, N: int) -> float:
    _, _, f, x = field_of(N)
    rows = list(x[:LOOP_POSITIONS])
    t0 = pyperf.perf_counter()
    for _ in range(loops):
        for p in rows:
            f.compute(p)
    return pyperf.perf_counter() - t0


def heyoka_forms(N: int) -> tuple[str, ...]:
    return ("acceleration", "jacobian") if N <= 70 else ("acceleration",)


def time_heyoka(loops: int, N: int, form: str, cores: int) -> float:
    # heyoka spreads an array's positions over every core it may use; for one core this
    # worker is pinned before heyoka starts its thread pool.
    if cores == 1:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    cfunc, inputs = heyoka_peer.loaded((N, form, HEYOKA_BATCH, False), POSITIONS)
    outputs = np.empty((cfunc.nouts, inputs.shape[1]))
    t0 = pyperf.perf_counter()
    for _ in range(loops):
        cfunc(inputs, outputs=outputs)
    return pyperf.perf_counter() - t0


def cpp_lanes() -> dict[str, float]:
    """gravity_benchmark's four-lane rows: minimum ns per call over 5 repetitions."""
    names = "|".join(sorted(set(CPP_ROWS.values())))
    pattern = f"^({names})/({'|'.join(map(str, DEGREES))})$"
    out = subprocess.run(
        [
            str(BUILD / "gravity_benchmark"),
            f"--benchmark_filter={pattern}",
            "--benchmark_repetitions=5",
            "--benchmark_min_time=0.2",
            "--benchmark_format=json",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    rows = json.loads(out)["benchmarks"]
    best: dict[str, float] = {}
    for row in rows:
        if row.get("run_type") != "iteration":
            continue
        name = row["run_name"]
        best[name] = min(best.get(name, float("inf")), row["real_time"])
    return best


def compile_seconds(N: int, form: str) -> float:
    import heyoka as hy

    peer = field_of(N)[0]
    cache = BUILD / "heyoka_cache"
    return heyoka_peer.compile_cfunc(hy, peer, form, HEYOKA_BATCH, cache).compile_seconds


def git(*args: str) -> str:
    return subprocess.run(["git", *args], cwd=HERE.parent, capture_output=True, text=True).stdout


def this_run() -> dict[str, str]:
    """What the results were measured at: commit, date and processor."""
    commit = git("rev-parse", "--short", "HEAD").strip()
    if git("status", "--porcelain", "--untracked-files=no").strip():
        commit += " (with uncommitted changes)"
    return {
        "commit": commit,
        "date": datetime.date.today().isoformat(),
        "processor": heyoka_peer.processor().splitlines()[0].split(":", 1)[1].strip(),
    }


def write_table(suite: pyperf.BenchmarkSuite, cpp: dict[str, float], run: dict[str, str]) -> None:
    def per_position(name: str, count: int) -> float:
        return suite.get_benchmark(name).median() / count * 1e9

    lines = [
        "# Field: many positions at once from NumPy",
        "",
        f"Commit {run['commit']}, {run['date']}, {run['processor']}, {os.cpu_count()} cores; "
        "`make bench-field` (bench/field_numpy.py). ns per position, pyperf medians (C++: the "
        f"minimum of 5 repetitions); k = {POSITIONS:,}.",
        "",
        "| N | form | Field, 1 thread | Field, 2 threads | 2 threads / 1 | C++ lanes | "
        "Field / C++ | Python loop of compute | loop / Field | heyoka.py on arrays, 1 / 2 cores "
        "(compile s) |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for N in DEGREES:
        for form in FORMS:
            one = per_position(f"N={N} {form} threads=1", POSITIONS)
            two = per_position(f"N={N} {form} threads=2", POSITIONS)
            c = cpp.get(f"{CPP_ROWS[form]}/{N}", float("nan")) / 4
            loop = (
                per_position(f"N={N} compute loop", LOOP_POSITIONS)
                if form == "acceleration"
                else None
            )
            hey = ""
            if form in heyoka_forms(N):
                h1 = per_position(f"N={N} heyoka {form} cores=1", POSITIONS)
                h2 = per_position(f"N={N} heyoka {form} cores=2", POSITIONS)
                hey = f"{h1:,.0f} / {h2:,.0f} ({compile_seconds(N, form):.0f})"
            lines.append(
                f"| {N} | {form} | {one:,.0f} | {two:,.0f} | {one / two:.2f}x | {c:,.0f} | "
                f"{one / c:.2f} | {'' if loop is None else f'{loop:,.0f}'} | "
                f"{'' if loop is None else f'{loop / one:.1f}x'} | {hey} |"
            )
    lines += [
        "",
        "Field's rows include converting nothing (float64 C-ordered input), the readout and "
        "writing the outputs; the C++ lanes rows are the series alone. heyoka.py compiles "
        "`model.sh_gravity_acc` (batch size 4) and spreads an array over its thread pool: "
        "pinned to one core, then free on both. Its compile times come from its cache (built "
        "once, with other work running for N = 70 and 360); its Jacobian at N = 360 is left "
        "out (the compact-mode compile is too long for this run).",
        "",
    ]
    TABLE.write_text("\n".join(lines))


def main() -> None:
    global DEGREES, BUILD

    def worker_args(command: list[str], args) -> None:
        command += ["--build", str(args.build), "--degrees", *map(str, args.degrees)]

    runner = pyperf.Runner(add_cmdline_args=worker_args)
    runner.argparser.set_defaults(fast=True)
    runner.argparser.add_argument("--build", type=pathlib.Path, default=BUILD)
    runner.argparser.add_argument("--degrees", type=int, nargs="+", default=list(DEGREES))
    args = runner.parse_args()
    DEGREES, BUILD = tuple(args.degrees), args.build.resolve()
    heyoka_peer.BENCHMARK = BUILD / "gravity_benchmark"
    if not args.worker:
        for N in DEGREES:  # compiled (or loaded) once, before anything is timed
            for form in heyoka_forms(N):
                compile_seconds(N, form)
    benchmarks = []
    for N in DEGREES:
        for form in FORMS:
            for threads in THREADS:
                benchmarks.append(
                    runner.bench_time_func(
                        f"N={N} {form} threads={threads}", time_field, N, form, threads
                    )
                )
        benchmarks.append(runner.bench_time_func(f"N={N} compute loop", time_loop, N))
        for form in heyoka_forms(N):
            for cores in THREADS:
                name = f"N={N} heyoka {form} cores={cores}"
                benchmarks.append(runner.bench_time_func(name, time_heyoka, N, form, cores))
    if args.worker:
        return
    run = this_run()
    suite = pyperf.BenchmarkSuite([b for b in benchmarks if b is not None])
    for benchmark in suite:
        benchmark.update_metadata(run)
    RESULTS.parent.mkdir(exist_ok=True)
    suite.dump(str(RESULTS), replace=True)
    without_machine_paths(RESULTS)
    write_table(suite, cpp_lanes(), run)


if __name__ == "__main__":
    main()
