"""High-precision reference for the spherical-harmonic potential and its derivatives.

The potential (positions in reference radii, no GM factor) is

    U(x, y, z) = sum_{n=2}^{N} sum_{m=0}^{min(n, M)} C[n, m] V_nm + S[n, m] W_nm,
    V_nm = Pbar_nm(sin phi) cos(m lambda) / r^(n+1),
    W_nm = Pbar_nm(sin phi) sin(m lambda) / r^(n+1),

with Pbar_nm the fully normalised associated Legendre functions of geodesy (no
Condon-Shortley phase):  Pbar_nm = sqrt((2 - delta_m0)(2n+1)(n-m)!/(n+m)!) P_nm,
P_nm(t) = (1 - t^2)^(m/2) d^m P_n(t)/dt^m.  Degrees 0 and 1 never contribute.

Route taken here (deliberately unrelated to any recursion on V/W):

1. Solid harmonics as exact polynomials.  r^n P_nm(z/r) (cos m lambda, sin m lambda)
   is the homogeneous polynomial of degree n

       (Re, Im)((x + i y)^m) * sum_k a_k z^(n-m-2k) (x^2 + y^2 + z^2)^k,

   where sum_k a_k t^(n-m-2k) = d^m P_n/dt^m is obtained term by term from the
   explicit expansion P_n(t) = 2^-n sum_k (-1)^k (2n-2k)! / (k! (n-k)! (n-2k)!) t^(n-2k).
   All polynomial coefficients are exact rationals (fractions.Fraction); only the
   normalisation square root is irrational.

2. Per coefficient set the degree-n part of the field is one polynomial
   Q_n(x, y, z) = sum_m Nbar_nm (C[n, m] Re_nm + S[n, m] Im_nm), so that
   U = sum_n Q_n(x, y, z) * r^-(2n+1).  The C, S values (binary floats) enter exactly.

3. Derivatives are analytic, not numerical: the partial derivatives of a
   polynomial are polynomials (falling factorials of the exponents), the partial
   derivatives of r^-k are obtained by exact symbolic differentiation of terms
   x^a y^b z^c r^-p  (d/dx: a x^(a-1).. r^-p - p x^(a+1).. r^-(p+2)), and the two
   are combined with the Leibniz rule.  There is no truncation error at all; the
   only error is rounding at the working precision (default 50 decimal digits),
   far below 1e-20 relative for the degrees used in the tests (<= ~20).  Finite
   differences (mpmath.diff) would need a step/precision trade-off and are used
   only as an independent cross-check in the self-test.

Because everything is a polynomial in x, y, z times a power of 1/r, there is no
singularity at the poles or on the z axis; only r = 0 is excluded.
"""

from __future__ import annotations

from fractions import Fraction
from functools import cache
from math import comb, factorial

import mpmath

__all__ = [
    "DEFAULT_DPS",
    "MULTI_INDICES",
    "legendre_derivative_coefficients",
    "solid_harmonic_polynomials",
    "normalisation",
    "normalised_legendre",
    "FieldPolynomials",
    "potential",
    "potential_derivatives",
    "evaluate",
]

DEFAULT_DPS = 50

# All multi-indices (i, j, k) with i + j + k <= 3: the derivatives of U up to third order.
MULTI_INDICES = tuple(
    (i, j, k)
    for order in range(4)
    for i in range(order, -1, -1)
    for j in range(order - i, -1, -1)
    for k in (order - i - j,)
)

_UNIT = ((1, 0, 0), (0, 1, 0), (0, 0, 1))


# ---------------------------------------------------------------------------
# Exact polynomial algebra: a polynomial is a dict {(a, b, c): coefficient}
# meaning sum coefficient * x^a y^b z^c.


def _poly_mul(p, q):
    out = {}
    for (a1, b1, c1), u in p.items():
        for (a2, b2, c2), v in q.items():
            key = (a1 + a2, b1 + b2, c1 + c2)
            out[key] = out.get(key, 0) + u * v
    return {k: v for k, v in out.items() if v != 0}


def _poly_add_scaled(acc, p, scale):
    for key, v in p.items():
        acc[key] = acc.get(key, 0) + scale * v


@cache
def legendre_derivative_coefficients(n: int, m: int) -> tuple[tuple[int, Fraction], ...]:
    """Exact coefficients of d^m P_n / dt^m as ((power, coefficient), ...).

    From P_n(t) = 2^-n sum_k (-1)^k (2n-2k)! / (k! (n-k)! (n-2k)!) t^(n-2k),
    differentiated m times term by term (terms with n - 2k < m vanish).
    """
    if not 0 <= m <= n:
        raise ValueError(f"need 0 <= m <= n, got n={n}, m={m}")
    terms = []
    for k in range(n // 2 + 1):
        power = n - 2 * k
        if power < m:
            break
        c = Fraction(
            (-1) ** k * factorial(2 * n - 2 * k),
            2**n * factorial(k) * factorial(n - k) * factorial(power),
        )
        c *= factorial(power) // factorial(power - m)  # m-fold derivative of t^power
        terms.append((power - m, c))
    return tuple(terms)


def _r_squared_power(k: int):
    """(x^2 + y^2 + z^2)^k as an exact polynomial (multinomial expansion)."""
    out = {}
    for i in range(k + 1):
        for j in range(k - i + 1):
            l = k - i - j
            out[(2 * i, 2 * j, 2 * l)] = factorial(k) // (
                factorial(i) * factorial(j) * factorial(l)
            )
    return out


@cache
def solid_harmonic_polynomials(n: int, m: int):
    """Exact homogeneous polynomials (degree n) of the unnormalised solid harmonics.

    Returns (cos_part, sin_part), two dicts {(a, b, c): Fraction} with
        cos_part(x, y, z) = r^n P_nm(z/r) cos(m lambda),
        sin_part(x, y, z) = r^n P_nm(z/r) sin(m lambda),
    P_nm without the Condon-Shortley phase.
    """
    # Real and imaginary parts of (x + i y)^m = rho^m (cos m lambda + i sin m lambda).
    re_part, im_part = {}, {}
    for j in range(m + 1):
        coefficient = comb(m, j)
        key = (m - j, j, 0)
        if j % 2 == 0:
            re_part[key] = coefficient * (-1) ** (j // 2)
        else:
            im_part[key] = coefficient * (-1) ** ((j - 1) // 2)
    # r^(n-m) d^m P_n/dt^m (z/r) = sum_k a_k z^(n-m-2k) r^(2k): a polynomial since the
    # powers of t in d^m P_n/dt^m all have the parity of n - m.
    radial = {}
    for power, a in legendre_derivative_coefficients(n, m):
        k2 = n - m - power
        assert k2 % 2 == 0
        _poly_add_scaled(radial, _poly_mul({(0, 0, power): 1}, _r_squared_power(k2 // 2)), a)
    radial = {k: v for k, v in radial.items() if v != 0}
    return _poly_mul(re_part, radial), _poly_mul(im_part, radial)


def normalisation(n: int, m: int):
    """sqrt((2 - delta_m0)(2n+1)(n-m)!/(n+m)!) at the current mpmath precision."""
    numerator = (1 if m == 0 else 2) * (2 * n + 1) * factorial(n - m)
    return mpmath.sqrt(mpmath.mpf(numerator) / factorial(n + m))


def normalised_legendre(n: int, m: int, t, dps: int = DEFAULT_DPS):
    """Pbar_nm(t) for |t| <= 1 (geodesy normalisation, no Condon-Shortley phase)."""
    with mpmath.workdps(dps):
        t = mpmath.mpf(t)
        series = mpmath.fsum(
            mpmath.mpf(c.numerator) / c.denominator * t**p
            for p, c in legendre_derivative_coefficients(n, m)
        )
        return +(normalisation(n, m) * (1 - t * t) ** (mpmath.mpf(m) / 2) * series)


# ---------------------------------------------------------------------------
# Derivatives of r^-k by exact symbolic differentiation of x^a y^b z^c r^-p terms.


def _differentiate_radial_terms(terms, axis):
    out = {}
    for (a, b, c, p), coefficient in terms.items():
        exponents = [a, b, c]
        if exponents[axis]:  # derivative of the monomial factor
            e = list(exponents)
            e[axis] -= 1
            key = (e[0], e[1], e[2], p)
            out[key] = out.get(key, 0) + coefficient * exponents[axis]
        if p:  # d/dx_axis r^-p = -p x_axis r^-(p+2)
            e = list(exponents)
            e[axis] += 1
            key = (e[0], e[1], e[2], p + 2)
            out[key] = out.get(key, 0) - coefficient * p
    return {k: v for k, v in out.items() if v != 0}


@cache
def _inverse_power_derivatives(k: int):
    """{alpha: {(a, b, c, p): int}} with d^alpha r^-k = sum int * x^a y^b z^c r^-p, |alpha| <= 3."""
    table = {(0, 0, 0): {(0, 0, 0, k): 1}}
    for alpha in MULTI_INDICES[1:]:
        # Differentiate a known lower-order entry along the first non-zero axis of alpha.
        axis = next(i for i in range(3) if alpha[i])
        lower = list(alpha)
        lower[axis] -= 1
        table[alpha] = _differentiate_radial_terms(table[tuple(lower)], axis)
    return table


def _falling(a: int, j: int) -> int:
    out = 1
    for i in range(j):
        out *= a - i
    return out


def _to_mpf(v):
    if isinstance(v, mpmath.mpf):
        return v
    try:
        return mpmath.mpf(v)
    except TypeError:
        return mpmath.mpf(float(v))


class FieldPolynomials:
    """The field of one coefficient set as polynomials Q_n (n = 2..N): U = sum_n Q_n r^-(2n+1).

    For each degree n the derivative polynomials d^beta Q_n (|beta| <= 3) are stored with
    mpmath coefficients, so that evaluating all derivatives at a point is one pass over
    the monomial table.  Build it once per coefficient set, evaluate at many points.
    C and S are indexed [n][m] (numpy arrays or nested lists); entries with n < 2, n > N
    or m > min(n, M) are ignored.  Coefficients are stored at `dps` digits; evaluation runs
    at max(dps, current mpmath precision), so callers may raise the precision further.
    """

    def __init__(self, C, S, N: int, M: int, dps: int = DEFAULT_DPS):
        if N < 2 or M < 0:
            raise ValueError(f"need N >= 2 and M >= 0, got N={N}, M={M}")
        self.N, self.M, self.dps = N, M, dps
        self.degree_derivatives = {}  # n -> {beta: {(a, b, c): mpf}}
        with mpmath.workdps(dps):
            for n in range(2, N + 1):
                q = {}
                for m in range(min(n, M) + 1):
                    c_nm = _to_mpf(C[n][m])
                    s_nm = _to_mpf(S[n][m]) if m > 0 else mpmath.mpf(0)
                    if not c_nm and not s_nm:
                        continue
                    cos_part, sin_part = solid_harmonic_polynomials(n, m)
                    scale = normalisation(n, m)
                    for part, coefficient in ((cos_part, c_nm), (sin_part, s_nm)):
                        if coefficient:
                            for key, v in part.items():
                                q[key] = q.get(key, 0) + scale * coefficient * (
                                    mpmath.mpf(v.numerator) / v.denominator
                                )
                derivatives = {}
                for beta in MULTI_INDICES:
                    d = {}
                    for (a, b, c), v in q.items():
                        f = _falling(a, beta[0]) * _falling(b, beta[1]) * _falling(c, beta[2])
                        if f:
                            d[(a - beta[0], b - beta[1], c - beta[2])] = v * f
                    derivatives[beta] = d
                self.degree_derivatives[n] = derivatives

    def derivatives(self, position, max_order: int = 3):
        """{alpha: d^alpha U at position} for all |alpha| <= max_order, as mpf."""
        alphas = [a for a in MULTI_INDICES if sum(a) <= max_order]
        with mpmath.workdps(max(self.dps, mpmath.mp.dps)):
            x, y, z = (_to_mpf(v) for v in position)
            r2 = x * x + y * y + z * z
            if not r2:
                raise ValueError("the potential is singular at the origin")
            inv_r = 1 / mpmath.sqrt(r2)
            top = self.N + 3
            xp, yp, zp = ([mpmath.mpf(1)] for _ in range(3))
            for _ in range(top):
                xp.append(xp[-1] * x)
                yp.append(yp[-1] * y)
                zp.append(zp[-1] * z)
            inv_rp = [mpmath.mpf(1)]
            for _ in range(2 * self.N + 1 + 2 * max_order + 1):
                inv_rp.append(inv_rp[-1] * inv_r)
            monomial_cache = {}

            def monomial(a, b, c):
                key = (a, b, c)
                v = monomial_cache.get(key)
                if v is None:
                    v = monomial_cache[key] = xp[a] * yp[b] * zp[c]
                return v

            result = {alpha: mpmath.mpf(0) for alpha in alphas}
            for n, derivatives in self.degree_derivatives.items():
                q_values = {
                    beta: mpmath.fsum(v * monomial(*key) for key, v in derivatives[beta].items())
                    for beta in alphas
                }
                radial = _inverse_power_derivatives(2 * n + 1)
                f_values = {
                    gamma: mpmath.fsum(
                        v * monomial(a, b, c) * inv_rp[p]
                        for (a, b, c, p), v in radial[gamma].items()
                    )
                    for gamma in alphas
                }
                for alpha in alphas:
                    total = mpmath.mpf(0)
                    for beta in alphas:
                        if all(beta[i] <= alpha[i] for i in range(3)):
                            gamma = (alpha[0] - beta[0], alpha[1] - beta[1], alpha[2] - beta[2])
                            weight = (
                                comb(alpha[0], beta[0])
                                * comb(alpha[1], beta[1])
                                * comb(alpha[2], beta[2])
                            )
                            total += weight * q_values[beta] * f_values[gamma]
                    result[alpha] += total
            return result

    def potential(self, position):
        return self.derivatives(position, max_order=0)[(0, 0, 0)]

    def evaluate(self, position, multipliers):
        """The model outputs at one position, as mpf.

        Returns a dict with
          'potential'        U,
          'value'            grad U (list of 3),
          'jacobian'         J[i][j] = d2U/dx_i dx_j (3x3 nested list),
          'adjoint_gradient' J . multipliers (list of 3),
          'adjoint_hessian'  H[i][j] = sum_k multipliers[k] d3U/dx_i dx_j dx_k (3x3 nested list).
        """
        d = self.derivatives(position, max_order=3)
        with mpmath.workdps(max(self.dps, mpmath.mp.dps)):
            lam = [_to_mpf(v) for v in multipliers]

            def index(*axes):
                return tuple(sum(_UNIT[a][i] for a in axes) for i in range(3))

            value = [d[index(i)] for i in range(3)]
            jacobian = [[d[index(i, j)] for j in range(3)] for i in range(3)]
            adjoint_gradient = [
                mpmath.fsum(jacobian[i][j] * lam[j] for j in range(3)) for i in range(3)
            ]
            adjoint_hessian = [
                [mpmath.fsum(d[index(i, j, k)] * lam[k] for k in range(3)) for j in range(3)]
                for i in range(3)
            ]
            return {
                "potential": d[(0, 0, 0)],
                "value": value,
                "jacobian": jacobian,
                "adjoint_gradient": adjoint_gradient,
                "adjoint_hessian": adjoint_hessian,
            }


def potential(C, S, N, M, position, dps: int = DEFAULT_DPS):
    """U at one position (mpf)."""
    return FieldPolynomials(C, S, N, M, dps).potential(position)


def potential_derivatives(C, S, N, M, position, max_order: int = 3, dps: int = DEFAULT_DPS):
    """{alpha: d^alpha U} for |alpha| <= max_order at one position (mpf)."""
    return FieldPolynomials(C, S, N, M, dps).derivatives(position, max_order)


def evaluate(C, S, N, M, position, multipliers, dps: int = DEFAULT_DPS):
    """Model outputs at one position; see FieldPolynomials.evaluate."""
    return FieldPolynomials(C, S, N, M, dps).evaluate(position, multipliers)
