"""The harmonic acceleration and potential as ASSET vector functions in the caller's units."""

from __future__ import annotations

import math
import sys
import types
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .gravity_field import GravityField

if TYPE_CHECKING:
    from asset_asrl.VectorFunctions import VectorFunction


def acceleration_in_units(
    field: GravityField, length_unit_m: float, time_unit_s: float, include_central: bool = False
) -> VectorFunction:
    """ASSET vector function 3 -> 3: position -> acceleration, both in the caller's units.

    The native model works in units of the reference radius R and of GM/R^2, so the input is
    scaled by length_unit / R and the output by (GM/R^2) * time_unit^2 / length_unit. The
    field carries no degree-0 term; with `include_central=True` the point mass ``-GM r/|r|^3`` is
    added. For example, kilometres and seconds: `acceleration_in_units(field, 1000.0, 1.0)`.

    Needs the compiled `velmora_harmonics_native` module and `asset_asrl`, both imported
    here (not when this package is imported).

    Args:
        field: the coefficients, GM and radius (all of field.degree and field.order are used).
        length_unit_m: the caller's length unit, in metres (finite, positive).
        time_unit_s: the caller's time unit, in seconds (finite, positive).
        include_central: add the point mass ``-GM r/|r|^3``.

    Returns:
        An ASSET `VectorFunction` with three inputs and three outputs: the body-fixed position
        in length units to the acceleration in length units per time unit squared.

    Raises:
        TypeError: field not a `GravityField`, a unit not a real number, include_central not
            a bool.
        ValueError: a unit not finite and positive, or units that would scale the field
            beyond floating point's range. Evaluating the result at the origin
            raises ValueError ("Non-finite or zero harmonic radius").
        ImportError: the compiled module cannot be imported (its message says why).
    """
    return _in_units("acceleration", field, length_unit_m, time_unit_s, include_central)


def potential_in_units(
    field: GravityField, length_unit_m: float, time_unit_s: float, include_central: bool = False
) -> VectorFunction:
    """ASSET vector function 3 -> 1: position -> potential U, both in the caller's units.

    U has the geodesists' sign: U > 0 and the acceleration is its gradient, so the orbital
    energy is ``|v|^2 / 2 - U``. The native potential (degrees 2..N, units of GM/R) is scaled
    like the acceleration of `acceleration_in_units`; its Jacobian is that acceleration to a
    few units in the last place (the scale factors are applied in another order; the native
    pair, `potential_function` and `acceleration_function`, agrees to the bit).

    Args:
        field: the coefficients, GM and radius (from `read_coefficients`).
        length_unit_m: the caller's length unit, in metres (positive, finite).
        time_unit_s: the caller's time unit, in seconds (positive, finite).
        include_central: add the point mass ``GM/|r|``.

    Returns:
        An ASSET VectorFunction of 3 inputs (the body-fixed position in length units) and 1
        output (U in length_unit^2 / time_unit^2).

    Raises:
        TypeError: field not a GravityField, a unit not a real number, include_central not a
            bool.
        ValueError: a unit not finite and positive, or units that would scale the field
            beyond floating point's range.
        ImportError: the compiled module cannot be imported.
    """
    return _in_units("potential", field, length_unit_m, time_unit_s, include_central)


def _in_units(
    kind: str,
    field: GravityField,
    length_unit_m: object,
    time_unit_s: object,
    include_central: object,
) -> VectorFunction:
    """The native function of `kind` as an ASSET expression in the caller's units:
    harmonic(position * scale) * output scale, plus the point mass's term when asked."""
    scales = _scales(field, length_unit_m, time_unit_s, include_central)
    native, vf = _native_and_asset(f"{kind}_in_units")
    position = vf.Arguments(3)
    acceleration = kind == "acceleration"
    factory = native.acceleration_function if acceleration else native.potential_function
    harmonic = factory(field.C, field.S, field.degree, field.order)
    result = harmonic(position * scales.position) * (
        scales.acceleration if acceleration else scales.potential
    )
    if not include_central:
        return result
    if acceleration:
        return result + position.normalized_power3() * (-scales.mu)
    return result + position.inverse_norm() * scales.mu


@dataclass(frozen=True)
class _Scales:
    """Factors between the native model's units (R, GM/R^2, GM/R) and the caller's."""

    position: float
    acceleration: float
    potential: float
    mu: float


def _scales(
    field: GravityField, length_unit_m: object, time_unit_s: object, include_central: object
) -> _Scales:
    length, time = _checked(field, length_unit_m, time_unit_s, include_central)
    radius, gm = field.reference_radius_m, field.gm
    try:
        scales = _Scales(
            position=length / radius,
            acceleration=gm / radius**2 * time**2 / length,
            potential=gm / radius * time**2 / length**2,
            mu=gm * time**2 / length**3,  # GM in the caller's units
        )
    except (OverflowError, ZeroDivisionError):
        scales = _Scales(math.inf, math.inf, math.inf, math.inf)
    used = (scales.position, scales.acceleration, scales.potential)
    for value in used + ((scales.mu,) if include_central else ()):
        # Zero or subnormal factors lose the field's digits as surely as infinite ones.
        if not (math.isfinite(value) and value >= sys.float_info.min):
            raise ValueError(
                f"length_unit_m={length_unit_m!r} with time_unit_s={time_unit_s!r}: these"
                f" units scale the field (GM {gm!r} m^3/s^2, radius {radius!r} m) beyond the"
                " range of floating point; choose units nearer the field's own"
            )
    return scales


def _checked(
    field: object, length_unit_m: object, time_unit_s: object, include_central: object
) -> tuple[float, float]:
    if not isinstance(field, GravityField):
        raise TypeError(
            f"field must be a GravityField (see read_coefficients), got {type(field).__name__}"
        )
    length = _positive_finite("length_unit_m", length_unit_m)
    time = _positive_finite("time_unit_s", time_unit_s)
    if not isinstance(include_central, bool):
        raise TypeError(
            f"include_central must be True or False, got {type(include_central).__name__}"
        )
    return length, time


def _native_and_asset(caller: str) -> tuple[types.ModuleType, Any]:
    # Imported on use, not when this package is imported.
    try:
        import velmora_harmonics_native as native
    except ImportError as error:
        raise ImportError(
            f"{caller} needs the compiled module velmora_harmonics_native: {error}"
        ) from error
    import asset_asrl.VectorFunctions as vf

    return native, vf


def _positive_finite(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not (math.isfinite(number) and number > 0):
        raise ValueError(f"{name} must be finite and positive, got {value!r}")
    return number


def field_in_units(
    field: GravityField, length_unit_m: float, time_unit_s: float, include_central: bool = False
) -> FieldInUnits:
    """The field at many positions at once, in the caller's units: NumPy in, NumPy out.

    The native `velmora_harmonics_native.Field` in the units of `acceleration_in_units`:
    positions are scaled by length_unit / R, results by the same factors. The record is
    validated once; each call releases the GIL and may run on several threads. For example,
    kilometres and seconds: ``field_in_units(field, 1000.0, 1.0).acceleration(positions)``.

    Args:
        field: the coefficients, GM and radius (all of field.degree and field.order are used).
        length_unit_m: the caller's length unit, in metres (finite, positive).
        time_unit_s: the caller's time unit, in seconds (finite, positive).
        include_central: add the point mass (``-GM r/|r|^3`` to the acceleration, ``GM/|r|``
            to the potential, and their derivatives).

    Returns:
        A `FieldInUnits`.

    Raises:
        TypeError: as `acceleration_in_units`.
        ValueError: as `acceleration_in_units`.
        ImportError: the compiled module cannot be imported.
    """
    scales = _scales(field, length_unit_m, time_unit_s, include_central)
    native, _ = _native_and_asset("field_in_units")
    return FieldInUnits(
        native.Field(field.C, field.S, field.degree, field.order), scales, include_central
    )


class FieldInUnits:
    """A field's acceleration, Jacobian, adjoint terms and potential over (k, 3) arrays of
    body-fixed positions in the caller's units (made by `field_in_units`).

    Without the central term, each result is the native `Field`'s times its unit factor:
    the acceleration and the potential at row i have the bits of
    ``acceleration_in_units(...).compute(positions[i])`` and of ``potential_in_units``'s, and
    the Jacobian and adjoint terms agree with ASSET's to the last place or next to it (ASSET
    applies the two factors one at a time). With the central term, the point mass is added in
    NumPy and agrees with ASSET's expression to a few units in the last place.

    Every method takes ``threads`` (keyword only, default 1) and raises as the native
    `Field` does: ``ValueError`` naming the row of a position at the origin or not finite,
    ``ValueError``/``TypeError`` for positions not a (k, 3) array of real numbers.
    """

    def __init__(self, native: Any, scales: _Scales, include_central: bool) -> None:
        self._native = native
        self._scales = scales
        self._central = include_central

    def __repr__(self) -> str:
        central = ", with the central term" if self._central else ""
        return f"FieldInUnits(degree={self._native.degree}, order={self._native.order}{central})"

    def _scaled(self, positions: object) -> tuple[Any, Any]:
        """The positions as float64, and in units of R (shapes are the native Field's to
        check)."""
        try:
            x = np.asarray(positions, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError(
                f"positions: expected an array-like of real numbers; got {type(positions).__name__}"
            ) from None
        return x, x * self._scales.position

    def acceleration(self, positions: object, *, threads: int = 1) -> Any:
        """(k, 3): the acceleration, in length units per time unit squared."""
        x, native_x = self._scaled(positions)
        a = self._native.acceleration(native_x, threads=threads) * self._scales.acceleration
        if self._central:
            r = np.linalg.norm(x, axis=1)[:, None]
            a = a + x / r**3 * (-self._scales.mu)
        return a

    def jacobian(self, positions: object, *, threads: int = 1) -> Any:
        """(k, 3, 3): d acceleration_r / d x_c, per time unit squared."""
        x, native_x = self._scaled(positions)
        factor = self._scales.acceleration * self._scales.position
        J = self._native.jacobian(native_x, threads=threads) * factor
        if self._central:
            J = J + _central_jacobian(x, self._scales.mu)
        return J

    def adjoint(self, positions: object, multipliers: object, *, threads: int = 1) -> Any:
        """(gradient (k, 3), Hessian (k, 3, 3)) of sum_r lambda_r acceleration_r."""
        x, native_x = self._scaled(positions)
        factor = self._scales.acceleration * self._scales.position
        G, H = self._native.adjoint(native_x, multipliers, threads=threads)
        G, H = G * factor, H * (factor * self._scales.position)
        if self._central:
            lam = np.asarray(multipliers, dtype=np.float64)
            G = G + np.einsum("kr,krc->kc", lam, _central_jacobian(x, self._scales.mu))
            H = H + _central_adjoint_hessian(x, lam, self._scales.mu)
        return G, H

    def potential(self, positions: object, *, threads: int = 1) -> Any:
        """(k,): the potential U (geodesists' sign), in length units squared per time unit
        squared."""
        x, native_x = self._scaled(positions)
        U = self._native.potential(native_x, threads=threads) * self._scales.potential
        if self._central:
            U = U + self._scales.mu / np.linalg.norm(x, axis=1)
        return U


def _central_jacobian(x: Any, mu: float) -> Any:
    """d(-mu x / r^3) / dx = -mu (I / r^3 - 3 x x^T / r^5), per row of x."""
    r = np.linalg.norm(x, axis=1)
    outer = np.einsum("ki,kj->kij", x, x)
    return -mu * (np.eye(3) / r[:, None, None] ** 3 - 3.0 * outer / r[:, None, None] ** 5)


def _central_adjoint_hessian(x: Any, lam: Any, mu: float) -> Any:
    """sum_k lam_k d2(-mu x_k / r^3) / dx_i dx_j, per row."""
    r = np.linalg.norm(x, axis=1)[:, None, None]
    lx = np.einsum("kr,kr->k", lam, x)[:, None, None]
    eye = np.eye(3)
    sym = np.einsum("ki,kj->kij", lam, x) + np.einsum("ki,kj->kij", x, lam)
    xx = np.einsum("ki,kj->kij", x, x)
    return -mu * (-3.0 * (sym + lx * eye) / r**5 + 15.0 * lx * xx / r**7)
