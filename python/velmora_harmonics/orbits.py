"""Orbits about a rotating body with a harmonic field, as ASSET ODEs in canonical units.

Canonical units: the length unit is the field's reference radius R and the time unit
sqrt(R^3 / GM), so GM = 1 and the native function `acceleration_function(C, S, N, M)` is
already in these units (position in R, acceleration in GM/R^2): no scaling enters the
equations of motion.

The field turns with the body about its z axis at a constant rate; positions go into the
body-fixed frame and accelerations come back to inertial axes. (Precession, nutation, polar
motion and other bodies are left out.)

Importing this module imports `asset_asrl`.
"""

from __future__ import annotations

import math

import asset_asrl as ast
import numpy as np

from .gravity_field import GravityField

vf, oc = ast.VectorFunctions, ast.OptimalControl


def canonical_units(field: GravityField) -> tuple[float, float]:
    """(length unit in m, time unit in s): R and sqrt(R^3 / GM)."""
    radius = field.reference_radius_m
    return radius, math.sqrt(radius**3 / field.gm)


def harmonic_function(field: GravityField, degree: int | None = None, order: int | None = None):
    """The native function of `field` cut at `degree` and `order` (default: the field's own)."""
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


def _inertial_acceleration(harmonics, R, t, rotation_rate: float):
    """Point mass plus `harmonics` evaluated in the body-fixed frame at angle rate * t."""
    angle = t * rotation_rate
    c, s = vf.cos(angle), vf.sin(angle)
    body = vf.stack([c * R[0] + s * R[1], c * R[1] - s * R[0], R[2]])
    a = harmonics(body)
    inertial = vf.stack([c * a[0] - s * a[1], s * a[0] + c * a[1], a[2]])
    return R.normalized_power3() * (-1.0) + inertial


class FieldOrbit(oc.ODEBase):
    """r' = v, v' = -r/|r|^3 + field; states [r, v], time t (canonical units).

    `harmonics` is an ASSET function 3 -> 3 from the body-fixed position to the body-fixed
    acceleration beyond the point mass; `rotation_rate` is the body's spin in radians per
    time unit.
    """

    def __init__(self, harmonics, rotation_rate: float):
        XtU = oc.ODEArguments(6)
        R, V, t = XtU.head3(), XtU.segment3(3), XtU.TVar()
        super().__init__(vf.stack([V, _inertial_acceleration(harmonics, R, t, rotation_rate)]), 6)


class ThrustedFieldOrbit(oc.ODEBase):
    """As `FieldOrbit`, plus `thrust` * u with a control vector u (|u| <= 1 is the caller's
    bound)."""

    def __init__(self, harmonics, rotation_rate: float, thrust: float):
        XtU = oc.ODEArguments(6, 3)
        R, V, t, U = XtU.head3(), XtU.segment3(3), XtU.TVar(), XtU.tail3()
        acceleration = _inertial_acceleration(harmonics, R, t, rotation_rate) + U * thrust
        super().__init__(vf.stack([V, acceleration]), 6, 3)


def circular_state(radius: float, inclination_rad: float) -> np.ndarray:
    """[r, v, t = 0] of a circular two-body orbit (GM = 1) at the ascending node on the x axis."""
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
