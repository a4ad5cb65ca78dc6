"""Orbits about a rotating body with a harmonic field, as ASSET ODEs in canonical units.

Canonical units: the length unit is the field's reference radius R and the time unit
sqrt(R^3 / GM), so GM = 1 and the native function `acceleration_function(C, S, N, M)` is
already in these units (position in R, acceleration in GM/R^2): no scaling enters the
equations of motion.

The field turns with the body: either about its z axis at a constant rate (positions go into
the body-fixed frame and accelerations come back to inertial axes; precession, nutation and
polar motion left out), or as a `BodyRotation` gives the body's true orientation over a span
of time (`harmonic_function_in_frame`, a function of the inertial position and the time).

Importing this module imports `asset_asrl`.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

import asset_asrl as ast
import numpy as np
from numpy.typing import NDArray

from .gravity_field import GravityField

if TYPE_CHECKING:
    from asset_asrl.VectorFunctions import Element, Segment3, VectorFunction

    from .frames import BodyRotation

vf, oc = ast.VectorFunctions, ast.OptimalControl


def canonical_units(field: GravityField) -> tuple[float, float]:
    """The canonical units of `field`: GM = 1 in them.

    Returns:
        (length unit in m, time unit in s): R and sqrt(R^3 / GM).

    Raises:
        TypeError: field not a `GravityField`.
    """
    if not isinstance(field, GravityField):
        raise TypeError(f"field must be a GravityField, got {type(field).__name__}")
    radius = field.reference_radius_m
    return radius, math.sqrt(radius**3 / field.gm)


def harmonic_function(
    field: GravityField, degree: int | None = None, order: int | None = None
) -> VectorFunction:
    """The native function of `field` cut at `degree` and `order`.

    Args:
        field: the coefficients.
        degree: highest degree N, 2 <= N <= field.degree (None: the field's).
        order: highest order M, 0 <= M <= min(N, field.order) (None: as high as both allow).

    Returns:
        `velmora_harmonics_native.acceleration_function` of the cut coefficients: body-fixed
        position in R to the acceleration of degrees 2..N in GM/R^2 (canonical units).

    Raises:
        ValueError: degree or order outside the field's.
    """
    import velmora_harmonics_native as native

    degree = field.degree if degree is None else degree
    order = min(degree, field.order) if order is None else order
    if not 2 <= degree <= field.degree or not 0 <= order <= min(degree, field.order):
        raise ValueError(
            f"degree {degree}, order {order} is not within the field's"
            f" {field.degree}, {field.order}"
        )
    return native.acceleration_function(
        field.C[: degree + 1, : degree + 1], field.S[: degree + 1, : degree + 1], degree, order
    )


def harmonic_function_in_frame(
    field: GravityField, rotation: BodyRotation, degree: int | None = None
) -> VectorFunction:
    """The field cut at `degree` in inertial axes, in canonical units: ASSET's function of
    (x, y, z, t), t in time units since ``rotation.start``, to the acceleration of degrees
    2..N in GM/R^2 (`acceleration_in_frame` without the central term).

    Raises:
        ValueError: degree outside the field's.
        TypeError: rotation not a `BodyRotation`.
    """
    from .frames import acceleration_in_frame

    degree = field.degree if degree is None else degree
    if not 2 <= degree <= field.degree:
        raise ValueError(f"degree {degree} is not within the field's {field.degree}")
    length, time_unit = canonical_units(field)
    return acceleration_in_frame(field.truncated(degree), rotation, length, time_unit)


def _inertial_acceleration(
    harmonics: VectorFunction, R: Segment3, t: Element, rotation_rate: float | None
) -> VectorFunction:
    """Point mass plus `harmonics`: in the body-fixed frame at angle rate * t, or, with no
    rate, a function of the inertial position and the time."""
    if rotation_rate is None:
        if harmonics.IRows() != 4:
            raise ValueError(
                "without a rotation rate, harmonics must be a function of (x, y, z, t)"
                " such as harmonic_function_in_frame's"
            )
        return R.normalized_power3() * (-1.0) + harmonics(vf.stack([R, t]))
    if harmonics.IRows() != 3:
        raise ValueError(
            "with a rotation rate, harmonics must be a function of the body-fixed (x, y, z)"
        )
    angle = t * rotation_rate
    c, s = vf.cos(angle), vf.sin(angle)
    body = vf.stack([c * R[0] + s * R[1], c * R[1] - s * R[0], R[2]])
    a = harmonics(body)
    inertial = vf.stack([c * a[0] - s * a[1], s * a[0] + c * a[1], a[2]])
    return R.normalized_power3() * (-1.0) + inertial


class FieldOrbit(ast.OptimalControl.ODEBase):
    """ASSET ODE ``r' = v, v' = -r/|r|^3 + field``, in canonical units (GM = 1).

    State rows [x, y, z, vx, vy, vz, t]: six states, then time; no controls.

    Args:
        harmonics: an ASSET function 3 -> 3 from the body-fixed position (R) to the
            body-fixed acceleration beyond the point mass (GM/R^2), such as
            `harmonic_function`'s; or a function of (x, y, z, t) in inertial axes, such as
            `harmonic_function_in_frame`'s, with rotation_rate None.
        rotation_rate: the body's spin about z in radians per time unit; None for a function
            in a frame.

    Raises:
        ValueError: a rate with a function of four inputs, or none with one of three.
    """

    def __init__(self, harmonics: VectorFunction, rotation_rate: float | None) -> None:
        XtU = oc.ODEArguments(6)
        R, V, t = XtU.head3(), XtU.segment3(3), XtU.TVar()
        super().__init__(vf.stack([V, _inertial_acceleration(harmonics, R, t, rotation_rate)]), 6)


class ThrustedFieldOrbit(ast.OptimalControl.ODEBase):
    """As `FieldOrbit`, plus `thrust` * u with a control vector u.

    Rows [x, y, z, vx, vy, vz, t, ux, uy, uz]; ``|u| <= 1`` is the caller's bound to add.

    Args:
        harmonics: as for `FieldOrbit`.
        rotation_rate: as for `FieldOrbit`, radians per time unit.
        thrust: the acceleration at ``|u| = 1``, in GM/R^2.
    """

    def __init__(
        self, harmonics: VectorFunction, rotation_rate: float | None, thrust: float
    ) -> None:
        XtU = oc.ODEArguments(6, 3)
        R, V, t, U = XtU.head3(), XtU.segment3(3), XtU.TVar(), XtU.tail3()
        acceleration = _inertial_acceleration(harmonics, R, t, rotation_rate) + U * thrust
        super().__init__(vf.stack([V, acceleration]), 6, 3)


def circular_state(radius: float, inclination_rad: float) -> NDArray[np.float64]:
    """A circular two-body orbit (GM = 1) at its ascending node on the x axis.

    Args:
        radius: orbit radius in R.
        inclination_rad: inclination in radians.

    Returns:
        [x, y, z, vx, vy, vz, t = 0], shape (7,), canonical units.

    Raises:
        TypeError: radius or inclination not a real number.
        ValueError: radius not finite and positive; inclination not finite.
    """
    for name, value in (("radius", radius), ("inclination_rad", inclination_rad)):
        if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    if not (math.isfinite(radius) and radius > 0):
        raise ValueError(f"radius must be finite and positive, got {radius!r}")
    if not math.isfinite(inclination_rad):
        raise ValueError(f"inclination_rad must be finite, got {inclination_rad!r}")
    speed = 1.0 / math.sqrt(radius)
    return np.array(
        [
            radius,
            0.0,
            0.0,
            0.0,
            speed * math.cos(inclination_rad),
            speed * math.sin(inclination_rad),
            0.0,
        ]
    )
