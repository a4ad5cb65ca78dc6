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

    An aware datetime is turned into naive UTC; a naive one is taken as it is. Subclasses
    (pandas' Timestamp) become plain datetimes; a value that is no time (pandas' NaT) or an
    aware one that UTC cannot hold is refused with a ValueError naming it.
    """
    if isinstance(value, dt.date):
        try:
            if isinstance(value, dt.datetime):
                if value.tzinfo is not None and value.utcoffset() is not None:
                    value = value.astimezone(dt.timezone.utc)
                return dt.datetime(
                    value.year,
                    value.month,
                    value.day,
                    value.hour,
                    value.minute,
                    value.second,
                    value.microsecond,
                )
            return dt.datetime(value.year, value.month, value.day)
        except (OverflowError, ValueError, TypeError):
            raise ValueError(
                f"epoch {value!r} is not a time that can be used: it is no time (NaT) or lies"
                " outside the range of datetime once taken to UTC"
            ) from None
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
    # Not strftime: it drops the leading zeros of years before 1000 on some platforms.
    return f"{epoch.year:04d}{epoch.month:02d}{epoch.day:02d}.{epoch.hour:02d}{epoch.minute:02d}"
