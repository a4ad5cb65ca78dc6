"""The harmonic acceleration as an ASSET vector function in the caller's units."""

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
        ValueError: a unit not finite and positive. Evaluating the result at the origin
            raises ValueError ("Non-finite or zero harmonic radius").
        ImportError: the compiled module cannot be imported (its message says why).
    """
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

    try:
        import velmora_harmonics_native as native
    except ImportError as error:
        raise ImportError(
            f"acceleration_in_units needs the compiled module velmora_harmonics_native: {error}"
        ) from error
    import asset_asrl.VectorFunctions as vf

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


def _positive_finite(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not (math.isfinite(number) and number > 0):
        raise ValueError(f"{name} must be finite and positive, got {value!r}")
    return number
