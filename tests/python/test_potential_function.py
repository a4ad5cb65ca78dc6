"""potential_function: U itself as an ASSET function of the position.

Its Jacobian is the acceleration and its adjoint Hessian the acceleration's Jacobian, bit for
bit those of acceleration_function; U against the exact-polynomial mpmath reference; energy
along an orbit ASSET integrates; U as a constraint of ASSET's optimiser; bad input.
"""

import math

import asset
import asset_asrl as ast
import mpmath
import numpy as np
import pytest
import velmora_harmonics as vh
import velmora_harmonics_native as vhn
from gravity_data import bits
from reference_potential import FieldPolynomials

vf = ast.VectorFunctions

rng = np.random.default_rng(20261217)
POSITIONS = [
    *(
        d / np.linalg.norm(d) * r
        for d, r in zip(rng.standard_normal((5, 3)), (1.02, 1.1, 1.7, 3.0, 6.6), strict=True)
    ),
    np.array([0.0, 0.0, 1.2]),  # on the axis
    np.array([1.3, 0.0, 0.0]),  # on the equator
]
MULTIPLIERS = [-0.7, 1.0, 2.5, 0.0, -1e-3, 3.0, 1.0]


def small_field():
    C, S = np.zeros((4, 4)), np.zeros((4, 4))
    C[2, 0], C[2, 2], S[2, 2] = -4.8e-4, 2.4e-6, -1.4e-6
    C[3, 0], C[3, 1], S[3, 1] = 9.6e-7, 2.0e-6, 2.5e-7
    return C, S, 3, 3


def test_result_is_assets_function_of_one_output():
    u = vhn.potential_function(*small_field())
    assert type(u) is asset.VectorFunctions.VectorFunction
    assert (u.IRows(), u.ORows()) == (3, 1)
    assert u.input_domain().tolist() == [[0], [3]]
    assert u.is_linear() is False and u.name() == "velmora::PotentialHarmonics"
    assert vhn.potential_function.__module__ == "velmora_harmonics_native"


@pytest.mark.bit_exact
@pytest.mark.parametrize("field", ["small", "jgm3 20"])
def test_derivatives_are_the_acceleration_bit_for_bit(field, jgm3_degree_20):
    args = small_field() if field == "small" else jgm3_degree_20
    u, a = vhn.potential_function(*args), vhn.acceleration_function(*args)
    for x, lam in zip(POSITIONS, MULTIPLIERS, strict=True):
        acceleration, jacobian = a.compute(x), a.jacobian(x)
        assert (bits(u.jacobian(x)[0]) == bits(acceleration)).all()
        assert (bits(u.adjointhessian(x, [1.0])) == bits(jacobian)).all()
        fx, jx, gx, hx = u.computeall(x, [lam])
        # U from the degree-2 jet of the adjoint equals U from the degree-1 jet of compute.
        assert bits(fx) == bits(u.compute(x)) and bits(u(x)) == bits(fx)
        assert (bits(jx[0]) == bits(acceleration)).all()
        assert (gx == lam * acceleration).all()  # one rounded product each
        assert (hx == lam * jacobian).all()


def test_potential_matches_the_high_precision_reference(jgm3_degree_20):
    C, S, N, M = jgm3_degree_20
    u = vhn.potential_function(C, S, N, M)
    reference = FieldPolynomials(C, S, N, M)
    worst = 0.0
    for x in POSITIONS:
        want = reference.derivatives(x, 2)
        value = want[(0, 0, 0)]
        worst = max(worst, float(abs((mpmath.mpf(u.compute(x)[0]) - value) / value)))
        gradient = [want[e] for e in ((1, 0, 0), (0, 1, 0), (0, 0, 1))]
        scale = max(abs(g) for g in gradient)
        ours = u.jacobian(x)[0]
        assert max(abs(mpmath.mpf(g) - w) for g, w in zip(ours, gradient, strict=True)) < (
            1e-14 * scale
        )
    assert worst < 1e-14


def test_zonal_closed_form_and_units(tmp_path):
    # Only C(2, 0): U = sqrt(5) C20 P2(z / r) / r^3 (GM = R = 1); with units and central term,
    # GM / r + (GM / r) (R / r)^2 sqrt(5) C20 P2.
    C = np.zeros((3, 3))
    C[2, 0] = -4.84165e-4
    u = vhn.potential_function(C, np.zeros((3, 3)), 2, 0)
    metadata = vh.FieldMetadata("C20 only")
    field = vh.GravityField(C, np.zeros((3, 3)), 3.986004415e14, 6378136.3, 2, 0, metadata)
    in_km = vh.potential_in_units(field, 1000.0, 1.0, include_central=True)
    harmonic_only = vh.potential_in_units(field, 1000.0, 1.0)
    for x in POSITIONS:
        r = np.linalg.norm(x)
        p2 = 1.5 * (x[2] / r) ** 2 - 0.5
        np.testing.assert_allclose(u.compute(x), [math.sqrt(5) * C[2, 0] * p2 / r**3], rtol=1e-14)
        km = x * field.reference_radius_m / 1000.0
        gm_km = field.gm / 1e9
        want = (
            gm_km
            / r
            * (1.0 + math.sqrt(5) * C[2, 0] * p2 / r**2)
            / field.reference_radius_m
            * 1000.0
        )
        np.testing.assert_allclose(in_km.compute(km), [want], rtol=1e-14)
        harmonic = gm_km / r * math.sqrt(5) * C[2, 0] * p2 / r**2 / field.reference_radius_m
        np.testing.assert_allclose(harmonic_only.compute(km), [harmonic * 1000.0], rtol=1e-14)
        # Its gradient is the acceleration of acceleration_in_units.
        np.testing.assert_allclose(
            in_km.jacobian(km)[0],
            vh.acceleration_in_units(field, 1000.0, 1.0, include_central=True).compute(km),
            rtol=1e-14,
        )


@pytest.mark.parametrize("central", [False, True], ids=["harmonic", "with GM/r"])
@pytest.mark.parametrize(
    "units", [(1.0, 1.0), (1000.0, 1.0), "canonical"], ids=["m, s", "km, s", "canonical"]
)
def test_in_units_the_gradient_is_the_acceleration_to_a_few_units_in_the_last_place(units, central):
    # The native pair agrees to the bit; in units, ASSET applies the scale factors in another
    # order on each side, so the limits page promises a few units in the last place only.
    field = vh.standard_field("EGM96")
    length, time = (
        (field.reference_radius_m, math.sqrt(field.reference_radius_m**3 / field.gm))
        if units == "canonical"
        else units
    )
    potential = vh.potential_in_units(field, length, time, include_central=central)
    acceleration = vh.acceleration_in_units(field, length, time, include_central=central)
    rng = np.random.default_rng(36)
    directions = rng.normal(size=(200, 3))
    radii = rng.uniform(1.0, 1.5, size=(200, 1))
    differing = 0
    for x in directions / np.linalg.norm(directions, axis=1)[:, None] * radii:
        position = x * field.reference_radius_m / length
        gradient = np.asarray(potential.jacobian(position))[0]
        value = np.asarray(acceleration.compute(position))
        assert np.abs(gradient - value).max() <= 4 * np.finfo(float).eps * np.abs(value).max()
        differing += gradient.tobytes() != value.tobytes()
    # Not the native pair's bit-for-bit agreement, as the limits page says; if that changes, so
    # must the page.
    assert differing > 0


class Orbit(ast.OptimalControl.ODEBase):
    """r' = v, v' = a(r): a field that does not turn, so |v|^2 / 2 - U is constant."""

    def __init__(self, acceleration):
        XtU = ast.OptimalControl.ODEArguments(6)
        super().__init__(vf.stack([XtU.segment3(3), acceleration(XtU.head3())]), 6)


def test_energy_is_conserved_along_an_asset_orbit(jgm3_degree_20):
    C, S, N, M = jgm3_degree_20
    field = vh.GravityField(
        C[: N + 1, : N + 1],
        S[: N + 1, : N + 1],
        3.986004415e14,
        6378136.3,
        N,
        M,
        vh.FieldMetadata("JGM3"),
    )
    LU, TU = field.reference_radius_m, math.sqrt(field.reference_radius_m**3 / field.gm)
    ode = Orbit(vh.acceleration_in_units(field, LU, TU, include_central=True))
    potential = vh.potential_in_units(field, LU, TU, include_central=True)
    a0 = 1.08
    x0 = np.array([a0, 0, 0, 0, math.cos(1.0) / math.sqrt(a0), math.sin(1.0) / math.sqrt(a0), 0.0])

    def energy_drift(tolerance):
        integrator = ode.integrator(0.01)
        integrator.setAbsTol(tolerance)
        integrator.setRelTol(tolerance)
        states = np.array(integrator.integrate_dense(x0, 3 * 2 * math.pi * a0**1.5, 300))
        energy = [0.5 * s[3:6] @ s[3:6] - potential.compute(s[:3])[0] for s in states]
        harmonic = [potential.compute(s[:3])[0] - 1 / np.linalg.norm(s[:3]) for s in states]
        return max(abs(e - energy[0]) for e in energy) / abs(energy[0]), np.ptp(harmonic)

    # Three revolutions: about 6e-11 at 1e-13, 1e-9 at 1e-11. The drift follows the
    # integrator's tolerance down; a potential that disagreed with the acceleration would
    # leave a floor instead.
    fine, harmonic_swing = energy_drift(1e-13)
    coarse, _ = energy_drift(1e-11)
    assert fine < 1e-9 and fine < coarse / 10
    assert harmonic_swing > 1e4 * fine  # the harmonic part moves far more than the check allows


ZONAL = np.zeros((4, 4))
ZONAL[2, 0], ZONAL[3, 0] = -1.0e-3, 3.0e-4


def equipotential_points(constraint):
    """The points of constraint(x) = 0 nearest to three starts, found together."""
    starts = np.array([[1.2, 0.1, 0.3], [0.2, -1.1, 0.6], [0.05, 0.4, 1.3]])
    indices = [[3 * k, 3 * k + 1, 3 * k + 2] for k in range(3)]
    problem = ast.Solvers.OptimizationProblem()
    problem.setVars(starts.ravel())
    problem.addEqualCon(constraint, indices)
    X = vf.Arguments(3)
    for k, start in enumerate(starts):
        problem.addObjective(0.5 * (X - start).squared_norm(), indices[k])
    problem.optimizer.set_PrintLevel(3)
    problem.optimizer.set_KKTtol(1e-13)
    problem.optimizer.set_EContol(1e-15)
    return problem.optimize(), np.array(problem.returnVars()).reshape(3, 3), starts


# The raw function as the constraint (U = 0): the solver calls its batched operations; as
# an ASSET expression (U = U0): ASSET's own code calls its dense evaluations.
@pytest.mark.parametrize("target", [0.0, -2.0e-4], ids=["raw U = 0", "expression U = U0"])
def test_potential_as_an_optimiser_constraint(target):
    u = vhn.potential_function(ZONAL, np.zeros((4, 4)), 3, 0)
    a = vhn.acceleration_function(ZONAL, np.zeros((4, 4)), 3, 0)
    flag, points, starts = equipotential_points(u if target == 0.0 else u + np.array([-target]))
    assert flag == ast.Solvers.ConvergenceFlags.CONVERGED
    for point, start in zip(points, starts, strict=True):
        assert abs(u.compute(point)[0] - target) < 1e-15
        # The nearest point: the step from the start is along the surface's normal, a.
        step, normal = point - start, a.compute(point)
        assert np.linalg.norm(step) > 1e-3
        assert np.linalg.norm(np.cross(step, normal)) < 1e-9 * np.linalg.norm(
            step
        ) * np.linalg.norm(normal)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((np.zeros((3, 3)), np.zeros((3, 3)), 2), {}),
        ((np.zeros((3, 3)), np.zeros((3, 3)), 2.0, 0), {}),
        ((np.zeros((3, 3)), np.zeros((3, 3)), 2, 0), {"arg3": 0}),
    ],
    ids=["three arguments", "float degree", "keyword"],
)
def test_mismatched_calls_raise_type_error(args, kwargs):
    with pytest.raises(
        TypeError, match=r"^potential_function\(\): incompatible function arguments"
    ):
        vhn.potential_function(*args, **kwargs)


@pytest.mark.parametrize("x", [[0.0, 0.0, 0.0], [np.nan, 0.0, 1.0], [np.inf, 0.0, 0.0]])
def test_rejected_positions_raise_value_error(x):
    u = vhn.potential_function(*small_field())
    for evaluate in (u.compute, u.jacobian, lambda p: u.adjointhessian(p, [1.0])):
        with pytest.raises(ValueError, match="^Non-finite or zero harmonic radius$"):
            evaluate(x)
