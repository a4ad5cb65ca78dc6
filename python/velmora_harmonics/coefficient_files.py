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

    None means as far as the file goes (the order is then also limited by the degree). The
    result is ready for `velmora_harmonics_native.acceleration_function(field.C, field.S,
    field.degree, field.order)`. Raises CoefficientFileError naming file and line.

    `epoch` reads a `.gfc` file with time-variable terms as the static field at that epoch
    (see `read_gfc`); static files read the same at every epoch. `tide_system`
    ('tide_free', 'zero_tide' or 'mean_tide') converts C(2, 0) from the system the file
    declares (see `convert_tide_system`).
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
