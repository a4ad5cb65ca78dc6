"""Self-checks of the high-precision reference in reference_potential.py.

Closed forms, agreement with mpmath's associated Legendre functions, Laplace's equation,
Euler's relation for homogeneous functions, and an independent finite-difference check of
the analytic derivatives.  Everything here runs in a few seconds.
"""

import mpmath
import numpy as np
import pytest
import reference_potential as ref

DPS = ref.DEFAULT_DPS


def zero_coefficients(size):
    return np.zeros((size, size)), np.zeros((size, size))


def random_coefficients(N, seed):
    rng = np.random.default_rng(seed)
    decay = 1.0 / np.arange(1, N + 2, dtype=float)[:, None] ** 2
    C = rng.standard_normal((N + 1, N + 1)) * decay
    S = rng.standard_normal((N + 1, N + 1)) * decay
    return np.tril(C), np.tril(S)


def assert_close(actual, expected, tol, scale=None):
    with mpmath.workdps(DPS):
        scale = abs(mpmath.mpf(expected)) if scale is None else scale
        err = abs(mpmath.mpf(actual) - mpmath.mpf(expected))
        assert err <= tol * max(scale, mpmath.mpf(1) / 10**300), (actual, expected)


def test_zonal_degree_two_on_the_axis():
    C, S = zero_coefficients(3)
    C[2, 0] = 1.0
    out = ref.evaluate(C, S, 2, 0, (0.0, 0.0, 2.0), (0.0, 0.0, 1.0))
    with mpmath.workdps(DPS):
        s5 = mpmath.sqrt(5)
        expected = {
            "potential": s5 / 8,
            "value": [0, 0, -3 * s5 / 16],
            "jacobian": [[-3 * s5 / 16, 0, 0], [0, -3 * s5 / 16, 0], [0, 0, 3 * s5 / 8]],
            "adjoint_gradient": [0, 0, 3 * s5 / 8],
            "adjoint_hessian": [[15 * s5 / 32, 0, 0], [0, 15 * s5 / 32, 0], [0, 0, -15 * s5 / 16]],
        }
        assert_close(out["potential"], expected["potential"], 1e-45)
        for kind in ("value", "adjoint_gradient"):
            for got, want in zip(out[kind], expected[kind], strict=True):
                assert_close(got, want, 1e-45, scale=mpmath.mpf(1))
        for kind in ("jacobian", "adjoint_hessian"):
            for i in range(3):
                for j in range(3):
                    assert_close(out[kind][i][j], expected[kind][i][j], 1e-45, scale=mpmath.mpf(1))


def test_sectoral_degree_two_on_the_equator():
    C, S = zero_coefficients(3)
    C[2, 2] = 1.0
    out = ref.evaluate(C, S, 2, 2, (1.0, 0.0, 0.0), (0.3, -0.2, 0.7))
    with mpmath.workdps(DPS):
        root = mpmath.sqrt(mpmath.mpf(5) / 12)
        assert_close(out["potential"], 3 * root, 1e-45)
        for got, want in zip(out["value"], [-9 * root, 0, 0], strict=True):
            assert_close(got, want, 1e-45, scale=mpmath.mpf(1))


@pytest.mark.parametrize(
    "n, m, t",
    [
        (2, 0, 0.3),
        (2, 1, -0.7),
        (2, 2, 0.1),
        (3, 3, 0.95),
        (5, 2, -0.41),
        (7, 0, 0.999),
        (8, 5, 0.25),
        (12, 7, -0.6),
        (12, 12, 0.05),
        (15, 1, 0.8),
    ],
)
def test_normalised_legendre_against_mpmath(n, m, t):
    # mpmath.legenp (type 2, |t| < 1) carries the Condon-Shortley factor (-1)^m; ours does not.
    ours = ref.normalised_legendre(n, m, t)
    with mpmath.workdps(DPS):
        theirs = (-1) ** m * ref.normalisation(n, m) * mpmath.legenp(n, m, mpmath.mpf(t), type=2)
        assert_close(ours, theirs, 1e-40)


def spherical_sum(C, S, N, M, position):
    """U from the definition: Pbar from mpmath.legenp, angles from atan2/asin."""
    with mpmath.workdps(DPS):
        x, y, z = (mpmath.mpf(v) for v in position)
        r = mpmath.sqrt(x * x + y * y + z * z)
        t, lon = z / r, mpmath.atan2(y, x)
        total = mpmath.mpf(0)
        for n in range(2, N + 1):
            for m in range(min(n, M) + 1):
                pbar = (-1) ** m * ref.normalisation(n, m) * mpmath.legenp(n, m, t, type=2)
                total += (
                    pbar
                    * (C[n][m] * mpmath.cos(m * lon) + S[n][m] * mpmath.sin(m * lon))
                    / r ** (n + 1)
                )
        return total


@pytest.mark.parametrize(
    "N, M, seed, position",
    [(6, 6, 11, (0.3, -0.9, 0.5)), (7, 3, 12, (-1.1, 0.2, -0.35)), (5, 5, 13, (0.01, 0.02, 1.2))],
)
def test_potential_matches_spherical_definition(N, M, seed, position):
    C, S = random_coefficients(N, seed)
    ours = ref.potential(C, S, N, M, position)
    assert_close(ours, spherical_sum(C, S, N, M, position), 1e-40)


def test_derivatives_match_high_precision_finite_differences():
    # Independent of the Leibniz/symbolic machinery: mpmath.diff differentiates the
    # potential numerically with extra working precision.
    N = 5
    C, S = random_coefficients(N, 21)
    field = ref.FieldPolynomials(C, S, N, N, dps=60)
    position = (0.45, -0.8, 0.62)
    analytic = field.derivatives(position)
    with mpmath.workdps(60):
        point = [mpmath.mpf(v) for v in position]
        scale = {
            order: max(abs(analytic[a]) for a in ref.MULTI_INDICES if sum(a) == order)
            for order in range(4)
        }
        for alpha in ref.MULTI_INDICES[1:]:
            numeric = mpmath.diff(lambda x, y, z: field.potential((x, y, z)), point, alpha)
            assert abs(numeric - analytic[alpha]) <= mpmath.mpf(10) ** -30 * scale[sum(alpha)], (
                alpha
            )


@pytest.mark.parametrize(
    "position",
    [(0.3, -0.9, 0.5), (0.0, 0.0, 1.0), (0.0, 0.0, -1.3), (1.7e-3, 1.2e-3, 1.1), (4.0, -3.0, 0.0)],
)
def test_laplace_equation_and_symmetry(position):
    N = 9
    C, S = random_coefficients(N, 31)
    out = ref.evaluate(C, S, N, N, position, (0.7, -1.1, 0.4))
    with mpmath.workdps(DPS):
        for kind in ("jacobian", "adjoint_hessian"):
            matrix = out[kind]
            scale = max(abs(v) for row in matrix for v in row)
            assert abs(matrix[0][0] + matrix[1][1] + matrix[2][2]) <= mpmath.mpf(10) ** -40 * scale
            for i in range(3):
                for j in range(3):
                    assert matrix[i][j] == matrix[j][i]


@pytest.mark.parametrize("n, m", [(2, 1), (4, 4), (6, 0), (9, 5)])
def test_euler_relation_for_a_single_degree(n, m):
    # A pure degree-n field is homogeneous of degree -(n+1): x . grad U = -(n+1) U and
    # J x = -(n+2) grad U.
    C, S = zero_coefficients(n + 1)
    C[n, m], S[n, m] = 0.8, -0.55
    position = (0.6, 0.7, -0.4)
    out = ref.evaluate(C, S, n, n, position, (0.0, 0.0, 0.0))
    with mpmath.workdps(DPS):
        p = [mpmath.mpf(v) for v in position]
        g = out["value"]
        assert_close(mpmath.fsum(p[i] * g[i] for i in range(3)), -(n + 1) * out["potential"], 1e-42)
        for i in range(3):
            jx = mpmath.fsum(out["jacobian"][i][j] * p[j] for j in range(3))
            assert_close(jx, -(n + 2) * g[i], 1e-42, scale=max(abs(v) for v in g))


def test_terms_outside_the_truncation_are_ignored():
    N, M = 6, 3
    C, S = random_coefficients(9, 41)
    clean_C, clean_S = np.zeros_like(C), np.zeros_like(S)
    for n in range(2, N + 1):
        for m in range(min(n, M) + 1):
            clean_C[n, m], clean_S[n, m] = C[n, m], (S[n, m] if m else 0.0)
    C[0, 0], C[1, 0], C[1, 1], S[1, 1], S[4, 0] = 1.0, 0.5, -0.25, 0.125, 7.0
    position, lam = (0.2, 1.1, -0.3), (1.0, 2.0, -1.5)
    assert ref.evaluate(C, S, N, M, position, lam) == ref.evaluate(
        clean_C, clean_S, N, M, position, lam
    )


def test_high_orders_vanish_to_third_order_on_the_axis():
    # (x + i y)^m has all derivatives up to order 3 zero on the z axis when m >= 4.
    N = 8
    C, S = random_coefficients(N, 51)
    C[:, :4], S[:, :4] = 0.0, 0.0
    out = ref.evaluate(C, S, N, N, (0.0, 0.0, 1.25), (0.3, 0.4, 0.5))
    assert out["potential"] == 0
    assert all(v == 0 for v in out["value"] + out["adjoint_gradient"])
    assert all(v == 0 for kind in ("jacobian", "adjoint_hessian") for row in out[kind] for v in row)


def test_origin_is_rejected():
    C, S = random_coefficients(3, 61)
    with pytest.raises(ValueError):
        ref.evaluate(C, S, 3, 3, (0.0, 0.0, 0.0), (1.0, 0.0, 0.0))
