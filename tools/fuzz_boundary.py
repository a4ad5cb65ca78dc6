"""The long boundary fuzz of `make fuzz`: tests/python/test_boundary_fuzz.py
run chunk after chunk, each chunk a fresh interpreter with its own seed
(1, 2, 3, ...), `--jobs` chunks at a time, until the time budget is spent.

A chunk that fails or crashes stops the run and prints its seed and output:
`VELMORA_FUZZ_SEED=<seed> VELMORA_FUZZ_EXAMPLES=<chunk> pytest
tests/python/test_boundary_fuzz.py` repeats it (and hypothesis shrinks it).
Chunks already started when the budget runs out are finished."""

import argparse
import collections
import os
import pathlib
import re
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
TALLY = re.compile(r"boundary fuzz: (\d+) calls: (.*)")


def start_chunk(seed, examples):
    env = dict(os.environ, VELMORA_FUZZ_SEED=str(seed), VELMORA_FUZZ_EXAMPLES=str(examples))
    command = [
        sys.executable,
        "-m",
        "pytest",
        "tests/python/test_boundary_fuzz.py",
        "-q",
        "-s",
        "-p",
        "no:cacheprovider",
    ]
    return subprocess.Popen(
        command, cwd=REPO, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--budget-seconds", type=float, default=1200)
    parser.add_argument("--chunk", type=int, default=10000, help="examples per chunk")
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()

    began = time.monotonic()
    outcomes = collections.Counter()
    running = {}
    next_seed = 1
    chunks = 0
    while True:
        while len(running) < args.jobs and time.monotonic() - began < args.budget_seconds:
            running[next_seed] = start_chunk(next_seed, args.chunk)
            next_seed += 1
        if not running:
            break
        seed, process = next(iter(running.items()))
        output, _ = process.communicate()
        del running[seed]
        match = TALLY.search(output)
        if process.returncode != 0 or not match:
            print(output[-6000:])
            print(f"boundary fuzz: seed {seed} failed with return code {process.returncode}")
            for other in running.values():
                other.kill()
            return 1
        chunks += 1
        for part in match.group(2).split(", "):
            name, count = part.split()
            outcomes[name] += int(count)
    elapsed = time.monotonic() - began
    total = sum(outcomes.values())
    detail = ", ".join(f"{name} {count}" for name, count in sorted(outcomes.items()))
    print(
        f"boundary fuzz: {total} calls in {chunks} chunks (seeds 1-{next_seed - 1})"
        f" in {elapsed:.0f} s: {detail}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
