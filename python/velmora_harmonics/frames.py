"""The field in the frame users fly in: a body's rotation over a span of time, and the
acceleration in inertial axes as one ASSET function of position and time."""

from __future__ import annotations

import datetime as dt
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .gravity_field import GravityField
from .rotation import rotation_model, tt_span
from .rotation._callable import CallableRotation
from .rotation._model import RotationModel
from .rotation._representation import DEGREE, RotationTable, fit_rotation
from .rotation._time import _utc_fields
from .units import _native_and_asset, _scales

if TYPE_CHECKING:
    from asset_asrl.VectorFunctions import VectorFunction

Start = str | dt.datetime


class BodyRotation:
    """A body's rotation over [start, end]: the matrix that turns inertial vectors (ICRF/GCRS
    axes) into the body-fixed axes of its gravity field, and its time derivatives.

    Made by `body_rotation`. Times ``t`` are seconds of TT since ``start``. The model is
    represented once, at construction, by Chebyshev pieces (the rotation angle's linear part
    kept exact); `fit_error_rad` is how far that representation is from the model at check
    points between its nodes, and every function in this frame evaluates the representation,
    with the same bits as `matrix`.
    """

    def __init__(
        self, model: RotationModel, start: dt.datetime, end: dt.datetime, table: RotationTable
    ) -> None:
        native, _ = _native_and_asset("body_rotation")
        self._model = model
        self.start = start
        self.end = end
        self.table = table
        self._native = native.Rotation(
            table.edges,
            table.angle_at_start,
            table.angle_rate,
            DEGREE,
            table.outer,
            table.angle,
            table.inner,
        )

    def __repr__(self) -> str:
        return (
            f"BodyRotation({self.name!r}, {self.start.isoformat()} to {self.end.isoformat()},"
            f" {self.pieces} pieces, fit error {self.fit_error_rad:.1e} rad)"
        )

    @property
    def name(self) -> str:
        """The body and its model, e.g. ``"moon (IAU 2009, DE421 principal axes)"``."""
        return self._model.name

    @property
    def span_s(self) -> float:
        """The span's length in TT seconds (leap seconds included)."""
        return self.table.span_s

    @property
    def pieces(self) -> int:
        """The number of Chebyshev pieces representing the rotation."""
        return self.table.pieces

    @property
    def fit_error_rad(self) -> float:
        """The largest angle between the representation and the model at the check points."""
        return self.table.fit_error_rad

    def matrix(self, t: ArrayLike, derivative: int = 0) -> NDArray[np.float64]:
        """R(t), or its first or second derivative by t (per second, per second squared).

        Args:
            t: TT seconds since ``start``: one number, or an array of them.
            derivative: 0, 1 or 2.

        Returns:
            (3, 3) for one time, (..., 3, 3) for an array of them.

        Raises:
            ValueError: a time outside [0, span_s] or not finite (the message names it and
                the span), or a derivative other than 0, 1, 2.
            TypeError: t not real numbers.
        """
        if isinstance(derivative, bool) or derivative not in (0, 1, 2):
            raise ValueError(f"derivative must be 0, 1 or 2, got {derivative!r}")
        times = _real_array("t", t)
        flat = times.ravel()
        bad = ~(np.isfinite(flat) & (flat >= 0.0) & (flat <= self.span_s))
        if bad.any():
            first = float(flat[np.argmax(bad)])
            raise ValueError(
                f"t={first!r} s is outside the rotation's span: 0 to {self.span_s!r} s of TT"
                f" from {self.start.isoformat()}"
            )
        out = np.asarray(self._native.matrix(flat, derivative), dtype=np.float64)
        return out.reshape(times.shape + (3, 3))


def body_rotation(
    body: str | Callable[[float], ArrayLike], start: Start, end: Start, **options: Any
) -> BodyRotation:
    """The rotation of a body over a span of time, for `acceleration_in_frame`.

    Args:
        body: ``"earth"`` (GCRS to ITRS per the IERS Conventions 2010, with the IERS tables
            that astropy-iers-data ships), ``"moon"`` (``frame="PA"``, DE421's principal axes,
            the frame of GRGM900C, the default; or ``"ME"``, the IAU mean-Earth frame),
            ``"mars"`` (``model="IAU2009"``, the default, or ``"IAU2015"``), ``"uniform"``
            (``pole_ra``, ``pole_dec``, ``angle_at_start`` in radians and ``rate`` in rad/s
            of TT, all required), or a function of TT seconds since ``start`` returning the
            3 x 3 inertial-to-body matrix (sampled now, over the whole span).
        start: UTC, as ISO 8601 text (``"2024-02-03T04:05:06"``, read as UTC unless it has
            an offset) or a timezone-aware `datetime`.
        end: the same; after ``start``.
        options: the body's options, as above.

    Returns:
        A `BodyRotation`.

    Raises:
        ValueError: an unknown body or option, a bad date, an end not after the start, a
            span beyond the Earth's IERS table (the message names the last date covered),
            or a function that returns something other than a rotation.
        TypeError: a naive datetime, or an option of the wrong type.
    """
    start_tt, span = tt_span(start, end)
    start_utc, end_utc = _as_utc("start", start), _as_utc("end", end)
    if callable(body):
        if options:
            raise ValueError(f"a rotation function takes no options, got {', '.join(options)}")
        model: RotationModel = CallableRotation(body, start_tt, span)
    else:
        model = rotation_model(body, start_tt, span, **options)
    return BodyRotation(model, start_utc, end_utc, fit_rotation(model, span))


def acceleration_in_frame(
    field: GravityField,
    rotation: BodyRotation,
    length_unit_m: float,
    time_unit_s: float,
    include_central: bool = False,
) -> VectorFunction:
    """ASSET vector function 4 -> 3: (inertial position, time) -> inertial acceleration.

    The inputs are x, y, z in the caller's length unit, in the inertial axes of
    ``rotation``, and t in the caller's time unit since ``rotation.start``; the output is
    ``R(t)^T a(R(t) x)`` in length units per time unit squared, a the body-fixed field of
    `acceleration_in_units`. Its Jacobian (3 x 4, the time column included) and adjoint
    Hessian (4 x 4) are exact in position and time, evaluated natively.

    Args:
        field: the coefficients, GM and radius (all of field.degree and field.order are used).
        rotation: the body's rotation (`body_rotation`); its span bounds t.
        length_unit_m: the caller's length unit, in metres (finite, positive).
        time_unit_s: the caller's time unit, in seconds of TT (finite, positive).
        include_central: add the point mass ``-GM r/|r|^3``.

    Returns:
        An ASSET `VectorFunction` with inputs (x, y, z, t) and three outputs.

    Raises:
        TypeError: field not a `GravityField`, rotation not a `BodyRotation`, a unit not a
            real number, include_central not a bool.
        ValueError: as `acceleration_in_units`. Evaluating it raises ValueError for a time
            outside the rotation's span or NaN ("Time outside the rotation's span") and for a
            position at the origin or not finite ("Non-finite or zero harmonic radius").
        ImportError: the compiled module cannot be imported.
    """
    native, arguments = _native_arguments(
        "acceleration_in_frame", field, rotation, length_unit_m, time_unit_s, include_central
    )
    return native.acceleration_in_frame_function(*arguments)


def field_in_frame(
    field: GravityField,
    rotation: BodyRotation,
    length_unit_m: float,
    time_unit_s: float,
    include_central: bool = False,
) -> Any:
    """The field in inertial axes at many (position, time) rows at once: NumPy in, NumPy out.

    The native `velmora_harmonics_native.FieldInFrame` with the scales of
    `acceleration_in_frame`: ``acceleration(positions, times)`` gives (k, 3),
    ``jacobian(positions, times)`` (k, 3, 4) and ``adjoint(positions, times, multipliers)``
    the adjoint gradient (k, 4) and Hessian (k, 4, 4), for positions (k, 3) in the caller's
    length unit and times (k,) in its time unit since ``rotation.start``. Each call releases
    the GIL and may run on several threads (keyword ``threads``); row i has the bits of the
    ASSET function's evaluation at ``[*positions[i], times[i]]``. A rejected row (a time
    outside the span, a position at the origin or not finite) raises ValueError naming the
    first such row and its reason.

    Raises:
        TypeError, ValueError: as `acceleration_in_frame`.
        ImportError: the compiled module cannot be imported.
    """
    native, arguments = _native_arguments(
        "field_in_frame", field, rotation, length_unit_m, time_unit_s, include_central
    )
    return native.FieldInFrame(*arguments)


def _native_arguments(
    caller: str,
    field: GravityField,
    rotation: object,
    length_unit_m: float,
    time_unit_s: float,
    include_central: bool,
) -> tuple[Any, tuple[Any, ...]]:
    """The compiled module, and the arguments its frame functions take for this field,
    rotation and units (checked as acceleration_in_units checks them)."""
    if not isinstance(rotation, BodyRotation):
        raise TypeError(
            f"rotation must be a BodyRotation (see body_rotation), got {type(rotation).__name__}"
        )
    scales = _scales(field, length_unit_m, time_unit_s, include_central)
    native, _ = _native_and_asset(caller)
    central = scales.mu if include_central else 0.0
    return native, (
        field.C,
        field.S,
        field.degree,
        field.order,
        rotation._native,
        scales.position,
        scales.acceleration,
        float(time_unit_s),
        central,
    )


def _as_utc(name: str, value: Start) -> dt.datetime:
    """The span's end as an aware UTC datetime, for display (tt_span has checked it; a leap
    second's 60 is shown as the end of second 59, which datetime can hold)."""
    year, month, day, hour, minute, second = _utc_fields(name, value)
    whole = min(int(second), 59)
    micro = 999_999 if second >= 60 else int(round((second - whole) * 1e6))
    return dt.datetime(year, month, day, hour, minute, whole, min(micro, 999_999), dt.timezone.utc)


def _real_array(name: str, value: object) -> NDArray[np.float64]:
    array = np.asarray(value)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be real numbers, got {array.dtype} ({type(value).__name__})")
    return np.asarray(array, dtype=np.float64)
