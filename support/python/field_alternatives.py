"""What an ASSET user would write instead of our module: the end-to-end benchmark times it,
the tests check it against our module.

Both alternatives give the same thing as `velmora_harmonics_native.acceleration_function(C, S,
N, M)`: the acceleration of degrees 2..N in units of GM/R^2 at a body-fixed position in
reference radii, as an ASSET function 3 -> 3.

1. `numpy_acceleration`: the field in NumPy (the normalised Cunningham recursion below), handed
   to ASSET as `vf.PyVectorFunction`, whose derivatives are forward differences taken through
   the interpreter.
2. `expression_acceleration`: the same recursion written in ASSET's own vector-function
   expressions, so that ASSET differentiates it exactly; sensible only at low degrees.

The recursion (Montenbruck and Gill's V/W functions, fully normalised, geodesy convention, no
Condon-Shortley phase). With x0 = x/r^2, y0 = y/r^2, z0 = z/r^2, rho = 1/r^2 (R = 1):

    V00 = 1/r,  W00 = 0
    Vmm = c_m (x0 V(m-1)(m-1) - y0 W(m-1)(m-1)),   Wmm = c_m (x0 W(m-1)(m-1) + y0 V(m-1)(m-1))
    c_1 = sqrt(3),  c_m = sqrt((2m+1)/(2m))  for m >= 2
    Vnm = a_nm z0 V(n-1)m - b_nm rho V(n-2)m      (the same for W)
    a_nm = sqrt((2n+1)(2n-1)/((n-m)(n+m))),  b_nm = sqrt((2n+1)(n+m-1)(n-m-1)/((n-m)(n+m)(2n-3)))

and the acceleration of the term (n, m) is read from degree n+1:

    m = 0:  ax = -C f1 V(n+1)1,   ay = -C f1 W(n+1)1
    m > 0:  ax = (-C V(n+1)(m+1) - S W(n+1)(m+1)) g1 / 2 + (C V(n+1)(m-1) + S W(n+1)(m-1)) g2 / 2
            ay = (-C W(n+1)(m+1) + S V(n+1)(m+1)) g1 / 2 + (-C W(n+1)(m-1) + S V(n+1)(m-1)) g2 / 2
    all m:  az = (-C V(n+1)m - S W(n+1)m) g3

where the factors f1, g1, g2, g3 undo the change of normalisation between (n, m) and
(n+1, m+-1); they are formed in `_acceleration_factors`.
"""

from __future__ import annotations

import functools

import asset_asrl as ast
import numpy as np

vf = ast.VectorFunctions


def _recursion_factors(top):
    """a_nm, b_nm (zero where unused) and c_m for degrees up to `top`."""
    a = np.zeros((top + 1, top + 1))
    b = np.zeros((top + 1, top + 1))
    for n in range(1, top + 1):
        m = np.arange(n)
        a[n, :n] = np.sqrt((2 * n + 1) * (2 * n - 1) / ((n - m) * (n + m)))
        if n >= 2:
            b[n, :n] = np.sqrt(
                (2 * n + 1) * (n + m - 1) * (n - m - 1) / ((n - m) * (n + m) * (2 * n - 3))
            )
    c = np.zeros(top + 1)
    c[1] = np.sqrt(3.0)
    m = np.arange(2, top + 1)
    c[2:] = np.sqrt((2 * m + 1) / (2 * m))
    return a, b, c


def _acceleration_factors(degree):
    """f1 (m = 0), g1, g2, g3 of the module docstring, indexed [n, m]."""
    n, m = np.meshgrid(
        np.arange(degree + 1, dtype=float), np.arange(degree + 1, dtype=float), indexing="ij"
    )
    ratio = (2 * n + 1) / (2 * n + 3)
    with np.errstate(invalid="ignore", divide="ignore"):
        f1 = np.sqrt(ratio * (n + 2) * (n + 1) / 2)
        g1 = np.sqrt(ratio * (n + m + 2) * (n + m + 1))
        g2 = np.sqrt(ratio * (n - m + 2) * (n - m + 1) * np.where(m == 1, 2.0, 1.0))
        g3 = np.sqrt(ratio * (n + m + 1) * (n - m + 1))
    valid = m <= n
    return [np.where(valid, f, 0.0) for f in (f1, g1, g2, g3)]


class NumpyField:
    """The acceleration in NumPy: `field(position)` -> array of 3 (GM/R^2, degrees 2..N).

    V and W travel together as Z = V + iW (the recursion has real factors, and the diagonal
    step is a product with x0 + i y0), one complex vector operation per degree. With
    K = C - iS the sums of the module docstring become

        ax + i ay = sum -(g1/2) K Z(n+1)(m+1) + conj((g2/2) K Z(n+1)(m-1))   (m = 0: -f1 C Z(n+1)1)
        az = -Re sum g3 K Z(n+1)m
    """

    def __init__(self, C, S, degree, order):
        self.degree = degree
        top = degree + 1
        a, b, c = _recursion_factors(top)
        self.c = c.tolist()
        self.a_rows = [a[n, :n].copy() for n in range(top + 1)]
        self.b_rows = [b[n, :n].copy() for n in range(top + 1)]
        K = np.zeros((degree + 1, degree + 1), dtype=complex)
        for n in range(2, degree + 1):
            k = min(n, order) + 1
            K[n, :k] = C[n, :k] - 1j * S[n, :k]
        K = K[2:]
        f1, g1, g2, g3 = (f[2:] for f in _acceleration_factors(degree))
        self.plus = -g1 / 2 * K
        self.plus[:, 0] = -f1[:, 0] * K[:, 0]
        self.minus = (g2 / 2 * K)[:, 1:]
        self.same = -g3 * K
        self.Z = np.zeros((top + 1, top + 2), dtype=complex)

    def table(self, position):
        """Z = V + iW up to degree N+1 (rows n, columns m; zero above the diagonal)."""
        x, y, z = position.tolist()  # Python floats: NumPy scalars are slower
        rho = 1.0 / (x * x + y * y + z * z)
        xy0, z0 = complex(x * rho, y * rho), z * rho
        Z, a, b, c = self.Z, self.a_rows, self.b_rows, self.c
        diagonal = complex(rho**0.5)
        Z[0, 0] = diagonal
        Z[1, 0] = a[1][0] * z0 * diagonal
        for n in range(1, self.degree + 2):
            diagonal = c[n] * xy0 * diagonal
            Z[n, n] = diagonal
            if n >= 2:
                Z[n, :n] = (z0 * a[n]) * Z[n - 1, :n] - (rho * b[n]) * Z[n - 2, :n]
        return Z

    def __call__(self, position):
        Z = self.table(position)
        N = self.degree
        up = Z[3 : N + 2]  # degree n + 1 for n = 2..N
        xy = np.sum(self.plus * up[:, 1 : N + 2]) + np.conj(np.sum(self.minus * up[:, :N]))
        az = np.sum(self.same * up[:, : N + 1]).real
        return np.array([xy.real, xy.imag, az])


def numpy_acceleration(C, S, degree, order, jacobian_step, hessian_step):
    """`NumpyField` as an ASSET function with forward-difference derivatives."""
    field = NumpyField(C, S, degree, order)
    return vf.PyVectorFunction(3, 3, field, Jstepsize=jacobian_step, Hstepsize=hessian_step).vf()


def _add_degree_terms(acc, V, W, d, C, S, order, factors):
    """acc + the terms of degree d, read from degree d + 1 (V(m), W(m) give its columns)."""
    f1, g1, g2, g3 = factors
    for m in range(min(d, order) + 1):
        cc, ss = float(C[d, m]), float(S[d, m])
        if cc == 0.0 and ss == 0.0:
            continue
        if m == 0:
            acc[0] = acc[0] - V(1) * (cc * f1[d, 0])
            acc[1] = acc[1] - W(1) * (cc * f1[d, 0])
        else:
            h1, h2 = g1[d, m] / 2, g2[d, m] / 2
            acc[0] = (
                acc[0]
                + V(m + 1) * (-cc * h1)
                + W(m + 1) * (-ss * h1)
                + V(m - 1) * (cc * h2)
                + W(m - 1) * (ss * h2)
            )
            acc[1] = (
                acc[1]
                + W(m + 1) * (-cc * h1)
                + V(m + 1) * (ss * h1)
                + W(m - 1) * (-cc * h2)
                + V(m - 1) * (ss * h2)
            )
        acc[2] = acc[2] + V(m) * (-cc * g3[d, m]) + W(m) * (-ss * g3[d, m])
    return acc


def _layout(n):
    """Where V(k, m), W(k, m) of degrees k = n, n - 1 sit in the state of degree n, and its size.

    The state is [x0, y0, z0, rho, ax, ay, az, V(n, 0), W(n, 0), ..., V(n-1, n-1), W(n-1, n-1)].
    """
    index, position = {}, 7
    for k in (n, n - 1):
        for m in range(k + 1):
            index[k, m] = position
            position += 2
    return index, position


def expression_acceleration(C, S, degree, order):
    """The recursion written in ASSET expressions, one layer per degree.

    A layer maps the state of degree n (see `_layout`) to that of degree n+1, adding the terms
    of degree n-1 to the acceleration: ASSET evaluates each layer once (an expression that
    referred back to earlier terms directly would evaluate them again for every use), and the
    chain rule through the layers gives exact derivatives.
    """
    top = degree + 1
    a, b, c = _recursion_factors(top)
    factors = _acceleration_factors(degree)
    R = vf.Arguments(3)
    rho = 1.0 / R.squared_norm()
    inverse_r = rho.sqrt()
    zero = inverse_r * 0.0
    # Degree 1 from degree 0: V10 = a_10 z0 V00, V11 = c_1 x0 V00, W11 = c_1 y0 V00.
    state = vf.stack(
        [R * rho, rho, R * 0.0]
        + [
            R[2] * rho * inverse_r * a[1, 0],
            zero,
            R[0] * rho * inverse_r * c[1],
            R[1] * rho * inverse_r * c[1],
        ]
        + [inverse_r, zero]
    )
    for n in range(1, top + 1):
        index, size = _layout(n)
        X = vf.Arguments(size)
        # B023: these lambdas are called within this iteration, never after it.
        V = lambda k, m: X[index[k, m]]  # noqa: E731, B023
        W = lambda k, m: X[index[k, m] + 1]  # noqa: E731, B023
        acc = [X[4], X[5], X[6]]
        if n >= 3:
            # Degree n - 1 reads degree n, in this state.
            acc = _add_degree_terms(
                acc, functools.partial(V, n), functools.partial(W, n), n - 1, C, S, order, factors
            )
        if n == top:
            return vf.stack(acc)(state)
        x0, y0, z0, rh = X[0], X[1], X[2], X[3]
        new = []
        for m in range(n + 2):
            if m == n + 1:
                new += [(x0 * V(n, n) - y0 * W(n, n)) * c[m], (x0 * W(n, n) + y0 * V(n, n)) * c[m]]
            elif m == n:
                new += [z0 * V(n, m) * a[n + 1, m], z0 * W(n, m) * a[n + 1, m]]
            else:
                new += [
                    z0 * V(n, m) * a[n + 1, m] - rh * V(n - 1, m) * b[n + 1, m],
                    z0 * W(n, m) * a[n + 1, m] - rh * W(n - 1, m) * b[n + 1, m],
                ]
        old = [x for m in range(n + 1) for x in (V(n, m), W(n, m))]
        state = vf.stack([x0, y0, z0, rh, *acc, *new, *old])(state)
    raise AssertionError("unreachable")
