"""Gravity-field coefficient files and unit scaling for `velmora_harmonics_native`.

`read_coefficients` turns a GMAT `.cof`, ICGEM `.gfc` or PDS SHADR file into a `GravityField`
(fully normalised C, S indexed [degree, order], degrees 0 and 1 zero, GM in m^3/s^2, reference
radius in m); `acceleration_in_units` turns a field into an ASSET vector function in the caller's
length and time units; `standard_field` gives a few published fields shipped with the package.
"""

from ._version import __version__
from .coefficient_files import (
    FORMATS,
    read_coefficients,
    read_cof,
    read_gfc,
    read_shadr,
    write_cof,
    write_gfc,
    write_shadr,
)
from .errors import CoefficientFileError
from .frames import BodyRotation, acceleration_in_frame, body_rotation, field_in_frame
from .gravity_field import FieldMetadata, GravityField
from .standard_fields import STANDARD_FIELDS, StandardField, standard_field, standard_fields
from .tide_systems import TIDE_SYSTEMS, convert_tide_system
from .units import FieldInUnits, acceleration_in_units, field_in_units, potential_in_units

__all__ = [
    "__version__",
    "BodyRotation",
    "CoefficientFileError",
    "FORMATS",
    "FieldInUnits",
    "FieldMetadata",
    "GravityField",
    "STANDARD_FIELDS",
    "StandardField",
    "TIDE_SYSTEMS",
    "acceleration_in_frame",
    "acceleration_in_units",
    "body_rotation",
    "convert_tide_system",
    "field_in_frame",
    "field_in_units",
    "potential_in_units",
    "read_coefficients",
    "read_cof",
    "read_gfc",
    "read_shadr",
    "standard_field",
    "standard_fields",
    "write_cof",
    "write_gfc",
    "write_shadr",
]
