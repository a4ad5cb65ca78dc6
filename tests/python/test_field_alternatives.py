"""The fields `make bench-asset` measures ours against are the same field: the NumPy recursion
and the one written in ASSET expressions agree with ours to rounding, so the benchmark compares
the cost of the same numbers."""

import numpy as np
import pytest
import velmora_harmonics_native as native
from field_alternatives import NumpyField, expression_acceleration, numpy_acceleration
from gravity_data import GRAVITY_DATA, read_cof

# Body-fixed positions in reference radii: low orbit, near each pole, on the axis, far out.
POINTS = np.array(
    [
        [1.07, 0.13, -0.31],
        [0.02, -0.01, 1.09],
        [-0.015, 0.03, -1.2],
        [0.0, 0.0, 1.3],
        [-2.5, 3.1, 0.4],
        [0.61, -0.77, 0.35],
    ]
)


@pytest.fixture(scope="module")
def jgm3():
    return read_cof(GRAVITY_DATA / "JGM3.cof", 70)


def cut(field, degree):
    C, S = field
    return C[: degree + 1, : degree + 1], S[: degree + 1, : degree + 1]


def relative(a, b):
    return np.abs(np.asarray(a) - np.asarray(b)).max() / np.abs(np.asarray(b)).max()


@pytest.mark.parametrize(("degree", "order"), [(2, 0), (2, 2), (8, 8), (20, 20), (20, 7), (70, 70)])
def test_the_numpy_field_is_ours_to_rounding(jgm3, degree, order):
    C, S = cut(jgm3, degree)
    ours = native.acceleration_function(C, S, degree, order)
    numpy_field = NumpyField(C, S, degree, order)
    for point in POINTS:
        assert relative(numpy_field(point), ours.compute(point)) < 1e-13, point


def test_the_numpy_field_reaches_asset_unchanged(jgm3):
    C, S = cut(jgm3, 8)
    wrapped = numpy_acceleration(C, S, 8, 8, 1e-8, 1e-4)
    numpy_field = NumpyField(C, S, 8, 8)
    for point in POINTS:
        assert (wrapped.compute(point) == numpy_field(point)).all()


@pytest.mark.parametrize(("degree", "order"), [(2, 0), (3, 3), (4, 4), (8, 8), (8, 3)])
def test_the_expression_field_and_its_derivatives_are_ours_to_rounding(jgm3, degree, order):
    C, S = cut(jgm3, degree)
    ours = native.acceleration_function(C, S, degree, order)
    expressions = expression_acceleration(C, S, degree, order)
    multipliers = np.array([0.3, -1.2, 0.7])
    for point in POINTS:
        assert relative(expressions.compute(point), ours.compute(point)) < 1e-13, point
        assert relative(expressions.jacobian(point), ours.jacobian(point)) < 1e-13, point
        exact = ours.adjointhessian(point, multipliers)
        assert relative(expressions.adjointhessian(point, multipliers), exact) < 1e-13, point
