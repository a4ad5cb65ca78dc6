"""This tree's benchmarks against an older revision's.

    compare_revisions.py --base REV [--count time|instructions] [--filter REGEX]
                         [--repetitions K] [--min-time S] [--output FILE]
    make bench-compare BASE=REV [COUNT=instructions] [FILTER=..] [OUT=..]
                       [BENCH_REPETITIONS=..] [BENCH_MIN_TIME=..]

BASE is built once, from a temporary git worktree, into build/compare-<sha>/ (kept for the
next comparison). Both builds are configured by this tree's CMakePresets.json, preset
`release` (what `make configure` uses), whether or not BASE has the file; the tools it names
under ${sourceDir} are this checkout's. This tree's programs are built in BUILD.

--count time: Google Benchmark's compare.py (Debian's libbenchmark-tools) runs each
program of both builds with K repetitions and prints, per benchmark, the change in time
and the p-value of a Mann-Whitney U test over the repetitions; a change whose p-value is
above 0.05 is noise.

--count instructions: callgrind's instructions per evaluation of bench/instruction_count in
both builds (instruction_counts.py), for the scalar, generic and four-lane paths at jet
degrees 1-3 and series degrees 8, 20, 70 and 360; rows over 3% more are flagged. Valgrind
has no AVX-512, so the four-lane path is the 256-bit AVX2 series there.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from instruction_counts import count

ROOT = pathlib.Path(__file__).resolve().parents[1]
VENV_BIN = ROOT / ".venv" / "bin"
COMPARE = pathlib.Path("/usr/share/benchmark/compare.py")
PROGRAMS = {
    "time": ("gravity_benchmark", "batch_benchmark"),
    "instructions": ("instruction_count",),
}
THRESHOLD = 1.03
PRESET = "release"


def git(*args: str, cwd: pathlib.Path = ROOT) -> str:
    done = subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True)
    return done.stdout.strip()


def preset_arguments(name: str = PRESET) -> list[str]:
    """The configure preset `name` of this tree's CMakePresets.json as command-line arguments:
    its generator, its cache variables (its parents' first) and its unused-variable warning.
    A base revision may predate the file, so the preset is read here rather than given to
    `cmake --preset`; ${sourceDir} is this checkout, whose .venv holds the tools."""
    presets = json.loads((ROOT / "CMakePresets.json").read_text())["configurePresets"]
    by_name = {p["name"]: p for p in presets}

    def lineage(preset: dict) -> list[dict]:
        parents = preset.get("inherits", [])
        parents = [parents] if isinstance(parents, str) else parents
        return [q for parent in parents for q in lineage(by_name[parent])] + [preset]

    generator, cache, unused_cli = None, {}, True
    for preset in lineage(by_name[name]):
        generator = preset.get("generator", generator)
        cache.update(preset.get("cacheVariables", {}))
        unused_cli = preset.get("warnings", {}).get("unusedCli", unused_cli)
    arguments = ["-G", generator] if generator else []
    for key, entry in cache.items():
        typed = entry if isinstance(entry, dict) else {"value": entry}
        value = typed["value"]
        value = ("TRUE" if value else "FALSE") if isinstance(value, bool) else value
        if "$" in value.replace("${sourceDir}", ""):
            raise SystemExit(f"CMakePresets.json: {key}: only ${{sourceDir}} is expanded here")
        name = f"{key}:{typed['type']}" if "type" in typed else key
        arguments.append(f"-D{name}={value.replace('${sourceDir}', str(ROOT))}")
    return arguments + ([] if unused_cli else ["-Wno-unused-cli"])


def build(source: pathlib.Path, folder: pathlib.Path, targets: tuple[str, ...], jobs: int) -> None:
    if not (folder / "build.ninja").exists():
        cmake = [str(VENV_BIN / "cmake"), "-S", str(source), "-B", str(folder)]
        subprocess.run([*cmake, *preset_arguments()], check=True, stdout=subprocess.DEVNULL)
    command = [str(VENV_BIN / "cmake"), "--build", str(folder), "-j", str(jobs), "--target"]
    subprocess.run([*command, *targets], check=True)


def base_build(sha: str, targets: tuple[str, ...], jobs: int) -> pathlib.Path:
    """build/compare-<sha>/ with `targets`, built from a temporary worktree when missing."""
    folder = ROOT / "build" / f"compare-{sha[:12]}"
    if all((folder / t).exists() for t in targets):
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    with tempfile.TemporaryDirectory(prefix=f"velmora-base-{sha[:12]}-") as scratch:
        source = pathlib.Path(scratch) / "src"
        git("worktree", "add", "--detach", str(source), sha)
        try:
            build(source, folder, targets, jobs)
        finally:
            git("worktree", "remove", "--force", str(source))
    return folder


def timing(args: argparse.Namespace, base: pathlib.Path, current: pathlib.Path) -> str:
    out = []
    for program in PROGRAMS["time"]:
        listing = [
            str(current / program),
            "--benchmark_list_tests",
            f"--benchmark_filter={args.filter}",
        ]
        if not subprocess.run(listing, capture_output=True, text=True).stdout.strip():
            continue  # no row of this program matches
        command = [str(VENV_BIN / "python"), str(COMPARE), "--no-color", "-a", "benchmarks"]
        command += [str(base / program), str(current / program)]
        command += [f"--benchmark_repetitions={args.repetitions}"]
        command += [
            f"--benchmark_min_time={args.min_time}",
            "--benchmark_enable_random_interleaving",
        ]
        command.append(f"--benchmark_filter={args.filter}")
        done = subprocess.run(command, check=True, capture_output=True, text=True)
        out += [f"## {program}", "", " ".join(command), "", done.stdout.split("Comparing", 1)[-1]]
    return "\n".join(out)


def instructions(args: argparse.Namespace, base: pathlib.Path, current: pathlib.Path) -> str:
    # The processor check chooses under valgrind (no AVX-512): the 256-bit series.
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_SIMD"}
    wanted = re.compile(args.filter)
    out = [f"{'path':<20} {'base instr':>14} {'current instr':>14} {'cur/base':>9}"]
    worst = (0.0, "")
    for jet_degree in (1, 2, 3):
        for path in ("scalar", "generic", "lanes"):
            for degree in (8, 20, 70, 360):
                label = f"{path}<{jet_degree}>/{degree}"
                if not wanted.search(label):
                    continue
                old = count(base / "instruction_count", path, jet_degree, degree, env)
                new = count(current / "instruction_count", path, jet_degree, degree, env)
                flag = "  MORE" if new / old > THRESHOLD else ""
                out.append(f"{label:<20} {old:14.0f} {new:14.0f} {new / old:9.4f}{flag}")
                print(out[-1], file=sys.stderr, flush=True)
                worst = max(worst, (new / old, label))
    out.append(f"\nworst ratio: {worst[0]:.4f} ({worst[1]}); MORE: above {THRESHOLD}")
    return "\n".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", required=True, help="the older revision")
    parser.add_argument("--build", default=str(ROOT / "build"), help="this tree's build folder")
    parser.add_argument("--count", choices=tuple(PROGRAMS), default="time")
    parser.add_argument("--filter", default=".", help="only benchmarks whose name matches")
    parser.add_argument("--repetitions", type=int, default=9, help="per benchmark (U test: 9+)")
    parser.add_argument("--min-time", type=float, default=0.05, help="seconds per repetition")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--output", default=None, help="also write the report to this file")
    args = parser.parse_args()

    sha = git("rev-parse", "--verify", f"{args.base}^{{commit}}")
    head = git("rev-parse", "--short", "HEAD")
    dirty = " + uncommitted changes" if git("status", "--porcelain", "--untracked-files=no") else ""
    targets = PROGRAMS[args.count]
    base = base_build(sha, targets, args.jobs)
    current = pathlib.Path(args.build)
    build(ROOT, current, targets, args.jobs)
    processor = re.search(r"model name\s*:\s*(.*)", pathlib.Path("/proc/cpuinfo").read_text())
    head_lines = [
        f"# bench-compare: base {sha[:7]} against {head}{dirty} ({args.count})",
        f"date: {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC; "
        f"processor: {processor.group(1) if processor else 'unknown'}",
        f"command: {' '.join(sys.argv)}",
        "",
    ]
    report = timing if args.count == "time" else instructions
    text = "\n".join(head_lines) + report(args, base, current) + "\n"
    sys.stdout.write(text)
    if args.output:
        pathlib.Path(args.output).write_text(text)


if __name__ == "__main__":
    main()
