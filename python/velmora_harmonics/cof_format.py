"""GMAT `.cof` coefficient files: fixed columns, fully normalised, SI units.

Layout (1-based columns): `COMMENT` and other lines starting with `C` are comments; the
`POTFIELD` line has the degree in 9-11, the order in 12-14, then, separated by blanks, a flag,
GM (m^3/s^2), the reference radius (m) and a unit factor; each `RECOEF` line has degree n in
9-11, order m in 12-14, C(n, m) in 18-38 and S(n, m) in 39-59 (absent for m = 0); `END`
closes the file. C and S can touch, so lines are split by column, never by blanks.
"""

from __future__ import annotations

import math
import os
import re
from collections.abc import Iterator
from dataclasses import dataclass
from typing import BinaryIO, TextIO

import numpy as np

from ._assembly import (
    Chunk,
    Source,
    TermTable,
    check_content_limit,
    check_file_degree,
    check_requested_count,
    chunk_lines,
    file_metadata,
    kept_lines,
    resolve_degree,
    resolve_order,
)
from ._bulk import cof_columns
from ._numbers import check_value_count, parse_count, parse_real, shortest_scientific
from ._progress import Progress
from ._writing import write_lines, written_terms
from .errors import CoefficientFileError
from .gravity_field import GravityField, owned_field

_FIELD_WIDTH = 21  # columns per number in POTFIELD and RECOEF lines
_MAX_COUNT = 999  # degree and order have three columns each
# RECOEF, degree and order, C and an optional S with plain (no D exponent) numbers, blanks after.
_PLAIN_RECOEF = re.compile(r"RECOEF  [ \d]{6}   [ \d.+\-Ee]{21}(?:[ \d.+\-Ee]{1,21})? *", re.ASCII)


def read_cof(
    path: str | os.PathLike[str] | BinaryIO | TextIO,
    degree: int | None = None,
    order: int | None = None,
    *,
    max_content_bytes: int | None = None,
) -> GravityField:
    """Read a GMAT `.cof` file, truncated to `degree` and `order`.

    Every line of the file is checked, also beyond the truncation, and every term up to the
    POTFIELD line's degree and order must be present. The `.cof` layout does not record a tide
    system (reported as "unknown"); its coefficients are fully normalised. GM (m^3/s^2) and the
    reference radius (m) come from the POTFIELD line. A leading UTF-8 byte-order mark is
    skipped; gzip-compressed content is read as such.

    A truncated read of a file whose lines come in degree order stops once the file has passed
    `degree`: the lines it read are checked as above, the rest (and its END line) are not.

    The file is read a block at a time (gzip content decompressed as it is read, and checked
    whole even where the read stops early), and its content may not pass `max_content_bytes`
    (by default 1 GiB, or 512 bytes per term of the POTFIELD degree where that is more).

    Args:
        path: the file, or a file object open for reading (binary or text).
        degree: highest degree N to keep, 2 <= N <= the file's (None: the file's maximum).
        order: highest order M to keep, M <= N (None: as far as file and degree go).
        max_content_bytes: the most content (decompressed) to read, in bytes; None for the
            default above.

    Returns:
        The field, C and S of shape (N + 1, N + 1); `metadata.model_name` is the file's stem.

    Raises:
        CoefficientFileError: anything malformed or inconsistent (a bad column, a missing,
            repeated or out-of-range term, a non-finite number, text after END, a POTFIELD
            unit factor other than 1, ...), a degree or order beyond the file's, content past
            the limit, damaged gzip content; the message names file and line.
        TypeError: degree, order or max_content_bytes not an integer (or None).
        ValueError: degree or order negative; max_content_bytes not positive.
        OSError: the file cannot be opened.
    """
    requested_degree = check_requested_count("degree", degree)
    requested_order = check_requested_count("order", order)
    reader = Source(path, check_content_limit(max_content_bytes))
    source, chunks = reader.name, reader.chunks()

    table: TermTable | None = None
    potfield: _Potfield | None = None
    end_line: int | None = None
    chosen_degree = chosen_order = 0
    passed = stopped = False

    def take(line: int, text: str) -> None:
        nonlocal table, potfield, end_line, chosen_degree, chosen_order
        if end_line is not None:
            if text.strip():
                raise CoefficientFileError(
                    source, line, f"text after the END line (line {end_line})"
                )
        elif text.startswith("RECOEF"):
            if table is None:
                raise CoefficientFileError(source, line, "RECOEF line before the POTFIELD line")
            table.add(line, *_parse_recoef(text, source, line))
        elif text.startswith("POTFIELD"):
            if potfield is not None:
                raise CoefficientFileError(
                    source,
                    line,
                    f"second POTFIELD line (the first is line {potfield.line})",
                )
            potfield = _parse_potfield(text, source, line)
            reader.expect_degree(potfield.degree)
            chosen_degree = resolve_degree(source, line, requested_degree, potfield.degree)
            chosen_order = resolve_order(
                source, line, requested_order, chosen_degree, potfield.order
            )
            table = TermTable(source, potfield.degree, potfield.order, chosen_degree)
            table.expect(reader.size)
        elif text.rstrip() == "END":
            end_line = line
        elif text.startswith("C") or not text.strip():
            return
        else:
            raise CoefficientFileError(
                source,
                line,
                f"unrecognised line {text[:20]!r}"
                " (expected COMMENT, C..., POTFIELD, RECOEF or END)",
            )

    progress = Progress(source, reader.size)
    for whole_chunk in _progressing(chunks, progress):
        if passed:
            stopped = True  # the file has gone past the degree asked: the rest is not read
            reader.drain()
            break
        for piece in _pieces(whole_chunk):
            chunk = piece
            if table is not None and end_line is None and chunk.data.startswith(b"RECOEF"):
                chunk = _bulk_recoef(table, chunk)
            if chunk.data and end_line is None:
                # Comments and blank lines left out at memory speed, up to an END line: they
                # cost no more than data lines.
                kept = kept_lines(chunk, comment=ord("C"))
                if kept is not chunk:
                    if table is not None and kept.data.startswith(b"RECOEF"):
                        kept = _bulk_recoef(table, kept)
                    for line, text in chunk_lines(source, kept):
                        take(line, text)
                        if end_line is not None:
                            break
                    # After an END line, every line is read again as such; else none is left.
                    chunk = (
                        _after_line(chunk, end_line)
                        if end_line is not None
                        else Chunk(chunk.first_line, b"")
                    )
            for line, text in chunk_lines(source, chunk):
                take(line, text)
            if (
                table is not None
                and chosen_degree < table.file_degree
                and table.passed(chosen_degree, chosen_order)
            ):
                passed = True

    if potfield is None or table is None:
        raise CoefficientFileError(source, None, "no POTFIELD line: not a .cof coefficient file")
    if stopped:
        C, S = table.matrices(table.highest_degree, chosen_order, chosen_degree, potfield.order)
    elif end_line is None:
        raise CoefficientFileError(
            source, None, "the file ends without an END line (is it cut short?)"
        )
    else:
        C, S = table.matrices(end_line, chosen_order, potfield.degree, potfield.order)
    texts = {"potfield_flag": str(potfield.flag), "unit_factor": potfield.unit_factor_text}
    metadata = file_metadata(source, "cof", potfield.degree, potfield.order, texts)
    return owned_field(C, S, potfield.gm, potfield.radius_m, chosen_degree, chosen_order, metadata)


_NOT_RECOEF = re.compile(rb"\n(?!RECOEF)")


def _progressing(chunks: Iterator[Chunk], progress: Progress) -> Iterator[Chunk]:
    """`chunks`, reporting on `progress` as each is handed out, closing it at the end."""
    try:
        for chunk in chunks:
            yield chunk
            progress.update(chunk.end_offset)
    finally:
        progress.close()


def _pieces(chunk: Chunk) -> Iterator[Chunk]:
    """`chunk` cut before its first RECOEF line, so that the lines before it (comments,
    POTFIELD) are read one by one and the RECOEF lines from there on in bulk."""
    start = chunk.data.find(b"\nRECOEF") + 1
    if start <= 0:
        yield chunk
        return
    yield Chunk(chunk.first_line, chunk.data[:start])
    yield Chunk(chunk.first_line + chunk.data.count(b"\n", 0, start), chunk.data[start:])


def _bulk_recoef(table: TermTable, chunk: Chunk) -> Chunk:
    """Enter the leading RECOEF lines of `chunk` in bulk where they are plain; the rest of
    the chunk (all of it if those lines need a closer look) is left to read line by line."""
    data = chunk.data
    other = _NOT_RECOEF.search(data)
    end = other.start() + 1 if other else data.rfind(b"\n") + 1
    if end == 0:
        return chunk
    lines = data.count(b"\n", 0, end)
    columns = cof_columns(data[:end])
    if columns is None or not table.add_many(chunk.line_numbers(0, lines), *columns):
        return chunk
    numbers = None if chunk.numbers is None else chunk.numbers[lines:]
    return Chunk(chunk.first_line + lines, data[end:], numbers=numbers)


def _after_line(chunk: Chunk, line: int) -> Chunk:
    """The lines of `chunk` (whose lines are consecutive) after line number `line`."""
    ends = np.flatnonzero(np.frombuffer(chunk.data, np.uint8) == ord("\n"))
    index = line - chunk.first_line
    if index >= ends.size:
        return Chunk(line + 1, b"")
    return Chunk(line + 1, chunk.data[int(ends[index]) + 1 :])


def write_cof(path: str | os.PathLike[str], field: GravityField) -> None:
    """Write `field` as a `.cof` file that `read_cof` reads back to the same bits.

    Each number is written with the fewest digits that read back exactly.

    Args:
        path: the file to write (replaced if it exists).
        field: the field; degrees 2 to field.degree, orders up to field.order are written.

    Raises:
        TypeError: field is not a `GravityField`.
        ValueError: a degree above 999, or a value that needs more than the layout's 21
            columns to be written exactly (`write_gfc` has neither limit).
        OSError: the file cannot be written.
    """
    if not isinstance(field, GravityField):
        raise TypeError(f"field must be a GravityField, got {type(field).__name__}")
    if field.degree > _MAX_COUNT:
        raise ValueError(
            f"the .cof layout holds degrees up to {_MAX_COUNT}, the field has degree {field.degree}"
        )
    flag = field.metadata.header.get("potfield_flag", "0")
    if not (flag.isdigit() and len(flag) <= 3):
        flag = "0"
    notes = [
        f"C  {_printable(field.metadata.model_name)}: fully normalised,"
        f" degree {field.degree} x order {field.order}",
        "C  written by velmora_harmonics; GM in m^3/s^2, reference radius in m",
    ]
    # Blank-separated on POTFIELD lines, so each number keeps one leading blank.
    gm_text = _fixed_width(field.gm, "GM", _FIELD_WIDTH - 1)
    radius_text = _fixed_width(field.reference_radius_m, "reference radius", _FIELD_WIDTH - 1)
    lines = [
        f"COMMENT{len(notes):4d}",
        *notes,
        f"POTFIELD{field.degree:3d}{field.order:3d}{flag:>3}{gm_text:>21}{radius_text:>21}{'1.0E+00':>21}",
    ]
    for n, m in written_terms(field):
        c_text = _fixed_width(float(field.C[n, m]), f"C({n}, {m})", _FIELD_WIDTH)
        s_text = "" if m == 0 else _fixed_width(float(field.S[n, m]), f"S({n}, {m})", _FIELD_WIDTH)
        lines.append(f"RECOEF  {n:3d}{m:3d}   {c_text:>21}{s_text:>21}".rstrip())
    lines.append("END")
    write_lines(path, lines)


@dataclass(frozen=True)
class _Potfield:
    """The values of the POTFIELD line."""

    line: int
    degree: int
    order: int
    flag: int
    gm: float
    radius_m: float
    unit_factor_text: str


def _parse_potfield(text: str, path: str, line: int) -> _Potfield:
    degree = parse_count(text[8:11], path, line, "POTFIELD degree (columns 9-11)")
    order = parse_count(text[11:14], path, line, "POTFIELD order (columns 12-14)")
    check_file_degree(path, line, degree)
    if order > degree:
        raise CoefficientFileError(
            path, line, f"POTFIELD order {order} is above its degree {degree}"
        )
    values = text[14:].split()
    check_value_count(
        values,
        (4,),
        path,
        line,
        "POTFIELD needs a flag, GM, reference radius and unit factor after column 14, found",
    )
    flag = parse_count(values[0], path, line, "POTFIELD flag")
    gm = parse_real(values[1], path, line, "POTFIELD GM")
    radius = parse_real(values[2], path, line, "POTFIELD reference radius")
    unit_factor = parse_real(values[3], path, line, "POTFIELD unit factor")
    if gm <= 0:
        raise CoefficientFileError(path, line, f"POTFIELD GM must be positive, got {values[1]}")
    if radius <= 0:
        raise CoefficientFileError(
            path, line, f"POTFIELD reference radius must be positive, got {values[2]}"
        )
    # Every published file has 1 here and its meaning for other values is not documented, so
    # anything else is refused rather than guessed at.
    if unit_factor != 1.0:
        raise CoefficientFileError(
            path, line, f"POTFIELD unit factor is {values[3]}; only 1 is supported"
        )
    return _Potfield(line, degree, order, flag, gm, radius, values[3])


def _parse_recoef(text: str, path: str, line: int) -> tuple[int, int, float, float]:
    quick = _parse_plain_recoef(text)
    return quick if quick is not None else _parse_recoef_carefully(text, path, line)


def _parse_plain_recoef(text: str) -> tuple[int, int, float, float] | None:
    """The values of a well-formed line with plain numbers, or None to look closer.

    Five times faster than the careful parse; the character classes of _PLAIN_RECOEF leave
    int() and float() nothing to accept that the careful parse would refuse.
    """
    if not _PLAIN_RECOEF.fullmatch(text):
        return None
    s_field = text[38:59]
    try:
        n, m, c = int(text[8:11]), int(text[11:14]), float(text[17:38])
        # A blank S is fine only at order 0; NaN sends the line to the careful parse.
        s = float(s_field) if s_field.strip() else (0.0 if m == 0 else math.nan)
    except ValueError:
        return None
    if not (math.isfinite(c) and math.isfinite(s)):
        return None
    return n, m, c, s


def _parse_recoef_carefully(text: str, path: str, line: int) -> tuple[int, int, float, float]:
    if text[6:8].strip():
        raise CoefficientFileError(path, line, "RECOEF must be followed by blanks in columns 7-8")
    n = parse_count(text[8:11], path, line, "degree (columns 9-11)")
    m = parse_count(text[11:14], path, line, "order (columns 12-14)")
    # A number starting early would otherwise be cut at column 18 and read as a wrong value.
    if text[14:17].strip():
        raise CoefficientFileError(
            path, line, f"columns 15-17 must be blank, found {text[14:17]!r}"
        )
    c = parse_real(text[17:38], path, line, f"C({n}, {m}) (columns 18-38)")
    s_field = text[38:59]
    if s_field.strip():
        s = parse_real(s_field, path, line, f"S({n}, {m}) (columns 39-59)")
    elif m == 0:
        s = 0.0
    else:
        raise CoefficientFileError(path, line, f"S({n}, {m}) is missing (columns 39-59 are blank)")
    if text[59:].strip():
        raise CoefficientFileError(path, line, f"unexpected text after column 59: {text[59:79]!r}")
    return n, m, c, s


def _fixed_width(value: float, what: str, width: int) -> str:
    text = shortest_scientific(value)
    if len(text) > width:
        raise ValueError(
            f"{what} = {value!r} needs {len(text)} characters to be written exactly; "
            f"the .cof columns hold {width} (write_gfc has no such limit)"
        )
    return text


def _printable(text: str) -> str:
    return "".join(character if " " <= character <= "~" else "?" for character in text)
