"""heyoka as a peer of our series: the same field, at the same positions, acceleration and
acceleration + Jacobian, one to eight positions per evaluation.

    heyoka_peer.py BUILD_DIR [--degrees N ...] [pyperf options: --fast, -o FILE, ...]
    heyoka_peer.py --install

The field, the positions and our values there come from `gravity_benchmark --peer_field=N`
(support/cpp/random_field.hpp); our times from make bench's bench/results/gravity_benchmark.json.
heyoka compiles `model.sh_gravity_acc` (mu = 1, radius 1, C and S of degrees 0 and 1 zero:
our series) and, for the Jacobian, the first-order `diff_tensors` of it, each as a cfunc of
batch size 1, 4 and 8, pickled into BUILD_DIR/heyoka_cache so that only the first run
compiles (heyoka's own cache under ~/.cache is off, so the compile times are real).
`--install` installs the heyoka pinned in the `bench` dependency group of pyproject.toml.

pyperf times heyoka: worker processes, warm-ups, values and their statistics are its own.
Every worker runs on one CPU (this process pins itself before heyoka loads, and the workers
inherit the pin): left free, heyoka's thread pool spreads a call's positions over every core.

On a processor with AVX-512, heyoka's batch-4 code uses its 32 vector registers (AVX-512VL),
which our four-lane AVX2 series never has: that series runs only where there is no AVX-512.
So heyoka also compiles its batch-4 functions as for an AVX2 processor, at N = AVX2_DEGREES:
under qemu-user's emulated Haswell (`qemu-x86_64 -cpu Haswell`, whose CPUID is what LLVM
reads); the pickled machine code then runs here natively (rows "4 avx2", checked free of
AVX-512 instructions).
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
BENCHMARK = pathlib.Path()  # BUILD_DIR/gravity_benchmark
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
    """Plain mode compiles one straight-line function: at N = 70 its Jacobian, and from
    N = 360 the acceleration too, take too long and too much memory to build, so those go
    in compact mode."""
    return (degree >= 70 and form == "jacobian") or degree >= 360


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


def listings(cfunc, *flags: str) -> list[str]:
    """objdump's listing of the machine code of each of the function's modules."""
    out = []
    for state in cfunc.llvm_states:
        with tempfile.NamedTemporaryFile(suffix=".o") as code:
            code.write(state.object_code)
            code.flush()
            command = ["objdump", "-d", *flags, code.name]
            out.append(subprocess.run(command, capture_output=True, text=True, check=True).stdout)
    return out


def avx512_instructions(cfunc) -> int:
    """The EVEX-encoded (AVX-512) instructions in the function's machine code."""
    # In 64-bit mode an instruction that starts with 0x62 is EVEX-encoded.
    evex = re.compile(r"^\s*[0-9a-f]+:\t62 ", re.M)
    return sum(len(evex.findall(listing)) for listing in listings(cfunc, "--insn-width=15"))


def arithmetic(cfunc, batch: int) -> str:
    """The floating-point arithmetic of one call of the function, counted in its machine
    code (plain mode: straight-line code, so what it holds is what a call runs): the
    module's widest function, whose registers are YMM for batches of four or more."""
    kinds = {"FMA": r"vf(n)?m(add|sub)", "mul": r"vmul[ps]d", "add": r"v(add|sub)[ps]d"}
    kinds["div/sqrt"] = r"v(div|sqrt)[ps]d"
    widest = None
    for listing in listings(cfunc, "--no-show-raw-insn"):
        found = re.findall(r"^\s*[0-9a-f]+:\s+(\S+)\s+(.*)$", listing, re.M)
        counts = {k: sum(bool(re.match(p, op)) for op, _ in found) for k, p in kinds.items()}
        wide = sum("ymm" in operands for _, operands in found)
        if widest is None or wide > widest[0]:
            widest = (wide, counts)
    assert widest is not None
    return ", ".join(f"{v} {k}" for k, v in widest[1].items()) + (" (YMM)" if batch >= 4 else "")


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


def time_calls(loops: int, key: tuple, positions: int) -> float:
    """Seconds for `loops` calls of heyoka's function `key` at `positions` positions."""
    cfunc, inputs = loaded(key, positions)
    outputs = np.empty((cfunc.nouts, inputs.shape[1]))
    start = time.perf_counter()
    for _ in range(loops):
        cfunc(inputs, outputs=outputs)
    return time.perf_counter() - start


LOADED: dict = {}


def loaded(key: tuple, positions: int):
    """The compiled function `key` = (N, form, batch, avx2) and its inputs, once per process."""
    if key not in LOADED:
        import heyoka as hy

        N, form, batch, avx2 = key
        field = Field(BENCHMARK, N)
        inputs = np.ascontiguousarray(np.tile(field.positions, (positions // 64, 1)).T)
        LOADED[key] = (
            compile_cfunc(hy, field, form, batch, BENCHMARK.parent / "heyoka_cache", avx2).cfunc,
            inputs,
        )
    return LOADED[key]


def our_medians() -> dict[str, float]:
    """Our median ns per call from make bench's JSON."""
    report = json.loads((HERE / "results" / "gravity_benchmark.json").read_text())
    return {
        row["run_name"]: row["real_time"]
        for row in report["benchmarks"]
        if row.get("aggregate_name") == "median"
    }


def main() -> None:
    global BENCHMARK
    if sys.argv[1:] == ["--install"]:
        install()
        return
    if sys.argv[1:2] == ["--compile-avx2"]:
        compile_avx2_here(sys.argv[2:])
        return
    # Before heyoka loads: its thread pool sizes itself by the CPUs it may use.
    cpu = sorted(os.sched_getaffinity(0))[-1]
    os.sched_setaffinity(0, {cpu})
    import pyperf

    def worker_args(command: list[str], args) -> None:
        command += [args.build, "--degrees", *map(str, args.degrees)]

    runner = pyperf.Runner(processes=4, values=3, add_cmdline_args=worker_args)
    runner.argparser.add_argument("build")
    runner.argparser.add_argument("--degrees", type=int, nargs="+", default=list(DEGREES))
    args = runner.parse_args()
    BENCHMARK = pathlib.Path(args.build) / "gravity_benchmark"
    try:
        import heyoka as hy
    except ImportError:
        print("heyoka peer: skipped, heyoka is not installed (make bench installs it)")
        return
    hy.llvm_state.set_diskcache_enabled(False)
    keys = [
        (N, form, batch, avx2)
        for N in args.degrees
        for form in FORMS
        for batch, avx2 in variants(N)
    ]
    compiled = {}
    if not args.worker:
        print(f"compiling with heyoka {hy.__version__} (or loading from the cache)", flush=True)
        fields = {N: Field(BENCHMARK, N) for N in args.degrees}
        for key in keys:
            N, form, batch, avx2 = key
            compiled[key] = c = compile_cfunc(
                hy, fields[N], form, batch, BENCHMARK.parent / "heyoka_cache", avx2
            )
            worst = agreement(fields[N], form, c.cfunc)
            evex = f", {avx512_instructions(c.cfunc)} AVX-512 instructions" if avx2 else ""
            ops = f"; a call: {arithmetic(c.cfunc, batch)}" if c.mode == "plain" else ""
            print(
                f"  N = {N:2} {form:12} batch {label(batch, avx2)}: {c.mode:7} compile"
                f" {c.compile_seconds:6.1f}s; worst relative difference {worst:.1e}{evex}{ops}",
                flush=True,
            )
            if worst > AGREEMENT:
                raise SystemExit("heyoka peer: the two sides compute different fields")
    results = {
        key: runner.bench_time_func(
            f"heyoka N={key[0]} {key[1]} batch {label(key[2], key[3])}",
            time_calls,
            key,
            POSITIONS,
            inner_loops=POSITIONS,
        )
        for key in keys
    }
    if args.worker:
        return
    ours = our_medians()
    print(f"\nheyoka {hy.__version__} against our series on CPU {cpu}: median ns per position")
    print(
        f"{'N=M':>4} {'form':12} {'batch':>6} {'ours':>15} {'ours ns':>10} {'heyoka ns':>10}"
        f" {'hey/ours':>8} {'mode':>8} {'compile s':>9}"
    )
    for key, result in results.items():
        N, form, batch, avx2 = key
        name, lanes = OURS[form, batch]
        mine = ours[f"{name}/{N}"] / lanes
        other = result.median() * 1e9
        c = compiled[key]
        print(
            f"{N:4} {form:12} {label(batch, avx2):>6} {name:>15} {mine:10.0f} {other:10.0f}"
            f" {other / mine:8.2f} {c.mode:>8} {c.compile_seconds:9.1f}"
        )


if __name__ == "__main__":
    main()
