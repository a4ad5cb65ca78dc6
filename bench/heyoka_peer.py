"""heyoka as a peer of our series, side by side in one run: the same field, at the
same positions, acceleration and acceleration + Jacobian, one to eight positions
per evaluation.

    heyoka_peer.py BUILD_DIR [--benchmark_min_time=S] [--benchmark_repetitions=K] ...
    heyoka_peer.py --install

The field, the positions and our values there come from
`gravity_benchmark --peer_field=N` (bench/random_field.hpp); our times from
`gravity_benchmark --timings_only`. heyoka compiles `model.sh_gravity_acc` (mu = 1,
radius 1, C and S of degrees 0 and 1 zero: our series) and, for the Jacobian, the
first-order `diff_tensors` of it, each as a cfunc of batch size 1, 4 and 8. The
compiled functions are pickled into BUILD_DIR/heyoka_cache, so that only the
first run compiles (heyoka's own cache under ~/.cache is switched off, so that
the compile times are real). `--install` installs the heyoka pinned in the `bench` dependency
group of pyproject.toml into this interpreter's environment (nothing when present).

Both sides run on one core, the same one: the process pins itself to one CPU
(the last it may use, or `--cpu=K`) before heyoka loads, and our benchmark
inherits the pin. Left free, heyoka spreads a call's positions over every core
(its thread pool), and its wall time per position would be that of two cores
against our one. The table's line "heyoka CPU time / wall time" shows the pin
held (1.00: one thread at a time).

On a processor with AVX-512, heyoka's batch-4 code uses its 32 vector registers
(AVX-512VL), which our four-lane AVX2 series never has: that series runs only where
there is no AVX-512. So for that form heyoka also compiles its batch-4 functions as
for an AVX2 processor, at N = AVX2_DEGREES: the compile runs under qemu-user's
emulated Haswell (`qemu-x86_64 -cpu Haswell`, whose CPUID is what LLVM reads), and
the pickled machine code then runs here natively; the table's rows "4 avx2" give
it, and the count of AVX-512 instructions in that code (none) is checked.

Rounds alternate ours and heyoka (who goes first alternates too), so a slow
spell on the shared machine hits both; each figure is the fastest over the
rounds. heyoka evaluates POSITIONS positions per call (the 64 benchmark positions
repeated), enough that the Python call costs nothing measurable (the overhead
line shows it), calling it for at least the benchmark's min_time per round and
taking the mean, as a repetition of ours does.
"""

import hashlib
import importlib.metadata
import json
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
DEGREES = (8, 20, 70)
BATCH_SIZES = (1, 4, 8)
FORMS = ("acceleration", "jacobian")
POSITIONS = 4096
# Two double evaluations of the same series agree to a few 1e-15 (the Jacobian,
# relative to its largest element, to some 1e-14 at N = 70): far beyond this, the
# two sides would be timing different fields.
AGREEMENT = 1e-12

# heyoka compiled as for an AVX2 processor: at N = 70 the emulated compile would
# take an hour or more, and there both of heyoka's batch-4 functions are slower
# than our AVX2 series anyway.
AVX2_EMULATOR = ("qemu-x86_64", "-cpu", "Haswell")
AVX2_DEGREES = (8, 20)
# Set in the emulated child, which compiles instead of starting another child.
EMULATED = "VELMORA_HEYOKA_EMULATED"

# Ours against heyoka's batch size: the benchmark and the lanes it evaluates at once.
OURS = {
    ("acceleration", 1): ("scalar<1>", 1),
    ("acceleration", 4): ("lanes256<1>", 4),
    ("acceleration", 8): ("eight_lanes<1>", 8),
    ("jacobian", 1): ("scalar<2>", 1),
    ("jacobian", 4): ("lanes256<2>", 4),
    ("jacobian", 8): ("lanes<2>", 4),
}


def compact_mode(degree: int, form: str) -> bool:
    """Plain mode compiles one straight-line function: at N = 70 its Jacobian takes
    too long and too much memory to build, so that one goes in compact mode."""
    return degree >= 70 and form == "jacobian"


def bench_requirements() -> list[str]:
    groups = tomllib.loads((REPO / "pyproject.toml").read_text())["dependency-groups"]
    return groups["bench"]


def install() -> None:
    missing = []
    for requirement in bench_requirements():
        name, version = requirement.split("==")
        try:
            present = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            present = None
        if present != version:
            missing.append(requirement)
    if missing:
        print(f"installing the bench group: {' '.join(missing)}", flush=True)
        pip = [sys.executable, "-m", "pip", "install", "-q", "-c", str(REPO / "requirements.txt")]
        if subprocess.run(pip + missing).returncode != 0:
            # The other benchmarks do not need it: the peer table says it is skipped.
            print(f"could not install {' '.join(missing)}: the heyoka table will be skipped")


def processor() -> str:
    text = pathlib.Path("/proc/cpuinfo").read_text()
    found = re.search(r"^model name\s*:.*$", text, re.M), re.search(r"^flags\s*:.*$", text, re.M)
    return "\n".join(m.group(0) for m in found if m)


class Field:
    """The field of degree N and our values at the benchmark positions."""

    def __init__(self, benchmark: pathlib.Path, degree: int):
        out = subprocess.run(
            [str(benchmark), f"--peer_field={degree}"], capture_output=True, text=True, check=True
        ).stdout
        data = json.loads(out)
        self.benchmark = benchmark
        self.degree = degree
        size = degree + 1
        self.C = np.array(data["C"]).reshape(size, size)
        self.S = np.array(data["S"]).reshape(size, size)
        self.positions = np.array(data["positions"]).reshape(-1, 3)
        self.acceleration = np.array(data["acceleration"]).reshape(-1, 3)
        self.jacobian = np.array(data["jacobian"]).reshape(-1, 9)
        digest = hashlib.sha256(self.C.tobytes() + self.S.tobytes() + processor().encode())
        self.key = digest.hexdigest()[:16]

    def coefficients(self) -> list[list[float]]:
        """heyoka's order: [C, S] pairs, degree by degree, then order."""
        return [
            [float(self.C[n, m]), float(self.S[n, m])]
            for n in range(self.degree + 1)
            for m in range(n + 1)
        ]


class Compiled:
    def __init__(self, cfunc, mode: str, compile_seconds: float, load: str):
        self.cfunc, self.mode, self.compile_seconds, self.load = cfunc, mode, compile_seconds, load


def compile_cfunc(
    hy, field: Field, form: str, batch: int, cache: pathlib.Path, avx2: bool = False
) -> Compiled:
    """heyoka's function of one form and batch size, from the cache or compiled; with
    `avx2`, compiled as for an AVX2 processor, in a child process under the emulator
    (or here, when this process is that child)."""
    compact = compact_mode(field.degree, form)
    mode = "compact" if compact else "plain"
    target = "_avx2" if avx2 else ""
    path = cache / (
        f"heyoka-{hy.__version__}_N{field.degree}_{form}_b{batch}{target}_{mode}_{field.key}.pickle"
    )
    if avx2 and not path.exists() and os.environ.get(EMULATED) != "1":
        command = [*AVX2_EMULATOR, sys.executable, __file__, "--compile-avx2", str(field.benchmark)]
        command += [str(field.degree), form, str(batch), str(cache)]
        done = subprocess.run(command, env={**os.environ, EMULATED: "1"}, capture_output=True)
        if done.returncode != 0 or not path.exists():
            raise RuntimeError(
                f"heyoka peer: the emulated compile failed ({' '.join(command)}):\n"
                + done.stderr.decode(errors="replace")[-2000:]
            )
    if path.exists():
        start = time.perf_counter()
        with path.open("rb") as f:
            stored = pickle.load(f)
        seconds = time.perf_counter() - start
        return Compiled(stored["cfunc"], mode, stored["compile_seconds"], f"cache {seconds:.2f}s")
    start = time.perf_counter()
    x, y, z = hy.make_vars("x", "y", "z")
    acceleration = hy.model.sh_gravity_acc([x, y, z], field.coefficients(), 1.0, 1.0)
    outputs = acceleration
    if form == "jacobian":
        d = hy.diff_tensors(acceleration, [x, y, z], diff_order=1)
        # The acceleration, then J(i, j) = d a_i / d x_j column by column, as ours.
        outputs = [e for _, e in d.get_derivatives(0)] + list(d.jacobian.T.flatten())
    cfunc = hy.cfunc(outputs, [x, y, z], compact_mode=compact, batch_size=batch)
    seconds = time.perf_counter() - start
    cache.mkdir(parents=True, exist_ok=True)
    with path.open("wb") as f:
        pickle.dump({"cfunc": cfunc, "compile_seconds": seconds}, f)
    return Compiled(cfunc, mode, seconds, "compiled")


def avx512_instructions(cfunc) -> int:
    """The EVEX-encoded (AVX-512) instructions in the function's machine code."""
    count = 0
    for state in cfunc.llvm_states:
        with tempfile.NamedTemporaryFile(suffix=".o") as code:
            code.write(state.object_code)
            code.flush()
            listing = subprocess.run(
                ["objdump", "-d", "--insn-width=15", code.name],
                capture_output=True,
                text=True,
                check=True,
            ).stdout
        # In 64-bit mode an instruction that starts with 0x62 is EVEX-encoded.
        count += len(re.findall(r"^\s*[0-9a-f]+:\t62 ", listing, re.M))
    return count


def compile_avx2_here(argv: list[str]) -> None:
    """The emulated child: --compile-avx2 BENCHMARK N FORM BATCH CACHE."""
    benchmark, degree, form, batch, cache = argv
    import heyoka as hy

    hy.llvm_state.set_diskcache_enabled(False)
    field = Field(pathlib.Path(benchmark), int(degree))
    compile_cfunc(hy, field, form, int(batch), pathlib.Path(cache), avx2=True)


def agreement(field: Field, form: str, cfunc) -> float:
    """Worst difference from ours at the benchmark positions, relative to the size
    of the acceleration (the Jacobian: its largest element) at that position."""
    values = cfunc(np.ascontiguousarray(field.positions.T))
    worst = 0.0
    for k in range(len(field.positions)):
        ours = field.acceleration[k] if form == "acceleration" else field.jacobian[k]
        theirs = values[:3, k] if form == "acceleration" else values[3:, k]
        scale = np.linalg.norm(ours) if form == "acceleration" else np.abs(ours).max()
        worst = max(worst, float(np.abs(ours - theirs).max() / scale))
    return worst


def heyoka_time(cfunc, inputs: np.ndarray, min_time: float) -> tuple[float, float]:
    """ns per position, the mean over calls for at least min_time seconds after one
    warm-up call (what a Google Benchmark repetition of ours measures), and the
    CPU time per wall time of those calls: above 1, heyoka's thread pool ran on
    more than one core."""
    outputs = np.empty((cfunc.nouts, inputs.shape[1]))
    cfunc(inputs, outputs=outputs)
    calls, start, cpu_start = 0, time.perf_counter(), time.process_time()
    while (spent := time.perf_counter() - start) < min_time or calls < 2:
        cfunc(inputs, outputs=outputs)
        calls += 1
    cpu_share = (time.process_time() - cpu_start) / spent
    return spent / (calls * inputs.shape[1]) * 1e9, cpu_share


def pin_to_one_cpu(flags: list[str]) -> int:
    """Pins this process, and so the benchmark it starts, to one CPU."""
    allowed = sorted(os.sched_getaffinity(0))
    cpu = int(flag(flags, "cpu", str(allowed[-1])))
    if cpu not in allowed:
        raise SystemExit(f"heyoka peer: --cpu={cpu} is not among this process's CPUs {allowed}")
    os.sched_setaffinity(0, {cpu})
    return cpu


def our_times(benchmark: pathlib.Path, degree: int, min_time: str) -> dict[str, float]:
    """ns per iteration of each of our benchmarks of OURS at degree N, one run."""
    names = sorted({name for name, _ in OURS.values()})
    pattern = "^(" + "|".join(re.escape(n) for n in names) + f")/{degree}$"
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(
            [
                str(benchmark),
                "--timings_only",
                f"--benchmark_filter={pattern}",
                f"--benchmark_min_time={min_time}",
                f"--benchmark_out={out.name}",
                "--benchmark_out_format=json",
            ],
            capture_output=True,
            check=True,
        )
        runs = json.loads(pathlib.Path(out.name).read_text())["benchmarks"]
    assert all(run["time_unit"] == "ns" for run in runs)
    return {run["name"].split("/")[0]: run["real_time"] for run in runs}


def flag(flags: list[str], name: str, default: str) -> str:
    for f in flags:
        if f.startswith(f"--{name}="):
            return f.split("=", 1)[1]
    return default


def variants(degree: int) -> list[tuple[int, bool]]:
    """heyoka's functions at degree N: (batch size, compiled as for AVX2)."""
    found = [(batch, False) for batch in BATCH_SIZES]
    if degree in AVX2_DEGREES and emulator_found():
        found.insert(2, (4, True))
    return found


def emulator_found() -> bool:
    return shutil.which(AVX2_EMULATOR[0]) is not None


def label(batch: int, avx2: bool) -> str:
    return f"{batch} avx2" if avx2 else str(batch)


def main() -> None:
    if sys.argv[1:] == ["--install"]:
        install()
        return
    if sys.argv[1:2] == ["--compile-avx2"]:
        compile_avx2_here(sys.argv[2:])
        return
    build = pathlib.Path(sys.argv[1])
    flags = sys.argv[2:]
    min_time = flag(flags, "benchmark_min_time", "0.1")
    rounds = int(flag(flags, "benchmark_repetitions", "5"))
    # Before heyoka loads: its thread pool sizes itself by the CPUs it may use.
    cpu = pin_to_one_cpu(flags)
    try:
        import heyoka as hy
    except ImportError:
        print(
            "heyoka peer: skipped, heyoka is not installed "
            "(pip install --group bench, or make bench, installs it)"
        )
        return
    benchmark = build / "gravity_benchmark"
    cache = build / "heyoka_cache"
    # heyoka keeps compiled code in a cache of its own under ~/.cache, shared by
    # every process of the user: left on, a compile time would be a lookup
    # whenever anything compiled the same function before. Off, it is the real
    # cost; our pickles are what later runs load.
    hy.llvm_state.set_diskcache_enabled(False)
    print(f"compiling with heyoka {hy.__version__} (or loading from {cache})", flush=True)

    fields = {N: Field(benchmark, N) for N in DEGREES}
    compiled, agreements, avx512_in_avx2 = {}, [], 0
    for N in DEGREES:
        for form in FORMS:
            worst = 0.0
            for batch, avx2 in variants(N):
                c = compile_cfunc(hy, fields[N], form, batch, cache, avx2)
                compiled[N, form, batch, avx2] = c
                worst = max(worst, agreement(fields[N], form, c.cfunc))
                if avx2:
                    avx512_in_avx2 += avx512_instructions(c.cfunc)
                print(
                    f"  N = {N:2} {form:12} batch {label(batch, avx2)}: {c.mode:7} "
                    f"compile {c.compile_seconds:6.1f}s ({c.load})",
                    flush=True,
                )
            warning = "" if worst <= AGREEMENT else f"  DISAGREES (> {AGREEMENT:.0e})"
            agreements.append(
                f"agreement at N = M = {N:2}, {form:12}: worst relative difference {worst:.2e}"
                + warning
            )

    inputs = {
        N: np.ascontiguousarray(np.tile(fields[N].positions, (POSITIONS // 64, 1)).T)
        for N in DEGREES
    }
    ours = {key: float("inf") for key in ((N, name) for N in DEGREES for name, _ in OURS.values())}
    theirs = {key: float("inf") for key in compiled}
    highest_cpu_share = 0.0
    seconds = float(min_time)
    for r in range(rounds):
        for N in DEGREES:
            steps = ["ours", "heyoka"] if r % 2 == 0 else ["heyoka", "ours"]
            for step in steps:
                if step == "ours":
                    for name, t in our_times(benchmark, N, min_time).items():
                        ours[N, name] = min(ours[N, name], t)
                else:
                    for key, c in compiled.items():
                        if key[0] == N:
                            t, cpu_share = heyoka_time(c.cfunc, inputs[N], seconds)
                            highest_cpu_share = max(highest_cpu_share, cpu_share)
                            theirs[key] = min(theirs[key], t)

    # The call's own cost: the cheapest function at several positions per call.
    cheapest = compiled[DEGREES[0], "acceleration", 8, False].cfunc
    overhead = []
    for count in (256, 1024, POSITIONS, 4 * POSITIONS):
        x = np.ascontiguousarray(np.tile(fields[DEGREES[0]].positions, (count // 64, 1)).T)
        overhead.append(f"{count}: {heyoka_time(cheapest, x, seconds)[0]:.0f}")

    print(f"\nheyoka {hy.__version__} against our series: ns per position, {rounds} rounds")
    print(f"heyoka: {POSITIONS} positions per call; ours: per lane of its form.")
    print(
        f"both on CPU {cpu}; heyoka CPU time / wall time, highest over the timed calls: "
        f"{highest_cpu_share:.2f}"
        + ("" if highest_cpu_share < 1.1 else "  MORE THAN ONE CORE: the ratios are unfair")
    )
    print(
        f"call overhead: heyoka N = {DEGREES[0]} acceleration, batch 8, ns per position "
        f"at positions per call {', '.join(overhead)}"
    )
    if emulator_found():
        print(
            "batch 4 avx2: heyoka compiled as for an AVX2 processor "
            f"(under {' '.join(AVX2_EMULATOR)}; compile s emulated), run natively; "
            f"AVX-512 instructions in it: {avx512_in_avx2}"
        )
    else:
        print(f"batch 4 avx2: skipped, {AVX2_EMULATOR[0]} not found (Debian's qemu-user)")
    print("\n".join(agreements) + "\n")
    print(
        f"{'N=M':>4} {'form':12} {'batch':>6} {'ours':>15} {'ours ns':>10} {'heyoka ns':>10} "
        f"{'hey/ours':>8} {'mode':>8} {'compile s':>9}"
    )
    for N in DEGREES:
        for form in FORMS:
            for batch, avx2 in variants(N):
                name, lanes = OURS[form, batch]
                mine = ours[N, name] / lanes
                other = theirs[N, form, batch, avx2]
                c = compiled[N, form, batch, avx2]
                print(
                    f"{N:4} {form:12} {label(batch, avx2):>6} {name:>15} {mine:10.0f} "
                    f"{other:10.0f} {other / mine:8.2f} {c.mode:>8} {c.compile_seconds:9.1f}"
                )


if __name__ == "__main__":
    main()
