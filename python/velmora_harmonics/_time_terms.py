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

_SIGMA_NAMES = ("sigma C", "sigma S", "second sigma C", "second sigma S")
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


def _kind(term: _Term) -> tuple[str, float | None]:
    """What makes two lines of one (n, m) the same term: trnd and dot are one kind, a periodic
    term is its kind and period."""
    return ("trnd" if term.key == "dot" else term.key), term.period


def _period_words(term: _Term) -> str:
    return f" with period {term.period!r}" if term.period is not None else ""


def _refuse_overlaps(path: str, same: list[_Term]) -> None:
    """icgem2.0 lines of one term must not overlap in time (icgem1.0 lists each term once)."""
    if len(same) < 2 or same[0].t1 is None:
        return
    ordered = sorted(same, key=lambda term: (term.interval()[0], term.line))
    for earlier, later in zip(ordered, ordered[1:], strict=False):
        if later.interval()[0] < earlier.interval()[1]:
            first, second = sorted((earlier, later), key=lambda term: term.line)
            raise CoefficientFileError(
                path,
                second.line,
                f"{_kind(second)[0]!r} intervals of degree {second.n}, order {second.m}"
                f"{_period_words(second)} overlap: this line's"
                f" [{epoch_text(second.interval()[0])}, {epoch_text(second.interval()[1])})"
                f" and line {first.line}'s [{epoch_text(first.interval()[0])},"
                f" {epoch_text(first.interval()[1])}) would both be added where they meet",
            )


@dataclass
class TimeVariableTerms:
    """The time-variable lines of one file, collected while reading and summed at `epoch`."""

    path: str
    version: str
    epoch: dt.datetime
    table: TermTable
    sigma_counts: frozenset[int] = frozenset({0, 2})
    sigma_text: str = "optionally sigma C, sigma S"
    _reference: dict[tuple[int, int], _Term] = field(default_factory=dict)
    _pending: list[_Term] = field(default_factory=list)
    _pieces: dict[tuple[int, int], list[_Term]] = field(default_factory=dict)
    # Per (n, m, kind): the lines of that term (icgem2.0: one per interval).
    _terms: dict[tuple[int, int, str, float | None], list[_Term]] = field(default_factory=dict)
    _sums: tuple[NDArray[np.float64], NDArray[np.float64]] | None = None

    def add(self, line: int, tokens: list[str]) -> None:
        """Record the time-variable line `tokens` read on `line`."""
        term = self._parse(line, tokens)
        self.table.check(line, term.n, term.m, term.s)
        if self.version == "icgem1.0" and term.key == "gfct":
            self.table.add(line, term.n, term.m, term.c, term.s)
            self._reference[(term.n, term.m)] = term
            return
        kind = _kind(term)
        same = self._terms.setdefault((term.n, term.m, *kind), [])
        if self.version == "icgem1.0" and same:
            raise CoefficientFileError(
                self.path,
                line,
                f"repeated {kind[0]!r} term of degree {term.n}, order {term.m}"
                f"{_period_words(term)} (first on line {same[0].line}): terms add up, so a"
                " repeat would count twice",
            )
        if self.version == "icgem2.0" and term.key == "gfct" and not same:
            self.table.mark(line, term.n, term.m)  # present, its value chosen at the epoch
        same.append(term)
        if term.key == "gfct":
            self._pieces.setdefault((term.n, term.m), []).append(term)
        else:
            self._pending.append(term)

    def finish(self) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """Enter the static parts valid at the epoch into the table; return the sums of the
        trend and periodic terms (same shape as the table's matrices).

        Every term is checked first, whatever the epoch: icgem2.0 lines of one term whose
        intervals overlap would both be added where they meet.
        """
        for same in self._terms.values():
            _refuse_overlaps(self.path, same)
        for (n, _m), pieces in self._pieces.items():
            chosen = self._piece_at_epoch(pieces)
            if chosen is not None:
                self.table.enter(chosen.n, chosen.m, chosen.c, chosen.s)
            elif n <= self.table.degree:
                raise self._outside_every_interval(pieces)
        for term in self._pending:
            if self.version == "icgem1.0" and (term.n, term.m) not in self._reference:
                raise CoefficientFileError(
                    self.path,
                    term.line,
                    f"{term.key!r} term of degree {term.n}, order {term.m} has no reference"
                    " epoch: no 'gfct' line (with t0) for this degree and order",
                )
        dC = np.zeros_like(self.table.C)
        dS = np.zeros_like(self.table.S)
        for term in self._pending:
            if 2 <= term.n <= self.table.degree:
                factor = self._factor(term)
                if factor is not None:
                    dC[term.n, term.m] += term.c * factor
                    dS[term.n, term.m] += term.s * factor
        self._sums = dC, dS
        return dC, dS

    def check_sums(self, C: NDArray[np.float64], S: NDArray[np.float64], order: int) -> None:  # noqa: N803 - the field's names
        """Refuse sums at the epoch that overflow, naming the lines of the term."""
        assert self._sums is not None
        dC, dS = self._sums
        with np.errstate(over="ignore", invalid="ignore"):
            bad = ~(np.isfinite(C + dC) & np.isfinite(S + dS))
        bad[:, order + 1 :] = False
        if not bad.any():
            return
        n, m = (int(index) for index in np.argwhere(bad)[0])
        lines = sorted(
            {t.line for t in self._pending if (t.n, t.m) == (n, m)}
            | {t.line for t in self._pieces.get((n, m), [])}
        )
        static = self.table.line_of(n, m)
        listed = ", ".join(str(line) for line in sorted({static, *lines} - {0}))
        raise CoefficientFileError(
            self.path,
            lines[0] if lines else static,
            f"C({n}, {m}) or S({n}, {m}) at epoch {epoch_text(self.epoch)} overflows:"
            f" the sum of the terms on lines {listed} is not finite",
        )

    def _factor(self, term: _Term) -> float | None:
        if self.version == "icgem1.0":
            t0 = self._reference[(term.n, term.m)].t0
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
        cycles = years / term.period
        # Beyond 2^52 cycles a double has no fraction left: the phase would be a guess.
        if not abs(cycles) < 2.0**52:
            raise CoefficientFileError(
                self.path,
                term.line,
                f"period {term.period!r} years is too short for epoch"
                f" {epoch_text(self.epoch)}: {years!r} years after t0 make"
                f" {cycles!r} cycles, whose phase a double cannot hold",
            )
        turns = math.fmod(cycles, 1.0)
        return (
            math.cos(2 * math.pi * turns) if term.key == "acos" else math.sin(2 * math.pi * turns)
        )

    def _piece_at_epoch(self, pieces: list[_Term]) -> _Term | None:
        holding = [p for p in pieces if p.interval()[0] <= self.epoch < p.interval()[1]]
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
        if sigmas not in self.sigma_counts:
            expected = " ".join(names)
            short = "; is the line cut short?" if sigmas < min(self.sigma_counts) else ""
            raise CoefficientFileError(
                self.path,
                line,
                f"a {key!r} line of an {self.version} file holds n, m, C, S, {self.sigma_text},"
                f" then {expected or 'nothing more'}: found {values} values{short}",
            )
        n = parse_count(tokens[1], self.path, line, "degree")
        m = parse_count(tokens[2], self.path, line, "order")
        c = parse_real(tokens[3], self.path, line, f"C({n}, {m})")
        s = parse_real(tokens[4], self.path, line, f"S({n}, {m})")
        # Zero or two sigmas (checked above): zip stops at the tokens there are.
        for name, token in zip(_SIGMA_NAMES, tokens[5 : 5 + sigmas], strict=False):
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
