"""A few published fields that come with the package, cut to a useful degree.

Each is an ICGEM `.gfc` file in the package's `data/` folder, written by `write_gfc` from the
published coefficients (their digits unchanged) and stating its source in its header; where
the full models come from and how to read them: the documentation's "Getting coefficient
files". All are public US-government data.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from importlib import resources

from .gfc_format import read_gfc
from .gravity_field import GravityField

__all__ = ["STANDARD_FIELDS", "StandardField", "standard_field", "standard_fields"]


@dataclass(frozen=True)
class StandardField:
    """One field the package ships. Frozen."""

    name: str
    """The model's name, as `standard_field` takes it (any case; '-', '_' and blanks ignored)."""
    body: str
    """Earth, Moon or Mars."""
    degree: int
    """Degree and order shipped; the full model goes further."""
    full_degree: int
    """Degree and order of the model as published."""
    producer: str
    """Who made the model."""
    source: str
    """Where the shipped coefficients were taken from."""
    file_name: str
    """The `.gfc` file in the package's `data/` folder."""


STANDARD_FIELDS: tuple[StandardField, ...] = (
    StandardField(
        "EGM96",
        "Earth",
        70,
        360,
        "NIMA and NASA GSFC (1996)",
        "EGM96.cof of GMAT's data folder (application/data/gravity/)",
        "egm96.gfc",
    ),
    StandardField(
        "JGM-3",
        "Earth",
        70,
        70,
        "NASA GSFC and the University of Texas CSR (1996)",
        "JGM3.cof of GMAT's data folder (application/data/gravity/)",
        "jgm3.gfc",
    ),
    StandardField(
        "GRGM900C",
        "Moon",
        100,
        900,
        "NASA GSFC, from GRAIL (2014)",
        "grgm900c.cof of GMAT's data folder (application/data/gravity/), cut at degree 360 from"
        " gggrx_0900c_sha.tab of the PDS Geosciences Node",
        "grgm900c.gfc",
    ),
    StandardField(
        "GMM-2B",
        "Mars",
        80,
        80,
        "NASA GSFC, from Mars Global Surveyor (2001)",
        "GMM2B.cof of GMAT's data folder (application/data/gravity/)",
        "gmm2b.gfc",
    ),
)
"""What the package ships, in this order."""


def standard_fields() -> tuple[StandardField, ...]:
    """The fields the package ships: name, body, degree shipped and published, provenance."""
    return STANDARD_FIELDS


def standard_field(name: str, degree: int | None = None, order: int | None = None) -> GravityField:
    """A field the package ships, truncated to `degree` and `order`.

    Args:
        name: 'EGM96', 'JGM-3', 'GRGM900C' or 'GMM-2B' (any case; '-', '_' and blanks are
            ignored, so 'jgm3' and 'gmm_2b' do too); `standard_fields()` lists them.
        degree: highest degree N to keep, 2 <= N <= the degree shipped (None: all of it).
        order: highest order M to keep, M <= N (None: as far as N).

    Returns:
        The field as `read_gfc` gives it: `metadata.model_name` is the model's name,
        `metadata.source_path` the shipped file.

    Raises:
        TypeError: name not a str; degree or order not an integer (or None).
        ValueError: a name the package does not ship; degree or order negative.
        CoefficientFileError: a degree or order beyond what is shipped (the full models:
            "Getting coefficient files" in the documentation).
    """
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, got {type(name).__name__}")
    wanted = _key(name)
    for entry in STANDARD_FIELDS:
        if _key(entry.name) == wanted:
            break
    else:
        shipped = ", ".join(repr(entry.name) for entry in STANDARD_FIELDS)
        raise ValueError(f"name must be one of {shipped}, got {name!r}")
    with resources.as_file(resources.files(__package__) / "data" / entry.file_name) as path:
        return read_gfc(path, degree, order)


def _key(name: str) -> str:
    return re.sub(r"[-_\s]", "", name).upper()
