"""The span's ends: UTC given as ISO 8601 text or an aware datetime, carried to TT.

UTC -> TAI -> TT goes through ERFA (dtf2d, utctai, taitt), so leap seconds are counted, and
a leap second itself ("2016-12-31T23:59:60.5") can be named in text. Dates are two-part Julian
dates (jd1 + jd2) as ERFA returns them: jd1 holds the day, jd2 the fraction, so a difference
of two of them keeps about 1e-11 s.

ERFA's leap-second table is known to hold to the end of 2028; after that TAI - UTC is taken
as its last value (37 s), the assumption every ephemeris makes about leap seconds not yet
announced. UTC before 1960 is not defined and is refused.
"""

from __future__ import annotations

import datetime as dt
import re
import warnings
from collections.abc import Callable
from typing import Any

import erfa

SECONDS_PER_DAY = 86400.0

# Calendar date, optional time of day, optional UTC offset ("Z", "+hh:mm", "+hhmm", "+hh").
_ISO_8601 = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})"
    r"(?:[Tt ](\d{2}):(\d{2})(?::(\d{2}(?:[.,]\d+)?))?"
    r"(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?)?",
    re.ASCII,
)
_FIRST_UTC_YEAR = 1960


def _erfa_call(what: str, function: Callable[..., Any], *args: object) -> tuple[float, float]:
    """An ERFA date routine; its faults as ValueError naming `what`, a dubious year allowed
    only after the leap-second table's end (see the module's note)."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", erfa.ErfaWarning)
        try:
            d1, d2 = function(*args)
        except erfa.ErfaWarning as warning:
            if "dubious year" not in str(warning):
                raise ValueError(f"{what}: {_erfa_reason(warning)}") from None
            # Only years after the table reach here: years before 1960 are refused earlier.
            warnings.simplefilter("ignore", erfa.ErfaWarning)
            d1, d2 = function(*args)
        except erfa.ErfaError as error:
            raise ValueError(f"{what}: {_erfa_reason(error)}") from None
    return float(d1), float(d2)


def _erfa_reason(fault: Exception) -> str:
    # pyerfa's text: 'ERFA function "dtf2d" yielded 1 of "bad day"'.
    match = re.search(r'of "([^"]+)"', str(fault))
    reason = match.group(1) if match else str(fault)
    return re.sub(r"\s*\(Note \d+\)", "", reason)


def _utc_fields(name: str, value: object) -> tuple[int, int, int, int, int, float]:
    """(year, month, day, hour, minute, second) in UTC; second may reach 60 in a leap second."""
    if isinstance(value, dt.datetime):
        offset = value.utcoffset() if value.tzinfo is not None else None
        if offset is None:
            raise TypeError(
                f"{name}={value!r} is a naive datetime, and its time scale is unknown: give a"
                " timezone, e.g. datetime(..., tzinfo=datetime.timezone.utc)"
            )
        try:
            utc = value.astimezone(dt.timezone.utc)
        except (OverflowError, ValueError):
            raise ValueError(f"{name}={value!r} lies outside datetime's range in UTC") from None
        second = utc.second + utc.microsecond / 1e6
        return utc.year, utc.month, utc.day, utc.hour, utc.minute, second
    if not isinstance(value, str):
        raise TypeError(
            f"{name} must be ISO 8601 text (UTC unless it states an offset) or a timezone-aware"
            f" datetime, got {type(value).__name__}"
        )
    match = _ISO_8601.fullmatch(value.strip())
    if not match:
        raise ValueError(
            f"{name}={value!r} is not an ISO 8601 date and time such as '2024-02-03T04:05:06'"
            " (UTC) or '2024-02-03T06:05:06+02:00'"
        )
    year, month, day, hour, minute, second_text, _, sign, off_h, off_m = match.groups()
    # No offset, or "Z": UTC.
    y, mo, d, h, mi = int(year), int(month), int(day), int(hour or 0), int(minute or 0)
    second = float(second_text.replace(",", ".")) if second_text else 0.0
    if sign is not None:
        if int(off_h) > 23 or int(off_m or 0) > 59:
            raise ValueError(f"{name}={value!r}: the UTC offset is not a valid offset")
        offset = dt.timedelta(hours=int(off_h), minutes=int(off_m or 0))
        if offset:
            # Shift whole minutes only: the seconds (a leap second's 60 among them) stay.
            try:
                local = dt.datetime(y, mo, d, h, mi)
            except ValueError as error:
                raise ValueError(
                    f"{name}={value!r} is not a valid date and time: {error}"
                ) from None
            utc = local - offset if sign == "+" else local + offset
            y, mo, d, h, mi = utc.year, utc.month, utc.day, utc.hour, utc.minute
    return y, mo, d, h, mi, second


def utc_to_tt(name: str, value: object) -> tuple[float, float]:
    """TT as a two-part Julian date for a UTC instant given as text or an aware datetime.

    Raises:
        TypeError: a naive datetime (its message asks for a timezone), or neither text nor a
            datetime.
        ValueError: text that is not ISO 8601, a date or time that does not exist (a second
            60 outside a leap second among them), or a year before 1960; each names `name`
            and the value.
    """
    year, month, day, hour, minute, second = _utc_fields(name, value)
    what = f"{name}={value!r}"
    if year < _FIRST_UTC_YEAR:
        raise ValueError(f"{what}: UTC is defined from {_FIRST_UTC_YEAR} on")
    utc = _erfa_call(what, erfa.dtf2d, "UTC", year, month, day, hour, minute, second)
    tai = _erfa_call(what, erfa.utctai, *utc)
    return _erfa_call(what, erfa.taitt, *tai)


def seconds_between(earlier: tuple[float, float], later: tuple[float, float]) -> float:
    """later - earlier in seconds, for two two-part Julian dates of one time scale."""
    return ((later[0] - earlier[0]) + (later[1] - earlier[1])) * SECONDS_PER_DAY


def tt_span(start: object, end: object) -> tuple[tuple[float, float], float]:
    """(TT at start as a two-part Julian date, TT seconds from start to end).

    Raises:
        TypeError, ValueError: as `utc_to_tt`, naming `start` or `end`; ValueError also when
            end is not after start (a span of zero or negative length).
    """
    start_tt = utc_to_tt("start", start)
    end_tt = utc_to_tt("end", end)
    span = seconds_between(start_tt, end_tt)
    if not span > 0.0:
        raise ValueError(
            f"end={end!r} is not after start={start!r}: the span's length is {span:g} s; it"
            " must be positive"
        )
    return start_tt, span


def tt_iso(tt: tuple[float, float]) -> str:
    """A TT two-part Julian date as UTC in ISO 8601 text, to the second (for messages)."""
    tai = erfa.tttai(*tt)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        utc = erfa.taiutc(*tai)
        year, month, day, hms = erfa.d2dtf("UTC", 0, *utc)
    h, m, s, _ = (int(v) for v in hms)
    return f"{int(year):04d}-{int(month):02d}-{int(day):02d}T{h:02d}:{m:02d}:{s:02d}"
