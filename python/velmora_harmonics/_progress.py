"""A one-line progress report on stderr for reads that take a while.

Shown only where someone can watch it, stderr being a terminal, or where asked for
(VELMORA_PROGRESS=1), and only once a read has run for `AFTER_SECONDS`: most reads end sooner
and print nothing.
"""

from __future__ import annotations

import os
import sys
import time

AFTER_SECONDS = 2.0


class Progress:
    """How much of a source of `total` bytes has been read, on one rewritten stderr line."""

    def __init__(self, name: str, total: int) -> None:
        self.name = name
        self.total = total
        self.started = time.monotonic()
        self.shown = False
        stream = sys.stderr
        self.wanted = os.environ.get("VELMORA_PROGRESS") == "1" or bool(
            stream is not None and hasattr(stream, "isatty") and stream.isatty()
        )

    def update(self, done: int) -> None:
        if not self.wanted or time.monotonic() - self.started < AFTER_SECONDS:
            return
        share = min(done / self.total, 1.0) if self.total else 1.0
        sys.stderr.write(f"\rreading {self.name}: {share:4.0%} of {self.total / 1e6:.0f} MB")
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
