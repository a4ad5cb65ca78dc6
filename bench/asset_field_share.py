"""How much of an ASSET optimisation's wall time is spent inside our module.

    python bench/asset_field_share.py [--runs K] [--rate HZ] [--keep DIR]
    (make bench-asset-share [RUNS=K]; py-spy from the `profile` group of pyproject.toml)

The workload is the N = 70 case of bench/asset_benchmark.py's optimisation: EGM96, the
low-thrust raise, LGL3 on 64 segments, PSIOPT's solve then optimize, one thread. A child
process builds it and runs it under `py-spy record --native --idle`, which samples the
whole stack (Python and native frames) at a fixed wall-clock rate, idle or not. Only the
samples taken inside the timed part count (those whose stack holds the lines of `optimise`
that call PSIOPT's solve and optimize); of those, a sample is the module's when any frame
of it lies in the module's shared object: an evaluation, a Jacobian, an adjoint gradient
or Hessian, a batched form, and whatever they call (libm, memcpy) on their behalf. pip
installs the module stripped, so the child imports the build tree's copy of the same build
(make install-module leaves it in build/cp312-*/), whose symbols py-spy reads itself.

Printed per run: the solve's wall time, the samples in it, the module's samples and their
share, and the module's functions with the most samples (the innermost frame in the
module: where the time goes within it).
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
DEGREE = 70


def child(wall_file: pathlib.Path) -> None:
    """The workload itself, run under py-spy."""
    os.environ.setdefault("BENCH_PRINT_LEVEL", "3")
    sys.path.insert(0, str(HERE))
    unstripped = sorted((HERE.parent / "build").glob("cp312-*/velmora_harmonics_native*.so"))
    if unstripped:
        sys.path.insert(0, str(unstripped[0].parent))
    import asset_benchmark as ab
    import velmora_harmonics as vh
    import velmora_harmonics_native as native

    field = vh.read_coefficients(ab.GRAVITY_DATA / "EGM96.cof", degree=DEGREE)
    bench = ab.Bench(field)
    result = bench.optimise(bench.harmonics("ours", DEGREE), bench.raise_guess())
    summary = {k: result[k] for k in ("wall", "iterations", "objective")}
    summary.update(flag=str(result["flag"]), module=os.path.realpath(native.__file__))
    wall_file.write_text(json.dumps(summary))


def solve_lines() -> set[int]:
    """The lines of asset_benchmark.py's optimise that call PSIOPT: its timed part."""
    text = (HERE / "asset_benchmark.py").read_text().splitlines()
    return {k + 1 for k, line in enumerate(text) if re.search(r"phase\.(solve|optimize)\(\)", line)}


# A frame in py-spy's raw output: "function (file[:line])".
FRAME = re.compile(r"^(?P<function>.*) \((?P<file>[^()]*?)(?::(?P<line>\d+))?\)$")


def split_frames(stack: str) -> list[tuple[str, str, int]]:
    """(function, file, line) per frame, outermost first (line 0: a native frame)."""
    frames = []
    for text in stack.split(";"):
        match = FRAME.match(text)
        if match:
            frames.append((match["function"], match["file"], int(match["line"] or 0)))
        else:
            frames.append((text, "", 0))
    return frames


def analyse(raw: str, module_file: str, lines: set[int]):
    """Samples in the solve, those with a frame in the module, samples elsewhere (set-up,
    other threads), and the module's functions by samples: innermost frame in the module
    (where the time goes) and outermost (the entry ASSET called)."""
    total = ours = outside = 0
    innermost, entry = collections.Counter(), collections.Counter()
    for line in raw.splitlines():
        stack, _, count = line.rpartition(" ")
        if not stack:
            continue
        n = int(count)
        frames = split_frames(stack)
        in_solve = any(
            function.endswith("optimise") and file.endswith("asset_benchmark.py") and at in lines
            for function, file, at in frames
        )
        if not in_solve:
            outside += n
            continue
        total += n
        mine = [function for function, file, _ in frames if os.path.basename(file) == module_file]
        if mine:
            ours += n
            innermost[mine[-1]] += n
            entry[mine[0]] += n
    return total, ours, outside, innermost, entry


def share(part: int, whole: int) -> str:
    """A share in %, with the 95 % interval of a binomial count of that many samples."""
    p = part / whole
    return f"{100.0 * p:.1f} % (+-{196.0 * (p * (1.0 - p) / whole) ** 0.5:.1f})"


def shorten(function: str, width: int = 96) -> str:
    return function if len(function) <= width else function[: width - 3] + "..."


def sample(py_spy: str, rate: int, keep: pathlib.Path | None) -> dict:
    with tempfile.TemporaryDirectory(prefix="velmora-share-") as scratch:
        scratch = pathlib.Path(scratch)
        raw, wall_file = scratch / "samples.txt", scratch / "wall.txt"
        command = [
            py_spy,
            "record",
            "--native",
            "--idle",
            "--rate",
            str(rate),
            "--format",
            "raw",
            "--output",
            str(raw),
            "--",
            sys.executable,
            str(pathlib.Path(__file__).resolve()),
            "--child",
            str(wall_file),
        ]
        started = time.perf_counter()
        done = subprocess.run(command, capture_output=True, text=True)
        elapsed = time.perf_counter() - started
        if done.returncode != 0 or not raw.exists() or not wall_file.exists():
            sys.stderr.write(done.stdout[-3000:] + done.stderr[-3000:])
            sys.exit(f"asset_field_share: py-spy record failed (exit {done.returncode})")
        if keep is not None:
            keep.mkdir(parents=True, exist_ok=True)
            shutil.copy(raw, keep / f"samples-{time.strftime('%H%M%S')}.txt")
        result = json.loads(wall_file.read_text())
        result.update(elapsed=elapsed, raw=raw.read_text())
        return result


def unsampled_wall() -> float:
    """The same solve without py-spy: sampling stops the process at every sample, so the
    wall time under py-spy is longer; the shares are of that longer time."""
    with tempfile.TemporaryDirectory(prefix="velmora-share-") as scratch:
        wall_file = pathlib.Path(scratch) / "wall.txt"
        subprocess.run(
            [sys.executable, str(pathlib.Path(__file__).resolve()), "--child", str(wall_file)],
            check=True,
            capture_output=True,
        )
        return json.loads(wall_file.read_text())["wall"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=1)
    # Every sample stops the process while py-spy unwinds its stack: at 250 Hz the solve
    # took twice as long as without py-spy, at 100 Hz a fifth longer (2-core shared VM,
    # Xeon with AVX-512, December 2026). The shares read 83-91 % at 50-250 Hz.
    parser.add_argument("--rate", type=int, default=100, help="samples per second")
    parser.add_argument("--keep", type=pathlib.Path, help="keep py-spy's raw samples here")
    parser.add_argument("--child", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child)
        return

    py_spy = shutil.which("py-spy", path=str(pathlib.Path(sys.executable).parent)) or shutil.which(
        "py-spy"
    )
    if py_spy is None:
        sys.exit("asset_field_share: needs py-spy (pip install --group profile)")
    version = subprocess.run([py_spy, "--version"], capture_output=True, text=True).stdout.strip()
    print(
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}: EGM96 N = M = {DEGREE}, "
        f"low-thrust raise, LGL3 x 64, solve + optimize, one thread"
    )
    print(f"{version} record --native --idle --rate {args.rate}")
    print(f"load average before: {pathlib.Path('/proc/loadavg').read_text().split()[:3]}")
    all_ours = all_total = 0
    for k in range(args.runs):
        plain = unsampled_wall()
        result = sample(py_spy, args.rate, args.keep)
        module = pathlib.Path(result["module"])
        total, ours, outside, innermost, entry = analyse(result["raw"], module.name, solve_lines())
        if total == 0:
            sys.exit("asset_field_share: no sample inside PSIOPT's solve or optimize")
        if k == 0:
            print(f"module: {module}")
        print(
            f"\nrun {k + 1}: solve wall time {result['wall']:.3f} s "
            f"({result['iterations']} iterations, {result['flag']}, "
            f"objective {result['objective']:.12f}); without py-spy {plain:.3f} s"
        )
        print(
            f"  samples in the solve: {total} (expected about {result['wall'] * args.rate:.0f} "
            f"at {args.rate} Hz); elsewhere (set-up, other threads): {outside}"
        )
        print(f"  samples with a frame in our module: {ours}")
        print(f"  share of the solve in our module: {share(ours, total)}")
        all_ours, all_total = all_ours + ours, all_total + total
        for title, counter in (
            ("innermost frame in the module: where the time goes", innermost),
            ("outermost frame in the module: what ASSET called", entry),
        ):
            print(f"  our functions by samples, {title}:")
            for function, n in counter.most_common(6):
                print(f"    {n:6d} {100.0 * n / total:5.1f} %  {shorten(function)}")
    if args.runs > 1:
        together = share(all_ours, all_total)
        print(f"\nall {args.runs} runs: {all_ours} of {all_total} in our module, {together}")
    print(f"\nload average after: {pathlib.Path('/proc/loadavg').read_text().split()[:3]}")


if __name__ == "__main__":
    main()
