"""High degrees near the sphere: this tree's gravity core against an older revision's, and
GeographicLib, in one run; and the memory of a record.

    high_degree.py --base REV [--repetitions K] [--output FILE]
    make bench-high-degree BASE=REV

bench/high_degree_benchmark.cpp is compiled twice with the same command, once against this
tree's gravity/ and taylor/ and once against BASE's (from a temporary git worktree), and
Google Benchmark's compare.py runs the two programs with interleaved repetitions. BASE's
rows are its plain series, which at these degrees and latitudes leaves orders out; this
tree's carry the extended exponent range. The memory of a record is its four matrices
(C, S and the column factors a, b), and the peak resident size of a process that builds one.
Needs GNU time (Debian's `time`).
"""

from __future__ import annotations

import argparse
import datetime
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
VENV_BIN = ROOT / ".venv" / "bin"
COMPARE = pathlib.Path("/usr/share/benchmark/compare.py")
FLAGS = ["-O3", "-DNDEBUG", "-std=c++17", "-ffp-contract=off", "-fno-fast-math", "-mavx2", "-mfma"]


def git(*args: str) -> str:
    done = subprocess.run(["git", *args], cwd=ROOT, check=True, capture_output=True, text=True)
    return done.stdout.strip()


def compile_against(source: pathlib.Path, out: pathlib.Path) -> None:
    # The gravity core of that revision, whatever its files are called.
    sources = sorted(str(path) for path in (source / "gravity").glob("*.cpp"))
    command = ["g++", *FLAGS, f"-I{source}", "-isystem", "/usr/include/eigen3"]
    command += [str(ROOT / "bench" / "high_degree_benchmark.cpp"), *sources, "-o", str(out)]
    command += ["-lbenchmark", "-lGeographicLib", "-lpthread"]
    subprocess.run(command, check=True)


def record_memory(program: pathlib.Path, degree: int) -> str:
    """The four matrices' size, and the peak resident size (GNU time) of a process that builds
    one record and evaluates it once."""
    matrices = 4 * (degree + 1) ** 2 * 8
    command = ["/usr/bin/time", "-f", "%M", str(program), f"--benchmark_filter=^adjoint/{degree}$"]
    done = subprocess.run(
        [*command, "--benchmark_min_time=0.01"], capture_output=True, text=True, check=True
    )
    peak_kib = int(done.stderr.strip().splitlines()[-1])
    return (
        f"N = {degree}: four matrices {matrices / 2**30:.2f} GiB; "
        f"peak resident {peak_kib / 2**20:.2f} GiB"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", required=True, help="the older revision")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--output", default=None)
    args = parser.parse_args()
    sha = git("rev-parse", "--verify", f"{args.base}^{{commit}}")
    head = git("rev-parse", "--short", "HEAD")
    dirty = " + uncommitted changes" if git("status", "--porcelain", "--untracked-files=no") else ""
    with tempfile.TemporaryDirectory(prefix="velmora-high-degree-") as scratch:
        scratch_dir = pathlib.Path(scratch)
        base_source = scratch_dir / "base"
        git("worktree", "add", "--detach", str(base_source), sha)
        try:
            compile_against(base_source, scratch_dir / "base_program")
        finally:
            git("worktree", "remove", "--force", str(base_source))
        compile_against(ROOT, scratch_dir / "current_program")
        memory = [record_memory(scratch_dir / "current_program", n) for n in (2190, 5400)]
        command = [str(VENV_BIN / "python"), str(COMPARE), "--no-color", "-a", "benchmarks"]
        command += [str(scratch_dir / "base_program"), str(scratch_dir / "current_program")]
        command += [f"--benchmark_repetitions={args.repetitions}", "--benchmark_min_time=0.5"]
        command += ["--benchmark_enable_random_interleaving"]
        done = subprocess.run(command, check=True, capture_output=True, text=True)
    processor = re.search(r"model name\s*:\s*(.*)", pathlib.Path("/proc/cpuinfo").read_text())
    text = "\n".join(
        [
            f"# high degrees near the sphere: base {sha[:7]} against {head}{dirty}",
            f"date: {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC; "
            f"processor: {processor.group(1) if processor else 'unknown'}",
            f"command: {' '.join(sys.argv)}",
            "",
            "Time: compare.py, base program (plain series) against this tree's; the",
            "geographiclib rows are the same library in both programs (their ratio is the noise).",
            # The programs by their names, not this machine's scratch folder.
            done.stdout.split("Comparing", 1)[-1].replace(f"{scratch_dir}/", ""),
            "Memory of a record (this tree):",
            *memory,
            "",
        ]
    )
    sys.stdout.write(text)
    if args.output:
        pathlib.Path(args.output).write_text(text)


if __name__ == "__main__":
    main()
