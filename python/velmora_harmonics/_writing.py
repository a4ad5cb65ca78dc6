"""What the three writers share: the terms they write and how a file is written."""

from __future__ import annotations

import os
from collections.abc import Iterator

from .gravity_field import GravityField


def written_terms(field: GravityField) -> Iterator[tuple[int, int]]:
    """(n, m) of every term a file holds: degrees 2 to N, orders 0 to min(n, M)."""
    for n in range(2, field.degree + 1):
        for m in range(min(n, field.order) + 1):
            yield n, m


def write_lines(path: str | os.PathLike[str], lines: list[str]) -> None:
    """ASCII with one newline after every line, whatever the platform."""
    with open(path, "w", encoding="ascii", newline="\n") as stream:
        stream.write("\n".join(lines) + "\n")
