"""Many threads on one function through ASSET, and functions made and dropped
while ASSET's threads evaluate copies.

make test runs one round of each; `make stress` repeats the rounds for
VELMORA_STRESS_SECONDS (the clock only decides how many rounds run, never
whether a round passes)."""

import gc
import os
import threading
import time

import asset_asrl as ast
import numpy as np
import velmora_harmonics_native as vh
from asset_models import TwoBodyPlus, resident_kib
from conftest import not_under_sanitizers
from gravity_data import bits

vf = ast.VectorFunctions
SECONDS = float(os.environ.get("VELMORA_STRESS_SECONDS", "0"))


def rounds():
    """1, 2, 3, ... while the stress budget lasts; at least one round."""
    began = time.monotonic()
    k = 0
    while k == 0 or time.monotonic() - began < SECONDS:
        k += 1
        yield k


def random_field(seed, degree):
    rng = np.random.default_rng(seed)
    scale = 1e-3 / (np.arange(degree + 1)[:, None] + 1.0) ** 2
    return rng.standard_normal((degree + 1, degree + 1)) * scale, rng.standard_normal(
        (degree + 1, degree + 1)
    ) * scale


def states(count, seed):
    """Near-circular orbits at radii 1.05-1.5 in random planes."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        r = rng.uniform(1.05, 1.5)
        position = rng.standard_normal(3)
        position *= r / np.linalg.norm(position)
        velocity = np.cross(position, rng.standard_normal(3))
        velocity *= 1.0 / np.sqrt(r) / np.linalg.norm(velocity)
        out.append(np.concatenate([position, velocity, [0.0]]))
    return out


def test_parallel_integration_of_hundreds_of_states_equals_one_thread():
    f = vh.acceleration_function(*random_field(3, 8), 8, 8)
    integrator = TwoBodyPlus(f).integrator(0.01)
    x0s = states(240, 11)
    tfs = [0.3] * len(x0s)
    single = bits(integrator.integrate_parallel(x0s, tfs, 1)).copy()
    vectorized = TwoBodyPlus(f).integrator(0.01)
    vectorized.EnableVectorization = True
    vectorized.VectorizeBatchCalls = True
    single_vectorized = bits(vectorized.integrate_parallel(x0s, tfs, 1)).copy()
    count = 0
    for k in rounds():
        threads = 2 + k % 7  # 3 to 8 threads on the one model
        assert (bits(integrator.integrate_parallel(x0s, tfs, threads)) == single).all(), threads
        assert (
            bits(vectorized.integrate_parallel(x0s, tfs, threads)) == single_vectorized
        ).all(), threads
        count += 2 * len(x0s)
    print(f"\nstress: {count} threaded integrations of {len(x0s)} states, all equal to one thread")


def solve(f, threads):
    ode = TwoBodyPlus(f)
    x0 = states(1, 5)[0]
    guess = ode.integrator(0.01).integrate_dense(x0, 6.0, 100)
    phase = ode.phase("LGL3", guess, 40)
    phase.setThreads(threads, threads)
    phase.addBoundaryValue("Front", range(0, 7), x0)
    phase.addBoundaryValue("Back", [6], [6.0])
    phase.optimizer.set_PrintLevel(3)
    flag = phase.solve()
    assert flag == ast.Solvers.ConvergenceFlags.CONVERGED
    return np.array(phase.returnTraj())


def test_solves_with_several_threads_equal_one_thread():
    f = vh.acceleration_function(*random_field(4, 6), 6, 6)
    single = solve(f, 1)
    count = 0
    for k in rounds():
        threads = 2 + k % 3
        # Each KKT entry of a phase comes from one application of the
        # function, so splitting the work between threads changes no bit.
        assert (bits(solve(f, threads)) == bits(single)).all(), threads
        count += 1
    print(f"\nstress: {count} multi-threaded solves")


@not_under_sanitizers("ASan's quarantine holds freed memory, so the resident size grows by design")
def test_functions_made_and_dropped_while_asset_threads_evaluate_copies():
    C, S = random_field(6, 10)
    held = vh.acceleration_function(C, S, 10, 10)
    integrator = TwoBodyPlus(held).integrator(0.01)  # ASSET's copies of `held`
    del held
    x0s = states(64, 13)
    tfs = [0.2] * len(x0s)
    expected = bits(integrator.integrate_parallel(x0s, tfs, 1)).copy()
    x = [0.4, -1.1, 0.7]
    value = bits(vh.acceleration_function(C, S, 10, 10).compute(x)).copy()

    failures = []
    stop = threading.Event()

    def integrate_in_background():
        # ASSET releases the interpreter lock while its threads integrate.
        while not stop.is_set():
            if not (bits(integrator.integrate_parallel(x0s, tfs, 3)) == expected).all():
                failures.append("integration changed")

    def make_and_drop(count):
        for _ in range(count):
            f = vh.acceleration_function(C, S, 10, 10)
            copies = [vf.VectorFunction(f), f(vf.Arguments(3).head3()), vf.stack([f, f])]
            if not (bits(copies[0].compute(x)) == value).all():
                failures.append("new function differs")
            del f, copies

    worker = threading.Thread(target=integrate_in_background)
    worker.start()
    try:
        make_and_drop(3000)  # warm-up: allocator pools, NumPy caches
        gc.collect()
        samples = [resident_kib()]
        made = 0
        for _ in rounds():
            for _ in range(4):
                make_and_drop(2000)
                made += 2000
                gc.collect()
                samples.append(resident_kib())
    finally:
        stop.set()
        worker.join()
    assert failures == []
    grown = samples[-1] - samples[0]
    print(
        f"\nstress: {made} functions made and dropped; resident KiB {samples[0]} -> {samples[-1]} "
        f"({grown:+d}, highest {max(samples)}, {len(samples)} samples)"
    )
    # A leaked model with its two 11 x 11 matrices and ASSET's copies is over
    # 2 KiB: 8000 of them would be 16 MiB.
    assert grown < 4096, samples
