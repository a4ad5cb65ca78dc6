"""A body's rotation over a span of time as Chebyshev pieces, fitted once to its model.

Every model gives the matrix that turns inertial vectors into body-fixed ones as

    R(t) = O(t) · R3(theta(t)) · I(t),

with O and I slowly varying (the Earth: polar motion and the celestial-to-intermediate
matrix; an IAU body: a fixed frame rotation and the pole's direction), theta the rotation
angle and R3 the rotation of axes about z. The table keeps theta's linear part exact,
theta(t) = theta0 + rate · t + c(t), and represents O, I and the small c by Chebyshev
polynomials of one degree on consecutive pieces of the span, broken at the model's nodes
(the rows of a table it interpolates), so that each piece is smooth. The first and second
time derivatives of R follow from the pieces' derivatives by the product rule.

A piece is halved until the fitted matrix is within `tolerance_rad` of the model at check
points between the interpolation nodes (measured as the angle |R_fit - R_model|_F / sqrt(2)).
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from ._model import Decomposition, RotationModel, r3

Array = NDArray[np.float64]


DEGREE = 12  # per piece; with pieces of a day at most, the slow parts fit to rounding
FIRST_PIECE_S = 86400.0
MAX_PIECES = 400_000
TOLERANCE_RAD = 1e-12


@dataclass(frozen=True)
class RotationTable:
    """The fitted pieces. `edges` (p + 1) bound the pieces in TT seconds since the start;
    `outer`, `inner` (p, 9, degree + 1) and `angle` (p, degree + 1) are Chebyshev
    coefficients in the piece's own variable tau in [-1, 1], matrices row-major."""

    span_s: float
    edges: Array
    angle_at_start: float
    angle_rate: float
    outer: Array
    angle: Array
    inner: Array
    fit_error_rad: float

    @property
    def pieces(self) -> int:
        return int(self.edges.size - 1)


def chebyshev_nodes(degree: int) -> Array:
    """The degree + 1 Chebyshev points of the first kind in [-1, 1], descending."""
    m = np.arange(degree + 1)
    return np.cos(np.pi * (m + 0.5) / (degree + 1))


# Coefficients below this are set to zero: far under any tolerance, they would
# only cost the evaluation terms (a slowly turning matrix needs three or four).
NEGLIGIBLE = 1e-17


def _fit(values: Array, degree: int) -> Array:
    """Coefficients of the interpolant through values (..., degree + 1) at chebyshev_nodes."""
    m = np.arange(degree + 1)
    T = np.cos(np.outer(np.pi * (m + 0.5) / (degree + 1), m))  # T[m, j] = T_j(x_m)
    c = values @ T * (2.0 / (degree + 1))
    c[..., 0] *= 0.5
    c[np.abs(c) < NEGLIGIBLE] = 0.0
    return np.asarray(c, dtype=np.float64)


def _times(edges: Array, tau: Array) -> Array:
    """(p, len(tau)): the times of the points tau of every piece."""
    a, b = edges[:-1, None], edges[1:, None]
    return np.asarray(0.5 * (a + b) + 0.5 * (b - a) * tau[None, :], dtype=np.float64)


def _compose(d: Decomposition) -> Array:
    return np.asarray(d.outer @ r3(d.angle) @ d.inner, dtype=np.float64)


def _initial_edges(model: RotationModel, span_s: float) -> Array:
    nodes = np.asarray(model.nodes(span_s), dtype=np.float64)
    marks = np.unique(np.concatenate(([0.0, span_s], nodes[(nodes > 0) & (nodes < span_s)])))
    edges = [marks[:1]]
    for a, b in zip(marks[:-1], marks[1:], strict=True):
        n = max(1, math.ceil((b - a) / FIRST_PIECE_S))
        edges.append(np.linspace(a, b, n + 1)[1:])
    return np.concatenate(edges)


def fit_rotation(
    model: RotationModel,
    span_s: float,
    tolerance_rad: float = TOLERANCE_RAD,
    check: Callable[[Array, Array], None] | None = None,
) -> RotationTable:
    """The table of `model` over [0, span_s], halving pieces until every check point is
    within tolerance_rad. `check(t, R)`, when given, sees every sampled matrix first (the
    callable models refuse non-rotations there)."""
    start = model.decompose(np.zeros(1))
    theta0 = float(start.angle[0])
    rate = float(model.nominal_rate)
    tau = chebyshev_nodes(DEGREE)
    between = np.linspace(-1.0, 1.0, 2 * DEGREE + 3)[1:-1]
    edges = _initial_edges(model, span_s)
    while True:
        t = _times(edges, tau)
        d = model.decompose(t.ravel())
        if check is not None:
            check(t.ravel(), _compose(d))
        p = edges.size - 1
        shape = (p, DEGREE + 1)
        outer = _fit(d.outer.reshape(p, DEGREE + 1, 9).transpose(0, 2, 1), DEGREE)
        inner = _fit(d.inner.reshape(p, DEGREE + 1, 9).transpose(0, 2, 1), DEGREE)
        residual = d.angle.reshape(shape) - (theta0 + rate * t)
        angle = _fit(residual, DEGREE)
        table = RotationTable(span_s, edges, theta0, rate, outer, angle, inner, 0.0)
        t_check = _times(edges, between)
        truth = model.decompose(t_check.ravel())
        if check is not None:
            check(t_check.ravel(), _compose(truth))
        fitted = evaluate(table, t_check.ravel())
        error = np.linalg.norm(fitted - _compose(truth), axis=(1, 2)).reshape(p, -1) / math.sqrt(2)
        worst = error.max(axis=1)
        if worst.max() <= tolerance_rad:
            return RotationTable(
                span_s, edges, theta0, rate, outer, angle, inner, float(worst.max())
            )
        split = worst > tolerance_rad
        if p + int(split.sum()) > MAX_PIECES:
            raise ValueError(
                f"the rotation cannot be represented within {tolerance_rad:g} rad over"
                f" {span_s:g} s in {MAX_PIECES} pieces (largest error {worst.max():.3g} rad):"
                " is it continuous, and smooth between its nodes?"
            )
        middles = 0.5 * (edges[:-1] + edges[1:])[split]
        edges = np.sort(np.concatenate((edges, middles)))


def _chebyshev(coefficients: Array, tau: Array) -> Array:
    """Sum c_j T_j(tau) per row, by Clenshaw's recurrence: coefficients (k, ..., n + 1)."""
    c = coefficients
    x = tau.reshape(tau.shape + (1,) * (c.ndim - 2))
    b1 = np.zeros(c.shape[:-1])
    b2 = np.zeros(c.shape[:-1])
    for j in range(c.shape[-1] - 1, 0, -1):
        b1, b2 = 2.0 * x * b1 - b2 + c[..., j], b1
    return np.asarray(x * b1 - b2 + c[..., 0], dtype=np.float64)


def evaluate(table: RotationTable, t: Array) -> Array:
    """(k, 3, 3): R at TT seconds t (k,), in NumPy, for the fit's check; the functions and
    BodyRotation.matrix evaluate the table natively (frames/rotation_table.cpp), with its
    derivatives."""
    piece = np.clip(np.searchsorted(table.edges, t, side="right") - 1, 0, table.pieces - 1)
    a, b = table.edges[piece], table.edges[piece + 1]
    tau = (2.0 * t - (a + b)) / (b - a)
    outer = _chebyshev(table.outer[piece], tau).reshape(-1, 3, 3)
    inner = _chebyshev(table.inner[piece], tau).reshape(-1, 3, 3)
    theta = table.angle_at_start + table.angle_rate * t + _chebyshev(table.angle[piece], tau)
    return np.asarray(outer @ r3(theta) @ inner, dtype=np.float64)
