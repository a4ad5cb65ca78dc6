"""PDS SHADR coefficient files (`.tab`, `.sha`): comma-separated ASCII, km units.

The Spherical Harmonics ASCII Data Record of NASA's Planetary Data System, in which the
Geosciences Node publishes the gravity fields of the Moon (GRGM900C, GRGM1200A/B, GL0660B),
Mars (JGMRO, GMM-3), Mercury, Venus, Ceres and Vesta. Its first record is the header of eight
comma-separated values: reference radius (km), GM (km^3/s^2), GM's uncertainty, degree, order,
normalisation state (1: fully normalised, 0: unnormalised), reference longitude and latitude
(degrees). Each further record is `n, m, C, S, sigma C, sigma S`. Records are padded with
blanks to a fixed length, end in CR LF, and may or may not list degrees 0 and 1.

Kilometres become metres by moving the decimal exponent of the number as written, so each
value is rounded once, from the file's own digits: a file written by `write_shadr` reads back
to the same bits.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ._assembly import (
    TermTable,
    check_file_degree,
    check_requested_count,
    file_metadata,
    resolve_degree,
    resolve_order,
)
from ._numbers import check_value_count, parse_count, parse_real, shortest_scientific
from ._sources import numbered_text, source_bytes, strip_suffixes
from ._writing import write_lines, written_terms
from .errors import CoefficientFileError
from .gravity_field import GravityField

# Powers of ten from the file's units to SI: km -> m, km^3/s^2 -> m^3/s^2.
_KM = 3
_KM3 = 9
_NORMALIZED_STATE = 1
# "2,0,0,0" and its line end: no record is shorter.
_SHORTEST_RECORD = 8
_UNNORMALIZED_STATE = 0
_HEADER_NAMES = (
    "reference radius",
    "GM",
    "GM uncertainty",
    "degree",
    "order",
    "normalization state",
    "reference longitude",
    "reference latitude",
)


def read_shadr(
    source: str | os.PathLike[str] | Any, degree: int | None = None, order: int | None = None
) -> GravityField:
    """Read a PDS SHADR file (`.tab`, `.sha`, gzip-compressed or not), truncated.

    Every record is checked, also beyond the truncation, and every term the header's degree and
    order promise (from degree 2 on) must be present: a file cut short is refused. Degree 0
    and 1 records are accepted and left out. The header's reference radius (km) and GM
    (km^3/s^2) become metres and m^3/s^2.

    Args:
        source: the file: a path, or a file object open for reading.
        degree: highest degree N to keep, 2 <= N <= the header's (None: the header's).
        order: highest order M to keep, M <= N (None: as far as header and degree go).

    Returns:
        The field, C and S of shape (N + 1, N + 1). `metadata.model_name` is the file's stem
        (SHADR names its model only in the PDS label beside the file); `metadata.header` holds
        the header's values as written, under `reference_radius_km`, `gm_km3_s2`,
        `gm_uncertainty_km3_s2`, `degree`, `order`, `normalization_state`,
        `reference_longitude_deg` and `reference_latitude_deg`.

    Raises:
        CoefficientFileError: anything malformed or inconsistent (a header without its eight
            values, an unnormalised set, a non-zero reference longitude or latitude, a record
            that is not `n, m, C, S[, sigma C, sigma S]`, a missing, repeated or out-of-range
            term, a non-finite number, a last line cut inside a coefficient), or a degree or
            order beyond the file's; the message names file and line.
        TypeError: degree or order not an integer (or None); source neither a path nor a file
            object.
        ValueError: degree or order negative.
        OSError: the file cannot be opened.
    """
    requested_degree = check_requested_count("degree", degree)
    requested_order = check_requested_count("order", order)
    data, name = source_bytes(source)

    header: _Header | None = None
    table: TermTable | None = None
    chosen_degree = chosen_order = 0
    last_line = 0
    for line, text, ended in numbered_text(data, name):
        if not text.strip():
            continue
        last_line = line
        values = text.split(",")
        if header is None:
            header = _parse_header(values, name, line)
            _check_room(header, len(data), name, line)
            chosen_degree = resolve_degree(name, line, requested_degree, header.degree)
            chosen_order = resolve_order(name, line, requested_order, chosen_degree, header.order)
            table = TermTable(name, header.degree, header.order, chosen_degree)
            continue
        assert table is not None
        n, m, c, s = _parse_record(values, name, line)
        # Without its line end, the last line may have lost digits of its last number.
        if not ended and len(values) == 4:
            raise CoefficientFileError(
                name,
                line,
                f"the last line ends inside S({n}, {m}), without a line end: is the file cut"
                " short?",
            )
        table.add(line, n, m, c, s)

    if header is None or table is None:
        raise CoefficientFileError(name, None, "no header record: the file is empty")
    _check_complete(table, header, name, last_line)
    C, S = table.matrices(last_line, chosen_order, header.degree, header.order)
    model = Path(strip_suffixes(name)[0]).stem
    metadata = file_metadata(
        name, "shadr", header.degree, header.order, header.texts, model_name=model
    )
    return GravityField(C, S, header.gm, header.radius_m, chosen_degree, chosen_order, metadata)


def write_shadr(path: str | os.PathLike[str], field: GravityField) -> None:
    """Write `field` as a PDS SHADR file that `read_shadr` reads back to the same bits.

    The header gives the reference radius in km and GM in km^3/s^2 (GM's uncertainty is kept
    from a SHADR file the field was read from, else 0), normalisation state 1, reference
    longitude and latitude 0; records run from degree 2 to field.degree, orders up to
    field.order, with sigmas of 0. Each number has the fewest digits that read back exactly,
    in the 23 columns of the published files (wider only where a value needs more).

    Args:
        path: the file to write (replaced if it exists).
        field: the field.

    Raises:
        TypeError: field is not a `GravityField`.
        OSError: the file cannot be written.
    """
    if not isinstance(field, GravityField):
        raise TypeError(f"field must be a GravityField, got {type(field).__name__}")
    zero = "0.0E+00"
    header = [
        f"{_scaled_text(field.reference_radius_m, -_KM):>23}",
        f"{_scaled_text(field.gm, -_KM3):>23}",
        f"{_kept_uncertainty(field) or zero:>23}",
        f"{field.degree:5d}",
        f"{field.order:5d}",
        f"{_NORMALIZED_STATE:5d}",
        f"{zero:>23}",
        f"{zero:>23}",
    ]
    lines = [",".join(header)]
    for n, m in written_terms(field):
        c = shortest_scientific(float(field.C[n, m]))
        s = shortest_scientific(float(field.S[n, m]))
        lines.append(f"{n:5d},{m:5d},{c:>23},{s:>23},{zero:>23},{zero:>23}")
    write_lines(path, lines)


@dataclass(frozen=True)
class _Header:
    """The header record's values, in SI, and its texts as written."""

    radius_m: float
    gm: float
    degree: int
    order: int
    texts: dict[str, str]


def _parse_header(values: list[str], path: str, line: int) -> _Header:
    if len(values) != len(_HEADER_NAMES):
        raise CoefficientFileError(
            path,
            line,
            "the header record holds reference radius, GM, GM uncertainty, degree, order,"
            " normalization state, reference longitude and latitude, comma-separated:"
            f" found {len(values)} values",
        )
    radius_text, gm_text, sigma_text, degree_text, order_text, state_text, lon, lat = (
        value.strip() for value in values
    )
    radius_m = _positive_si(radius_text, _KM, path, line, "header reference radius (km)")
    gm = _positive_si(gm_text, _KM3, path, line, "header GM (km^3/s^2)")
    parse_real(sigma_text, path, line, "header GM uncertainty")
    file_degree = parse_count(degree_text, path, line, "header degree")
    file_order = parse_count(order_text, path, line, "header order")
    check_file_degree(path, line, file_degree)
    if file_order > file_degree:
        raise CoefficientFileError(
            path, line, f"header order {file_order} is above its degree {file_degree}"
        )
    state = parse_count(state_text, path, line, "header normalization state")
    if state == _UNNORMALIZED_STATE:
        raise CoefficientFileError(
            path,
            line,
            "normalization state 0: the coefficients are unnormalized;"
            " only fully normalized coefficients are supported",
        )
    if state != _NORMALIZED_STATE:
        raise CoefficientFileError(
            path,
            line,
            f"normalization state {state_text!r} is not 1 (fully normalized);"
            " only fully normalized coefficients are supported",
        )
    # A reference point off (0, 0) would need the field rotated before use; published gravity
    # fields all have 0 there, and nothing here rotates.
    for what, text in (("longitude", lon), ("latitude", lat)):
        if parse_real(text, path, line, f"header reference {what}") != 0:
            raise CoefficientFileError(
                path,
                line,
                f"header reference {what} is {text}; only 0 is supported"
                " (the expansion would have to be rotated)",
            )
    texts = dict(
        zip(
            (
                "reference_radius_km",
                "gm_km3_s2",
                "gm_uncertainty_km3_s2",
                "degree",
                "order",
                "normalization_state",
                "reference_longitude_deg",
                "reference_latitude_deg",
            ),
            (radius_text, gm_text, sigma_text, degree_text, order_text, state_text, lon, lat),
            strict=True,
        )
    )
    return _Header(radius_m, gm, file_degree, file_order, texts)


def _parse_record(values: list[str], path: str, line: int) -> tuple[int, int, float, float]:
    check_value_count(
        values,
        (4, 6),
        path,
        line,
        "a coefficient record holds n, m, C, S and optionally sigma C, sigma S,"
        " comma-separated: found",
    )
    n = parse_count(values[0], path, line, "degree")
    m = parse_count(values[1], path, line, "order")
    c = parse_real(values[2], path, line, f"C({n}, {m})")
    s = parse_real(values[3], path, line, f"S({n}, {m})")
    for what, text in zip(("sigma C", "sigma S"), values[4:], strict=False):
        parse_real(text, path, line, f"{what}({n}, {m})")
    return n, m, c, s


def _check_room(header: _Header, size: int, path: str, line: int) -> None:
    """Refuse a header that promises more records than the file has bytes for.

    Checked before anything is allocated for the header's degree, so that the memory a file
    costs follows its size, not what its header claims.
    """
    promised = sum(min(n, header.order) + 1 for n in range(2, header.degree + 1))
    if promised * _SHORTEST_RECORD > size:
        raise CoefficientFileError(
            path,
            line,
            f"the header's degree {header.degree} and order {header.order} promise {promised}"
            f" records, more than the file's {size} bytes can hold (is the file cut short?)",
        )


def _check_complete(table: TermTable, header: _Header, path: str, last_line: int) -> None:
    """Every term from degree 2 that the header's degree and order promise must be present."""
    absent = table.missing(header.degree, header.order)
    if absent is not None:
        n, m = absent
        raise CoefficientFileError(
            path,
            last_line,
            f"missing term: no record for degree {n}, order {m}, which the header's"
            f" degree {header.degree} and order {header.order} promise; the data end here"
            " (is the file cut short?)",
        )


def _positive_si(text: str, shift: int, path: str, line: int, what: str) -> float:
    """The value of `text` times 10**shift, rounded once from the written digits."""
    parse_real(text, path, line, what)  # the checks and messages of every reader
    mantissa, _, exponent = text.upper().replace("D", "E").partition("E")
    value = float(f"{mantissa}E{int(exponent or '0') + shift}")
    if not math.isfinite(value):
        raise CoefficientFileError(path, line, f"{what} is not finite in SI units: {text!r}")
    if value <= 0:
        raise CoefficientFileError(path, line, f"{what} must be positive, got {text}")
    return value


def _scaled_text(value: float, shift: int) -> str:
    """The shortest text of `value` with its decimal exponent moved by `shift`."""
    mantissa, _, exponent = shortest_scientific(value).partition("E")
    return f"{mantissa}E{int(exponent) + shift:+03d}"


def _kept_uncertainty(field: GravityField) -> str | None:
    """GM's uncertainty as the SHADR file gave it, if the field still has that file's GM."""
    texts = field.metadata.header
    if field.metadata.file_format != "shadr":
        return None
    try:
        gm = _positive_si(texts["gm_km3_s2"], _KM3, "", 0, "GM")
        parse_real(texts["gm_uncertainty_km3_s2"], "", 0, "GM uncertainty")
    except (KeyError, CoefficientFileError):
        return None
    return texts["gm_uncertainty_km3_s2"] if gm == field.gm else None
