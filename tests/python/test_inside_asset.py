"""The function inside ASSET: composition, ODEs, integrators (single and
multi-threaded, vectorized or not), an optimal-control phase, and lifetimes
of the shared model while ASSET holds copies."""

import gc
import subprocess
import sys

import asset
import asset_asrl as ast
import numpy as np
import pytest
import velmora_harmonics_native as vh
from asset_models import TwoBodyPlus, resident_kib
from conftest import not_under_sanitizers, zonal_j2
from gravity_data import bits

vf = ast.VectorFunctions
oc = ast.OptimalControl

J2 = 1.08262668e-3  # canonical units: mu = 1, lengths in reference radii


class OnlyAcceleration(oc.ODEBase):
    """x' = v, v' = f(r): every number the integrator sees comes from our model."""

    def __init__(self, f):
        XtU = oc.ODEArguments(6)
        super().__init__(vf.stack([XtU.segment3(3), f(XtU.head3())]), 6)


def leo_state(inclination_deg=51.6, radius=1.08, phase=0.0):
    i = np.radians(inclination_deg)
    v = 1.0 / np.sqrt(radius)
    r = radius * np.array([np.cos(phase), np.sin(phase) * np.cos(i), np.sin(phase) * np.sin(i)])
    u = v * np.array([-np.sin(phase), np.cos(phase) * np.cos(i), np.cos(phase) * np.sin(i)])
    return np.concatenate([r, u, [0.0]])


def orbit_period(radius=1.08):
    return 2.0 * np.pi * radius**1.5


@pytest.fixture(scope="module")
def j2_function():
    return vh.acceleration_function(*zonal_j2(J2), 2, 0)


def test_composition_with_assets_arguments(j2_function):
    g = j2_function(vf.Arguments(6).head3())
    assert type(g) is asset.VectorFunctions.VectorFunction
    assert (g.IRows(), g.ORows()) == (6, 3)
    x = np.array([1.1, -0.3, 0.4, 9.0, 8.0, 7.0])
    assert (bits(g.compute(x)) == bits(j2_function.compute(x[:3]))).all()
    jac = g.jacobian(x)
    assert (bits(jac[:, :3]) == bits(j2_function.jacobian(x[:3]))).all()
    assert (jac[:, 3:] == 0.0).all()


def test_orbits_match_assets_own_j2_term(j2_function):
    ours = TwoBodyPlus(j2_function)
    j2_cartesian = asset.Astro.J2Cartesian(1.0, J2, 1.0)
    theirs = TwoBodyPlus(lambda R: j2_cartesian(R, np.array([0.0, 0.0, 1.0])))
    x0 = leo_state()
    tf = 3.0 * orbit_period()
    results = []
    for ode in (ours, theirs):
        integrator = ode.integrator(0.01)
        integrator.setAbsTol(1e-13)
        integrator.setRelTol(1e-13)
        results.append(np.asarray(integrator.integrate(x0, tf)))
    np.testing.assert_allclose(results[0], results[1], rtol=0, atol=1e-9)
    # The J2 term matters at this tolerance: without it the orbit differs.
    plain = TwoBodyPlus(lambda R: R * 0.0).integrator(0.01)
    plain.setAbsTol(1e-13)
    plain.setRelTol(1e-13)
    assert np.abs(np.asarray(plain.integrate(x0, tf)) - results[1]).max() > 1e-4


def test_state_transition_matrix_matches_assets_own_j2_term(j2_function):
    j2_cartesian = asset.Astro.J2Cartesian(1.0, J2, 1.0)
    x0, tf = leo_state(28.5), orbit_period()
    out = []
    for ode in (
        TwoBodyPlus(j2_function),
        TwoBodyPlus(lambda R: j2_cartesian(R, np.array([0.0, 0.0, 1.0]))),
    ):
        integrator = ode.integrator(0.01)
        integrator.setAbsTol(1e-13)
        integrator.setRelTol(1e-13)
        xf, stm = integrator.integrate_stm(x0, tf)
        out.append((np.asarray(xf), np.asarray(stm)))
    np.testing.assert_allclose(out[0][0], out[1][0], rtol=0, atol=1e-9)
    np.testing.assert_allclose(out[0][1], out[1][1], rtol=0, atol=1e-7)


def many_states(count=12):
    return [leo_state(10.0 + 7.0 * k, 1.05 + 0.01 * k, 0.3 * k) for k in range(count)]


@pytest.mark.bit_exact
def test_parallel_integration_equals_single_thread_bit_for_bit(jgm3_degree_20):
    f = vh.acceleration_function(*jgm3_degree_20)
    integrator = TwoBodyPlus(f).integrator(0.01)
    x0s = many_states()
    tfs = [0.5 * orbit_period()] * len(x0s)
    serial = np.array([integrator.integrate(x, t) for x, t in zip(x0s, tfs, strict=True)])
    for threads in (2, 4):
        parallel = np.array(integrator.integrate_parallel(x0s, tfs, threads))
        assert (bits(parallel) == bits(serial)).all(), threads
    stm_serial = [integrator.integrate_stm(x, t)[1] for x, t in zip(x0s, tfs, strict=True)]
    stm_parallel = [s[1] for s in integrator.integrate_stm_parallel(x0s, tfs, 2)]
    assert (bits(stm_parallel) == bits(stm_serial)).all()


@pytest.mark.bit_exact
def test_vectorized_integration_gives_the_same_bits(jgm3_degree_20):
    # With the vectorized integrator ASSET evaluates our Jacobian four lanes
    # at a time; the ODE is our acceleration alone, so every number is ours.
    f = vh.acceleration_function(*jgm3_degree_20)
    ode = OnlyAcceleration(f)
    x0s = many_states(9)
    tfs = [0.4 * orbit_period()] * len(x0s)
    runs = {}
    for vectorized in (False, True):
        integrator = ode.integrator(0.01)
        integrator.EnableVectorization = vectorized
        integrator.VectorizeBatchCalls = vectorized
        states = integrator.integrate_parallel(x0s, tfs, 2)
        stms = [s[1] for s in integrator.integrate_stm_parallel(x0s, tfs, 2)]
        runs[vectorized] = (np.array(states), np.array(stms))
    assert (bits(runs[True][0]) == bits(runs[False][0])).all()
    assert (bits(runs[True][1]) == bits(runs[False][1])).all()


def solve_orbit_phase(f, threads, vectorized):
    ode = TwoBodyPlus(f)
    x0 = leo_state()
    tf = orbit_period()
    guess = ode.integrator(0.01).integrate_dense(x0, tf, 120)
    phase = ode.phase("LGL3", guess, 48)
    phase.setThreads(threads, threads)
    phase.enable_vectorization(vectorized)
    phase.addBoundaryValue("Front", range(0, 7), x0)
    phase.addBoundaryValue("Back", [6], [tf])
    phase.optimizer.set_PrintLevel(3)
    flag = phase.solve()
    return flag, np.array(phase.returnTraj())


def test_phase_solves_with_threads_and_vectorization(jgm3_degree_20):
    f = vh.acceleration_function(*jgm3_degree_20)
    results = {key: solve_orbit_phase(f, *key) for key in [(1, False), (2, False), (2, True)]}
    for flag, _ in results.values():
        assert flag == ast.Solvers.ConvergenceFlags.CONVERGED
    reference = results[(1, False)][1]
    for traj in (results[(2, False)][1], results[(2, True)][1]):
        np.testing.assert_allclose(traj, reference, rtol=0, atol=1e-9)
    # The collocated orbit agrees with the integrated one to the discretisation error.
    integrated = TwoBodyPlus(f).integrator(0.01).integrate(leo_state(), orbit_period())
    np.testing.assert_allclose(reference[-1][:6], np.asarray(integrated)[:6], rtol=0, atol=1e-4)


# ---------------------------------------------------------------------------
# Lifetime


def test_asset_keeps_the_model_alive_after_python_drops_everything(jgm3_degree_20):
    C, S, N, M = (np.array(a) if isinstance(a, np.ndarray) else a for a in jgm3_degree_20)
    f = vh.acceleration_function(C, S, N, M)
    x = np.array([0.3, 1.0, -0.2])
    expected = bits(f.compute(x)).copy()
    composed = f(vf.Arguments(6).head3())
    copied = vf.VectorFunction(f)
    ode = TwoBodyPlus(f)
    integrator = ode.integrator(0.01)
    guess = integrator.integrate_dense(leo_state(), 1.0, 40)
    phase = ode.phase("LGL3", guess, 8)
    del f, C, S
    gc.collect()
    assert (bits(copied.compute(x)) == expected).all()
    assert (bits(composed.compute(np.concatenate([x, [0, 0, 0]]))) == expected).all()
    assert np.isfinite(integrator.integrate(leo_state(), 1.0)).all()
    del ode, integrator
    gc.collect()
    phase.addBoundaryValue("Front", range(0, 7), leo_state())
    phase.optimizer.set_PrintLevel(3)
    assert phase.solve() == ast.Solvers.ConvergenceFlags.CONVERGED


def test_function_outlives_the_module_references():
    f = vh.acceleration_function(*zonal_j2(J2), 2, 0)
    x = [1.2, 0.1, 0.5]
    expected = bits(f.compute(x)).copy()
    script = (
        "import sys, gc, numpy as np\n"
        "import velmora_harmonics_native as vh\n"
        "C = np.zeros((3, 3)); C[2, 0] = -1e-3\n"
        "f = vh.acceleration_function(C, np.zeros((3, 3)), 2, 0)\n"
        "copies = [f.vf() for _ in range(3)]\n"
        "del vh, C; sys.modules.pop('velmora_harmonics_native'); gc.collect()\n"
        "print(f.compute([1.2, 0.1, 0.5]).tolist()"
        " == copies[2].compute([1.2, 0.1, 0.5]).tolist())\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"
    assert (bits(f.compute(x)) == expected).all()


@pytest.mark.bit_exact
def test_copies_made_by_asset_evaluate_identically(jgm3_degree_20):
    f = vh.acceleration_function(*jgm3_degree_20)
    x, lam = np.array([0.9, -0.6, 0.7]), np.array([0.2, -1.0, 0.5])
    copies = [vf.VectorFunction(f), f.vf(), vf.VectorFunction(vf.VectorFunction(f))]
    for g in copies:
        assert type(g) is asset.VectorFunctions.VectorFunction
        assert (g.IRows(), g.ORows(), g.name(), g.is_linear()) == (
            3,
            3,
            "velmora::Harmonics",
            False,
        )
        for got, want in zip(g.computeall(x, lam), f.computeall(x, lam), strict=True):
            assert (bits(got) == bits(want)).all()


@not_under_sanitizers("ASan's quarantine holds freed memory, so the resident size grows by design")
def test_creating_and_dropping_many_functions_leaves_memory_flat():
    C, S = zonal_j2(J2)
    C = np.pad(C, ((0, 7), (0, 7)))
    S = np.pad(S, ((0, 7), (0, 7)))
    for _ in range(10_000):  # warm-up: allocator pools, numpy caches
        vh.acceleration_function(C, S, 9, 9).compute([1.0, 0.5, 0.2])
    gc.collect()
    before = resident_kib()
    for _ in range(100_000):
        vh.acceleration_function(C, S, 9, 9)
    gc.collect()
    grown = resident_kib() - before
    # One leaked model with its two 10 x 10 matrices would be ~2 KiB: 100,000 of them ~200 MiB.
    assert grown < 4096, f"resident memory grew by {grown} KiB"


def test_interpreter_exits_cleanly_while_asset_holds_models():
    script = (
        "import numpy as np, asset_asrl as ast, velmora_harmonics_native as vh\n"
        "vf = ast.VectorFunctions\n"
        "C = np.zeros((3, 3)); C[2, 0] = -1e-3\n"
        "f = vh.acceleration_function(C, np.zeros((3, 3)), 2, 0)\n"
        "keep = [f(vf.Arguments(6).head3()), vf.VectorFunction(f), vf.stack([f, f])]\n"
        "print('ok')\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300
    )
    assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")


def test_scaled_and_nested_expressions_differentiate_through_our_function(j2_function):
    # ASSET's scaled and nested expressions form their derivatives from ours,
    # partly through the function object's block kernels.
    x = np.array([0.8, 0.4, -0.9])
    J = j2_function.jacobian(x)
    scaled = j2_function * 3.0
    np.testing.assert_allclose(scaled.jacobian(x), 3.0 * J, rtol=1e-15, atol=0)
    a = j2_function.compute(x)
    norm = j2_function.norm()
    np.testing.assert_allclose(
        np.ravel(norm.jacobian(x)), a @ J / np.linalg.norm(a), rtol=1e-13, atol=0
    )
    stretched = j2_function(vf.Arguments(3).head3() * 2.0)
    np.testing.assert_allclose(stretched.jacobian(x / 2.0), 2.0 * J, rtol=1e-15, atol=0)
    lam = np.array([0.3, -0.2, 1.0])
    np.testing.assert_allclose(
        stretched.adjointhessian(x / 2.0, lam),
        4.0 * j2_function.adjointhessian(x, lam),
        rtol=1e-14,
        atol=0,
    )
