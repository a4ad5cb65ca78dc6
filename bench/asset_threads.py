"""What a second thread gives ASSET's optimiser, with and without Intel OpenMP's spin-wait.

    python bench/asset_threads.py [--rounds K] [--segments S ...] [--out FILE]
    (make bench-asset-threads [ROUNDS=K])

The workload is the optimisation of bench/asset_benchmark.py: the minimum-time low-thrust raise
under EGM96 turning with the Earth, LGL3 collocation, PSIOPT's solve then optimize. Fields:
ASSET's own J2 term and ours at N = 4 (short function phases: the field costs little, whoever
computes it), ours at N = 20 and 70. Settings:

  1 thread            phase.setThreads(1, 1), optimizer.QPThreads = 1
  2 threads           setThreads(2, 2), QPThreads = 2
  2, QPThreads 1      setThreads(2, 2), QPThreads = 1
  2, KMP_BLOCKTIME=0  setThreads(2, 2), QPThreads = 2, KMP_BLOCKTIME=0 set before asset_asrl
                      is imported

After each sparse factorisation, Intel OpenMP's threads (ASSET's factorisation runs on MKL)
spin for KMP_BLOCKTIME (200 ms by default) waiting for more work, taking the core that ASSET's
function threads need next; QPThreads = 1 or KMP_BLOCKTIME=0 takes that spin away. Every run is
a fresh process (the OpenMP runtime reads KMP_BLOCKTIME once, at load), the settings of a round
in shuffled order; the table keeps each case's fastest wall time of solve + optimize and gives
the one-thread time over it. Needs a quiet machine with two cores or more: on a shared one the
ratios mean little. The table, with the date, processor and command, goes to --out.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import random
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SETTINGS = {
    "1 thread": {"threads": 1, "qp_threads": 1, "env": {}},
    "2 threads": {"threads": 2, "qp_threads": 2, "env": {}},
    "2, QPThreads 1": {"threads": 2, "qp_threads": 1, "env": {}},
    "2, KMP_BLOCKTIME=0": {"threads": 2, "qp_threads": 2, "env": {"KMP_BLOCKTIME": "0"}},
}
FIELDS = (("asset-j2", 2), ("ours", 4), ("ours", 20), ("ours", 70))


def child(case: dict) -> None:
    """One optimisation in this process; prints its wall time and result as JSON."""
    sys.path.insert(0, str(HERE))
    import velmora_harmonics as vh
    from asset_benchmark import GRAVITY_DATA, Bench

    field = vh.read_coefficients(GRAVITY_DATA / "EGM96.cof", degree=max(case["degree"], 2))
    bench = Bench(field)
    harmonics = bench.harmonics(case["alternative"], case["degree"])
    result = bench.optimise(
        harmonics, bench.raise_guess(), case["threads"], case["qp_threads"], case["segments"]
    )
    print(
        json.dumps(
            {
                "wall": result["wall"],
                "flag": str(result["flag"]),
                "iterations": result["iterations"],
                "objective": result["objective"],
            }
        )
    )


def run_case(case: dict, env: dict[str, str]) -> dict:
    environment = {**os.environ, **env, "BENCH_PRINT_LEVEL": "3"}
    if "KMP_BLOCKTIME" not in env:
        environment.pop("KMP_BLOCKTIME", None)  # the runtime's default unless the case sets it
    out = subprocess.run(
        [sys.executable, __file__, "--child", json.dumps(case)],
        capture_output=True,
        text=True,
        env=environment,
        check=False,
    )
    if out.returncode != 0:
        sys.exit(f"asset_threads: {case} failed:\n{out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def processor() -> str:
    text = pathlib.Path("/proc/cpuinfo").read_text()
    model = re.search(r"^model name\s*:\s*(.*)$", text, re.MULTILINE)
    name = model.group(1).strip() if model else platform.processor()
    return f"{name}, {os.cpu_count()} logical cores"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=5, help="runs of every case (default 5)")
    parser.add_argument(
        "--segments", type=int, nargs="+", default=[64], help="LGL3 segments (default 64)"
    )
    parser.add_argument(
        "--out", type=pathlib.Path, default=HERE / "asset_threads.txt", help="the table's file"
    )
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return

    cases = [
        (alternative, degree, segments, name)
        for alternative, degree in FIELDS
        for segments in args.segments
        for name in SETTINGS
    ]
    best: dict[tuple, dict] = {}
    for round_ in range(args.rounds):
        order = cases[:]
        random.Random(round_).shuffle(order)
        for alternative, degree, segments, name in order:
            setting = SETTINGS[name]
            case = {
                "alternative": alternative,
                "degree": degree,
                "segments": segments,
                "threads": setting["threads"],
                "qp_threads": setting["qp_threads"],
            }
            result = run_case(case, setting["env"])
            key = (alternative, degree, segments, name)
            if key not in best or result["wall"] < best[key]["wall"]:
                best[key] = result
        print(f"round {round_ + 1} of {args.rounds} done", flush=True)

    commit = subprocess.run(
        ["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"], capture_output=True, text=True
    ).stdout.strip()
    lines = [
        "What a second thread gives ASSET's optimiser (bench/asset_threads.py)",
        "",
        f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"- processor: {processor()}",
        f"- commit: {commit or 'unknown'}",
        f"- command: python bench/asset_threads.py --rounds {args.rounds} "
        f"--segments {' '.join(map(str, args.segments))}",
        "- workload: the low-thrust raise of bench/asset_benchmark.py, solve + optimize; fastest "
        f"of {args.rounds} runs, each in its own process; in brackets the one-thread time over it",
        "",
    ]
    names = list(SETTINGS)
    header = f"{'field':<10} {'N':>3} {'segs':>5} | " + " | ".join(f"{n:>20}" for n in names)
    lines += [header, "-" * len(header)]
    for alternative, degree in FIELDS:
        for segments in args.segments:
            one = best[(alternative, degree, segments, "1 thread")]["wall"]
            cells = []
            for name in names:
                result = best[(alternative, degree, segments, name)]
                flag = "" if result["flag"].endswith("CONVERGED") else " !"
                cells.append(f"{result['wall']:8.3f} s ({one / result['wall']:4.2f}x){flag}")
            label = "ASSET J2" if alternative == "asset-j2" else "ours"
            lines.append(
                f"{label:<10} {degree:>3} {segments:>5} | " + " | ".join(f"{c:>20}" for c in cells)
            )
    lines += ["", "(! marks a run that did not converge)"]
    text = "\n".join(lines) + "\n"
    print(text)
    args.out.write_text(text)


if __name__ == "__main__":
    main()
