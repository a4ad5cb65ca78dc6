"""The harmonic acceleration and potential as ASSET vector functions in the caller's units."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

import numpy as np

from .gravity_field import GravityField

if TYPE_CHECKING:
    from asset_asrl.VectorFunctions import VectorFunction


def acceleration_in_units(
    field: GravityField, length_unit_m: float, time_unit_s: float, include_central: bool = False
) -> VectorFunction:
    """ASSET vector function 3 -> 3: position -> acceleration, both in the caller's units.

    The position is given in units of `length_unit_m` metres and the acceleration comes back
    in length_unit / time_unit^2 (time unit `time_unit_s` seconds). The native model works in
    units of the reference radius R and of GM/R^2, so the input is scaled by length_unit / R
    and the output by (GM/R^2) * time_unit^2 / length_unit. The field carries no degree-0
    term; with `include_central=True` the point mass -GM r/|r|^3 is added. For example,
    kilometres and seconds: `acceleration_in_units(field, 1000.0, 1.0)`.

    Needs the compiled `velmora_harmonics_native` module and `asset_asrl`, both imported
    here (not when this package is imported).
    """
    length, time = _checked(field, length_unit_m, time_unit_s, include_central)
    native, vf = _native_and_asset("acceleration_in_units")

    radius = field.reference_radius_m
    position = vf.Arguments(3)
    harmonic = native.acceleration_function(field.C, field.S, field.degree, field.order)
    acceleration = harmonic(position * (length / radius)) * (
        field.gm / radius**2 * time**2 / length
    )
    if include_central:
        mu = field.gm * time**2 / length**3  # GM in the caller's units
        acceleration = acceleration + position.normalized_power3() * (-mu)
    return acceleration


def potential_in_units(
    field: GravityField, length_unit_m: float, time_unit_s: float, include_central: bool = False
) -> VectorFunction:
    """ASSET vector function 3 -> 1: position -> potential U, both in the caller's units.

    The position is in units of `length_unit_m` metres and U in length_unit^2 / time_unit^2
    (time unit `time_unit_s` seconds), with the geodesists' sign: U > 0 and the acceleration
    is its gradient, so the orbital energy is |v|^2 / 2 - U. The native potential (degrees
    2..N, units of GM/R) is scaled like the acceleration of `acceleration_in_units`; with
    `include_central=True` the point mass GM/|r| is added. Its Jacobian is the acceleration.
    """
    length, time = _checked(field, length_unit_m, time_unit_s, include_central)
    native, vf = _native_and_asset("potential_in_units")

    radius = field.reference_radius_m
    position = vf.Arguments(3)
    harmonic = native.potential_function(field.C, field.S, field.degree, field.order)
    potential = harmonic(position * (length / radius)) * (field.gm / radius * time**2 / length**2)
    if include_central:
        mu = field.gm * time**2 / length**3  # GM in the caller's units
        potential = potential + position.inverse_norm() * mu
    return potential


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


def _native_and_asset(caller: str):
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
