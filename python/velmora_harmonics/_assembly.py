"""What both readers share: the input in chunks of lines, the truncation request, the term table."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._sources import UTF8_BOM, Content
from .errors import CoefficientFileError
from .gravity_field import FULLY_NORMALIZED, FieldMetadata

# Degree fields are at most this large: it bounds the bookkeeping a header can make us
# allocate (a lying header must not exhaust memory) while covering every published model.
MAX_FILE_DEGREE = 10_800
# Generous for any header or data line; a longer one means the file is not what it claims.
MAX_LINE_BYTES = 4096
# Bytes handed to the bulk parsers at a time: large enough to amortise NumPy's per-call cost,
# small enough that the working arrays stay well below the field's own size.
CHUNK_BYTES = 1 << 21


@dataclass(frozen=True)
class Chunk:
    """Whole lines of the input, the first of them numbered `first_line` (1-based).

    Every chunk but the last ends with a line end; the last one may not (a file cut short, or
    one written without a final line end). A chunk from which lines were left out (`kept_lines`)
    carries the number of each line it still holds in `numbers`.
    """

    first_line: int
    data: bytes
    ends: int = -1
    """How many line ends `data` holds, where known (-1: not counted)."""
    end_offset: int = 0
    """Where `data` ends in the input as stored, in bytes (for progress reports)."""
    numbers: NDArray[np.int64] | None = None
    """The line number of each line of `data`, where lines were left out (else consecutive
    from `first_line`)."""

    def line_ends(self) -> int:
        return self.ends if self.ends >= 0 else self.data.count(b"\n")

    def line_numbers(self, first: int, count: int) -> int | NDArray[np.int64]:
        """The numbers of `count` lines from the chunk's line index `first`: the first one's
        number where they are consecutive, else each one's."""
        if self.numbers is None:
            return self.first_line + first
        return self.numbers[first : first + count]

    def last_line(self) -> int:
        """The number of the chunk's last line."""
        lines = self.line_ends() + (0 if self.data.endswith(b"\n") else 1)
        if self.numbers is not None:
            return int(self.numbers[lines - 1]) if lines else self.first_line - 1
        return self.first_line + lines - 1

    def lines(self) -> Iterator[tuple[int, str]]:
        """(line number, text without its line end) of every line of the chunk."""
        parts = self.data.split(b"\n")
        if parts and not parts[-1]:
            parts.pop()  # after the final line end
        numbers = (
            range(self.first_line, self.first_line + len(parts))
            if self.numbers is None
            else self.numbers.tolist()
        )
        for number, raw in zip(numbers, parts, strict=False):
            text = raw.rstrip(b"\r\n")
            if len(text) > MAX_LINE_BYTES:
                raise ValueError(number)  # turned into a named error below
            yield number, text.decode("latin-1")


# The bytes that str.split() and str.strip() take for blanks in Latin-1 text (the readers
# decode lines as Latin-1): a line of these alone is blank.
_WHITESPACE = bytes(code for code in range(256) if chr(code).isspace())
_TEXT_MARKS = bytes.maketrans(
    bytes(range(256)), bytes(0 if chr(code).isspace() else 1 for code in range(256))
)


def blank(data: bytes) -> bool:
    """Whether `data` holds blanks alone (at memory speed)."""
    return not data.translate(None, _WHITESPACE)


def longest_line_fits(data: bytes) -> bool:
    """Whether no line of `data` is longer than MAX_LINE_BYTES, at memory speed: each step
    jumps to the last line end within reach."""
    start, size = 0, len(data)
    while size - start > MAX_LINE_BYTES:
        end = data.rfind(b"\n", start, start + MAX_LINE_BYTES + 1)
        if end < 0:
            return False  # the line may still fit once its carriage returns are dropped
        start = end + 1
    return True


def line_spans(u: NDArray[np.uint8]) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """(start, end) of every line of `u`, the end at its line end (or at the end of `u` for a
    last line without one)."""
    ends = np.flatnonzero(u == _NEWLINE)
    if ends.size == 0 or ends[-1] != u.size - 1:
        ends = np.append(ends, u.size)
    starts = np.empty_like(ends)
    starts[0] = 0
    starts[1:] = ends[:-1] + 1
    return starts, ends


def text_marks(data: bytes) -> NDArray[np.bool_]:
    """Per byte of `data`, whether it is text (not a blank)."""
    return np.frombuffer(data.translate(_TEXT_MARKS), np.bool_)


def lines_starting_with(chunk: Chunk, words: tuple[bytes, ...]) -> Chunk:
    """The lines of `chunk` whose first blank-separated word is one of `words` (and those too
    long to be lines, for the line-by-line reading to name), with their numbers."""
    data = chunk.data
    if not data:
        return chunk
    longest = max(map(len, words))
    padded = data + b"\n" * (longest + 1)  # room to look past a word at the end
    u = np.frombuffer(padded, np.uint8)
    starts, ends = line_spans(u[: len(data)])
    text = text_marks(padded)
    first = starts.copy()
    # Past leading blanks, all lines at once, one byte per round.
    waiting = np.flatnonzero(~text[first] & (first < ends))
    while waiting.size:
        first[waiting] += 1
        waiting = waiting[~text[first[waiting]] & (first[waiting] < ends[waiting])]
    wanted = ends - starts > MAX_LINE_BYTES
    heads = u[first]
    for word in words:
        found = np.flatnonzero(heads == word[0])
        for offset in range(1, len(word)):
            found = found[u[first[found] + offset] == word[offset]]
        found = found[~text[first[found] + len(word)]]
        wanted[found] = True
    numbers = chunk.first_line + np.flatnonzero(wanted)
    lengths = np.minimum(ends, len(data) - 1) - starts + 1
    picked = np.frombuffer(data, np.uint8)[np.repeat(wanted, lengths)].tobytes()
    return Chunk(chunk.first_line, picked, -1, chunk.end_offset, numbers)


def kept_lines(chunk: Chunk, comment: int | None = None) -> Chunk:
    """`chunk` without its blank lines (and those starting with the byte `comment`), the
    kept lines with their numbers; `chunk` itself when none is left out.

    A line too long to be one is kept, so that reading it line by line names it in its place.
    Work is a few passes of NumPy over the bytes, whatever the lengths of the lines.
    """
    data = chunk.data
    if not data:
        return chunk
    if comment is None and blank(data) and longest_line_fits(data):
        return Chunk(chunk.first_line, b"", 0, chunk.end_offset, np.zeros(0, dtype=np.int64))
    u = np.frombuffer(data, np.uint8)
    starts, ends = line_spans(u)
    text = text_marks(data)
    left_out = ~np.logical_or.reduceat(text, starts)
    if comment is not None:
        left_out |= u[starts] == comment
    left_out &= ends - starts <= MAX_LINE_BYTES
    if not left_out.any():
        return chunk
    kept = ~left_out
    numbers = chunk.first_line + np.flatnonzero(kept)
    lengths = np.minimum(ends, u.size - 1) - starts + 1
    kept_data = u[np.repeat(kept, lengths)].tobytes()
    return Chunk(chunk.first_line, kept_data, -1, chunk.end_offset, numbers.astype(np.int64))


_NEWLINE = 10
# Content a reader takes before the header says how large the field is, and at least after.
CONTENT_FLOOR_BYTES = 1 << 30
# Content per term of the header's degree allowed beyond the floor: a data line with four
# sigmas is under 200 bytes, and time-variable files hold several lines per term.
CONTENT_BYTES_PER_TERM = 512


def content_limit(degree: int) -> int:
    """The default limit on the content of a file whose header declares `degree`."""
    return max(CONTENT_FLOOR_BYTES, CONTENT_BYTES_PER_TERM * (degree + 1) * (degree + 2) // 2)


def check_content_limit(value: object) -> int | None:
    """Validate `max_content_bytes` (None: the default, after the header's degree)."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"max_content_bytes must be an integer or None, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"max_content_bytes must be positive, got {value}")
    return int(value)


class Source:
    """The input as chunks of whole lines, a leading BOM dropped; `chunks()` starts again.

    The input is read a block at a time (`Content`: gzip decompressed as it is read), so that
    a large or highly compressed file never sits in memory beside the field made from it. Only
    regular files are opened: a FIFO or device given by mistake would block or never end
    (open_regular_file). Content beyond the limit is refused at the line where it passes it:
    `max_content_bytes` if given, else `CONTENT_FLOOR_BYTES` until the reader knows the
    header's degree (`expect_degree`) and `content_limit(degree)` from then on.
    """

    def __init__(self, source: Any, max_content_bytes: int | None = None) -> None:
        self._content = Content(source)
        self.name = self._content.name
        self.size = self._content.raw_size
        """The input's size in bytes as stored (0 where not known)."""
        self._given_limit = max_content_bytes
        self.limit = max_content_bytes or CONTENT_FLOOR_BYTES
        self.taken = 0
        """The content handed out so far, in bytes."""
        self._line_ends = 0
        self._blocks: Iterator[bytes] = iter(())
        self._carry = b""
        self.skipped_bom = 0
        """The bytes of a leading BOM dropped from the first chunk."""

    @property
    def restartable(self) -> bool:
        return self._content.restartable

    def known_content_size(self) -> int | None:
        """The content's size before it is read: a plain file's size, else None."""
        return self._content.plain_size()

    def expect_degree(self, degree: int) -> None:
        """Raise the default limit to what a field of `degree` may take."""
        if self._given_limit is None:
            self.limit = content_limit(degree)

    def chunks(self) -> Iterator[Chunk]:
        """The chunks from the first line on."""
        self.taken = 0
        self._line_ends = 0
        self._blocks = self._limited(self._content.blocks(CHUNK_BYTES))
        self._carry = b""
        return self._checked_lines()

    def rest(self, needles: tuple[bytes, ...]) -> tuple[bool, bool]:
        """Whether the input not yet handed out as chunks holds anything but blanks, and
        whether it holds any of `needles` (single bytes, searched at memory speed); reads the
        input to its end."""
        left = bool(self._carry.strip())
        found = any(needle in self._carry for needle in needles)
        for block in self._blocks:
            self._line_ends += block.count(b"\n")  # for the line a limit names
            left = left or bool(block.strip())
            found = found or any(needle in block for needle in needles)
        return left, found

    def drain(self) -> None:
        """Read the input to its end unparsed: compressed content is then checked whole (its
        checksum and length), as it was before a truncated read stopped early."""
        for block in self._blocks:
            self._line_ends += block.count(b"\n")

    def _limited(self, blocks: Iterator[bytes]) -> Iterator[bytes]:
        """`blocks`, refused at the line where the content passes the limit (the line ends
        before each block are counted by whoever takes the blocks)."""
        for block in blocks:
            if self.taken + len(block) > self.limit:
                within = self.limit - self.taken
                line = self._line_ends + block.count(b"\n", 0, within) + 1
                raise CoefficientFileError(
                    self.name,
                    line,
                    f"the content passes {self.limit} bytes here, more than a coefficient file"
                    " of its declared degree holds (blank lines or a repeated tail?); if the file"
                    " is sound, read it with a larger max_content_bytes",
                )
            self.taken += len(block)
            yield block

    def _checked_lines(self) -> Iterator[Chunk]:
        """Blocks regrouped at line ends; a line too long to be one is refused here."""
        line = 1
        first = True
        for block in self._blocks:
            data = self._carry + block
            if first:
                first = False
                if data.startswith(UTF8_BOM):
                    data = data[len(UTF8_BOM) :]
                    self.skipped_bom = len(UTF8_BOM)
            end = data.rfind(b"\n") + 1
            self._carry = data[end:]
            if len(self._carry) > MAX_LINE_BYTES + 1:
                _refuse_long_line(self.name, line + data.count(b"\n", 0, end))
            if end:
                ends = data.count(b"\n", 0, end)
                line += ends
                self._line_ends = line - 1
                yield Chunk(line - ends, data[:end], ends, self._content.raw_done())
        if self._carry:
            carry, self._carry = self._carry, b""
            yield Chunk(line, carry, -1, self._content.raw_done())


def _refuse_long_line(name: str, line: int) -> None:
    raise CoefficientFileError(name, line, f"line longer than {MAX_LINE_BYTES} bytes")


def chunk_lines(name: str, chunk: Chunk) -> Iterator[tuple[int, str]]:
    """`chunk.lines()`, a line too long to be one refused by name and number."""
    try:
        yield from chunk.lines()
    except ValueError as error:
        _refuse_long_line(name, int(error.args[0]))


def check_requested_count(name: str, value: object) -> int | None:
    """Validate a requested degree or order (None means: as far as the file goes)."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer or None, got {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    return int(value)


def check_file_degree(path: str, line: int, file_degree: int) -> None:
    """Reject header degrees the readers will not allocate bookkeeping for."""
    if file_degree < 2:
        raise CoefficientFileError(
            path, line, f"maximum degree {file_degree} leaves no term of degree 2 or more"
        )
    if file_degree > MAX_FILE_DEGREE:
        raise CoefficientFileError(
            path, line, f"maximum degree {file_degree} is above the supported {MAX_FILE_DEGREE}"
        )


def resolve_degree(path: str, line: int, requested: int | None, file_degree: int) -> int:
    """The degree to read: the request if the file has it, else the file's maximum."""
    if requested is None:
        return file_degree
    if requested < 2:
        raise CoefficientFileError(
            path,
            line,
            f"requested degree {requested} is below 2 (degrees 0 and 1 never contribute)",
        )
    if requested > file_degree:
        raise CoefficientFileError(
            path,
            line,
            f"requested degree {requested} is above the file's maximum degree {file_degree}",
        )
    return requested


def resolve_order(path: str, line: int, requested: int | None, degree: int, file_order: int) -> int:
    """The order to read: the request if the file has it, else as far as file and degree allow."""
    if requested is None:
        return min(degree, file_order)
    if requested > degree:
        raise CoefficientFileError(
            path, line, f"requested order {requested} is above the requested degree {degree}"
        )
    if requested > file_order:
        raise CoefficientFileError(
            path,
            line,
            f"requested order {requested} is above the file's maximum order {file_order}",
        )
    return requested


def _grown(array: NDArray[Any], size: int) -> NDArray[Any]:
    bigger = np.zeros((size, size), dtype=array.dtype)
    rows, columns = array.shape
    bigger[:rows, :columns] = array
    return bigger


@dataclass
class TermTable:
    """Collects the (n, m, C, S) terms of one file and checks them as they arrive.

    Every term is checked (order above degree, beyond the header's limits, S(n, 0) non-zero,
    repeated); only degrees up to `degree` are kept. The bookkeeping grows with the degrees
    present, never with what a header claims, so a lying header costs nothing.
    """

    path: str
    file_degree: int
    file_order: int
    degree: int
    highest_order: int = field(init=False, default=-1)
    highest_degree: int = field(init=False, default=-1)
    ordered: bool = field(init=False, default=True)
    """Whether the terms so far came in non-decreasing degree."""
    # The line of each term present (0: absent), and the values kept, both square and grown
    # as degrees arrive.
    _lines: NDArray[np.int32] = field(init=False)
    _C: NDArray[np.float64] = field(init=False)
    _S: NDArray[np.float64] = field(init=False)

    def __post_init__(self) -> None:
        self._lines = np.zeros((0, 0), dtype=np.int32)
        self._C = np.zeros((0, 0))
        self._S = np.zeros((0, 0))

    def expect(self, input_bytes: int) -> None:
        """Make room at once for the degrees that `input_bytes` of input can hold (a line
        takes more than 16 bytes), sparing the copies of growing step by step."""
        degree = 0
        while degree < self.file_degree and (degree + 2) * (degree + 3) // 2 * 16 < input_bytes:
            degree += 1
        if degree > 2:
            self._make_room(degree)

    @property
    def C(self) -> NDArray[np.float64]:  # noqa: N802 - the field's name
        return self._C

    @property
    def S(self) -> NDArray[np.float64]:  # noqa: N802 - the field's name
        return self._S

    def _make_room(self, top_degree: int) -> None:
        if top_degree >= self._lines.shape[0]:
            size = min(self.file_degree, max(top_degree, 2 * self._lines.shape[0])) + 1
            self._lines = _grown(self._lines, size)
        kept = min(top_degree, self.degree)
        if kept >= self._C.shape[0]:
            size = min(self.degree, max(kept, 2 * self._C.shape[0])) + 1
            self._C = _grown(self._C, size)
            self._S = _grown(self._S, size)

    def check(self, line: int, n: int, m: int, s: float) -> None:
        """Check the place of a term read on `line` (shared by static and time-variable terms)."""
        if m > n:
            raise CoefficientFileError(self.path, line, f"order {m} is above degree {n}")
        if n > self.file_degree:
            raise CoefficientFileError(
                self.path,
                line,
                f"degree {n} is above the header's maximum degree {self.file_degree}",
            )
        if m > self.file_order:
            raise CoefficientFileError(
                self.path, line, f"order {m} is above the header's maximum order {self.file_order}"
            )
        if m == 0 and s != 0:
            raise CoefficientFileError(
                self.path, line, f"S({n}, 0) is {s!r}, but terms of order 0 have no sine part"
            )

    def line_of(self, n: int, m: int) -> int:
        """The line of term (n, m), or 0 if it has none yet."""
        rows = self._lines.shape[0]
        return int(self._lines[n, m]) if n < rows else 0

    def mark(self, line: int, n: int, m: int) -> None:
        """Record that term (n, m) is present on `line` (its value entered later, or never)."""
        first = self.line_of(n, m)
        if first:
            raise CoefficientFileError(
                self.path,
                line,
                f"duplicate term: degree {n}, order {m} appears a second time"
                f" (first on line {first})",
            )
        self._make_room(n)
        self._lines[n, m] = line
        self.highest_order = max(self.highest_order, m)
        if n < self.highest_degree:
            self.ordered = False
        self.highest_degree = max(self.highest_degree, n)

    def enter(self, n: int, m: int, c: float, s: float) -> None:
        """Enter the value of a term already marked present."""
        # Degrees 0 and 1 are accepted (ICGEM files carry C00 = 1) but never kept.
        if 2 <= n <= self.degree:
            self._C[n, m] = c
            self._S[n, m] = s if m else 0.0  # a written -0.0 would not survive a round trip

    def add(self, line: int, n: int, m: int, c: float, s: float) -> None:
        """Record one term read on `line`."""
        self.check(line, n, m, s)
        self.mark(line, n, m)
        self.enter(n, m, c, s)

    def add_many(
        self,
        first_line: int | NDArray[np.int64],
        n: NDArray[np.int64],
        m: NDArray[np.int64],
        c: NDArray[np.float64],
        s: NDArray[np.float64],
    ) -> bool:
        """Record terms read on consecutive lines from `first_line` (or on the lines it
        lists, one per term).

        Returns False, changing no term, if any term is at fault: the caller then reads those
        lines one by one to name the first fault.
        """
        if n.size == 0:
            return True
        top = int(n.max())
        if (
            top > self.file_degree
            or np.any(m > n)
            or int(m.max()) > self.file_order
            or np.any(s[m == 0] != 0)
            or not (np.all(np.isfinite(c)) and np.all(np.isfinite(s)))
        ):
            return False
        self._make_room(top)
        lines = self._lines.reshape(-1)
        at = n * self._lines.shape[1] + m
        if np.any(lines[at]):
            return False
        numbers = (
            np.arange(first_line, first_line + n.size, dtype=np.int32)
            if isinstance(first_line, int)
            else first_line.astype(np.int32)
        )
        lines[at] = numbers
        if np.any(lines[at] != numbers):  # a term repeated within these lines
            lines[at] = 0
            return False
        kept = (
            slice(None)
            if int(n.min()) >= 2 and top <= self.degree
            else (n >= 2) & (n <= self.degree)
        )
        at = n[kept] * self._C.shape[1] + m[kept]
        self._C.reshape(-1)[at] = c[kept]
        self._S.reshape(-1)[at] = np.where(m[kept] == 0, 0.0, s[kept])
        self.highest_order = max(self.highest_order, int(m.max()))
        if int(n[0]) < self.highest_degree or np.any(n[1:] < n[:-1]):
            self.ordered = False
        self.highest_degree = max(self.highest_degree, top)
        return True

    def passed(self, degree: int, order: int) -> bool:
        """Whether a degree-ordered file has gone past `degree` with every order up to `order`."""
        return self.ordered and self.highest_degree > degree and self.highest_order >= order

    def missing(self, top_degree: int, top_order: int) -> tuple[int, int] | None:
        """The first absent term (n, m) with 2 <= n <= top_degree, m <= min(n, top_order)."""
        rows = min(self._lines.shape[0], top_degree + 1)
        if rows > 2:
            present = np.zeros((rows - 2, top_order + 1), dtype=np.bool_)
            known = self._lines[2:rows, : top_order + 1]
            present[:, : known.shape[1]] = known != 0
            degrees = np.arange(2, rows)[:, None]
            absent = np.flatnonzero(~present & (np.arange(top_order + 1)[None, :] <= degrees))
            if absent.size:
                row, column = divmod(int(absent[0]), top_order + 1)
                return row + 2, column
        return (max(rows, 2), 0) if rows <= top_degree else None

    def matrices(
        self, end_line: int, order: int, top_degree: int, top_order: int
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """C and S truncated to `order`, after checking that no term the file promises (every
        degree up to `top_degree`, every order up to `top_order`) is absent."""
        absent = self.missing(top_degree, top_order)
        if absent is not None:
            n, m = absent
            raise CoefficientFileError(
                self.path,
                end_line,
                f"missing term: no line for degree {n}, order {m} (needed for degree"
                f" {top_degree}, order {top_order}); the data end here",
            )
        C, S = self._C, self._S
        C[:, order + 1 :] = 0.0
        S[:, order + 1 :] = 0.0
        return C, S


def file_metadata(
    source: str,
    file_format: str,
    file_degree: int,
    file_order: int | None,
    header: Mapping[str, str],
    **known: Any,
) -> FieldMetadata:
    """What a reader knows of the file it read: its path, format, size and header, the model
    named after the file unless the header names it, fully normalised coefficients (every
    format these readers take holds them so), and what else the file says (`known`)."""
    return FieldMetadata(
        **{"model_name": Path(source).stem, "tide_system": "unknown", **known},
        normalization=FULLY_NORMALIZED,
        source_path=source,
        file_format=file_format,
        file_degree=file_degree,
        file_order=file_order,
        header=header,
    )
