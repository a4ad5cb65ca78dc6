"""One entry point for coefficient files of every format, chosen by suffix and by content."""

from __future__ import annotations

import os
import re
from collections.abc import Callable
from datetime import date, datetime
from typing import Any

from ._assembly import check_content_limit, check_requested_count
from ._epochs import requested_epoch
from ._sources import (
    Content,
    Replayed,
    content_head,
    numbered_text,
    open_regular_file,
    source_name,
    strip_suffixes,
)
from .cof_format import read_cof, write_cof
from .errors import CoefficientFileError
from .gfc_format import read_gfc, write_gfc
from .gravity_field import GravityField
from .shadr_format import read_shadr, write_shadr
from .tide_systems import convert_tide_system

__all__ = [
    "FORMATS",
    "read_coefficients",
    "read_cof",
    "read_gfc",
    "read_shadr",
    "write_cof",
    "write_gfc",
    "write_shadr",
]

FORMATS = ("cof", "gfc", "shadr")
"""The formats `read_coefficients` reads: GMAT `.cof`, ICGEM `.gfc`, PDS SHADR."""

_SUFFIXES = {".cof": "cof", ".gfc": "gfc", ".tab": "shadr", ".sha": "shadr"}
_NAMES = {"cof": "GMAT .cof", "gfc": "ICGEM .gfc", "shadr": "PDS SHADR"}
# Enough for any header: ICGEM's end_of_head and GMAT's POTFIELD come within the first lines.
_SNIFF_BYTES = 1 << 16
_SNIFF_LINES = 200
_SHADR_RECORD = re.compile(r"\s*\d+\s*,\s*\d+\s*,")


def read_coefficients(
    source: str | os.PathLike[str] | Any,
    degree: int | None = None,
    order: int | None = None,
    *,
    epoch: datetime | date | str | None = None,
    tide_system: str | None = None,
    format: str | None = None,
    max_content_bytes: int | None = None,
) -> GravityField:
    """Read a GMAT `.cof`, ICGEM `.gfc` or PDS SHADR file, truncated to `degree` and `order`.

    The format is `format` when given; otherwise the suffix names it (`.cof`, `.gfc`, `.tab` or
    `.sha`, any case, under a `.gz` as well), and the content must not say otherwise (ICGEM's
    `end_of_head`, GMAT's `POTFIELD`, SHADR's comma-separated header and records or an
    attached PDS label pointing at SHADR tables); under any
    other name the content alone decides. gzip content is decompressed whatever the name. See
    `read_cof`, `read_gfc` and `read_shadr`. The result is ready for
    `velmora_harmonics_native.acceleration_function(field.C, field.S, field.degree,
    field.order)`.

    Args:
        source: the file: a path, or a file object open for reading (binary or text).
        degree: highest degree N to keep, 2 <= N <= the file's (None: the file's).
        order: highest order M to keep, M <= N and <= the file's (None: as far as both go).
        epoch: for a `.gfc` file with time-variable terms, the epoch at which to sum them into
            a static field (see `read_gfc`); static files read the same at every epoch.
        tide_system: 'tide_free', 'zero_tide' or 'mean_tide' converts C(2, 0) from the system
            the file declares (see `convert_tide_system`); None keeps it as the file gives it.
        format: 'cof', 'gfc' or 'shadr' reads the file as that format whatever its name and
            content; None chooses as described above.
        max_content_bytes: the most content (decompressed) to read, in bytes; None: 1 GiB, or
            512 bytes per term of the degree the file's header declares where that is more.
            The file is read a block at a time whatever its size; a file whose content passes
            the limit (a compressed bomb, a tail of blank lines) is refused at the line where
            it does. Raise it to read a file larger than the default allows.

    Returns:
        The field: C, S of shape (N + 1, N + 1), GM in m^3/s^2, radius in m.

    Raises:
        CoefficientFileError: a format that neither name nor content reveals, a suffix that the
            content contradicts, a malformed or inconsistent file, a degree or order the file
            does not have, time-variable terms without an epoch, content past
            max_content_bytes, damaged gzip content; the message names file and line.
        TypeError: degree, order or max_content_bytes not an integer (or None); format not a
            str (or None); source neither a path nor a file object; epoch neither a datetime,
            a date nor a str; tide_system not a str.
        ValueError: degree or order negative; max_content_bytes not positive; format not one
            of 'cof', 'gfc', 'shadr'; an epoch text not of the form yyyymmdd or yyyymmdd.hhmm,
            or not a valid date and time (such as '20231301'); an epoch that is no time
            (pandas' NaT) or that UTC cannot hold; a tide system that is not one of the three
            or that cannot be converted.
        OSError: the file cannot be opened (FileNotFoundError when it does not exist).
    """
    if format is not None:
        if not isinstance(format, str):
            raise TypeError(f"format must be a str or None, got {type(format).__name__}")
        if format not in FORMATS:
            raise ValueError(
                f"format must be one of {', '.join(map(repr, FORMATS))}, got {format!r}"
            )
    check_requested_count("degree", degree)
    check_requested_count("order", order)
    limit = check_content_limit(max_content_bytes)
    # Checked alike for every format: a static field holds at every epoch.
    wanted_epoch = None if epoch is None else requested_epoch(epoch)
    head, given = _head_and_source(source)
    chosen = format or _chosen_format(source_name(source), head)
    if chosen == "gfc":
        field = read_gfc(given, degree, order, epoch=wanted_epoch, max_content_bytes=limit)
    else:
        reader: Callable[..., GravityField] = read_cof if chosen == "cof" else read_shadr
        field = reader(given, degree, order, max_content_bytes=limit)
    return field if tide_system is None else convert_tide_system(field, tide_system)


def _head_and_source(source: Any) -> tuple[bytes, Any]:
    """The first bytes of the content, and the source to hand the reader.

    A path goes to the reader as it is (only peeked at here); a file object that can seek goes
    back to where it stood; one that cannot goes as a stream that gives the bytes read here
    first, then the rest. Nothing is read whole.
    """
    if isinstance(source, (str, os.PathLike)):
        with open_regular_file(source) as stream:
            return content_head(stream, os.fspath(source), _SNIFF_BYTES), source
    Content(source)  # a path or a readable file object, else the TypeError every reader gives
    recorded = Replayed(source)
    content = Content(recorded)
    head = b""
    for block in content.blocks(_SNIFF_BYTES):
        head += block
        if len(head) >= _SNIFF_BYTES:
            break
    if content.restartable:
        content.rewind()  # back to where the file object stood
        return head[:_SNIFF_BYTES], source
    recorded.replay()
    return head[:_SNIFF_BYTES], recorded


def _chosen_format(name: str, head: bytes) -> str:
    _, suffix = strip_suffixes(name)
    by_suffix = _SUFFIXES.get(suffix)
    by_content = _format_of_content(head, name)
    if by_suffix is None:
        if by_content is None:
            raise CoefficientFileError(
                name,
                None,
                f"cannot tell the format: the suffix {suffix!r} is none of .cof (GMAT),"
                " .gfc (ICGEM), .tab or .sha (PDS SHADR), and the content is recognisably none"
                " of them; name it with format='cof', 'gfc' or 'shadr'",
            )
        return by_content
    if by_content is not None and by_content != by_suffix:
        raise CoefficientFileError(
            name,
            None,
            f"the suffix {suffix!r} says {_NAMES[by_suffix]}, but the content is"
            f" {_NAMES[by_content]}; name the format with format={by_content!r} to read it so",
        )
    return by_suffix


def _format_of_content(head: bytes, name: str) -> str | None:
    """The format whose marks the first lines bear, or None when none or several do."""
    found: set[str] = set()
    meaningful: list[str] = []
    try:
        for number, text, _ in numbered_text(head, name):
            if number > _SNIFF_LINES:
                break
            first = text.split(maxsplit=1)[0] if text.strip() else ""
            if first in ("begin_of_head", "end_of_head"):
                found.add("gfc")
            elif text.startswith("POTFIELD"):
                found.add("cof")
            if first:
                meaningful.append(text)
    except CoefficientFileError:
        return None  # a line too long for any format: the reader named by the suffix says so
    if (
        len(meaningful) >= 2
        and meaningful[0].count(",") == 7
        and _SHADR_RECORD.match(meaningful[1])
    ):
        found.add("shadr")
    elif (
        meaningful
        and meaningful[0].lstrip().startswith("PDS_VERSION_ID")
        and any(text.lstrip().startswith("^SHADR_HEADER_TABLE") for text in meaningful)
    ):
        found.add("shadr")  # a PDS label attached to SHADR tables
    return found.pop() if len(found) == 1 else None
