"""Epochs of time-variable ICGEM terms: `yyyymmdd[.hhmm]` dates and their differences in years.

ICGEM files state dates to the minute and no time scale; an epoch asked for is taken in the
file's own scale. Differences are counted in Julian years of 365.25 days.
"""

from __future__ import annotations

import datetime as dt
import re

from .errors import CoefficientFileError

# yyyymmdd, optionally .hhmm; a fraction of zeros only ("20050101.0") also means midnight.
_FILE_EPOCH = re.compile(r"(\d{4})(\d{2})(\d{2})(?:\.(\d{4})|\.0*)?", re.ASCII)
_MICROSECONDS_PER_YEAR = 36525 * 864_000_000  # a Julian year, exact


def parse_epoch_text(text: str) -> dt.datetime:
    """The naive datetime of `yyyymmdd[.hhmm]`; ValueError with the reason otherwise."""
    match = _FILE_EPOCH.fullmatch(text.strip())
    if not match:
        raise ValueError(f"{text!r} is not a date of the form yyyymmdd or yyyymmdd.hhmm")
    year, month, day, clock = match.groups()
    hour, minute = (int(clock[:2]), int(clock[2:])) if clock else (0, 0)
    try:
        return dt.datetime(int(year), int(month), int(day), hour, minute)
    except ValueError as error:
        raise ValueError(f"{text!r} is not a valid date and time: {error}") from None


def parse_file_epoch(text: str, path: str, line: int, what: str) -> dt.datetime:
    """`parse_epoch_text` for a column of a file: faults name file and line."""
    try:
        return parse_epoch_text(text)
    except ValueError as error:
        raise CoefficientFileError(path, line, f"{what}: {error}") from None


def requested_epoch(value: object) -> dt.datetime:
    """The epoch a caller asks for: a datetime, a date (midnight) or `yyyymmdd[.hhmm]` text.

    An aware datetime is turned into naive UTC; a naive one is taken as it is.
    """
    if isinstance(value, dt.datetime):
        if value.tzinfo is not None and value.utcoffset() is not None:
            return value.astimezone(dt.timezone.utc).replace(tzinfo=None)
        return value.replace(tzinfo=None)
    if isinstance(value, dt.date):
        return dt.datetime(value.year, value.month, value.day)
    if isinstance(value, str):
        return parse_epoch_text(value)
    raise TypeError(
        "epoch must be a datetime.datetime, a datetime.date or 'yyyymmdd[.hhmm]' text,"
        f" got {type(value).__name__}"
    )


def years_between(later: dt.datetime, earlier: dt.datetime) -> float:
    """(later - earlier) in Julian years, correctly rounded (one division of exact integers)."""
    return ((later - earlier) // dt.timedelta(microseconds=1)) / _MICROSECONDS_PER_YEAR


def epoch_text(epoch: dt.datetime) -> str:
    """The `yyyymmdd.hhmm` form, seconds dropped (for messages and headers)."""
    return epoch.strftime("%Y%m%d.%H%M")
