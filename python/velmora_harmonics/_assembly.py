"""What both readers share: opening the file, the truncation request and the term table."""

from __future__ import annotations

import os
import stat
from collections.abc import Generator
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from .errors import CoefficientFileError

# Degree fields are at most this large: it bounds the bookkeeping a header can make us
# allocate (a lying header must not exhaust memory) while covering every published model.
MAX_FILE_DEGREE = 10_800
# Generous for any header or data line; a longer one means the file is not what it claims.
MAX_LINE_BYTES = 4096


def numbered_lines(path: str) -> Generator[tuple[int, str], None, None]:
    """Yield (1-based line number, text without the line ending) of the file at `path`.

    Only regular files are opened: a FIFO or device given by mistake would block or never end.
    A path that does not exist raises the usual FileNotFoundError.
    Bytes are decoded as Latin-1 so that free-text comments never fail; numeric fields are
    checked character by character later anyway.
    """
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise CoefficientFileError(path, None, "not a regular file")
    with open(path, "rb") as stream:
        number = 0
        while True:
            # Room for the longest allowed line and its CR LF, so a line is never split in two.
            raw = stream.readline(MAX_LINE_BYTES + 2)
            if not raw:
                return
            number += 1
            if len(raw.rstrip(b"\r\n")) > MAX_LINE_BYTES:
                raise CoefficientFileError(path, number, f"line longer than {MAX_LINE_BYTES} bytes")
            yield number, raw.rstrip(b"\r\n").decode("latin-1")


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


@dataclass
class TermTable:
    """Collects the (n, m, C, S) terms of one file and checks them as they arrive.

    Every term of the file is checked (order above degree, beyond the header's limits, S(n, 0)
    non-zero, repeated); only degrees up to `degree` are kept.
    """

    path: str
    file_degree: int
    file_order: int
    degree: int
    seen: NDArray[np.bool_] = field(init=False)
    C: NDArray[np.float64] = field(init=False)
    S: NDArray[np.float64] = field(init=False)
    highest_order: int = field(init=False, default=-1)

    def __post_init__(self) -> None:
        self.seen = np.zeros((self.file_degree + 1, self.file_order + 1), dtype=np.bool_)
        self.C = np.zeros((self.degree + 1, self.degree + 1))
        self.S = np.zeros((self.degree + 1, self.degree + 1))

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

    def add(self, line: int, n: int, m: int, c: float, s: float) -> None:
        """Record one term read on `line`."""
        self.check(line, n, m, s)
        if self.seen[n, m]:
            raise CoefficientFileError(
                self.path, line, f"duplicate term: degree {n}, order {m} appears a second time"
            )
        self.seen[n, m] = True
        self.highest_order = max(self.highest_order, m)
        # Degrees 0 and 1 are accepted (ICGEM files carry C00 = 1) but never kept.
        if 2 <= n <= self.degree:
            self.C[n, m] = c
            self.S[n, m] = s if m else 0.0  # a written -0.0 would not survive a round trip

    def matrices(
        self, end_line: int, order: int
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """C and S truncated to `order`, after checking that no term up to there is missing."""
        for n in range(2, self.degree + 1):
            absent = np.flatnonzero(~self.seen[n, : min(n, order) + 1])
            if absent.size:
                raise CoefficientFileError(
                    self.path,
                    end_line,
                    f"missing term: no line for degree {n}, order {absent[0]} "
                    f"(needed for degree {self.degree}, order {order}); the data end here",
                )
        self.C[:, order + 1 :] = 0.0
        self.S[:, order + 1 :] = 0.0
        return self.C, self.S
