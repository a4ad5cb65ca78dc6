"""ICGEM `.gfc` coefficient files: a keyword header, then blank-separated `gfc` lines.

The header runs up to the line starting with `end_of_head`. Its keywords read here are
`earth_gravity_constant` (GM, m^3/s^2), `radius` (m) and `max_degree` (all three required),
`norm` (ICGEM's default when absent: fully_normalized), `tide_system`, `errors`, `modelname`,
`product_type` and `format`; other header lines are free text. Data lines are
`gfc n m C S [sigmaC sigmaS]`, numbers possibly with Fortran `D` exponents. Time-variable
terms (`gfct`, `trnd`, `dot`, `acos`, `asin`; icgem1.0 or icgem2.0, after the header's `format`)
are read only for an epoch, where they are summed into a static field (`_time_terms`); without
one they are refused rather than silently dropped.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from datetime import date, datetime
from pathlib import Path
from typing import BinaryIO, TextIO

from . import _assembly as assembly
from ._bulk import gfc_columns
from ._epochs import epoch_text, requested_epoch
from ._numbers import parse_count, parse_real, shortest_scientific
from ._progress import Progress
from ._time_terms import FORMAT_VERSIONS, TIME_VARIABLE_KEYS, TimeVariableTerms
from ._writing import write_lines, written_terms
from .errors import CoefficientFileError
from .gravity_field import FULLY_NORMALIZED, GravityField, owned_field

_HEADER_KEYS = frozenset(
    {
        "product_type",
        "modelname",
        "earth_gravity_constant",
        "radius",
        "max_degree",
        "norm",
        "tide_system",
        "errors",
        "format",
    }
)
_REQUIRED_KEYS = ("earth_gravity_constant", "radius", "max_degree")
_HEADER_WORDS = tuple(key.encode() for key in sorted(_HEADER_KEYS | {"end_of_head"}))
# Sigma columns per data line after the header's `errors`: a declared pair must be there (a line
# without it may be cut short); where none is declared a pair is still read, as files have it.
_SIGMA_COUNTS = {
    "no": frozenset({0, 2}),
    "formal": frozenset({2}),
    "calibrated": frozenset({2}),
    "calibrated_and_formal": frozenset({2, 4}),
}
_SIGMA_NAMES = ("sigma C", "sigma S", "second sigma C", "second sigma S")


def read_gfc(
    path: str | os.PathLike[str] | BinaryIO | TextIO,
    degree: int | None = None,
    order: int | None = None,
    *,
    epoch: datetime | date | str | None = None,
    max_content_bytes: int | None = None,
) -> GravityField:
    """Read an ICGEM `.gfc` file, truncated to `degree` and `order`.

    The file's maximum order is the highest order among its data lines (ICGEM headers state
    only a maximum degree). Every line is checked, also beyond the truncation, and every term
    up to the header's `max_degree` must be present; degree 0 and 1 terms (such as C00 = 1) are
    accepted and left out. GM (`earth_gravity_constant`, m^3/s^2) and `radius` (m) come from
    the header, as do the model name and tide system. A leading UTF-8 byte-order mark is
    skipped; gzip-compressed content is read as such.

    A truncated read of a static file whose lines come in degree order stops once the file
    has passed `degree`: the lines it read are checked as above, the rest only for
    time-variable terms (which are then read as well), and `metadata.file_order` is None, the
    rest of the file not having been seen. (A file object that cannot seek is read to its
    end, since the time-variable terms would need a second reading.)

    The file is read a block at a time (gzip content decompressed as it is read), and its
    content may not pass `max_content_bytes` (by default 1 GiB, or 512 bytes per term of the
    header's `max_degree` where that is more): a file of blank lines or a compressed bomb is
    refused at the line where it passes the limit.

    Args:
        path: the file, or a file object open for reading (binary or text).
        degree: highest degree N to keep, 2 <= N <= `max_degree` (None: the file's maximum).
        order: highest order M to keep, M <= N (None: as far as file and degree go).
        epoch: a datetime, a date or 'yyyymmdd[.hhmm]' text, in the file's time scale: a file
            with time-variable terms (`gfct`, `trnd`/`dot`, `acos`, `asin`) is read as the
            static field at that epoch. A static file reads the same at every epoch.
        max_content_bytes: the most content (decompressed) to read, in bytes; None for the
            default above. Raise it to read a file larger than the default allows.

    Returns:
        The field, C and S of shape (N + 1, N + 1).

    Raises:
        CoefficientFileError: anything malformed, unnormalised (`norm` other than
            fully_normalized), inconsistent or cut short (a last line without its line end,
            sigma columns the header's `errors` declares and a line lacks, terms up to
            `max_degree` absent), time-variable terms without an epoch, an epoch outside the
            intervals of a term in use, a degree or order beyond the file's, content past
            the limit, damaged gzip content; the message names file and line.
        TypeError: degree, order or max_content_bytes not an integer (or None); epoch of
            another type.
        ValueError: degree or order negative; max_content_bytes not positive; an epoch text
            not of the form yyyymmdd or yyyymmdd.hhmm, or not a valid date and time; an epoch
            that is no time (pandas' NaT) or that UTC cannot hold.
        OSError: the file cannot be opened.
    """
    requested_degree = assembly.check_requested_count("degree", degree)
    requested_order = assembly.check_requested_count("order", order)
    wanted_epoch = None if epoch is None else requested_epoch(epoch)
    limit = assembly.check_content_limit(max_content_bytes)
    source = assembly.Source(path, limit)
    field = _read(
        source, requested_degree, requested_order, wanted_epoch, may_stop=source.restartable
    )
    if field is None:  # time-variable terms after an early stop: read the whole file
        field = _read(source, requested_degree, requested_order, wanted_epoch, may_stop=False)
    assert field is not None
    return field


# Every time-variable keyword holds one of these bytes, and a plain gfc line none.
_TIME_VARIABLE_BYTES = (b"t", b"a")


def _read(
    source: assembly.Source,
    requested_degree: int | None,
    requested_order: int | None,
    wanted_epoch: datetime | None,
    *,
    may_stop: bool,
) -> GravityField | None:
    """The field, or None where a read that stopped early finds time-variable terms later."""
    name = source.name
    header, data = _read_header(source.chunks(), name)
    file_degree = header.integer("max_degree")
    degree_line = header.lines["max_degree"]
    assembly.check_file_degree(name, degree_line, file_degree)
    source.expect_degree(file_degree)
    chosen_degree = assembly.resolve_degree(name, degree_line, requested_degree, file_degree)
    table = assembly.TermTable(name, file_degree, file_degree, chosen_degree)
    table.expect(source.size)
    reading = _DataLines(header, table, wanted_epoch, header.sigma_counts())
    # Where a degree-ordered static file may stop: past the degree, with the orders asked.
    stop_order = requested_order if requested_order is not None else chosen_degree
    may_stop = may_stop and requested_degree is not None and requested_degree < file_degree
    stopped = False
    progress = Progress(name, source.size)
    try:
        for chunk in data:
            reading.chunk(chunk)
            progress.update(chunk.end_offset)
            if may_stop and reading.variation is None and table.passed(chosen_degree, stop_order):
                # The rest cannot change the degrees asked, unless it holds time-variable terms.
                left, time_variable = source.rest(_TIME_VARIABLE_BYTES)
                if time_variable:
                    return None
                stopped = left
                break
    finally:
        progress.close()
    variable_C, variable_S = reading.variation.finish() if reading.variation else (None, None)
    last_line = reading.last_line
    if table.highest_order < 0:
        raise CoefficientFileError(name, last_line, "no 'gfc' data lines after end_of_head")
    if stopped:
        C, S = table.matrices(last_line, stop_order, chosen_degree, table.highest_order)
        chosen_order = stop_order
    else:
        chosen_order = assembly.resolve_order(
            name, degree_line, requested_order, chosen_degree, table.highest_order
        )
        C, S = table.matrices(last_line, chosen_order, file_degree, table.highest_order)
    if variable_C is not None and variable_S is not None:
        assert reading.variation is not None
        reading.variation.check_sums(C, S, chosen_order)
        C[:, : chosen_order + 1] += variable_C[:, : chosen_order + 1]
        S[:, 1 : chosen_order + 1] += variable_S[:, 1 : chosen_order + 1]
    metadata = assembly.file_metadata(
        name,
        "gfc",
        file_degree,
        None if stopped else table.highest_order,
        header.values,
        model_name=header.values.get("modelname", Path(name).stem),
        tide_system=header.values.get("tide_system", "unknown"),
        epoch=wanted_epoch if reading.variation is not None else None,
    )
    return owned_field(
        C,
        S,
        header.positive_real("earth_gravity_constant"),
        header.positive_real("radius"),
        chosen_degree,
        chosen_order,
        metadata,
    )


class _DataLines:
    """The data lines after the header, chunk by chunk: in bulk where they are plain, one by
    one where they are not (or where the bulk parse found a fault, to name its line)."""

    def __init__(
        self,
        header: _Header,
        table: assembly.TermTable,
        epoch: datetime | None,
        sigma_counts: frozenset[int],
    ) -> None:
        self.header = header
        self.path = header.path
        self.table = table
        self.epoch = epoch
        self.sigma_counts = sigma_counts
        self.variation: TimeVariableTerms | None = None
        self.last_line = header.end_line
        self._unread = assembly.Chunk(header.end_line + 1, b"")

    def chunk(self, chunk: assembly.Chunk) -> None:
        unread: assembly.Chunk | None = None
        if not self._in_bulk(chunk):
            unread = self._unread
            if unread is chunk:
                # Blank lines left out at memory speed: they cost no more than data lines.
                kept = assembly.kept_lines(chunk)
                if kept is not chunk:
                    unread = None if self._in_bulk(kept) else self._unread
        if unread is not None:
            for line, text in assembly.chunk_lines(self.path, unread):
                self.line(line, text)
        self.last_line = max(self.last_line, chunk.last_line())
        if not chunk.data.endswith(b"\n") and chunk.data.strip():
            raise CoefficientFileError(
                self.path,
                self.last_line,
                "the last line has no line end: the file may be cut short (ICGEM files have"
                " no end marker); if the line is complete, end it with a line end",
            )

    def _in_bulk(self, chunk: assembly.Chunk) -> bool:
        """Enter the whole lines of `chunk` in bulk where they are plain; True if nothing is
        left to read, else the lines left are in `_unread`."""
        self._unread = chunk
        data = chunk.data
        if not data:
            return True
        whole = data.rfind(b"\n") + 1
        if self.variation is None and data.startswith(b"gfc") and whole:
            lines = chunk.line_ends() if whole == len(data) else data.count(b"\n", 0, whole)
            columns = gfc_columns(data[:whole], self.sigma_counts)
            if columns is not None and self.table.add_many(chunk.line_numbers(0, lines), *columns):
                if whole == len(data):
                    return True
                rest_numbers = None if chunk.numbers is None else chunk.numbers[lines:]
                self._unread = assembly.Chunk(
                    chunk.first_line + lines, data[whole:], numbers=rest_numbers
                )
        return False

    def line(self, line: int, text: str) -> None:
        self.last_line = line
        tokens = text.split()
        if not tokens:
            return
        key = tokens[0]
        if key == "gfc":
            self.table.add(line, *_parse_gfc(tokens, self.header, line))
        elif key in TIME_VARIABLE_KEYS:
            if self.variation is None:
                self.variation = _time_variable_terms(
                    self.header, self.path, line, key, self.epoch, self.table
                )
            self.variation.add(line, tokens)
        else:
            raise CoefficientFileError(
                self.path,
                line,
                f"unrecognised data line starting with {key[:20]!r} (expected 'gfc')",
            )


def write_gfc(path: str | os.PathLike[str], field: GravityField) -> None:
    """Write `field` as an ICGEM `.gfc` file that `read_gfc` reads back to the same bits.

    Degrees 0 and 1 are not written (the set carries no central term); each number has the
    fewest digits that read back exactly.

    Args:
        path: the file to write (replaced if it exists).
        field: the field; degrees 2 to field.degree, orders up to field.order are written.

    Raises:
        TypeError: field is not a `GravityField`.
        OSError: the file cannot be written.
    """
    if not isinstance(field, GravityField):
        raise TypeError(f"field must be a GravityField, got {type(field).__name__}")
    header = [
        (
            "Written by velmora_harmonics. Degrees 0 and 1 are not listed:"
            " this set has no central term."
        ),
        "",
        "begin_of_head ======================================================",
        "product_type            gravity_field",
        f"modelname               {_one_word(field.metadata.model_name)}",
        f"earth_gravity_constant  {shortest_scientific(field.gm)}",
        f"radius                  {shortest_scientific(field.reference_radius_m)}",
        f"max_degree              {field.degree}",
        f"norm                    {FULLY_NORMALIZED}",
        f"tide_system             {_one_word(field.metadata.tide_system)}",
        "errors                  no",
        *(
            [f"comment                 static field summed at epoch {epoch_text(epoch)}"]
            if (epoch := field.metadata.epoch) is not None
            else []
        ),
        "",
        "key     L    M                        C                        S",
        "end_of_head ========================================================",
    ]
    data = [
        f"gfc  {n:4d} {m:4d} {shortest_scientific(float(field.C[n, m])):>24}"
        f" {shortest_scientific(float(field.S[n, m])):>24}"
        for n, m in written_terms(field)
    ]
    write_lines(path, header + data)


@dataclass
class _Header:
    """Header keywords as written, the line each came from, and the end_of_head line."""

    path: str
    values: dict[str, str] = field(default_factory=dict)
    lines: dict[str, int] = field(default_factory=dict)
    end_line: int = 0

    def integer(self, key: str) -> int:
        return parse_count(self.values[key], self.path, self.lines[key], f"header {key}")

    def positive_real(self, key: str) -> float:
        value = parse_real(self.values[key], self.path, self.lines[key], f"header {key}")
        if value <= 0:
            raise CoefficientFileError(
                self.path, self.lines[key], f"header {key} must be positive, got {self.values[key]}"
            )
        return value

    def sigma_counts(self) -> frozenset[int]:
        """How many sigma columns a data line may have, after the header's `errors`."""
        return _SIGMA_COUNTS.get(self.values.get("errors", "no").lower(), _SIGMA_COUNTS["no"])

    def sigma_text(self) -> str:
        """The sigma columns of a data line, in words for messages."""
        if 0 in self.sigma_counts():
            return "optionally sigma C, sigma S"
        return (
            f"sigma C, sigma S (declared by errors {self.values['errors']}"
            f" on line {self.lines['errors']})"
        )


def _read_header(
    chunks: Iterator[assembly.Chunk], path: str
) -> tuple[_Header, Iterator[assembly.Chunk]]:
    """The header, and the chunks of the data lines after it."""
    header = _Header(path)
    for chunk in chunks:
        # Free text costs no more than data: only lines that start with a keyword are read.
        candidates = assembly.lines_starting_with(chunk, _HEADER_WORDS)
        for line, text in assembly.chunk_lines(path, candidates):
            if _header_line(header, line, text):
                _check_header(header)
                return header, _after(chunk, line, chunks)
    raise CoefficientFileError(
        path, None, "no end_of_head line: not an ICGEM .gfc file, or its header is cut short"
    )


def _after(
    chunk: assembly.Chunk, line: int, chunks: Iterator[assembly.Chunk]
) -> Iterator[assembly.Chunk]:
    """The rest of `chunk` after `line`, then the other chunks."""
    offset = 0
    for _ in range(line - chunk.first_line + 1):
        offset = chunk.data.find(b"\n", offset) + 1
        if offset == 0:
            offset = len(chunk.data)
            break
    if offset < len(chunk.data):
        yield assembly.Chunk(line + 1, chunk.data[offset:])
    yield from chunks


def _header_line(header: _Header, line: int, text: str) -> bool:
    """Take one header line; True at end_of_head."""
    path = header.path
    tokens = text.split()
    if not tokens:
        return False
    key = tokens[0]
    if key == "end_of_head":
        header.end_line = line
        return True
    if key not in _HEADER_KEYS:
        return False  # free text, column titles ("key n m ...") and keywords not needed here
    if key in header.values:
        raise CoefficientFileError(
            path, line, f"header key {key!r} repeated (first on line {header.lines[key]})"
        )
    if len(tokens) < 2:
        raise CoefficientFileError(path, line, f"header key {key!r} has no value")
    header.values[key] = tokens[1]
    header.lines[key] = line
    return False


def _check_header(header: _Header) -> None:
    path = header.path
    missing = [key for key in _REQUIRED_KEYS if key not in header.values]
    if missing:
        raise CoefficientFileError(
            path,
            header.end_line,
            f"header lacks {', '.join(missing)} (required before end_of_head)",
        )
    norm = header.values.get("norm", FULLY_NORMALIZED)
    if norm.lower() != FULLY_NORMALIZED:
        raise CoefficientFileError(
            path,
            header.lines["norm"],
            f"coefficients are {norm!r}; only fully_normalized coefficients are supported",
        )
    product = header.values.get("product_type", "gravity_field")
    if product.lower() != "gravity_field":
        raise CoefficientFileError(
            path, header.lines["product_type"], f"product_type is {product!r}, not gravity_field"
        )
    # Checked here so that bad values are reported even if the data have their own faults.
    header.positive_real("earth_gravity_constant")
    header.positive_real("radius")


def _parse_gfc(tokens: list[str], header: _Header, line: int) -> tuple[int, int, float, float]:
    path = header.path
    sigmas = len(tokens) - 5
    if sigmas not in header.sigma_counts():
        short = "; is the line cut short?" if sigmas < min(header.sigma_counts()) else ""
        raise CoefficientFileError(
            path,
            line,
            f"a gfc line holds n, m, C, S and {header.sigma_text()}:"
            f" found {len(tokens) - 1} values{short}",
        )
    n = parse_count(tokens[1], path, line, "degree")
    m = parse_count(tokens[2], path, line, "order")
    c = parse_real(tokens[3], path, line, f"C({n}, {m})")
    s = parse_real(tokens[4], path, line, f"S({n}, {m})")
    for name, token in zip(_SIGMA_NAMES, tokens[5:], strict=False):
        parse_real(token, path, line, f"{name}({n}, {m})")
    return n, m, c, s


def _one_word(text: str) -> str:
    # Header values are single blank-free words.
    word = re.sub(r"[^!-~]+", "_", text.strip())
    return word or "unknown"


def _time_variable_terms(
    header: _Header,
    path: str,
    line: int,
    key: str,
    epoch: datetime | None,
    table: assembly.TermTable,
) -> TimeVariableTerms:
    # Met at the first time-variable line: whether and how the file can be read at all.
    if epoch is None:
        raise CoefficientFileError(
            path,
            line,
            f"time-variable term {key!r}: this file describes a field that changes with time;"
            " read it at an epoch (epoch=datetime or 'yyyymmdd[.hhmm]')",
        )
    version = header.values.get("format", "icgem1.0").lower()
    if version not in FORMAT_VERSIONS:
        raise CoefficientFileError(
            path,
            header.lines["format"],
            f"format {header.values['format']!r} is not icgem1.0 or icgem2.0:"
            " its time-variable terms cannot be read",
        )
    return TimeVariableTerms(
        path, version, epoch, table, header.sigma_counts(), header.sigma_text()
    )
