"""What a second thread gives ASSET's optimiser, with and without Intel OpenMP's spin-wait.

    python bench/asset_threads.py [pyperf options: --processes K, -o FILE, ...]
    (make bench-asset-threads [ROUNDS=K])

The workload is the optimisation of bench/asset_benchmark.py: the minimum-time low-thrust raise
under EGM96 turning with the Earth, LGL3 collocation on 64 segments, PSIOPT's solve then
optimize. Fields: ASSET's own J2 term and ours at N = 4 (short function phases: the field costs
little, whoever computes it), ours at N = 20 and 70. Settings:

  1 thread            phase.setThreads(1, 1), optimizer.QPThreads = 1
  2 threads           setThreads(2, 2), QPThreads = 2
  2, QPThreads 1      setThreads(2, 2), QPThreads = 1
  2, KMP_BLOCKTIME=0  setThreads(2, 2), QPThreads = 2, KMP_BLOCKTIME=0 set before asset_asrl
                      is imported

After each sparse factorisation, Intel OpenMP's threads (ASSET's factorisation runs on MKL)
spin for KMP_BLOCKTIME (200 ms by default) waiting for more work, taking the core that ASSET's
function threads need next; QPThreads = 1 or KMP_BLOCKTIME=0 takes that spin away.

pyperf runs every case in worker processes of its own (the OpenMP runtime reads KMP_BLOCKTIME
once, when the worker first imports asset_asrl), one solve per process, and keeps the values;
the table gives each case's fastest wall time of solve + optimize and the one-thread time over
it, under the date, processor, commit and command. A run that does not converge stops the
benchmark. Needs a quiet machine with two cores or more.
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SETTINGS = {
    "1 thread": (1, 1, None),
    "2 threads": (2, 2, None),
    "2, QPThreads 1": (2, 1, None),
    "2, KMP_BLOCKTIME=0": (2, 2, "0"),
}
FIELDS = (("asset-j2", 2), ("ours", 4), ("ours", 20), ("ours", 70))
SEGMENTS = 64


def solve(loops: int, alternative: str, degree: int, setting: str) -> float:
    """Seconds of `loops` solves of the raise, in this worker process."""
    threads, qp_threads, blocktime = SETTINGS[setting]
    if blocktime is None:
        os.environ.pop("KMP_BLOCKTIME", None)  # the runtime's default
    else:
        os.environ["KMP_BLOCKTIME"] = blocktime
    os.environ["BENCH_PRINT_LEVEL"] = "3"
    sys.path.insert(0, str(HERE))
    import velmora_harmonics as vh
    from asset_benchmark import GRAVITY_DATA, Bench, Converged

    bench = Bench(vh.read_coefficients(GRAVITY_DATA / "EGM96.cof", degree=max(degree, 2)))
    harmonics, guess = bench.harmonics(alternative, degree), bench.raise_guess()
    seconds = 0.0
    for _ in range(loops):
        result = bench.optimise(harmonics, guess, threads, qp_threads, SEGMENTS)
        if result["flag"] != Converged:
            raise SystemExit(f"asset_threads: {alternative} N = {degree}, {setting}: not converged")
        seconds += result["wall"]
    return seconds


def main() -> None:
    import pyperf

    runner = pyperf.Runner(processes=5, values=1, warmups=0, loops=1)
    results = {
        (alternative, degree, setting): runner.bench_time_func(
            f"{alternative} N={degree}, {setting}", solve, alternative, degree, setting
        )
        for alternative, degree in FIELDS
        for setting in SETTINGS
    }
    if runner.args.worker:
        return
    commit = subprocess.run(
        ["git", "-C", str(HERE), "describe", "--always", "--dirty"], capture_output=True, text=True
    ).stdout.strip()
    cpu = re.search(r"model name\s*:\s*(.*)", pathlib.Path("/proc/cpuinfo").read_text())
    lines = [
        "What a second thread gives ASSET's optimiser (bench/asset_threads.py)",
        "",
        f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"- processor: {cpu.group(1) if cpu else 'unknown'}, {os.cpu_count()} logical cores",
        f"- commit: {commit or 'unknown'}",
        f"- command: python {' '.join(sys.argv)}",
        f"- fastest of {runner.args.processes} runs, each in its own process; in brackets the"
        " one-thread time over it",
        "",
        f"{'field':<10} {'N':>3} | " + " | ".join(f"{name:>20}" for name in SETTINGS),
    ]
    for alternative, degree in FIELDS:
        best = {s: min(results[alternative, degree, s].get_values()) for s in SETTINGS}
        cells = [f"{t:8.3f} s ({best['1 thread'] / t:4.2f}x)" for t in best.values()]
        label = "ASSET J2" if alternative == "asset-j2" else "ours"
        lines.append(f"{label:<10} {degree:>3} | " + " | ".join(f"{c:>20}" for c in cells))
    text = "\n".join(lines) + "\n"
    print(text)
    (HERE / "asset_threads.txt").write_text(text)


if __name__ == "__main__":
    main()
