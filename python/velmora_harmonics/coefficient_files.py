"""One entry point for coefficient files of either format, chosen by the file's suffix."""

from __future__ import annotations

import os
from datetime import date, datetime
from pathlib import Path

from ._epochs import requested_epoch
from .cof_format import read_cof, write_cof
from .errors import CoefficientFileError
from .gfc_format import read_gfc, write_gfc
from .gravity_field import GravityField
from .tide_systems import convert_tide_system

__all__ = ["read_coefficients", "read_cof", "read_gfc", "write_cof", "write_gfc"]

_READERS = {".cof": read_cof, ".gfc": read_gfc}


def read_coefficients(
    path: str | os.PathLike[str],
    degree: int | None = None,
    order: int | None = None,
    *,
    epoch: datetime | date | str | None = None,
    tide_system: str | None = None,
) -> GravityField:
    """Read a `.cof` (GMAT) or `.gfc` (ICGEM) file, truncated to `degree` and `order`.

    The format is chosen by the suffix (`.cof` or `.gfc`, any case); see `read_cof` and
    `read_gfc`. The result is ready for `velmora_harmonics_native.acceleration_function(field.C,
    field.S, field.degree, field.order)`.

    Args:
        path: the file.
        degree: highest degree N to keep, 2 <= N <= the file's (None: the file's).
        order: highest order M to keep, M <= N and <= the file's (None: as far as both go).
        epoch: for a `.gfc` file with time-variable terms, the epoch at which to sum them into
            a static field (see `read_gfc`); static files read the same at every epoch.
        tide_system: 'tide_free', 'zero_tide' or 'mean_tide' converts C(2, 0) from the system
            the file declares (see `convert_tide_system`); None keeps it as the file gives it.

    Returns:
        The field: C, S of shape (N + 1, N + 1), GM in m^3/s^2, radius in m.

    Raises:
        CoefficientFileError: an unknown suffix, a malformed or inconsistent file, a degree or
            order the file does not have, time-variable terms without an epoch; the message
            names file and line.
        TypeError: degree or order not an integer (or None).
        ValueError: degree or order negative; a tide system that cannot be converted.
        OSError: the file cannot be opened (FileNotFoundError when it does not exist).
    """
    suffix = Path(os.fspath(path)).suffix.lower()
    if suffix not in _READERS:
        raise CoefficientFileError(
            path, None, f"unknown suffix {suffix!r}: expected .cof (GMAT) or .gfc (ICGEM)"
        )
    if suffix == ".gfc":
        field = read_gfc(path, degree, order, epoch=epoch)
    else:
        if epoch is not None:
            requested_epoch(epoch)  # checked alike; a .cof field holds at every epoch
        field = read_cof(path, degree, order)
    return field if tide_system is None else convert_tide_system(field, tide_system)
