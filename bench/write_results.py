"""Runs the benchmarks of `make bench` and writes what they measured.

    write_results.py BUILD [benchmark flags...]

Each Google Benchmark program writes its JSON to bench/results/<program>.json, with the
commit and the command in its context. bench/results.md then gives, under the commit,
date, processor and command, every row's fastest repetition (Google Benchmark's `min`
statistic) per call and per position, and its jet products' fused multiply-adds per cycle
at the context's clock; then the instruction counts (instruction_counts.py) and the heyoka
peer (heyoka_peer.py), as they print them.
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
    lines = ["| benchmark | ns | ns per position | FMA per cycle |", "|---|---|---|---|"]
    for name, ns in fastest.items():
        seconds = first[name]["cpu_time"] * 1e-9
        positions = round(first[name].get("items_per_second", 0) * seconds)
        fma = first[name].get("fma", 0) * seconds
        per_position = f"{ns / positions:.1f}" if positions else ""
        per_cycle = f"{fma / (ns * ghz):.2f}" if fma else ""
        lines.append(f"| {name} | {ns:.1f} | {per_position} | {per_cycle} |")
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
        " it is the ceiling of a four-lane form.",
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
