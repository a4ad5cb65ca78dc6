"""Reading and writing the numbers of coefficient files, strictly and without loss."""

from __future__ import annotations

import math
import re
from decimal import Decimal

from .errors import CoefficientFileError

# Plain decimal or exponent form, with Fortran's D exponent. float() alone would also take
# "1_0", "nan" or "infinity", none of which belongs in a coefficient file.
_REAL = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[EeDd][+-]?\d+)?", re.ASCII)
_COUNT = re.compile(r"\d+", re.ASCII)
_NON_FINITE_WORDS = {"nan", "inf", "infinity"}


def parse_real(text: str, path: str, line: int, what: str) -> float:
    """Return the finite float in `text`, or raise a CoefficientFileError naming `what`."""
    token = text.strip()
    if not _REAL.fullmatch(token):
        if not token:
            raise CoefficientFileError(path, line, f"{what} is missing")
        if token.lstrip("+-").lower() in _NON_FINITE_WORDS:
            raise CoefficientFileError(path, line, f"{what} is not finite: {token!r}")
        raise CoefficientFileError(path, line, f"{what} is not a number: {token!r}")
    value = float(
        token.replace("D", "E").replace("d", "e") if "D" in token or "d" in token else token
    )
    if not math.isfinite(value):
        raise CoefficientFileError(path, line, f"{what} is not finite: {token!r} overflows")
    return value


def parse_count(text: str, path: str, line: int, what: str) -> int:
    """Return the non-negative integer in `text` (surrounding blanks allowed)."""
    token = text.strip()
    if not token:
        raise CoefficientFileError(path, line, f"{what} is missing")
    if not _COUNT.fullmatch(token):
        raise CoefficientFileError(path, line, f"{what} is not a non-negative integer: {token!r}")
    return int(token)


def shortest_scientific(value: float) -> str:
    """The shortest `d.dddE+XX` text that reads back as exactly `value`.

    The digits are repr()'s, the shortest that round-trip; they are placed, never rounded
    again (rounding the exact binary value to as many digits can go the other way at a tie).
    """
    if not math.isfinite(value):
        raise ValueError(f"cannot write a non-finite value: {value!r}")
    sign, digit_tuple, exponent = Decimal(repr(value)).as_tuple()
    assert isinstance(exponent, int)  # finite
    digits = "".join(map(str, digit_tuple)).lstrip("0") or "0"
    stripped = digits.rstrip("0") or "0"
    power = exponent + len(digits) - 1 if digits != "0" else 0
    fraction = f".{stripped[1:]}" if len(stripped) > 1 else ""
    text = f"{'-' if sign else ''}{stripped[0]}{fraction}E{power:+03d}"
    if float(text) != value or math.copysign(1.0, float(text)) != math.copysign(1.0, value):
        raise AssertionError(f"round-trip formatting failed for {value!r}")  # pragma: no cover
    return text


def check_value_count(
    values: list[str], allowed: tuple[int, ...], path: str, line: int, needs: str
) -> None:
    """Refuses a record without one of the allowed numbers of values; `needs` says what it
    holds and ends where the count follows ("..., found" or "...: found")."""
    if len(values) not in allowed:
        raise CoefficientFileError(path, line, f"{needs} {len(values)} values")
