"""Runs the benchmarks of `make bench` and writes what they measured.

    write_results.py BUILD [benchmark flags...]

Each Google Benchmark program writes its JSON to bench/results/<program>.json, with the
commit and the command in its context. bench/results.md then gives, under the commit,
date, processor and command, every row's fastest repetition (Google Benchmark's `min`
statistic) per call and per position, its jet products' fused multiply-adds per cycle
at the context's clock and, for the AVX2 lane forms, the bound of their whole operation
mix on this processor's pipes (`mix_bounds`); then the instruction counts
(instruction_counts.py) and the heyoka peer (heyoka_peer.py), as they print them.
"""

import collections
import datetime
import json
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"
PROGRAMS = ("gravity_benchmark", "batch_benchmark")


def git(*args: str) -> str:
    return subprocess.run(["git", *args], capture_output=True, text=True, cwd=HERE).stdout.strip()


def processor() -> str:
    cpu = re.search(r"model name\s*:\s*(.*)", pathlib.Path("/proc/cpuinfo").read_text())
    return cpu.group(1) if cpu else "unknown"


def run(build: pathlib.Path, program: str, flags: list[str], commit: str, command: str) -> dict:
    """The program's JSON, its context naming the commit (Google Benchmark's flag), the
    processor and the command (added here: a context value given by flag may hold no '=' or
    ',', and Google Benchmark records no processor name)."""
    out = RESULTS / f"{program}.json"
    subprocess.run(
        [str(build / program), *flags, f"--benchmark_out={out}", "--benchmark_out_format=json"]
        + [f"--benchmark_context=commit={commit}"],
        check=True,
    )
    report = json.loads(out.read_text())
    report["context"]["processor"] = processor()
    report["context"]["command"] = command
    out.write_text(json.dumps(report, indent=2) + "\n")
    return report


def step_counts(degree: int) -> dict[str, int]:
    """The steps of each shape in a series of degree and order N with its zeros known (the
    order loop of gravity/series_driver.hpp; the rows of operation_mix<D>)."""
    n = degree
    return {
        "order_zero_opening": 1,
        "order_zero": n - 1,
        "sectoral_step": n,
        "sectoral_term": n - 1,
        "opening": n - 1,
        "full": (n - 1) * (n - 2) // 2,
    }


def pipe_cycles(fma: float, mul: float, add: float) -> float:
    """The fewest cycles in which this processor's pipes issue that arithmetic, 256 bits
    wide: AMD's Zen cores run FMAs and multiplications on two pipes and additions on two
    others; Intel's cores since Haswell run all three on the same two (Haswell's one
    adding port never binds for these mixes)."""
    if re.search(r"vendor_id\s*:\s*AuthenticAMD", pathlib.Path("/proc/cpuinfo").read_text()):
        return max(fma + mul, add) / 2
    return (fma + mul + add) / 2


def mix_bounds(fastest: dict[str, float], counts: dict[str, dict]) -> dict[str, float]:
    """Nanoseconds that the pipes allow each operation_mix row and, per position, each AVX2
    lane row: every step's arithmetic (the counters of operation_mix<D>/shape) summed over
    the series' steps, over four lanes, at the clock that fma_chains_256 measures (two FMAs
    a cycle on every one of these processors). Set-up and memory are not counted."""
    if "fma_chains_256" not in fastest:
        return {}
    ns_per_cycle = fastest["fma_chains_256"] / (counts["fma_chains_256"]["fma"] / 2)
    step_ns = {}
    for name, row in counts.items():
        if name.startswith("operation_mix<"):
            step_ns[name] = pipe_cycles(row["fma"], row["mul"], row["add"]) * ns_per_cycle
    bounds = dict(step_ns)
    for name in fastest:
        found = re.fullmatch(r"(lanes256|lanes|eight_lanes)<(\d)>/(\d+)", name)
        shapes = step_counts(int(found[3])) if found else {}
        mix = {shape: step_ns.get(f"operation_mix<{found[2]}>/{shape}") for shape in shapes}
        if found and all(mix.values()):
            bounds[name] = sum(count * mix[shape] for shape, count in shapes.items()) / 4
    return bounds


def table(report: dict) -> list[str]:
    """One row per benchmark: its `min` time, and per position and FMA per cycle from
    the counts per iteration of its first repetition (items_per_second and fma are
    rates over CPU time)."""
    first: dict[str, dict] = {}
    fastest: dict[str, float] = collections.defaultdict(float)
    # Repetitions interleaved at random: back to the order of registration.
    order = lambda row: (row["family_index"], row["per_family_instance_index"])  # noqa: E731
    for row in sorted(report["benchmarks"], key=order):
        if row["run_type"] == "iteration":
            first.setdefault(row["run_name"], row)
        elif row.get("aggregate_name") == "min":
            assert row["time_unit"] == "ns"
            fastest[row["run_name"]] = row["real_time"]
    ghz = report["context"]["mhz_per_cpu"] / 1000
    # The 512-bit series has no bound here: `lanes` and `eight_lanes` only where they run AVX2.
    wide = report["context"].get("lane_series") != "avx2"
    counts = {
        name: {k: row.get(k, 0) * row["cpu_time"] * 1e-9 for k in ("fma", "mul", "add")}
        for name, row in first.items()
    }
    bounds = mix_bounds(fastest, counts)
    lines = [
        "| benchmark | ns | ns per position | FMA per cycle | mix bound ns | share of mix bound |",
        "|---|---|---|---|---|---|",
    ]
    for name, ns in fastest.items():
        seconds = first[name]["cpu_time"] * 1e-9
        positions = round(first[name].get("items_per_second", 0) * seconds) or 1
        fma = counts[name]["fma"]
        per_position = f"{ns / positions:.1f}" if "items_per_second" in first[name] else ""
        per_cycle = f"{fma / (ns * ghz):.2f}" if fma else ""
        avx2 = not wide or name.startswith(("lanes256", "operation"))
        bound = bounds.get(name) if avx2 else None
        cells = [name, f"{ns:.1f}", per_position, per_cycle]
        cells += [f"{bound:.1f}", f"{bound / (ns / positions):.0%}"] if bound else ["", ""]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def output(command: list[str]) -> list[str]:
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    sys.stdout.write(done.stdout)
    return ["```", done.stdout.strip("\n"), "```"]


def main() -> None:
    build, flags = pathlib.Path(sys.argv[1]), sys.argv[2:]
    commit = git("rev-parse", "--short", "HEAD") + (
        " + changes" if git("status", "-s", "-uno") else ""
    )
    command = "make bench (bench/write_results.py " + " ".join(sys.argv[1:]) + ")"
    RESULTS.mkdir(exist_ok=True)
    reports = {p: run(build, p, flags, commit, command) for p in PROGRAMS}
    context = reports[PROGRAMS[0]]["context"]
    out = [
        "# Benchmark results",
        "",
        f"- commit: {commit}",
        f"- date: {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC",
        f"- processor: {context['processor']}, {context['num_cpus']} logical cores,"
        f" {context['mhz_per_cpu']} MHz; lane series: {context.get('lane_series')}",
        f"- command: `{command}`",
        "- Google Benchmark's JSON, with the same context: `bench/results/`",
        "",
        "`lanes`: the process's instruction set; `lanes256`: the AVX2 series. FMA per cycle:"
        " the jet products' fused multiply-adds, counted per lane, over the fastest time at the"
        " clock of the context (`mhz_per_cpu`, nominal: a turbo clock is faster, so a figure can"
        " pass what the nominal clock allows). `fma_chains_256` is what a loop of nothing but"
        " independent 256-bit fused multiply-adds reaches, counted per instruction: four times"
        " it is the ceiling of a four-lane form. That ceiling counts the products' FMAs"
        " alone; a step also multiplies and adds (the full step of jet degree 1: 28 FMAs,"
        " 24 multiplications, 16 additions), and these share the pipes in ways that differ"
        " between processors. `operation_mix<D>/shape` runs one four-lane step's arithmetic of"
        " each shape on fourteen independent registers. `mix bound`: the time the processor's"
        " pipes need for a row's arithmetic (AMD Zen: FMAs and multiplications on two pipes,"
        " additions on two others; Intel: all three on the same two) at the clock that"
        " `fma_chains_256` measures; for an AVX2 lane row, summed over its series' steps per"
        " position (set-up and memory not counted). `share`: that bound over the row's time,"
        " how much of what the arithmetic allows the row reaches.",
    ]
    for program, report in reports.items():
        out += ["", f"## {program}", "", *table(report)]
    out += ["", "## Instruction counts", ""]
    out += output([sys.executable, str(HERE / "instruction_counts.py"), str(build)])
    out += ["", "## heyoka", ""]
    out += output([sys.executable, str(HERE / "heyoka_peer.py"), str(build), "--quiet"])
    (HERE / "results.md").write_text("\n".join(out) + "\n")
    print(f"\nwritten to {HERE / 'results.md'} and {RESULTS}/")


if __name__ == "__main__":
    main()
