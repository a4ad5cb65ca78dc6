"""The benchmarks of an older revision and of this tree, side by side in one run.

    compare_revisions.py --base REV [--count time|instructions] [--filter REGEX]
                         [--exclude REGEX] [--rounds K] [--recheck K] [--min-time SECONDS]
                         [--pin CPU] [--output FILE]
    make bench-compare BASE=REV [COUNT=instructions] [FILTER=..] [EXCLUDE=..] [ROUNDS=..]
                       [RECHECK=..] [PIN=..] [OUT=..]

BASE is built in a temporary git worktree (Release, configured as `make configure`
configures, with this tree's .venv CMake and Ninja) into build/compare-<sha>/, which is
kept: a second comparison against the same revision builds nothing, or only the programs
the earlier ones did not need (the revision is checked out again for them where the kept
build was configured from, its files dated back so that nothing already built is
compiled again). This tree's programs are built in BUILD (build/). Both builds read the
coefficient files from the same folder (VELMORA_GRAVITY_DATA).

The machine is shared and noisy, so the two binaries never run far apart in time: each
round runs every benchmark once in each binary, the benchmarks in a shuffled order and
the two binaries of one benchmark in a random order, one process per run
(--benchmark_filter='^NAME$'). Another guest only ever slows a run down, so a binary's
time for a benchmark is its fastest CPU time over the rounds. Rows whose ratio
(current / base) is above the threshold run RECHECK more rounds, and the table gives the
ratio again over all of them: a slowdown that holds shows in both columns.

--count instructions compares what the noise cannot touch: callgrind's instructions per
evaluation of bench/instruction_count in both revisions, for the scalar, generic and
four-lane paths at jet degrees 1-3 and series degrees 8, 20, 70 and 360 (rows named as in
the timing table, scalar<1>/8; --filter and --exclude select among them). Valgrind has no
AVX-512, so there the four-lane path is the 256-bit AVX2 series. About 4 minutes, a third
of it generic<3>/360.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

from instruction_counts import SHORT, count, repeats_for

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
VENV_BIN = ROOT / ".venv" / "bin"
# The programs of each mode; the first must be in both revisions.
PROGRAMS = {
    "time": ("gravity_benchmark", "batch_benchmark"),
    "instructions": ("instruction_count",),
}
BUILT_STAMP = "compare-build-complete"
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# Rows of --count instructions, in the order of the timing table.
COUNT_PATHS = ("scalar", "generic", "lanes")
COUNT_DEGREES = (8, 20, 70, 360)


def git(*args: str, cwd: pathlib.Path = ROOT) -> str:
    return subprocess.run(
        ["git", *args], cwd=cwd, check=True, capture_output=True, text=True
    ).stdout.strip()


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def configure(source: pathlib.Path, build: pathlib.Path) -> None:
    # The configuration of `make configure`.
    subprocess.run(
        [
            str(VENV_BIN / "cmake"),
            "-S",
            str(source),
            "-B",
            str(build),
            "-G",
            "Ninja",
            "-Wno-unused-cli",
            f"-DCMAKE_MAKE_PROGRAM={VENV_BIN / 'ninja'}",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={VENV_BIN / 'python'}",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )


def targets_of(build: pathlib.Path, names: tuple[str, ...] | list[str]) -> list[str]:
    """Those of `names` that the build defines (build.ninja alone is read)."""
    listing = subprocess.run(
        [str(VENV_BIN / "ninja"), "-C", str(build), "-t", "targets", "all"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    known = {line.split(":")[0].strip() for line in listing.splitlines()}
    return [name for name in names if name in known]


def build_targets(build: pathlib.Path, jobs: int, targets: list[str]) -> None:
    subprocess.run(
        [str(VENV_BIN / "cmake"), "--build", str(build), "-j", str(jobs), "--target", *targets],
        check=True,
    )


def require(binaries: dict[str, pathlib.Path], names: tuple[str, ...], where: str) -> None:
    if names[0] not in binaries:
        sys.exit(f"compare_revisions: {where} has no {names[0]} target")


@contextlib.contextmanager
def checkout(sha: str, source: pathlib.Path):
    git("worktree", "add", "--detach", str(source), sha)
    try:
        yield
    finally:
        git("worktree", "remove", "--force", str(source))


def source_of(build: pathlib.Path) -> pathlib.Path:
    """The source folder a build was configured from."""
    cache = (build / "CMakeCache.txt").read_text()
    found = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.MULTILINE)
    if not found:
        sys.exit(f"compare_revisions: {build}/CMakeCache.txt names no source folder")
    return pathlib.Path(found.group(1))


def date_back(source: pathlib.Path, sha: str, build: pathlib.Path) -> None:
    """Dates the checked-out files to before the kept build was configured.

    A fresh checkout is newer than every object of the kept build, and ninja
    would compile them all again from the very same bytes; dated back, only
    what the build lacks is built."""
    committed = int(git("log", "-1", "--format=%ct", sha))
    before = min(committed, int((build / "CMakeCache.txt").stat().st_mtime)) - 1
    for name in git("ls-files", "-z", cwd=source).split("\0"):
        if name:
            os.utime(source / name, (before, before), follow_symlinks=False)


def add_to_kept_build(sha: str, build: pathlib.Path, jobs: int, targets: list[str]) -> None:
    """Builds `targets` into a kept base build whose temporary worktree is gone:
    the revision is checked out again where the build was configured from."""
    source = source_of(build)
    if source.exists():
        sys.exit(f"compare_revisions: {source}, the sources of {build}, is in the way")
    log(f"base {sha[:12]}: adding {' '.join(targets)} to {build} (git worktree in {source})")
    made_parent = not source.parent.exists()
    source.parent.mkdir(parents=True, exist_ok=True)
    try:
        with checkout(sha, source):
            date_back(source, sha, build)
            build_targets(build, jobs, targets)
    finally:
        if made_parent:
            shutil.rmtree(source.parent, ignore_errors=True)


def base_binaries(sha: str, jobs: int, names: tuple[str, ...]) -> dict[str, pathlib.Path]:
    """The base revision's programs, built once into build/compare-<sha>/, which
    is kept; a program an earlier comparison did not build is added to it."""
    build = ROOT / "build" / f"compare-{sha[:12]}"
    stamp = build / BUILT_STAMP
    if stamp.exists():
        built = stamp.read_text().split()
        missing = targets_of(build, [name for name in names if name not in built])
        if missing:
            add_to_kept_build(sha, build, jobs, missing)
            built += missing
            stamp.write_text(" ".join(built) + "\n")
        else:
            log(f"base {sha[:12]}: reusing {build}")
    else:
        shutil.rmtree(build, ignore_errors=True)
        build.parent.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix=f"velmora-base-{sha[:12]}-") as scratch:
            source = pathlib.Path(scratch) / "src"
            log(f"base {sha[:12]}: git worktree in {source}, building into {build}")
            with checkout(sha, source):
                configure(source, build)
                built = targets_of(build, names)
                if built:
                    build_targets(build, jobs, built)
        stamp.write_text(" ".join(built) + "\n")
    binaries = {name: build / name for name in names if name in built}
    require(binaries, names, f"base {sha[:12]}")
    return binaries


def current_binaries(
    build: pathlib.Path, jobs: int, names: tuple[str, ...]
) -> dict[str, pathlib.Path]:
    if not (build / "build.ninja").exists():
        configure(ROOT, build)
    targets = targets_of(build, names)
    if targets:
        build_targets(build, jobs, targets)
    binaries = {name: build / name for name in targets}
    require(binaries, names, str(build))
    return binaries


def list_benchmarks(binary: pathlib.Path, env: dict[str, str]) -> list[str]:
    output = subprocess.run(
        [str(binary), "--benchmark_list_tests=true"],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    # The programs print lines of their own around the list; benchmark names
    # have no spaces.
    return [line.strip() for line in output.splitlines() if re.fullmatch(r"\S+/\S+", line.strip())]


def anchored(name: str) -> str:
    return "^" + re.sub(r"([.^$*+?{}\[\]\\|()])", r"\\\1", name) + "$"


class Runner:
    def __init__(self, min_time: float, repetitions: int, pin: str | None, env: dict[str, str]):
        self.min_time = min_time
        self.repetitions = repetitions
        self.pin = pin
        self.env = env
        self.scratch = tempfile.TemporaryDirectory(prefix="velmora-compare-")

    def cpu_ns(self, binary: pathlib.Path, name: str) -> float:
        out = pathlib.Path(self.scratch.name) / "run.json"
        command = [
            str(binary),
            f"--benchmark_filter={anchored(name)}",
            f"--benchmark_min_time={self.min_time}",
            f"--benchmark_repetitions={self.repetitions}",
            f"--benchmark_out={out}",
            "--benchmark_out_format=json",
        ]
        if self.pin is not None:
            command = ["taskset", "-c", self.pin, *command]
        done = subprocess.run(command, capture_output=True, text=True, env=self.env)
        if done.returncode != 0:
            sys.stderr.write(done.stderr[-2000:])
            raise RuntimeError(f"{' '.join(command)} failed (exit {done.returncode})")
        runs = json.loads(out.read_text())["benchmarks"]
        times = [
            r["cpu_time"] * TO_NS[r.get("time_unit", "ns")]
            for r in runs
            if r["name"] == name and r.get("run_type", "iteration") == "iteration"
        ]
        if not times:
            raise RuntimeError(f"{binary.name} did not run {name}")
        return min(times)


def measure(
    runner: Runner,
    rows: list[tuple[str, str]],
    binaries: dict[str, dict[str, pathlib.Path]],
    rounds: int,
    best: dict[tuple[str, str, str], float],
    rng: random.Random,
) -> None:
    """Runs every row once per round in both binaries; keeps the fastest."""
    for k in range(rounds):
        order = rows[:]
        rng.shuffle(order)
        log(f"  round {k + 1}/{rounds}: {len(order)} benchmarks")
        for program, name in order:
            sides = ["base", "current"]
            rng.shuffle(sides)
            for side in sides:
                t = runner.cpu_ns(binaries[side][program], name)
                key = (side, program, name)
                best[key] = min(best.get(key, float("inf")), t)


def load_average() -> str:
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def name_filter(args: argparse.Namespace):
    selected = re.compile(args.filter) if args.filter else None
    excluded = re.compile(args.exclude) if args.exclude else None

    def wanted(name: str) -> bool:
        return (selected is None or bool(selected.search(name))) and not (
            excluded is not None and excluded.search(name)
        )

    return wanted


def timing_report(
    args: argparse.Namespace, title: str, binaries: dict[str, dict[str, pathlib.Path]]
) -> str:
    recheck = 2 * args.rounds if args.recheck is None else args.recheck
    env = dict(os.environ)
    env.setdefault("VELMORA_GRAVITY_DATA", str(ROOT.parent / "shared" / "data" / "gravity"))

    # Benchmarks in both binaries, and those in only one.
    listed = {
        side: {p: list_benchmarks(path, env) for p, path in progs.items()}
        for side, progs in binaries.items()
    }
    wanted = name_filter(args)

    rows: list[tuple[str, str]] = []
    only: list[str] = []
    for program in PROGRAMS["time"]:
        base_names = listed["base"].get(program)
        current_names = listed["current"].get(program)
        if base_names is None and current_names is None:
            continue
        if base_names is None or current_names is None:
            side = "current" if base_names is None else "base"
            only.append(f"{program}: the whole program, only in {side}")
            continue
        for name in filter(wanted, current_names):
            if name in base_names:
                rows.append((program, name))
            else:
                only.append(f"{program} {name}: only in current")
        only += [
            f"{program} {name}: only in base"
            for name in filter(wanted, base_names)
            if name not in current_names
        ]

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    rng = random.Random(seed)
    runner = Runner(args.min_time, args.repetitions, args.pin, env)
    load_before = load_average()
    started = datetime.datetime.now(datetime.UTC)
    log(f"{len(rows)} benchmarks, {args.rounds} rounds, min time {args.min_time} s")
    best: dict[tuple[str, str, str], float] = {}
    measure(runner, rows, binaries, args.rounds, best, rng)

    def ratio(row: tuple[str, str]) -> float:
        return best[("current", *row)] / best[("base", *row)]

    first = {row: ratio(row) for row in rows}
    slow = [row for row in rows if first[row] > args.threshold] if recheck > 0 else []
    if slow:
        log(f"{len(slow)} rows above {args.threshold}: {recheck} more rounds for them")
        measure(runner, slow, binaries, recheck, best, rng)
    final = {row: ratio(row) for row in rows}
    finished = datetime.datetime.now(datetime.UTC)
    load_after = load_average()

    pinning = f"pinned to CPU {args.pin}" if args.pin is not None else "not pinned"
    out = [
        title,
        f"date: {started:%Y-%m-%d %H:%M} to {finished:%H:%M} UTC",
        f"load average (1, 5, 15 min): before {load_before}, after {load_after}",
        f"runs: {args.rounds} rounds of one process per benchmark and binary, "
        f"{args.repetitions} repetitions of {args.min_time} s each, {pinning}",
        f"filter: {args.filter or '(all)'}; exclude: {args.exclude or '(none)'}; seed {seed}",
        "times: fastest CPU time per iteration over rounds and repetitions, ns; "
        "ratio: current / base",
        f"recheck: rows above {args.threshold} ran {recheck} more rounds; "
        "'recheck' is the ratio over all rounds",
        "",
        f"{'benchmark':<44} {'base ns':>12} {'current ns':>12} {'cur/base':>9} {'recheck':>8}",
    ]
    for program, name in rows:
        row = (program, name)
        again = f"{final[row]:8.3f}" if row in slow else f"{'':8}"
        flag = "  SLOWER" if final[row] > args.threshold else ""
        if row in slow and final[row] <= args.threshold:
            flag = "  (did not hold)"
        label = f"{program.removesuffix('_benchmark')}:{name}"
        out.append(
            f"{label:<44} {best[('base', *row)]:12.1f} {best[('current', *row)]:12.1f} "
            f"{first[row]:9.3f} {again}{flag}"
        )
    if only:
        out += ["", "in one binary only:"] + [f"  {line}" for line in only]
    if rows:
        worst = max(rows, key=lambda row: final[row])
        out += [
            "",
            f"worst ratio: {final[worst]:.3f} ({worst[0].removesuffix('_benchmark')}:{worst[1]}); "
            f"rows above {args.threshold}: {sum(final[r] > args.threshold for r in rows)} "
            f"of {len(rows)}",
        ]
    return "\n".join(out) + "\n"


def count_report(
    args: argparse.Namespace, title: str, binaries: dict[str, dict[str, pathlib.Path]]
) -> str:
    # Under valgrind the processor check is left to choose (valgrind has no
    # AVX-512, so the lanes run the 256-bit series); a VELMORA_SIMD=avx512
    # from the caller would only stop the program.
    env = {name: value for name, value in os.environ.items() if name != "VELMORA_SIMD"}
    wanted = name_filter(args)
    rows = [
        (path, jet_degree, degree)
        for jet_degree in (1, 2, 3)
        for path in COUNT_PATHS
        for degree in COUNT_DEGREES
        if wanted(f"{path}<{jet_degree}>/{degree}")
    ]
    version = subprocess.run(
        ["valgrind", "--version"], check=True, capture_output=True, text=True
    ).stdout.strip()

    def label(row: tuple[str, int, int]) -> str:
        return f"{row[0]}<{row[1]}>/{row[2]}"

    started = datetime.datetime.now(datetime.UTC)
    clock = time.monotonic()
    log(f"{len(rows)} rows, each under callgrind in both binaries")
    counts: dict[tuple[str, str, int, int], float] = {}
    for row in rows:
        log(f"  {label(row)} ({time.monotonic() - clock:.0f} s)")
        for side in ("base", "current"):
            counts[(side, *row)] = count(binaries[side]["instruction_count"], *row, env)
    finished = datetime.datetime.now(datetime.UTC)
    wall = time.monotonic() - clock

    def ratio(row: tuple[str, int, int]) -> float:
        return counts[("current", *row)] / counts[("base", *row)]

    long_repeats = {path: repeats_for(path, SHORT) for path in COUNT_PATHS}
    out = [
        f"{title}: callgrind instruction counts",
        f"date: {started:%Y-%m-%d %H:%M} to {finished:%H:%M} UTC, "
        f"wall time {wall // 60:.0f} min {wall % 60:.0f} s",
        f"counts: {version} --tool=callgrind on bench/instruction_count, instrumentation on "
        "around the evaluations only; the same binary and inputs give the same count",
        f"per evaluation: N < {SHORT}: (count of 1 + R calls - count of 1 call) / R, "
        f"R = {repeats_for('scalar', 0)}, so the first call's one-time work cancels; "
        f"N >= {SHORT}: count of R calls / R, R = "
        + ", ".join(f"{r} ({path})" for path, r in long_repeats.items()),
        "lanes: per lane; valgrind has no AVX-512, so the processor check picks the 256-bit "
        "AVX2 four-lane series (the timing table's lanes256)",
        f"filter: {args.filter or '(all)'}; exclude: {args.exclude or '(none)'}",
        f"ratio: current / base; MORE: rows above {args.threshold}",
        "",
        f"{'benchmark':<20} {'base instr':>14} {'current instr':>14} {'cur/base':>9}",
    ]
    for row in rows:
        flag = "  MORE" if ratio(row) > args.threshold else ""
        out.append(
            f"{label(row):<20} {counts[('base', *row)]:14.0f} "
            f"{counts[('current', *row)]:14.0f} {ratio(row):9.4f}{flag}"
        )
    if rows:
        worst = max(rows, key=ratio)
        out += [
            "",
            f"worst ratio: {ratio(worst):.4f} ({label(worst)}); rows above {args.threshold}: "
            f"{sum(ratio(row) > args.threshold for row in rows)} of {len(rows)}",
        ]
    else:
        out += ["", "no row matches the filter"]
    return "\n".join(out) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", required=True, help="the older revision (any git revision)")
    parser.add_argument("--build", default=str(ROOT / "build"), help="this tree's build folder")
    parser.add_argument(
        "--count",
        choices=tuple(PROGRAMS),
        default="time",
        help="what is compared: CPU time, or callgrind instructions per evaluation",
    )
    parser.add_argument("--filter", default="", help="only benchmarks whose name matches")
    parser.add_argument("--exclude", default="", help="leave out benchmarks whose name matches")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument(
        "--recheck", type=int, default=None, help="more rounds for slow rows (default 2*rounds)"
    )
    parser.add_argument("--threshold", type=float, default=1.03)
    parser.add_argument("--min-time", type=float, default=0.03, help="seconds per repetition")
    parser.add_argument("--repetitions", type=int, default=3, help="repetitions per process")
    parser.add_argument("--pin", default=None, help="taskset -c CPU for every run")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--output", default=None, help="also write the report to this file")
    args = parser.parse_args()
    if args.count == "instructions" and shutil.which("valgrind") is None:
        sys.exit("compare_revisions: --count instructions runs valgrind, which is not installed")

    base_sha = git("rev-parse", "--verify", f"{args.base}^{{commit}}")
    head_sha = git("rev-parse", "HEAD")
    dirty = bool(git("status", "--porcelain", "--untracked-files=no"))
    current_label = head_sha[:7] + (" + uncommitted changes" if dirty else "")
    title = f"bench-compare: base {base_sha[:7]} against current {current_label}"

    programs = PROGRAMS[args.count]
    binaries = {
        "base": base_binaries(base_sha, args.jobs, programs),
        "current": current_binaries(pathlib.Path(args.build), args.jobs, programs),
    }
    if args.count == "time":
        text = timing_report(args, title, binaries)
    else:
        text = count_report(args, title, binaries)
    sys.stdout.write(text)
    if args.output:
        pathlib.Path(args.output).write_text(text)


if __name__ == "__main__":
    main()
