"""ASSET's optimiser drives the batched operations.

A raw function handed to `asset.Solvers.OptimizationProblem` as a constraint
is called by PSIOPT only through the batched solver operations of its model
(kkt_pattern at set-up; batch_value_jacobian in `solve`; batch_second_order
and batch_value in `optimize`; batch_value_jacobian_gradient at the start of
both), with the applications split between its threads.

The field is zonal, C(2,0) and C(3,0) only: on the polar axis the acceleration
vanishes at z* = -4 sqrt(7) C(3,0) / (3 sqrt(5) C(2,0)), so each application
f(x_k, y_k, z_k) = 0 has the root (0, 0, z*). The same problems written with
ASSET's own expression of the J2 + J3 acceleration must reach the same roots.
"""

import asset_asrl as ast
import numpy as np
import pytest
import velmora_harmonics_native as vh

vf = ast.VectorFunctions
Converged = ast.Solvers.ConvergenceFlags.CONVERGED

C20, C30 = -1.0e-3, 3.0e-4
Z_ROOT = -4.0 * np.sqrt(7.0) * C30 / (3.0 * np.sqrt(5.0) * C20)  # about 0.473
APPLICATIONS = 6
INDICES = [[3 * k, 3 * k + 1, 3 * k + 2] for k in range(APPLICATIONS)]
# Pulls every point off the root, so the multipliers (and with them the
# adjoint Hessian of batch_second_order) are not zero at the solution.
OBJECTIVE_CENTRE = np.array([0.05, -0.03, 0.6])


def zonal_field():
    C = np.zeros((4, 4))
    C[2, 0], C[3, 0] = C20, C30
    return vh.acceleration_function(C, np.zeros((4, 4)), 3, 0)


def zonal_field_as_asset_expression():
    """a = grad U for U = -J2 P2 / r^3 - J3 P3 / r^4 (mu = R = 1), written with ASSET's terms."""
    J2, J3 = -np.sqrt(5.0) * C20, -np.sqrt(7.0) * C30
    R = vf.Arguments(3)
    x, y, z = R[0], R[1], R[2]
    r2 = R.squared_norm()
    zz = z * z / r2
    k2 = (-1.5 * J2) / (r2 * r2 * R.norm())
    k3 = (-2.5 * J3) / (r2 * r2 * r2 * R.norm())
    horizontal = k2 * (1.0 - 5.0 * zz) + k3 * (3.0 * z - 7.0 * z * zz)
    vertical = k2 * z * (3.0 - 5.0 * zz) + k3 * (6.0 * z * z - 7.0 * z * z * zz - 0.6 * r2)
    return vf.stack([x * horizontal, y * horizontal, vertical])


def nearby_starts():
    rng = np.random.default_rng(20240)
    offsets = rng.uniform(-0.02, 0.02, size=(APPLICATIONS, 3))
    return (np.array([0.0, 0.0, Z_ROOT]) + offsets).ravel()


def solve_roots(constraint, method, threads):
    problem = ast.Solvers.OptimizationProblem()
    problem.setVars(nearby_starts())
    problem.addEqualCon(constraint, INDICES)
    if method == "optimize":
        X = vf.Arguments(3)
        problem.addObjective(0.5 * (X - OBJECTIVE_CENTRE).squared_norm(), INDICES)
    problem.setThreads(threads, threads)
    problem.optimizer.set_PrintLevel(3)
    problem.optimizer.set_EContol(1.0e-15)
    problem.optimizer.set_KKTtol(1.0e-12)
    flag = getattr(problem, method)()
    return flag, np.array(problem.returnVars()), problem.optimizer.LastIterNum


def distance_to_roots(x):
    return np.abs(x.reshape(-1, 3) - [0.0, 0.0, Z_ROOT]).max()


@pytest.fixture(scope="module")
def runs():
    """Every (function, method, threads) solve, once."""
    functions = {"ours": zonal_field(), "asset": zonal_field_as_asset_expression()}
    return {
        (name, method, threads): solve_roots(f, method, threads)
        for name, f in functions.items()
        for method in ("solve", "optimize")
        for threads in (1, 2)
    }


def test_the_asset_expression_is_the_same_field():
    p = np.array([0.3, -0.7, 0.9])
    ours, theirs = zonal_field(), zonal_field_as_asset_expression()
    np.testing.assert_allclose(ours.compute(p), theirs.compute(p), rtol=1e-13)
    np.testing.assert_allclose(ours.jacobian(p), theirs.jacobian(p), rtol=1e-12, atol=1e-17)
    np.testing.assert_allclose(ours.compute([0.0, 0.0, Z_ROOT]), 0.0, atol=1e-15)


@pytest.mark.parametrize("method", ["solve", "optimize"])
@pytest.mark.parametrize("threads", [1, 2])
def test_solver_reaches_the_roots(runs, method, threads):
    flag, x, _ = runs[("ours", method, threads)]
    assert flag == Converged
    assert distance_to_roots(x) < 1e-12


@pytest.mark.bit_exact
@pytest.mark.parametrize("method", ["solve", "optimize"])
def test_two_threads_give_the_same_iterates_as_one(runs, method):
    _, x1, iterations1 = runs[("ours", method, 1)]
    _, x2, iterations2 = runs[("ours", method, 2)]
    assert iterations1 == iterations2
    assert x1.view(np.uint64).tolist() == x2.view(np.uint64).tolist()


@pytest.mark.parametrize("method", ["solve", "optimize"])
@pytest.mark.parametrize("threads", [1, 2])
def test_same_answer_as_assets_own_expression(runs, method, threads):
    flag, x, iterations = runs[("asset", method, threads)]
    _, ours, our_iterations = runs[("ours", method, threads)]
    assert flag == Converged
    assert np.abs(x - ours).max() < 1e-12
    assert iterations == our_iterations
