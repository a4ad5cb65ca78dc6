"""Runs the benchmarks of `make bench` and writes their tables, with the date,
processor and compiler of the run, to bench/results.md (and to the terminal).

    write_results.py BUILD_DIR [--peer_rounds=K] [benchmark flags...]

The heyoka peer runs K alternating rounds (default: the flags' repetitions):
its ratios swing more from round to round than one binary's times do, so
`make bench` gives it more.
"""

import datetime
import os
import pathlib
import platform
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

NOTES = """## Reading the tables

- *generic*: the series with every jet product read straight off the monomial table, the
  bit-for-bit baseline; *scalar* and the four-lane forms give exactly its bits.
- *4-lane*: four positions at once, in 512-bit registers where the processor has AVX-512
  (the level chosen at import, `VELMORA_SIMD`); *4ln-256*: the same form in 256-bit registers.
  Both are given per position.
- *peer*: GeographicLib's `SphericalHarmonic` (FULL normalisation, radius 1) value and gradient;
  for the Jacobian, central differences of its gradient (six gradient calls).
- *heyoka*: heyoka's `model.sh_gravity_acc` of the same field, and its Jacobian by `diff_tensors`,
  compiled as functions of batch size 1, 4 and 8 (`bench/heyoka_peer.py`, the `bench` dependency
  group), against our scalar, four-lane 256-bit and eight-lane (acceleration) or four-lane 512-bit
  (Jacobian) forms, per position; *mode* is heyoka's (compact mode where plain mode's compile is
  impractical), *compile s* the first build's time (later runs load it from the build directory).
  Both sides run on one CPU (heyoka's thread pool would otherwise spread a call over every core);
  rounds alternate the two sides; the fastest round counts. On a processor with AVX-512, heyoka's
  batch 4 uses its 32 vector registers, which our 256-bit series never has; batch *4 avx2* is
  heyoka compiled as for an AVX2 processor (the compile runs under `qemu-x86_64 -cpu Haswell`,
  *compile s* emulated), run natively.
- *bound*: the jet products' fused multiply-adds (28, 112 and 336 per term of the series) at 2
  per cycle at the measured clock; *peak%*: the scalar form's share of it; *4ln%* and *256%*:
  the four-lane forms', per lane, of a quarter of it. The scalar forms pack several products
  into one vector instruction, so they can pass 100%. The line above the table gives the rate
  of a loop of nothing but fused multiply-adds on the same machine: where wide vector work
  lowers the clock, not even that loop reaches the bound.
- Near the poles the sectoral terms pass through the subnormal range, part of the fixed
  arithmetic (never flushed to zero), hence the latitude table.
- Every benchmark runs five times, the repetitions interleaved at random, and the tables give
  the fastest of the five: another guest on the machine only ever slows a run down.
"""


def processor() -> str:
    text = pathlib.Path("/proc/cpuinfo").read_text()
    model = re.search(r"^model name\s*:\s*(.+)$", text, re.M)
    flags = re.search(r"^flags\s*:\s*(.+)$", text, re.M)
    features = [f for f in ("avx2", "fma", "avx512f") if flags and f in flags.group(1).split()]
    cores = os.cpu_count()
    name = model.group(1).strip() if model else platform.processor()
    return f"{name}, {cores} logical cores, {' '.join(features)}"


def compiler(build: pathlib.Path) -> str:
    cache = (build / "CMakeCache.txt").read_text()
    path = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache, re.M).group(1)
    version = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
    return version.splitlines()[0]


def tables(command: list[str], first_line: str) -> str:
    """The program's output from the line starting with `first_line` on
    (Google Benchmark's own lines go to the terminal only)."""
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    sys.stdout.write(result.stdout)
    lines = result.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.lstrip().startswith(first_line))
    return "\n".join(lines[start:]).strip("\n")


def main() -> None:
    build = pathlib.Path(sys.argv[1])
    flags = [f for f in sys.argv[2:] if not f.startswith("--peer_rounds=")]
    peer_flags = flags
    for f in sys.argv[2:]:
        if f.startswith("--peer_rounds="):
            rounds = f.split("=", 1)[1]
            peer_flags = [g for g in flags if not g.startswith("--benchmark_repetitions=")]
            peer_flags.append(f"--benchmark_repetitions={rounds}")
    simd = os.environ.get("VELMORA_SIMD", "best available")
    sections = [
        (
            "Series: ns per evaluation",
            tables([str(build / "gravity_benchmark"), *flags], "measured clock"),
        ),
        (
            "Batched operations",
            tables([str(build / "batch_benchmark"), *flags], "Batched operations"),
        ),
        (
            "heyoka: ns per position",
            tables(
                [sys.executable, str(HERE / "heyoka_peer.py"), str(build), *peer_flags], "heyoka"
            ),
        ),
        (
            "Instruction counts",
            tables([sys.executable, str(HERE / "instruction_counts.py"), str(build)], "callgrind"),
        ),
    ]
    now = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC")
    out = [
        "# Benchmark results",
        "",
        "Written by `make bench`; every figure below comes from one run.",
        "",
        f"- date: {now}",
        f"- processor: {processor()}",
        f"- compiler: {compiler(build)}",
        f"- lane series: VELMORA_SIMD={simd}",
        f"- benchmark flags: {' '.join(flags)}",
        f"- heyoka peer: {' '.join(peer_flags)}",
        "",
        NOTES.rstrip("\n"),
    ]
    for title, body in sections:
        out += ["", f"## {title}", "", "```", body, "```"]
    (HERE / "results.md").write_text("\n".join(out) + "\n")
    print(f"\nwritten to {HERE / 'results.md'}")


if __name__ == "__main__":
    main()
