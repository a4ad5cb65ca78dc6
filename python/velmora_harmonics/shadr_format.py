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
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from ._assembly import (
    MAX_LINE_BYTES,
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
from ._bulk import shadr_columns
from ._numbers import check_value_count, parse_count, parse_real, shortest_scientific
from ._sources import strip_suffixes
from ._writing import write_lines, written_terms
from .errors import CoefficientFileError
from .gravity_field import GravityField, owned_field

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
    source: str | os.PathLike[str] | Any,
    degree: int | None = None,
    order: int | None = None,
    *,
    max_content_bytes: int | None = None,
) -> GravityField:
    """Read a PDS SHADR file (`.tab`, `.sha`, gzip-compressed or not), truncated.

    Every record is checked, also beyond the truncation, and every term the header's degree and
    order promise (from degree 2 on) must be present: a file cut short is refused. Degree 0
    and 1 records are accepted and left out. The header's reference radius (km) and GM
    (km^3/s^2) become metres and m^3/s^2.

    A PDS3 label attached ahead of the tables (from `PDS_VERSION_ID` to its `END` line) is
    read for its pointers: `^SHADR_HEADER_TABLE` and `^SHADR_COEFFICIENTS_TABLE`, each a record
    number (of `RECORD_BYTES` bytes) or a byte number (`n <BYTES>`), counted from 1, must point
    at the header record and at the first coefficient record. A label that points into
    another file (a detached label's form) is refused: read the file it names.

    The file is read a block at a time (gzip content decompressed as it is read), and its
    content may not pass `max_content_bytes` (by default 1 GiB, or 512 bytes per term of the
    header's degree where that is more).

    Args:
        source: the file: a path, or a file object open for reading.
        degree: highest degree N to keep, 2 <= N <= the header's (None: the header's).
        order: highest order M to keep, M <= N (None: as far as header and degree go).
        max_content_bytes: the most content (decompressed) to read, in bytes; None for the
            default above.

    Returns:
        The field, C and S of shape (N + 1, N + 1). `metadata.model_name` is the file's stem
        (SHADR names its model only in the PDS label); `metadata.header` holds the header's
        values as written, under `reference_radius_km`, `gm_km3_s2`, `gm_uncertainty_km3_s2`,
        `degree`, `order`, `normalization_state`, `reference_longitude_deg` and
        `reference_latitude_deg`.

    Raises:
        CoefficientFileError: anything malformed or inconsistent (a header without its eight
            values, an unnormalised set, a non-zero reference longitude or latitude, a record
            that is not `n, m, C, S[, sigma C, sigma S]`, a missing, repeated or out-of-range
            term, a non-finite number, a last line cut inside a coefficient, a PDS label
            without its END line or pointers, or whose pointers miss the tables), a degree or
            order beyond the file's, content past the limit, damaged gzip content; the message
            names file and line.
        TypeError: degree, order or max_content_bytes not an integer (or None); source neither
            a path nor a file object.
        ValueError: degree or order negative; max_content_bytes not positive.
        OSError: the file cannot be opened.
    """
    requested_degree = check_requested_count("degree", degree)
    requested_order = check_requested_count("order", order)
    reader = Source(source, check_content_limit(max_content_bytes))
    records = _Records(reader, requested_degree, requested_order)
    for chunk in reader.chunks():
        records.chunk(chunk)
    return records.field()


# Far more than any PDS label needs; a file whose label runs on is not one.
_MAX_LABEL_BYTES = 1 << 20
_LABEL_KEYS = frozenset(
    {"RECORD_TYPE", "RECORD_BYTES", "^SHADR_HEADER_TABLE", "^SHADR_COEFFICIENTS_TABLE"}
)
_POINTER = re.compile(r"(\d+)\s*(<\s*BYTES\s*>)?", re.ASCII | re.IGNORECASE)
_COMMENT = re.compile(r"/\*.*?\*/")


class _Label:
    """The statements of an attached PDS3 label that locate the tables: those at its top
    level, outside OBJECTs, quoted text and comments."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.values: dict[str, str] = {}
        self.lines: dict[str, int] = {}
        self.end_line = 0
        self._depth = 0
        self._quoted = False

    def take(self, line: int, text: str) -> bool:
        """Take one label line; True at the label's END."""
        if self._quoted:
            self._quoted = text.count('"') % 2 == 0
            return False
        statement = _COMMENT.sub(" ", text).strip()
        if statement == "END" and self._depth == 0:
            self.end_line = line
            return True
        key, _, value = (part.strip() for part in statement.partition("="))
        self._quoted = value.count('"') % 2 == 1
        if key == "OBJECT":
            self._depth += 1
        elif key == "END_OBJECT":
            self._depth = max(self._depth - 1, 0)
        elif self._depth == 0 and key in _LABEL_KEYS:
            if key in self.values:
                raise CoefficientFileError(
                    self.path,
                    line,
                    f"PDS label: {key} repeated (first on line {self.lines[key]})",
                )
            self.values[key] = value
            self.lines[key] = line
        return False

    def offset(self, key: str) -> int:
        """Where the table `key` points to starts, in bytes from the start of the file."""
        if key not in self.values:
            raise CoefficientFileError(
                self.path,
                self.end_line,
                f"PDS label without a {key} pointer: it does not locate the SHADR tables",
            )
        value, line = self.values[key], self.lines[key]
        match = _POINTER.fullmatch(value)
        if match is None:
            where = "another file" if value.startswith(("(", '"')) else "no record or byte"
            raise CoefficientFileError(
                self.path,
                line,
                f"PDS label: {key} = {value} points to {where}; only a label attached to its"
                " tables, with a record number or 'n <BYTES>', is read here",
            )
        number = int(match.group(1))
        if number < 1:
            raise CoefficientFileError(
                self.path, line, f"PDS label: {key} = {value}: records and bytes count from 1"
            )
        if match.group(2):
            return number - 1
        if "RECORD_BYTES" not in self.values:
            raise CoefficientFileError(
                self.path,
                line,
                f"PDS label: {key} = {value} is a record number, but the label gives no"
                " RECORD_BYTES",
            )
        size_text = self.values["RECORD_BYTES"]
        if not size_text.isdigit() or int(size_text) < 1:
            raise CoefficientFileError(
                self.path,
                self.lines["RECORD_BYTES"],
                f"PDS label: RECORD_BYTES = {size_text} is not a positive integer",
            )
        return (number - 1) * int(size_text)


class _Records:
    """A SHADR file chunk by chunk: an attached label and the header record line by line,
    the coefficient records in bulk where they are plain, one by one where they are not (or
    where the bulk parse found a fault, to name its line)."""

    def __init__(
        self, reader: Source, requested_degree: int | None, requested_order: int | None
    ) -> None:
        self.reader = reader
        self.name = reader.name
        self.requested = (requested_degree, requested_order)
        self.header: _Header | None = None
        self.header_line = 0
        self.table: TermTable | None = None
        self.chosen_degree = self.chosen_order = 0
        self.last_line = 0
        self.label: _Label | None = None
        self.label_done = False
        self.seen_text = False
        self.room_checked = False
        self.coefficients_at: int | None = None
        self.offset = 0
        self._unread = Chunk(1, b"")

    def chunk(self, chunk: Chunk) -> None:
        offset = self.offset + (self.reader.skipped_bom if chunk.first_line == 1 else 0)
        self.offset = offset + len(chunk.data)
        if self.header is None:
            chunk, offset = self._head(chunk, offset)
            if self.header is None or not chunk.data:
                return
        if self.coefficients_at is not None:
            self._check_coefficients_pointer(chunk, offset)
        unread: Chunk | None = None
        if not self._in_bulk(chunk):
            unread = self._unread
            if unread is chunk:
                kept = kept_lines(chunk)  # blank lines left out at memory speed
                if kept is not chunk:
                    unread = None if self._in_bulk(kept) else self._unread
        if unread is not None and unread.data:
            self._one_by_one(unread)

    def _head(self, chunk: Chunk, offset: int) -> tuple[Chunk, int]:
        """Read the label (if any) and the header record line by line; return the rest of
        the chunk after the header record, and where it starts."""
        data = chunk.data
        start = 0
        line = chunk.first_line
        while start < len(data):
            end = data.find(b"\n", start)
            ended = end >= 0
            stop = end + 1 if ended else len(data)
            raw = data[start : end if ended else len(data)].rstrip(b"\r\n")
            if len(raw) > MAX_LINE_BYTES:
                raise CoefficientFileError(
                    self.name, line, f"line longer than {MAX_LINE_BYTES} bytes"
                )
            self._head_line(line, raw.decode("latin-1"), offset + start, ended)
            line += 1
            start = stop
            if self.header is not None:
                return Chunk(line, data[start:]), offset + start
        return Chunk(line, b""), offset + start

    def _head_line(self, line: int, text: str, start: int, ended: bool) -> None:
        name = self.name
        if self.label is not None and not self.label_done:
            if start > _MAX_LABEL_BYTES:
                raise CoefficientFileError(
                    name,
                    line,
                    f"PDS label without its END line in its first {_MAX_LABEL_BYTES} bytes",
                )
            self.label_done = self.label.take(line, text)
            return
        if not text.strip():
            return
        if not self.seen_text:
            self.seen_text = True
            if text.lstrip().startswith("PDS_VERSION_ID"):
                self.label = _Label(name)
                self.label.take(line, text)
                return
        if self.label is not None:
            self._check_pointer("^SHADR_HEADER_TABLE", line, text, start)
            self.coefficients_at = self.label.offset("^SHADR_COEFFICIENTS_TABLE")
        self.last_line = line
        header = _parse_header(text.split(","), name, line)
        size = self.reader.known_content_size()
        if size is not None:
            _check_room(header, size, name, line)
            self.room_checked = True
        self.reader.expect_degree(header.degree)
        requested_degree, requested_order = self.requested
        self.chosen_degree = resolve_degree(name, line, requested_degree, header.degree)
        self.chosen_order = resolve_order(
            name, line, requested_order, self.chosen_degree, header.order
        )
        self.table = TermTable(name, header.degree, header.order, self.chosen_degree)
        self.header = header
        self.header_line = line

    def _check_pointer(self, key: str, line: int, text: str, start: int) -> None:
        """The table `key` points to must start on this line, after blanks alone."""
        assert self.label is not None
        at = self.label.offset(key)
        first = start + len(text) - len(text.lstrip())
        if not start <= at <= first:
            raise CoefficientFileError(
                self.name,
                line,
                f"PDS label: {key} points to byte {at + 1} of the file, but the table starts"
                f" at byte {first + 1} (line {line})",
            )

    def _check_coefficients_pointer(self, chunk: Chunk, offset: int) -> None:
        kept = kept_lines(chunk)
        if not kept.data:
            return  # blank lines alone so far
        first_line = kept.numbers[0] if kept.numbers is not None else chunk.first_line
        start = 0
        for _ in range(int(first_line) - chunk.first_line):
            start = chunk.data.find(b"\n", start) + 1
        end = chunk.data.find(b"\n", start)
        text = chunk.data[start : end if end >= 0 else len(chunk.data)].decode("latin-1")
        self._check_pointer("^SHADR_COEFFICIENTS_TABLE", int(first_line), text, offset + start)
        self.coefficients_at = None

    def _in_bulk(self, chunk: Chunk) -> bool:
        """Enter the whole records of `chunk` in bulk where they are plain; True if nothing is
        left to read, else the lines left are in `_unread`."""
        self._unread = chunk
        data = chunk.data
        if not data:
            return True
        assert self.table is not None
        whole = data.rfind(b"\n") + 1
        if not whole:
            return False
        lines = data.count(b"\n", 0, whole)
        columns = shadr_columns(data[:whole])
        if columns is None or not self.table.add_many(chunk.line_numbers(0, lines), *columns):
            return False
        numbers = chunk.line_numbers(0, lines)
        self.last_line = int(numbers) + lines - 1 if isinstance(numbers, int) else int(numbers[-1])
        if whole == len(data):
            return True
        rest = None if chunk.numbers is None else chunk.numbers[lines:]
        self._unread = Chunk(chunk.first_line + lines, data[whole:], numbers=rest)
        return False

    def _one_by_one(self, chunk: Chunk) -> None:
        assert self.table is not None
        name = self.name
        last = chunk.last_line()
        cut = not chunk.data.endswith(b"\n")
        for line, text in chunk_lines(name, chunk):
            if not text.strip():
                continue
            self.last_line = line
            values = text.split(",")
            n, m, c, s = _parse_record(values, name, line)
            # Without its line end, the last line may have lost digits of its last number.
            if cut and line == last and len(values) == 4:
                raise CoefficientFileError(
                    name,
                    line,
                    f"the last line ends inside S({n}, {m}), without a line end: is the file"
                    " cut short?",
                )
            self.table.add(line, n, m, c, s)

    def field(self) -> GravityField:
        name = self.name
        if self.label is not None and not self.label_done:
            raise CoefficientFileError(name, None, "PDS label without its END line")
        header, table = self.header, self.table
        if header is None or table is None:
            raise CoefficientFileError(name, None, "no header record: the file is empty")
        if not self.room_checked:
            _check_room(header, self.reader.taken, name, self.header_line)
        _check_complete(table, header, name, self.last_line)
        C, S = table.matrices(self.last_line, self.chosen_order, header.degree, header.order)
        model = Path(strip_suffixes(name)[0]).stem
        metadata = file_metadata(
            name, "shadr", header.degree, header.order, header.texts, model_name=model
        )
        return owned_field(
            C, S, header.gm, header.radius_m, self.chosen_degree, self.chosen_order, metadata
        )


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
