"""The error raised for unusable coefficient files."""

from __future__ import annotations

import os


class CoefficientFileError(ValueError):
    """A coefficient file (or a request against it) cannot give a trustworthy field.

    The message always names the file and, when the fault sits on one line, the 1-based line
    number, so that a user can open the file at the right place. A subclass of ValueError.

    Attributes:
        path: the file, as given (a str).
        line: the 1-based line number, or None when the fault is the file's as a whole.
        reason: the message without the file and line.
    """

    def __init__(self, path: str | os.PathLike[str], line: int | None, reason: str) -> None:
        self.path = os.fspath(path)
        self.line = line
        self.reason = reason
        where = self.path if line is None else f"{self.path}, line {line}"
        super().__init__(f"{where}: {reason}")
