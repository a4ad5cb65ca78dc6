"""The long fuzzers of `make fuzz`: each fuzz test named (tests/python/test_*_fuzz.py) run chunk
after chunk, each chunk a fresh interpreter with its own seed (1, 2, 3, ...), `--jobs` chunks at
a time, the tests taking turns, until the time budget is spent.

A chunk that fails, crashes or outlives `--chunk-timeout` (a hang) stops the run and prints its
seed and output: `VELMORA_FUZZ_SEED=<seed> VELMORA_FUZZ_EXAMPLES=<chunk> pytest <test file>`
repeats it (and hypothesis shrinks it). Chunks already started when the budget runs out are
finished. Each test ends by printing its tally: "<name> fuzz: <count> <cases>: <outcome> <count>,
..."."""

import argparse
import collections
import os
import pathlib
import re
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
TALLY = re.compile(r"(\w+) fuzz: (\d+) \w+: (.*)")


def start_chunk(test, seed, examples):
    env = dict(os.environ, VELMORA_FUZZ_SEED=str(seed), VELMORA_FUZZ_EXAMPLES=str(examples))
    command = [sys.executable, "-m", "pytest", test, "-q", "-s", "-p", "no:cacheprovider"]
    return subprocess.Popen(
        command, cwd=REPO, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("tests", nargs="+", help="fuzz test files")
    parser.add_argument("--budget-seconds", type=float, default=600)
    parser.add_argument("--chunk", type=int, default=5000, help="examples per chunk")
    parser.add_argument("--chunk-timeout", type=float, default=900)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()

    began = time.monotonic()
    outcomes = collections.Counter()
    running = {}
    next_seed = 1
    chunks = 0
    while True:
        while len(running) < args.jobs and time.monotonic() - began < args.budget_seconds:
            test = args.tests[next_seed % len(args.tests)]
            running[next_seed] = (test, start_chunk(test, next_seed, args.chunk))
            next_seed += 1
        if not running:
            break
        seed, (test, process) = next(iter(running.items()))
        del running[seed]
        try:
            output, _ = process.communicate(timeout=args.chunk_timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
            output += f"\n(no end after {args.chunk_timeout:.0f} s: a hang)"
        match = TALLY.search(output)
        if process.returncode != 0 or not match:
            print(output[-6000:])
            print(f"fuzz: {test} seed {seed} failed with return code {process.returncode}")
            for _, other in running.values():
                other.kill()
            return 1
        chunks += 1
        for part in match.group(3).split(", "):
            name, count = part.split()
            outcomes[f"{match.group(1)} {name}"] += int(count)
    elapsed = time.monotonic() - began
    detail = ", ".join(f"{name} {count}" for name, count in sorted(outcomes.items()))
    print(
        f"fuzz: {sum(outcomes.values())} cases in {chunks} chunks"
        f" (seeds 1-{next_seed - 1}) in {elapsed:.0f} s: {detail}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
