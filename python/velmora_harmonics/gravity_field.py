"""The coefficient set handed to `velmora_harmonics_native.acceleration_function`."""

from __future__ import annotations

import dataclasses
import math
import types
from collections.abc import Mapping
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any, cast

import numpy as np
from numpy.typing import NDArray

FULLY_NORMALIZED = "fully_normalized"


def _constructor_arguments(record: Any, **replaced: object) -> tuple[object, ...]:
    """A dataclass's fields in constructor order (some replaced), for __reduce__."""
    return tuple(replaced.get(f.name, getattr(record, f.name)) for f in dataclasses.fields(record))


@dataclass(frozen=True)
class FieldMetadata:
    """Where a field came from and what its producer states about it. Frozen.

    Raises:
        TypeError: a field of another type than the one given below (a tide system that is
            None or a number, say), here and in `dataclasses.replace`.
    """

    model_name: str
    """The model's name, ICGEM's `modelname` or the file's stem for `.cof` and SHADR."""
    tide_system: str = "unknown"
    """The tide system that C(2, 0) is in. As the file states it (ICGEM's `tide_system`, such
    as tide_free, zero_tide, mean_tide) or "unknown"; after `convert_tide_system` (or
    `read_coefficients(..., tide_system=...)`) the system C(2, 0) was converted to. Nothing
    else converts the coefficients."""
    normalization: str = FULLY_NORMALIZED
    """Always "fully_normalized" (other sets are refused)."""
    source_path: str | None = None
    """The file read, or None for a field built by hand."""
    file_format: str | None = None
    """"cof", "gfc" or "shadr", or None."""
    file_degree: int | None = None
    """The file's maximum degree (before truncation)."""
    file_order: int | None = None
    """The file's maximum order (before truncation)."""
    header: Mapping[str, str] = field(default_factory=dict)
    """The raw header values of the file, read-only (POTFIELD flag and unit factor for `.cof`,
    the ICGEM keywords for `.gfc`, the header record's eight values for SHADR, such as GM's
    uncertainty), for anyone who needs more than the fields here."""
    epoch: datetime | None = None
    """The epoch at which a time-variable file's terms were summed into these coefficients,
    or None for a static field."""

    def __post_init__(self) -> None:
        # Checked where the metadata is made (dataclasses.replace comes through here too), so
        # that a None or a number never reaches the code that reads these as text.
        for name in ("model_name", "tide_system", "normalization"):
            _check_type(name, getattr(self, name), str, "a str")
        for name in ("source_path", "file_format"):
            _check_type(name, getattr(self, name), (str, type(None)), "a str or None")
        for name in ("file_degree", "file_order"):
            value = getattr(self, name)
            if isinstance(value, bool):
                _check_type(name, value, (), "an int or None")
            _check_type(name, value, (int, type(None)), "an int or None")
        _check_type("epoch", self.epoch, (datetime, type(None)), "a datetime or None")
        if not isinstance(self.header, Mapping):
            _check_type("header", self.header, (), "a mapping of str to str")
        for key, value in self.header.items():
            if not (isinstance(key, str) and isinstance(value, str)):
                raise TypeError(
                    "header must map str to str, got"
                    f" {type(key).__name__} {key!r}: {type(value).__name__}"
                )
        # A read-only view keeps the frozen promise for the header as well.
        object.__setattr__(self, "header", types.MappingProxyType(dict(self.header)))

    def __reduce__(self) -> tuple[type[FieldMetadata], tuple[object, ...]]:
        # The read-only header view does not pickle; rebuild through the constructor.
        return (FieldMetadata, _constructor_arguments(self, header=dict(self.header)))


def _check_type(name: str, value: object, kinds: type | tuple[type, ...], words: str) -> None:
    if not isinstance(value, kinds):
        raise TypeError(
            f"FieldMetadata {name} must be {words}, got {value!r} of type {type(value).__name__}"
        )


# eq=False: element-wise array comparison has no single truth value, so fields compare by identity.
# repr=False: the arrays of a large field would fill a screen; __repr__ gives what identifies it.
@dataclass(frozen=True, eq=False, repr=False)
class GravityField:
    """Fully normalised coefficients C, S indexed [degree, order], with GM and the radius.

    Shapes are (degree + 1, degree + 1). Degrees 0 and 1, orders above `order`, entries above
    the diagonal and S(n, 0) are zero: the series starts at degree 2 and the central term is
    added, if wanted, by the caller (a C(0, 0) of 1, as published files list it, is refused
    here: set it to zero; the readers do). The arrays are read-only copies. Frozen; compares by
    identity; pickles through its constructor (so an unpickled field is checked again). Its
    `repr` names the model, degree, order, GM, radius and tide system, not the arrays.

    Raises:
        TypeError: degree or order not an integer, gm or the radius not a real number,
            metadata not a `FieldMetadata`.
        ValueError: degree below 2, order above degree or negative, gm or the radius not
            finite and positive, C or S of another shape, not finite, or non-zero where they
            must be zero (degrees 0 and 1, above the diagonal, above `order`, S(n, 0)).
    """

    C: NDArray[np.float64]
    """Cosine coefficients C̄nm (dimensionless), float64, shape (degree + 1, degree + 1)."""
    S: NDArray[np.float64]
    """Sine coefficients S̄nm (dimensionless), float64, shape (degree + 1, degree + 1)."""
    gm: float
    """Gravitational parameter in m^3/s^2."""
    reference_radius_m: float
    """Reference radius R in m, the unit of the native function's positions."""
    degree: int
    """Highest degree N, at least 2."""
    order: int
    """Highest order M, 0 <= M <= N."""
    metadata: FieldMetadata
    """Where the field came from."""

    def __post_init__(self) -> None:
        # Checked here rather than in the readers so that hand-built fields get the same
        # protection (a C00 of 1 left in place would double the central term).
        degree = _check_count("degree", self.degree)
        order = _check_count("order", self.order)
        if degree < 2:
            raise ValueError(
                f"degree must be at least 2 (degrees 0 and 1 never contribute), got {degree}"
            )
        if order > degree:
            raise ValueError(f"order {order} is above degree {degree}")
        for name in ("gm", "reference_radius_m"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(
                value, (int, float, np.floating, np.integer)
            ):
                raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
            if not (math.isfinite(value) and value > 0):
                raise ValueError(f"{name} must be finite and positive, got {value!r}")
            object.__setattr__(self, name, float(value))
        if not isinstance(self.metadata, FieldMetadata):
            raise TypeError(f"metadata must be a FieldMetadata, got {type(self.metadata).__name__}")
        object.__setattr__(self, "degree", degree)
        object.__setattr__(self, "order", order)
        object.__setattr__(self, "C", _frozen_matrix("C", self.C, degree, order))
        object.__setattr__(self, "S", _frozen_matrix("S", self.S, degree, order))
        if np.any(self.S[:, 0] != 0):
            raise ValueError(
                "S(n, 0) must be zero (sin(0 * longitude) vanishes,"
                " a value there means a shifted set)"
            )

    def __repr__(self) -> str:
        return (
            f"GravityField(model_name={self.metadata.model_name!r}, degree={self.degree},"
            f" order={self.order}, gm={self.gm!r}, reference_radius_m={self.reference_radius_m!r},"
            f" tide_system={self.metadata.tide_system!r})"
        )

    def truncated(self, degree: int, order: int | None = None) -> GravityField:
        """This field cut to `degree` and `order`, as `read_coefficients(path, degree, order)`
        would have read it: C, S of shape (degree + 1, degree + 1), orders above `order` zero,
        the same GM, radius and metadata. The arrays are new; this field is unchanged.

        Args:
            degree: highest degree N to keep, 2 <= N <= this field's degree.
            order: highest order M to keep, M <= N and <= this field's order (None: as far as
                both go).

        Returns:
            The truncated field (this field itself when nothing is cut).

        Raises:
            TypeError: degree or order not an integer (or None for order).
            ValueError: degree below 2 or above this field's degree; order negative, above
                `degree` or above this field's order.
        """
        degree = _check_count("degree", degree)
        if order is None:
            order = min(degree, self.order)
        order = _check_count("order", order)
        if not 2 <= degree <= self.degree:
            raise ValueError(
                f"degree must be between 2 and the field's degree {self.degree}, got {degree}"
            )
        if order > min(degree, self.order):
            raise ValueError(
                f"order {order} is above the degree asked ({degree}) or the field's order"
                f" ({self.order})"
            )
        if (degree, order) == (self.degree, self.order):
            return self
        C = np.array(self.C[: degree + 1, : degree + 1])
        S = np.array(self.S[: degree + 1, : degree + 1])
        C[:, order + 1 :] = 0.0
        S[:, order + 1 :] = 0.0
        return owned_field(C, S, self.gm, self.reference_radius_m, degree, order, self.metadata)

    def __reduce__(self) -> tuple[type[GravityField], tuple[object, ...]]:
        # Through the constructor, so that an unpickled field is checked and read-only like any
        # other (a plain pickle would bring the arrays back writable). Dask and multiprocessing
        # send fields to their workers this way.
        return (GravityField, _constructor_arguments(self))


def _check_count(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    return int(value)


class _Owned:
    """A matrix handed over by a reader that keeps no reference to it: taken without a copy."""

    __slots__ = ("matrix",)

    def __init__(self, matrix: NDArray[np.float64]) -> None:
        self.matrix = matrix


def owned_field(
    C: NDArray[np.float64],  # noqa: N803 - the field's names
    S: NDArray[np.float64],  # noqa: N803
    gm: float,
    reference_radius_m: float,
    degree: int,
    order: int,
    metadata: FieldMetadata,
) -> GravityField:
    """A `GravityField` that takes C and S over rather than copying them (for the readers,
    whose matrices nothing else holds; a large field is then in memory once)."""
    owned_C = cast("NDArray[np.float64]", _Owned(np.ascontiguousarray(C, dtype=np.float64)))
    owned_S = cast("NDArray[np.float64]", _Owned(np.ascontiguousarray(S, dtype=np.float64)))
    return GravityField(owned_C, owned_S, gm, reference_radius_m, degree, order, metadata)


def _frozen_matrix(name: str, values: object, degree: int, order: int) -> NDArray[np.float64]:
    if isinstance(values, _Owned):
        matrix = values.matrix
    else:
        matrix = np.array(values, dtype=np.float64, copy=True, order="C")
    expected = (degree + 1, degree + 1)
    if matrix.shape != expected:
        raise ValueError(
            f"{name} must have shape {expected} for degree {degree}, got {matrix.shape}"
        )
    if not all(np.all(np.isfinite(row)) for row in matrix):
        raise ValueError(f"{name} contains non-finite values")
    if np.any(matrix[:2] != 0):
        raise ValueError(
            f"{name} must be zero at degrees 0 and 1 (the central term is added separately)"
        )
    # Row by row: a mask of the whole square would cost more memory than the matrix.
    if any(np.any(matrix[n, n + 1 :] != 0) for n in range(degree)):
        raise ValueError(f"{name} must be zero above the diagonal (order above degree)")
    if np.any(matrix[:, order + 1 :] != 0):
        raise ValueError(f"{name} must be zero at orders above {order}")
    matrix.setflags(write=False)
    return matrix
