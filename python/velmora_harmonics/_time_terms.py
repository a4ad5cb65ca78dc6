"""Time-variable terms of ICGEM files, summed at one epoch into a static field.

With t the epoch and dt = t - t0 in Julian years, a term (C, S) of degree n and order m adds

    gfct           (C, S)                        the static part itself
    trnd (= dot)   (C, S) dt                     per year
    acos           (C, S) cos(2 pi dt / period)  period in years
    asin           (C, S) sin(2 pi dt / period)

icgem1.0 files: a `gfct` line (n, m, C, S, sigmas, t0) is the term's static part with its
reference epoch t0; the `trnd`/`dot`, `acos` (+ period) and `asin` (+ period) lines of the same
(n, m) refer to that t0 and hold at every epoch.

icgem2.0 files: every time-variable line ends with its validity interval t0 t1 (acos and asin
then with the period); a line holds for t0 <= t < t1 only, and dt is counted from its own t0.
Exactly one `gfct` interval of a (n, m) must hold at t: outside all of them the file defines no
value, and a field read there is refused rather than left without its static part.

Sums per (n, m) are the static part plus, in file order, the trend and periodic terms.
"""

from __future__ import annotations

import datetime as dt
import math
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from ._assembly import TermTable
from ._epochs import epoch_text, parse_file_epoch, years_between
from ._numbers import parse_count, parse_real
from .errors import CoefficientFileError

TIME_VARIABLE_KEYS = frozenset({"gfct", "trnd", "dot", "acos", "asin"})
FORMAT_VERSIONS = ("icgem1.0", "icgem2.0")

# Columns after n, m, C, S and the sigmas, per key, for each format version.
_TIME_COLUMNS = {
    "icgem1.0": {"gfct": ("t0",), "trnd": (), "dot": (), "acos": ("period",), "asin": ("period",)},
    "icgem2.0": {
        "gfct": ("t0", "t1"),
        "trnd": ("t0", "t1"),
        "dot": ("t0", "t1"),
        "acos": ("t0", "t1", "period"),
        "asin": ("t0", "t1", "period"),
    },
}


@dataclass(frozen=True)
class _Term:
    line: int
    key: str
    n: int
    m: int
    c: float
    s: float
    t0: dt.datetime | None
    t1: dt.datetime | None
    period: float | None

    def interval(self) -> tuple[dt.datetime, dt.datetime]:
        """[t0, t1) of an icgem2.0 line, which always has both."""
        assert self.t0 is not None and self.t1 is not None
        return self.t0, self.t1


@dataclass
class TimeVariableTerms:
    """The time-variable lines of one file, collected while reading and summed at `epoch`."""

    path: str
    version: str
    epoch: dt.datetime
    table: TermTable
    _reference: dict[tuple[int, int], _Term] = field(default_factory=dict)
    _pending: list[_Term] = field(default_factory=list)
    _pieces: dict[tuple[int, int], list[_Term]] = field(default_factory=dict)

    def add(self, line: int, tokens: list[str]) -> None:
        """Record the time-variable line `tokens` read on `line`."""
        term = self._parse(line, tokens)
        self.table.check(line, term.n, term.m, term.s)
        if self.version == "icgem1.0":
            if term.key == "gfct":
                self.table.add(line, term.n, term.m, term.c, term.s)
                self._reference[(term.n, term.m)] = term
            else:
                self._pending.append(term)  # its t0 may come later in the file
        elif term.key == "gfct":
            self._pieces.setdefault((term.n, term.m), []).append(term)
        else:
            self._pending.append(term)

    def finish(self) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """Enter the static parts valid at the epoch into the table; return the sums of the
        trend and periodic terms (same shape as the table's matrices)."""
        for (n, _m), pieces in self._pieces.items():
            chosen = self._piece_at_epoch(pieces)
            if chosen is not None or n <= self.table.degree:
                if chosen is None:
                    raise self._outside_every_interval(pieces)
                self.table.add(chosen.line, chosen.n, chosen.m, chosen.c, chosen.s)
        dC = np.zeros_like(self.table.C)
        dS = np.zeros_like(self.table.S)
        for term in self._pending:
            factor = self._factor(term)
            if factor is not None and 2 <= term.n <= self.table.degree:
                dC[term.n, term.m] += term.c * factor
                dS[term.n, term.m] += term.s * factor
        return dC, dS

    def _factor(self, term: _Term) -> float | None:
        if self.version == "icgem1.0":
            reference = self._reference.get((term.n, term.m))
            if reference is None:
                raise CoefficientFileError(
                    self.path,
                    term.line,
                    f"{term.key!r} term of degree {term.n}, order {term.m} has no reference"
                    " epoch: no 'gfct' line (with t0) for this degree and order",
                )
            t0 = reference.t0
        else:
            start, end = term.interval()
            if not (start <= self.epoch < end):
                return None
            t0 = start
        assert t0 is not None  # every gfct line of an icgem1.0 file has its t0
        years = years_between(self.epoch, t0)
        if term.key in ("trnd", "dot"):
            return years
        assert term.period is not None  # acos and asin lines have theirs
        turns = math.fmod(years / term.period, 1.0)
        return (
            math.cos(2 * math.pi * turns) if term.key == "acos" else math.sin(2 * math.pi * turns)
        )

    def _piece_at_epoch(self, pieces: list[_Term]) -> _Term | None:
        holding = [p for p in pieces if p.interval()[0] <= self.epoch < p.interval()[1]]
        if len(holding) > 1:
            first, second = holding[:2]
            raise CoefficientFileError(
                self.path,
                second.line,
                f"'gfct' intervals of degree {second.n}, order {second.m} overlap at epoch"
                f" {epoch_text(self.epoch)}: this line's and line {first.line}'s",
            )
        return holding[0] if holding else None

    def _outside_every_interval(self, pieces: list[_Term]) -> CoefficientFileError:
        first = pieces[0]
        spans = ", ".join(
            f"[{epoch_text(p.interval()[0])}, {epoch_text(p.interval()[1])})" for p in pieces[:3]
        )
        more = f" and {len(pieces) - 3} more" if len(pieces) > 3 else ""
        return CoefficientFileError(
            self.path,
            first.line,
            f"epoch {epoch_text(self.epoch)} lies outside every 'gfct' interval of degree"
            f" {first.n}, order {first.m} ({spans}{more}); an icgem2.0 term holds from t0"
            " up to, not including, t1, and the file gives no value there",
        )

    def _parse(self, line: int, tokens: list[str]) -> _Term:
        key = tokens[0]
        names = _TIME_COLUMNS[self.version][key]
        values = len(tokens) - 1
        sigmas = values - 4 - len(names)
        if sigmas not in (0, 2):
            expected = " ".join(names)
            raise CoefficientFileError(
                self.path,
                line,
                f"a {key!r} line of an {self.version} file holds n, m, C, S, optionally"
                f" sigma C, sigma S, then {expected or 'nothing more'}: found {values} values",
            )
        n = parse_count(tokens[1], self.path, line, "degree")
        m = parse_count(tokens[2], self.path, line, "order")
        c = parse_real(tokens[3], self.path, line, f"C({n}, {m})")
        s = parse_real(tokens[4], self.path, line, f"S({n}, {m})")
        # Zero or two sigmas (checked above): zip stops at the tokens there are.
        for name, token in zip(("sigma C", "sigma S"), tokens[5 : 5 + sigmas], strict=False):
            parse_real(token, self.path, line, f"{name}({n}, {m})")
        columns = dict(zip(names, tokens[5 + sigmas :], strict=True))  # counted above
        t0: dt.datetime | None = None
        t1: dt.datetime | None = None
        period: float | None = None
        if "t0" in columns:
            t0 = parse_file_epoch(columns["t0"], self.path, line, "t0")
        if "t1" in columns:
            t1 = parse_file_epoch(columns["t1"], self.path, line, "t1")
            if t0 is None or not t0 < t1:
                raise CoefficientFileError(
                    self.path,
                    line,
                    f"interval ends before it starts: t1 {columns['t1']}"
                    f" is not after t0 {columns['t0']}",
                )
        if "period" in columns:
            period = parse_real(columns["period"], self.path, line, "period")
            if period <= 0:
                raise CoefficientFileError(
                    self.path, line, f"period must be positive (years), got {columns['period']}"
                )
        return _Term(line, key, n, m, c, s, t0, t1, period)
