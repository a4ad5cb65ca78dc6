"""field_in_units: the native Field in the caller's units, NumPy in and out.

Without the central term, every result has the bits of the ASSET functions in the same units
(acceleration_in_units, potential_in_units); with it, the point mass and its derivatives agree
with ASSET's expressions and with a closed form to a few units in the last place.
"""

import math

import numpy as np
import pytest
import velmora_harmonics as vh
from gravity_data import bits

pytest.importorskip("velmora_harmonics_native")

GM, R = 3.986004415e14, 6378136.3
UNITS = [(1000.0, 1.0), (1.0, 1.0), (R, math.sqrt(R**3 / GM)), (1000.0, 3600.0)]


def field(degree=12, seed=3):
    g = np.random.default_rng(seed)
    C = g.normal(size=(degree + 1, degree + 1)) * 1e-6
    S = g.normal(size=(degree + 1, degree + 1)) * 1e-6
    C[:2, :] = S[:2, :] = 0.0
    S[:, 0] = 0.0
    C, S = np.tril(C), np.tril(S)
    return vh.GravityField(C, S, GM, R, degree, degree, vh.FieldMetadata(model_name="random"))


def positions_m(k, seed=5):
    g = np.random.default_rng(seed)
    d = g.standard_normal((k, 3))
    return d / np.linalg.norm(d, axis=1)[:, None] * np.geomspace(0.8 * R, 6 * R, k)[:, None]


@pytest.mark.parametrize("length_m, time_s", UNITS)
def test_without_the_central_term_the_bits_are_those_of_the_asset_functions(length_m, time_s):
    f = field()
    many = vh.field_in_units(f, length_m, time_s)
    acc = vh.acceleration_in_units(f, length_m, time_s)
    pot = vh.potential_in_units(f, length_m, time_s)
    x = positions_m(9) / length_m
    a, J, U = many.acceleration(x, threads=2), many.jacobian(x), many.potential(x)
    for i in range(len(x)):
        assert np.array_equal(bits(a[i]), bits(acc.compute(x[i])))
        assert np.array_equal(bits(U[i : i + 1]), bits(pot.compute(x[i])))
        np.testing.assert_allclose(J[i], acc.jacobian(x[i]), rtol=4e-16, atol=0)


@pytest.mark.parametrize("length_m, time_s", UNITS)
def test_with_the_central_term_every_result_agrees_with_asset(length_m, time_s):
    f = field()
    many = vh.field_in_units(f, length_m, time_s, include_central=True)
    acc = vh.acceleration_in_units(f, length_m, time_s, include_central=True)
    pot = vh.potential_in_units(f, length_m, time_s, include_central=True)
    x = positions_m(7) / length_m
    lam = np.random.default_rng(1).normal(size=(7, 3))
    a, J, U = many.acceleration(x), many.jacobian(x), many.potential(x)
    G, H = many.adjoint(x, lam, threads=3)
    for i in range(len(x)):
        _, J_asset, G_asset, H_asset = acc.computeall(x[i], lam[i])
        np.testing.assert_allclose(a[i], acc.compute(x[i]), rtol=1e-15)
        np.testing.assert_allclose(U[i], pot.compute(x[i])[0], rtol=1e-15)
        scale = np.max(np.abs(J_asset))
        np.testing.assert_allclose(J[i], J_asset, rtol=0, atol=2e-15 * scale)
        np.testing.assert_allclose(G[i], G_asset, rtol=0, atol=2e-15 * np.max(np.abs(G_asset)))
        np.testing.assert_allclose(H[i], H_asset, rtol=0, atol=2e-15 * np.max(np.abs(H_asset)))


def test_the_central_derivatives_against_differences_of_the_closed_form():
    many = vh.field_in_units(field(), 1000.0, 1.0, include_central=True)
    x, lam, h = positions_m(3)[1:2] / 1000.0, np.array([[0.3, -1.2, 0.7]]), 1e-3
    J = many.jacobian(x)[0]
    G, H = many.adjoint(x, lam)
    for c in range(3):
        e = np.zeros((1, 3))
        e[0, c] = h
        dJ = (many.acceleration(x + e) - many.acceleration(x - e))[0] / (2 * h)
        np.testing.assert_allclose(J[:, c], dJ, rtol=1e-8)
        dG = (lam @ (many.jacobian(x + e)[0] - many.jacobian(x - e)[0]))[0] / (2 * h)
        np.testing.assert_allclose(H[0][:, c], dG, rtol=1e-7)
    np.testing.assert_allclose(G[0], lam[0] @ J, rtol=1e-14)


def test_errors_and_the_repr():
    many = vh.field_in_units(field(), 1000.0, 1.0, include_central=True)
    assert repr(many) == "FieldInUnits(degree=12, order=12, with the central term)"
    with pytest.raises(TypeError, match="positions: expected an array-like of real numbers"):
        many.acceleration("abc")
    with pytest.raises(ValueError, match=r"expected shape \(k, 3\)"):
        many.potential(np.ones((2, 2)))
    with pytest.raises(ValueError, match="at row 1 of positions"):
        many.jacobian([[7000.0, 0.0, 0.0], [0.0, 0.0, 0.0]])
    with pytest.raises(TypeError, match="field must be a GravityField"):
        vh.field_in_units("field", 1.0, 1.0)
    assert many.acceleration(np.empty((0, 3))).shape == (0, 3)
