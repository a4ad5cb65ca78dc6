"""A rejected position (at the origin, or not finite) while ASSET is the
caller: a direct call, an integrator, a parallel integration and a
multi-threaded solve (point-wise, or through the batched operations) all end
in a Python ValueError carrying the core's message, and the process stays
usable. Each case runs in a fresh interpreter, so a crash would show as a
failed return code rather than take pytest down."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import numpy as np
    import asset_asrl as ast
    import velmora_harmonics_native as vh
    vf, oc = ast.VectorFunctions, ast.OptimalControl
    C = np.zeros((4, 4)); C[2, 0] = -4.8e-4; C[3, 1] = 2.0e-6
    f = vh.acceleration_function(C, np.zeros((4, 4)), 3, 3)

    class TwoBodyPlus(oc.ODEBase):
        def __init__(self):
            XtU = oc.ODEArguments(6)
            R, V = XtU.head3(), XtU.segment3(3)
            super().__init__(vf.stack([V, R.normalized_power3() * (-1.0) + f(R)]), 6)

    good = np.array([1.1, 0.0, 0.1, 0.0, 0.95, 0.1, 0.0])
    at_origin = np.array([0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0])

    def solve_with_path_constraint(threads, vectorized, method):
        # f(R - r0) is evaluated at R = r0 on the first node: zero radius,
        # inside the solver's worker threads.
        ode = TwoBodyPlus()
        guess = ode.integrator(0.01).integrate_dense(good, 3.0, 60)
        phase = ode.phase("LGL3", guess, 16)
        phase.setThreads(threads, threads)
        phase.enable_vectorization(vectorized)
        phase.setAutoScaling(False)
        phase.addBoundaryValue("Front", range(0, 7), good)
        R = vf.Arguments(3)
        phase.addInequalCon("Path", f(R - good[:3]).norm() - 10.0, [0, 1, 2])
        phase.optimizer.set_PrintLevel(3)
        return getattr(phase, method)()

    def raw_constraint_at_origin(threads, method):
        # The raw function as a solver constraint runs through the batched
        # operations; its fourth application sits at the origin.
        x0 = np.array([1.1, 0.0, 0.1] * 3 + [0.0, 0.0, 0.0] + [1.1, 0.0, 0.1] * 3)
        problem = ast.Solvers.OptimizationProblem()
        problem.setVars(x0)
        indices = [[3 * k, 3 * k + 1, 3 * k + 2] for k in range(7)]
        problem.addEqualCon(f, indices)
        problem.addObjective(vf.Arguments(3).squared_norm(), indices)
        problem.setThreads(threads, threads)
        problem.optimizer.set_PrintLevel(3)
        return getattr(problem, method)()

    def report(action):
        try:
            action()
            print("no exception")
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
    """
)

CASES = {
    "compute at the origin": "report(lambda: f.compute([0.0, 0.0, 0.0]))",
    "jacobian with NaN": "report(lambda: f.jacobian([float('nan'), 1.0, 0.0]))",
    "adjointhessian with inf": (
        "report(lambda: f.adjointhessian([float('inf'), 1.0, 0.0], [1.0, 1.0, 1.0]))"
    ),
    "computeall at the origin": "report(lambda: f.computeall([0.0, 0.0, 0.0], [1.0, 1.0, 1.0]))",
    "four lanes (SpeedTest)": "report(lambda: f.SpeedTest([0.0, 0.0, 0.0], 8))",
    "composed expression": "report(lambda: f(vf.Arguments(6).head3()).compute(np.zeros(6)))",
    "integrate": "report(lambda: TwoBodyPlus().integrator(0.01).integrate(at_origin, 1.0))",
    "integrate_stm": "report(lambda: TwoBodyPlus().integrator(0.01).integrate_stm(at_origin, 1.0))",
    # The failing state comes last in the parallel integrations: ASSET 0.5.1's
    # integrate_parallel is not exception-safe, and with states still integrating on another
    # thread after one raised, the process can crash or hang whatever function raised (the
    # errors page has the counts). Last, our exception is what these cases test.
    "integrate_parallel": (
        "report(lambda: TwoBodyPlus().integrator(0.01).integrate_parallel("
        "[good] * 10 + [at_origin], [1.0] * 11, 2))"
    ),
    "integrate_stm_parallel, vectorized": (
        "integ = TwoBodyPlus().integrator(0.01)\n"
        "integ.EnableVectorization = True; integ.VectorizeBatchCalls = True\n"
        "report(lambda: integ.integrate_stm_parallel("
        "[good] * 12 + [at_origin], [1.0] * 13, 2))"
    ),
    "solve, 2 threads, vectorized": "report(lambda: solve_with_path_constraint(2, True, 'solve'))",
    "optimize, 2 threads, scalar": (
        "report(lambda: solve_with_path_constraint(2, False, 'optimize'))"
    ),
    "solve, 1 thread": "report(lambda: solve_with_path_constraint(1, True, 'solve'))",
    "batched, solve, 2 threads": "report(lambda: raw_constraint_at_origin(2, 'solve'))",
    "batched, optimize, 1 thread": "report(lambda: raw_constraint_at_origin(1, 'optimize'))",
}

AFTERWARDS = textwrap.dedent(
    """
    # The process is still sound: the same function and a new solve work.
    print(f.compute([1.0, 0.5, 0.2]).tolist()"""
    """ == vh.acceleration_function(C, np.zeros((4, 4)), 3, 3).compute([1.0, 0.5, 0.2]).tolist())
    ode = TwoBodyPlus()
    guess = ode.integrator(0.01).integrate_dense(good, 3.0, 60)
    phase = ode.phase("LGL3", guess, 16)
    phase.setThreads(2, 2)
    phase.addBoundaryValue("Front", range(0, 7), good)
    phase.optimizer.set_PrintLevel(3)
    print(phase.solve())
    """
)


@pytest.mark.parametrize("case", CASES)
def test_rejected_position_reaches_python_as_value_error(case):
    script = PRELUDE + CASES[case] + "\n" + AFTERWARDS
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=600
    )
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.strip().splitlines()
    assert lines[0] == "ValueError: Non-finite or zero harmonic radius"
    assert lines[-2:] == ["True", "ConvergenceFlags.CONVERGED"]
