"""C(2, 0) in the three permanent-tide systems of the Earth's field.

IERS Conventions (2010), IERS Technical Note 36, chapter 6, section 6.2.2: the time average of
the degree-2 zonal tide-generating potential, of amplitude H0 = -0.31460 m, deforms the Earth
and so changes the normalised C(2, 0) by A0 H0 k20, with A0 = 4.4228e-8 m^-1 (section 6.2.1)
and the nominal degree-2 zonal Love number k20 = 0.30190 (table 6.3). A zero-tide field keeps that
deformation in C(2, 0), a (conventional) tide-free field does not:

    C20(zero_tide) = C20(tide_free) + A0 H0 k20          (A0 H0 k20 = -4.2007e-9)

A mean-tide field also keeps the permanent tide-generating potential itself, A0 H0 (section
1.1 of the Conventions; as a degree-2 term it is exact on the reference sphere only):

    C20(mean_tide) = C20(zero_tide) + A0 H0              (A0 H0 = -1.3914e-8)

No other coefficient depends on the tide system.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np

from .errors import CoefficientFileError
from .gravity_field import GravityField

__all__ = ["TIDE_SYSTEMS", "convert_tide_system"]

A0 = 4.4228e-8  # m^-1
H0 = -0.31460  # m
K20 = 0.30190

# C(2, 0) of each system minus C(2, 0) tide-free.
_OFFSETS = {
    "tide_free": 0.0,
    "zero_tide": A0 * H0 * K20,
    "mean_tide": A0 * H0 * K20 + A0 * H0,
}
TIDE_SYSTEMS = tuple(_OFFSETS)

# The Earth's GM and radius, to refuse other bodies (the permanent tide above is the Earth's).
_EARTH_GM = 3.986004418e14
_EARTH_RADIUS_M = 6378136.6
_EARTH_TOLERANCE = 1e-5


def convert_tide_system(field: GravityField, tide_system: str) -> GravityField:
    """`field` with C(2, 0) moved into `tide_system` ('tide_free', 'zero_tide', 'mean_tide').

    The system converted from is the one the field declares (`field.metadata.tide_system`,
    from the file's header). A field that declares none, or an unknown one, cannot be
    converted (CoefficientFileError naming the file when the field came from one, ValueError
    otherwise); so cannot a field that is not the Earth's. The same system returns `field`.
    The result's `metadata.tide_system` is `tide_system`.

    Raises:
        TypeError: field not a `GravityField`; tide_system (or the field's
            `metadata.tide_system`) not a str.
        ValueError: tide_system not one of the three; a field that declares no known tide
            system, or whose GM and radius are not the Earth's (`CoefficientFileError`, a
            `ValueError` naming the file, when the field was read from one).
    """
    if not isinstance(field, GravityField):
        raise TypeError(f"field must be a GravityField, got {type(field).__name__}")
    if not isinstance(tide_system, str):
        raise TypeError(
            f"tide_system must be one of {', '.join(TIDE_SYSTEMS)} (a str),"
            f" got {tide_system!r} of type {type(tide_system).__name__}"
        )
    target = _system_name(tide_system)
    if target not in _OFFSETS:
        raise ValueError(
            f"tide_system must be one of {', '.join(TIDE_SYSTEMS)}, got {tide_system!r}"
        )
    if not isinstance(field.metadata.tide_system, str):
        raise TypeError(
            "the field's metadata.tide_system must be a str, got"
            f" {field.metadata.tide_system!r} of type {type(field.metadata.tide_system).__name__}"
        )
    declared = _system_name(field.metadata.tide_system)
    if declared not in _OFFSETS:
        reason = (
            f"the field declares no tide system (tide_system is {field.metadata.tide_system!r}),"
            f" so its C(2, 0) cannot be converted to {target}"
        )
        raise _field_error(field, reason)
    if declared == target:
        return field
    if not (
        math.isclose(field.gm, _EARTH_GM, rel_tol=_EARTH_TOLERANCE)
        and math.isclose(field.reference_radius_m, _EARTH_RADIUS_M, rel_tol=_EARTH_TOLERANCE)
    ):
        raise _field_error(
            field,
            f"GM {field.gm!r} m^3/s^2 and radius {field.reference_radius_m!r} m are not the"
            " Earth's: the permanent-tide conversion (IERS Conventions 2010) is for the Earth",
        )
    C = np.array(field.C)
    C[2, 0] += _OFFSETS[target] - _OFFSETS[declared]
    metadata = dataclasses.replace(field.metadata, tide_system=target)
    return dataclasses.replace(field, C=C, metadata=metadata)


def _system_name(text: str) -> str:
    # ICGEM writes tide_free, zero_tide, mean_tide; tide-free and Tide_Free mean the same.
    return text.strip().lower().replace("-", "_")


def _field_error(field: GravityField, reason: str) -> ValueError:
    source = field.metadata.source_path
    return ValueError(reason) if source is None else CoefficientFileError(source, None, reason)
