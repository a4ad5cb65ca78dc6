"""ASSET's optimiser solves a low-thrust transfer with our field in the dynamics.

Minimum time from a circular orbit of 7000 km radius at 28.5 degrees to a
circular orbit 1.5 times larger (about 1.2 revolutions), under the point mass
plus our field, in canonical units (see low_thrust_problem.py); LGL3
collocation on 64 segments, PSIOPT's `optimize` from a tangential-thrust spiral.

Agreement tolerance. Each solve stops with the constraints met to 1e-11 and
the interior-point barrier parameter below 1e-10 (the thrust bound is active
all the way); solves of the same problem from different guesses agree to about
5e-12. The bound asserted below is the barrier tolerance, 1e-10. What is
observed between the versions compared here is tighter still, about 1e-13:
the runs take the same iterations and differ only by rounding, because ASSET
evaluates the defects four segments at a time in vectorized mode and splits
its sums between the function threads, neither of which is bit for bit the
scalar, single-thread schedule (the same happens with ASSET's own J2 term).
The schedule of a given setting is fixed, so a repeated solve gives the same
bits.
"""

import asset_asrl as ast
import low_thrust_problem as transfer
import numpy as np
import pytest
from conftest import zonal_j2
from gravity_data import BUILD, bits

Converged = ast.Solvers.ConvergenceFlags.CONVERGED
TOLERANCE = 1.0e-10  # the barrier tolerance the solver is run to


@pytest.fixture(scope="module")
def egm2008():
    return transfer.egm2008_degree_4()


@pytest.fixture(scope="module")
def odes(egm2008):
    C, S, radius = egm2008
    j2 = -np.sqrt(5.0) * C[2, 0]
    C20, S20 = zonal_j2(j2)
    return {
        "egm2008": transfer.LowThrustODE(transfer.harmonic_acceleration(C, S, 4, 4, radius)),
        "our J2": transfer.LowThrustODE(transfer.harmonic_acceleration(C20, S20, 2, 0, radius)),
        "ASSET's J2": transfer.LowThrustODE(transfer.asset_j2_acceleration(j2, radius)),
        "point mass": transfer.LowThrustODE(lambda R: R * 0.0),
    }


@pytest.fixture(scope="module")
def guess(odes):
    return transfer.spiral_guess(odes["egm2008"])


@pytest.fixture(scope="module")
def solves(odes, guess):
    """Single-thread vectorized solves of every version, each run three times:
    the runs must give the same bits; the fastest wall time is kept."""
    results = {}
    for name, ode in odes.items():
        runs = [transfer.solve_transfer(ode, guess) for _ in range(3)]
        for run in runs[1:]:
            assert (bits(run["traj"]) == bits(runs[0]["traj"])).all(), name
        results[name] = dict(runs[0], wall=min(run["wall"] for run in runs))
    return results


def test_transfer_converges_with_egm2008_degrees_2_to_4(odes, solves):
    result = solves["egm2008"]
    assert result["flag"] == Converged
    assert result["iterations"] <= 60
    traj = result["traj"]
    r, v = traj[-1][:3], traj[-1][3:6]
    assert abs(np.linalg.norm(r) - transfer.FINAL_RADIUS) < 1e-10
    assert abs(v @ v - 1.0 / transfer.FINAL_RADIUS) < 1e-10
    assert abs(r @ v) < 1e-10
    assert result["objective"] == traj[-1][6]
    # Minimum time: full thrust all the way.
    np.testing.assert_allclose(np.linalg.norm(traj[:, 7:10], axis=1), 1.0, rtol=0, atol=1e-6)
    # ASSET's integrator flying the optimal control under the same dynamics
    # ends where the collocated trajectory ends, to the discretisation error.
    integrator = odes["egm2008"].integrator(0.01, result["table"])
    integrator.setAbsTol(1e-12)
    integrator.setRelTol(1e-12)
    flown = np.asarray(integrator.integrate(traj[0], traj[-1][6]))
    assert np.abs(flown[:6] - traj[-1][:6]).max() < 1e-3


def test_the_field_shapes_the_transfer(solves):
    # The J2 term changes the transfer time by about 1e-2, degrees 3 and 4 and
    # the tesseral terms by about 3e-4: both far beyond the agreement tolerance.
    time = {name: result["objective"] for name, result in solves.items()}
    assert abs(time["our J2"] - time["point mass"]) > 1e-3
    assert abs(time["egm2008"] - time["our J2"]) > 1e-5


def test_with_only_c20_the_transfer_is_the_one_with_assets_j2_term(solves):
    ours, theirs = solves["our J2"], solves["ASSET's J2"]
    assert ours["flag"] == theirs["flag"] == Converged
    assert ours["iterations"] == theirs["iterations"]
    assert abs(ours["objective"] - theirs["objective"]) < TOLERANCE
    np.testing.assert_allclose(ours["traj"][-1], theirs["traj"][-1], rtol=0, atol=TOLERANCE)
    np.testing.assert_allclose(ours["traj"], theirs["traj"], rtol=0, atol=TOLERANCE)


@pytest.mark.bit_exact
@pytest.mark.parametrize("threads, vectorized", [(1, False), (2, True), (2, False)])
def test_vectorization_and_threads_give_the_same_transfer(odes, guess, solves, threads, vectorized):
    reference = solves["egm2008"]
    result = transfer.solve_transfer(odes["egm2008"], guess, threads, vectorized)
    assert result["flag"] == Converged
    assert result["iterations"] == reference["iterations"]
    assert abs(result["objective"] - reference["objective"]) < TOLERANCE
    np.testing.assert_allclose(result["traj"], reference["traj"], rtol=0, atol=TOLERANCE)
    if threads == 2:
        # Our model is evaluated from both threads at once: a repeated solve
        # follows the same schedule and must give the same bits.
        again = transfer.solve_transfer(odes["egm2008"], guess, threads, vectorized)
        assert (bits(again["traj"]) == bits(result["traj"])).all()


def test_every_version_converges_and_its_solve_time_is_kept(solves):
    """Every version of the dynamics (the point mass too, which no other test checks) reaches
    the final orbit within the iteration cap, ending where its own objective says; the wall
    time of each single-thread solve (fastest of three) goes to the build tree for the record,
    never checked: speed is make bench-asset's."""
    lines = [
        f"low-thrust transfer, LGL3 x {transfer.SEGMENTS} segments, minimum time, 1 thread,"
        " vectorized"
    ]
    for name, result in solves.items():
        assert result["flag"] == Converged, name
        assert result["iterations"] <= 60, name
        assert abs(np.linalg.norm(result["traj"][-1][:3]) - transfer.FINAL_RADIUS) < 1e-10, name
        assert result["objective"] == result["traj"][-1][6], name
        lines.append(
            f"  {name:<11} {result['iterations']:3d} iterations  time {result['objective']:.15f}  "
            f"solve {1e3 * result['wall']:7.1f} ms"
        )
    report = "\n".join(lines)
    print(report)
    if BUILD.is_dir():
        (BUILD / "low_thrust_transfer.txt").write_text(report + "\n")
