"""The plain data lines of coefficient files parsed in bulk, with NumPy over the bytes.

Each function takes whole lines and returns the columns (n, m, C, S), or None when any line
is not plainly well formed; the caller then reads those lines one by one, which accepts what
is merely unusual and names the line of a fault. Nothing is accepted here that the line-by-line
path would refuse: the syntax of every number is checked before it is converted, and the
conversion is Python's own, correctly rounded.

Lines of one width are checked column by column: the bytes a column holds over all lines give
it a symbol (always a digit, a blank or a sign, ...), and the string of symbols must spell
the line's syntax, which then holds for every line at once. Lines of other widths
are split at blanks, and the tokens of each column are checked at once by a small automaton
that spells the same syntax.
"""

from __future__ import annotations

import re

import numpy as np
from numpy.typing import NDArray

from ._assembly import MAX_LINE_BYTES

Columns = tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64], NDArray[np.float64]]

_BLANK, _PLUS, _MINUS, _DOT, _NEWLINE, _RETURN = 32, 43, 45, 46, 10, 13
_EXPONENT_LETTERS = b"EeDd"
_KEYWORD_SYMBOLS = {ord("g"): "G", ord("f"): "F", ord("c"): "K"}
_MAX_COUNT_DIGITS = 9
# A number's syntax over column symbols: d digit, . point, e exponent letter, S sign,
# s sign or blank, b blank, x digit or blank (leading digits of a right-aligned count).
_REAL_SYMBOLS = r"[sS]?(?:d+(?:\.d*)?|\.d+)(?:eS?d+)?"
_COUNT_SYMBOLS = r"x*d+"
_GFC_SYMBOLS = re.compile(
    rf"GFK(?P<gap1>b+)(?P<n>{_COUNT_SYMBOLS})b+(?P<m>{_COUNT_SYMBOLS})b+(?P<c>{_REAL_SYMBOLS})"
    rf"b+(?P<s>{_REAL_SYMBOLS})(?P<sigmas>(?:b+{_REAL_SYMBOLS})*)b*r?"
)
_REAL_IN_SYMBOLS = re.compile(_REAL_SYMBOLS)
_COF_REAL_SYMBOLS = re.compile(rf"b*{_REAL_SYMBOLS}b*")

_D_TO_E = bytes.maketrans(b"Dd", b"Ee")


def _symbol(low: int, high: int, column: NDArray[np.uint8]) -> str | None:
    if low == high:
        if low == _BLANK:
            return "b"
        if 48 <= low <= 57:
            return "d"
        if low in _EXPONENT_LETTERS:
            return "e"
        if low in (_PLUS, _MINUS):
            return "S"
        if low == _DOT:
            return "."
        if low == _RETURN:
            return "r"
        return _KEYWORD_SYMBOLS.get(low)
    if 48 <= low and high <= 57:
        return "d"
    digit = (column >= 48) & (column <= 57)
    blank = column == _BLANK
    if np.all(digit | blank):
        return "x"
    sign = (column == _PLUS) | (column == _MINUS)
    if np.all(sign):
        return "S"
    if np.all(sign | blank):
        return "s"
    if np.all(np.isin(column, np.frombuffer(_EXPONENT_LETTERS, np.uint8))):
        return "e"
    return None


def _symbols(block: NDArray[np.uint8]) -> str | None:
    lows, highs = block.min(axis=0), block.max(axis=0)
    symbols = []
    for j in range(block.shape[1]):
        symbol = _symbol(int(lows[j]), int(highs[j]), block[:, j])
        if symbol is None:
            return None
        symbols.append(symbol)
    return "".join(symbols)


_POWERS_OF_TEN = 10.0 ** np.arange(7, -1, -1)  # eight digits at a time: exact in a double


def _digit_values(digits: NDArray[np.uint8]) -> NDArray[np.int64]:
    """The integers spelled by rows of digit values 0-9 (at most 18 of them)."""
    value = np.zeros(digits.shape[0], dtype=np.int64)
    for start in range(0, digits.shape[1], 8):
        group = digits[:, start : start + 8]
        width = group.shape[1]
        value = value * 10**width + (group @ _POWERS_OF_TEN[8 - width :]).astype(np.int64)
    return value


def _counts(block: NDArray[np.uint8]) -> NDArray[np.int64] | None:
    """Right-aligned counts (blanks, then digits) of a checked column span, or None."""
    if block.shape[1] > _MAX_COUNT_DIGITS:
        return None
    digit = (block >= 48) & (block <= 57)
    if np.any(digit[:, :-1] & ~digit[:, 1:]):  # a blank after a digit
        return None
    return _digit_values(np.where(digit, block - np.uint8(48), np.uint8(0)))


def _reals_by_text(block: NDArray[np.uint8], symbols: str) -> NDArray[np.float64]:
    text = np.ascontiguousarray(block)
    exponent = symbols.find("e")
    if exponent >= 0:
        text[:, exponent] = ord("E")  # Fortran's D as well
    return text.view(f"S{text.shape[1]}").ravel().astype(np.float64)


# x87 extended precision: a 64-bit significand holds every mantissa of up to 19 digits and
# every power of ten up to 10^27 exactly, so one operation rounds once; rounding that again to
# a double is exact unless the first rounding landed on a midpoint between two doubles (low
# 11 bits 0x400), where the text is converted the slow way.
_EXTENDED = (
    np.finfo(np.longdouble).nmant == 63
    and np.dtype(np.longdouble).itemsize == 16
    and np.little_endian
)
_MAX_EXACT_POWER = 27
_POWERS = np.ones(_MAX_EXACT_POWER + 1, dtype=np.longdouble)
for _k in range(1, _MAX_EXACT_POWER + 1):
    _POWERS[_k] = _POWERS[_k - 1] * 10
_MAX_MANTISSA_DIGITS = 18


def _reals(block: NDArray[np.uint8], symbols: str) -> NDArray[np.float64]:
    """The numbers of a column span whose symbols spell a number (after `_REAL_SYMBOLS`),
    each the correctly rounded double of its text, as float() gives it."""
    exponent_at = symbols.find("e")
    mantissa = symbols[:exponent_at] if exponent_at >= 0 else symbols
    digits = [j for j, symbol in enumerate(mantissa) if symbol == "d"]
    point = mantissa.find(".")
    fraction = sum(1 for j in digits if point >= 0 and j > point)
    exponent_digits: list[int] = []
    if exponent_at >= 0:
        exponent_digits = [j for j in range(exponent_at + 1, len(symbols)) if symbols[j] == "d"]
    if not _EXTENDED or len(digits) > _MAX_MANTISSA_DIGITS or len(exponent_digits) > 4:
        return _reals_by_text(block, symbols)
    rows = block.shape[0]
    significand = _digit_values(block[:, digits] - np.uint8(48))
    power = np.full(rows, -fraction, dtype=np.int64)
    if exponent_digits:
        written = _digit_values(block[:, exponent_digits] - np.uint8(48))
        if symbols[exponent_at + 1] == "S":
            written = np.where(block[:, exponent_at + 1] == _MINUS, -written, written)
        power += written
    sign_at = max(mantissa.find("s"), mantissa.find("S"))
    negative = block[:, sign_at] == _MINUS if sign_at >= 0 else np.zeros(rows, dtype=np.bool_)
    values, again = _scaled(significand, power, negative)
    if np.any(again):
        values[again] = _reals_by_text(block[again], symbols)
    return values


def _scaled(
    significand: NDArray[np.int64], power: NDArray[np.int64], negative: NDArray[np.bool_]
) -> tuple[NDArray[np.float64], NDArray[np.bool_]]:
    """significand * 10^power, sign applied, correctly rounded; and where that could not be
    done (a power beyond the exact range, or a first rounding onto a midpoint), to be
    converted from the text instead."""
    rows = significand.size
    exact = np.abs(power) <= _MAX_EXACT_POWER
    scale = _POWERS[np.minimum(np.abs(power), _MAX_EXACT_POWER)]
    wide = significand.astype(np.longdouble)
    if int(power.max()) < 0:
        wide /= scale
    elif int(power.min()) >= 0:
        wide *= scale
    else:
        wide = np.where(power >= 0, wide * scale, wide / scale)
    low_bits = wide.view(np.uint64).reshape(rows, 2)[:, 0] & 0x7FF
    values = wide.astype(np.float64)
    np.negative(values, out=values, where=negative)
    return values, ~exact | (low_bits == 0x400)


def _finite_without_converting(block: NDArray[np.uint8], symbols: str) -> bool:
    """Whether every number of the span is certainly finite, from its digits and exponent."""
    exponent = symbols.find("e")
    mantissa = symbols[: exponent if exponent >= 0 else len(symbols)]
    whole_digits = len(mantissa.split(".")[0].lstrip("sS"))
    largest = 0
    if exponent >= 0:
        digits = block[:, exponent + 1 :]
        sign = symbols[exponent + 1] == "S"
        if sign:
            digits = digits[:, 1:]
        if digits.shape[1] > 4:
            return False
        values = _digit_values(digits - np.uint8(48))
        if sign:
            values = np.where(block[:, exponent + 1] == _MINUS, -values, values)
        largest = int(values.max())
    return whole_digits + largest <= 300


def _rigid_gfc(data: bytes, sigma_counts: frozenset[int]) -> Columns | None:
    width = data.find(b"\n") + 1
    if width < 2 or width > MAX_LINE_BYTES + 2 or len(data) % width:
        return None
    block = np.frombuffer(data, np.uint8).reshape(-1, width)
    if np.any(block[:, -1] != _NEWLINE):
        return None
    symbols = _symbols(block[:, :-1])
    match = _GFC_SYMBOLS.fullmatch(symbols) if symbols is not None else None
    if symbols is None or match is None:
        return None
    sigma_spans = [
        (match.start("sigmas") + one.start(), match.start("sigmas") + one.end())
        for one in _REAL_IN_SYMBOLS.finditer(match.group("sigmas"))
    ]
    if len(sigma_spans) not in sigma_counts:
        return None
    n = _counts(block[:, match.start("n") : match.end("n")])
    m = _counts(block[:, match.start("m") : match.end("m")])
    if n is None or m is None:
        return None
    for start, end in sigma_spans:
        if not _finite_without_converting(block[:, start:end], symbols[start:end]):
            sigma = _reals(block[:, start:end], symbols[start:end])
            if not np.all(np.isfinite(sigma)):
                return None
    c = _reals(block[:, match.start("c") : match.end("c")], match.group("c"))
    s = _reals(block[:, match.start("s") : match.end("s")], match.group("s"))
    return n, m, c, s


def _automaton(
    moves: dict[int, list[tuple[bytes, int]]], accepting: tuple[int, ...], states: int
) -> tuple[NDArray[np.uint8], NDArray[np.bool_]]:
    """A table of next states (state, byte) -> state, every move not listed to the last state,
    which is never left; and which states accept."""
    table = np.full((states, 256), states - 1, dtype=np.uint8)
    for state, rules in moves.items():
        for characters, target in rules:
            table[state, list(characters)] = target
    accepts = np.zeros(states, dtype=np.bool_)
    accepts[list(accepting)] = True
    return table, accepts


_DIGITS = b"0123456789"
_END = b"\0"  # NumPy's byte strings pad a shorter token with NULs
# A number as the line-by-line reader's pattern spells it: start, sign, digits, point after
# digits, point first, fraction, exponent letter, exponent sign, exponent digits, padding,
# rejected.
_REAL_AUTOMATON = _automaton(
    {
        0: [(b"+-", 1), (_DIGITS, 2), (b".", 4)],
        1: [(_DIGITS, 2), (b".", 4)],
        2: [(_DIGITS, 2), (b".", 3), (_EXPONENT_LETTERS, 6), (_END, 9)],
        3: [(_DIGITS, 5), (_EXPONENT_LETTERS, 6), (_END, 9)],
        4: [(_DIGITS, 5)],
        5: [(_DIGITS, 5), (_EXPONENT_LETTERS, 6), (_END, 9)],
        6: [(b"+-", 7), (_DIGITS, 8)],
        7: [(_DIGITS, 8)],
        8: [(_DIGITS, 8), (_END, 9)],
        9: [(_END, 9)],
    },
    (2, 3, 5, 8, 9),
    11,
)
# A count: digits, then padding.
_COUNT_AUTOMATON = _automaton(
    {0: [(_DIGITS, 1)], 1: [(_DIGITS, 1), (_END, 2)], 2: [(_END, 2)]}, (1, 2), 4
)
_SPLIT_BLANKS = np.zeros(256, dtype=np.bool_)
_SPLIT_BLANKS[list(b" \t\r\n\x0b\x0c")] = True  # where bytes.split() splits
_LONGEST_TOKEN = 40


def _spelled(
    tokens: NDArray[np.bytes_], automaton: tuple[NDArray[np.uint8], NDArray[np.bool_]]
) -> bool:
    """Whether every token is spelled as `automaton` accepts, run over all at once."""
    table, accepts = automaton
    width = tokens.dtype.itemsize
    if width > _LONGEST_TOKEN:
        return False
    view = tokens.view(np.uint8).reshape(tokens.size, width)
    moves = table.ravel().astype(np.intp)
    state = np.zeros(tokens.size, dtype=np.intp)
    for j in range(width):
        state = moves[state * 256 + view[:, j]]
    return bool(np.all(accepts[state]))


def _split_gfc(data: bytes, sigma_counts: frozenset[int]) -> Columns | None:
    """Lines of any spacing, split at blanks: each must hold the keyword and one count of
    values, every token spelled right."""
    if b"\0" in data:
        return None  # a NUL would read as a token's padding
    u = np.frombuffer(data, np.uint8)
    ends = np.flatnonzero(u == _NEWLINE)
    if ends.size == 0 or np.any(np.diff(ends, prepend=-1) > MAX_LINE_BYTES + 2):
        return None
    blank = _SPLIT_BLANKS[u]
    starts = ~blank
    starts[1:] &= blank[:-1]
    # Tokens per line: each line must hold as many as the first.
    per_line = np.bincount(np.searchsorted(ends, np.flatnonzero(starts)), minlength=ends.size)
    width = int(per_line[0])
    if width - 5 not in sigma_counts or np.any(per_line != width):
        return None
    if b"D" in data or b"d" in data:
        data = data.translate(_D_TO_E)
    tokens = data.split()
    if np.any(np.array(tokens[0::width]) != b"gfc"):
        return None
    n, m = (np.array(tokens[k::width]) for k in (1, 2))
    columns = [np.array(tokens[k::width]) for k in range(3, width)]
    if not (_spelled(n, _COUNT_AUTOMATON) and _spelled(m, _COUNT_AUTOMATON)):
        return None
    if n.dtype.itemsize > _MAX_COUNT_DIGITS or m.dtype.itemsize > _MAX_COUNT_DIGITS:
        return None
    if not all(_spelled(column, _REAL_AUTOMATON) for column in columns):
        return None
    values = [column.astype(np.float64) for column in columns]
    if not all(np.all(np.isfinite(sigma)) for sigma in values[2:]):
        return None
    return n.astype(np.int64), m.astype(np.int64), values[0], values[1]


def gfc_columns(data: bytes, sigma_counts: frozenset[int]) -> Columns | None:
    """(n, m, C, S) of whole `gfc n m C S [sigmas]` lines with a sigma count in `sigma_counts`,
    or None if any line is not of that plain form."""
    return _rigid_gfc(data, sigma_counts) or _split_gfc(data, sigma_counts)


_COF_WIDTH = 59  # RECOEF, n, m, C and S end at column 59; anything after is a fault


def cof_columns(data: bytes) -> Columns | None:
    """(n, m, C, S) of whole RECOEF lines in the layout's columns, or None if any line is not
    plainly in that layout."""
    u = np.frombuffer(data, np.uint8)
    ends = np.flatnonzero(u == _NEWLINE)
    if ends.size == 0 or ends[-1] != u.size - 1:
        return None
    starts = np.concatenate(([0], ends[:-1] + 1))
    lengths = ends - starts
    carriage = u[np.maximum(ends - 1, 0)] == _RETURN
    lengths = lengths - carriage
    if np.any(lengths > _COF_WIDTH) or np.any(lengths < 38):
        return None
    # Each line padded with blanks to the layout's width before its line end (a carriage
    # return dropped), so that the lines become the rows of one array.
    text = u
    if np.any(carriage):
        text = np.delete(u, ends[carriage] - 1)
        ends = ends - np.cumsum(carriage)
    text = np.insert(text, np.repeat(ends, _COF_WIDTH - lengths), np.uint8(_BLANK))
    block = text.reshape(-1, _COF_WIDTH + 1)[:, :_COF_WIDTH]
    if np.any(block[:, :8] != np.frombuffer(b"RECOEF  ", np.uint8)) or np.any(
        block[:, 14:17] != _BLANK
    ):
        return None
    counts = []
    for start in (8, 11):
        span = block[:, start : start + 3]
        symbols = _symbols(span)
        if symbols is None or not re.fullmatch(r"b*x*d+", symbols):
            return None
        values = _counts(span)
        if values is None:
            return None
        counts.append(values)
    n, m = counts
    c_span = block[:, 17:38]
    c_symbols = _symbols(c_span)
    if c_symbols is None or not _COF_REAL_SYMBOLS.fullmatch(c_symbols):
        return None
    c = _reals(c_span, c_symbols)
    s = np.zeros_like(c)
    zonal = m == 0
    if np.any(block[zonal, 38:] != _BLANK):
        return None
    if not np.all(zonal):
        s_span = block[~zonal, 38:]
        s_symbols = _symbols(s_span)
        if s_symbols is None or not _COF_REAL_SYMBOLS.fullmatch(s_symbols):
            return None
        s[~zonal] = _reals(s_span, s_symbols)
    return n, m, c, s


_COMMA = 44
_SHADR_TOKENS = bytes.maketrans(b",Dd", b" Ee")
_SHADR_FIELDS = (3, 5)  # commas per record: n, m, C, S and optionally sigma C, sigma S


def shadr_columns(data: bytes) -> Columns | None:
    """(n, m, C, S) of whole SHADR records `n, m, C, S[, sigma C, sigma S]`, every record of
    the same count of values, each value one token between blanks, or None if any line is not
    of that plain form."""
    if b"\0" in data or not data.endswith(b"\n"):
        return None
    u = np.frombuffer(data, np.uint8)
    ends = np.flatnonzero(u == _NEWLINE)
    lines = ends.size
    if np.any(np.diff(ends, prepend=-1) > MAX_LINE_BYTES + 2):
        return None
    commas = np.flatnonzero(u == _COMMA)
    if commas.size % lines or commas.size // lines not in _SHADR_FIELDS:
        return None
    fields = commas.size // lines + 1
    separator = _SPLIT_BLANKS[u] | (u == _COMMA)
    token_starts = np.flatnonzero(~separator & np.concatenate(([True], separator[:-1])))
    if token_starts.size != lines * fields:
        return None
    # Each line must read token, comma, token, ..., token: one token per value.
    tokens_at = token_starts.reshape(lines, fields)
    commas_at = commas.reshape(lines, fields - 1)
    line_starts = np.concatenate(([0], ends[:-1] + 1))
    if not (
        np.all(tokens_at[:, 0] >= line_starts)
        and np.all(tokens_at[:, :-1] < commas_at)
        and np.all(commas_at < tokens_at[:, 1:])
        and np.all(tokens_at[:, -1] < ends)
    ):
        return None
    tokens = data.translate(_SHADR_TOKENS).split()
    n, m = (np.array(tokens[k::fields]) for k in (0, 1))
    if not (_spelled(n, _COUNT_AUTOMATON) and _spelled(m, _COUNT_AUTOMATON)):
        return None
    if n.dtype.itemsize > _MAX_COUNT_DIGITS or m.dtype.itemsize > _MAX_COUNT_DIGITS:
        return None
    values = []
    for k in range(2, fields):
        column = tokens[k::fields]
        spelled = np.array(column)
        if not _spelled(spelled, _REAL_AUTOMATON):
            return None
        if k >= 4 and np.all(spelled == spelled[0]):
            column = column[:1]  # sigmas are often one value throughout: checked once
        # float() of the checked text: correctly rounded, and faster than NumPy's parse.
        values.append(np.array(list(map(float, column)), dtype=np.float64))
    if not all(np.all(np.isfinite(sigma)) for sigma in values[2:]):
        return None
    return n.astype(np.int64), m.astype(np.int64), values[0], values[1]
