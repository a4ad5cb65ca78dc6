"""GCRS -> ITRS per the IERS Conventions (2010): IAU 2006/2000A, CIO based, with the IERS table.

    R(t) = W(t) . R3(ERA(t)) . Q(t)^T          (ERFA's c2tcio)

    Q^T  = c2ixys(X + dX, Y + dY, s)   X, Y, s from xys06a at TT      -> `inner`
    ERA  = era00 at UT1                UT1 = TT - 32.184 s + (UT1-TAI) -> `angle`
    W    = pom00(xp, yp, s')           s' = sp00 at TT                -> `outer`

dX, dY, xp, yp and UT1-TAI are the table's (`_eop_table`), interpolated in TT.

The angle is ERA unwrapped from the start: ERA is linear in UT1,
ERA = 2 pi (0.7790572732640 + 1.00273781191135448 Tu), so
angle(t) = ERA(start) + 2 pi 1.00273781191135448 dUT1(t), with dUT1 the UT1 days elapsed, got
from t and the change of UT1-TAI (never from two large Julian dates), which keeps it to about
1e-12 rad over years.
"""

from __future__ import annotations

import math

import erfa
import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._eop_table import FILE_NAME, eop_table, lagrange4, mjd_iso
from ._model import Decomposition, ModelOnASpan, checked_nodes_span, checked_start, checked_times
from ._time import SECONDS_PER_DAY, tt_iso

# ERA's rate in turns per UT1 day (IERS Conventions 2010, eq. 5.15).
_ERA_TURNS_PER_DAY = 1.00273781191135448
_TT_MINUS_TAI = 32.184  # s
# A span that ends on the table's last row, its end computed through other two-part dates,
# can land a few 1e-11 s beyond it.
_ROUNDING = 1e-6  # s


class EarthRotation(ModelOnASpan):
    """GCRS -> ITRS over [0, span_seconds] TT seconds from start_tt (a two-part Julian date).

    Raises:
        ValueError: a span not finite and positive, or one reaching outside the IERS table
            (the message names the table's first or last date).
    """

    def __init__(self, start_tt: tuple[float, float], span_seconds: float) -> None:
        self._start_tt = checked_start(start_tt, span_seconds)
        table = eop_table()
        self._span = float(span_seconds)
        nodes = table.node_seconds(self._start_tt)
        where = f"the IERS table {FILE_NAME} (astropy-iers-data {table.version})"
        if nodes[0] > _ROUNDING:
            raise ValueError(
                f"earth: the span starts at {tt_iso(self._start_tt)} UTC, before"
                f" {mjd_iso(table.mjd[0])}, the first date of {where}"
            )
        if nodes[-1] < self._span - _ROUNDING:
            end = (self._start_tt[0], self._start_tt[1] + self._span / SECONDS_PER_DAY)
            raise ValueError(
                f"earth: the span ends at {tt_iso(end)} UTC, after {mjd_iso(table.mjd[-1])}"
                f", the last date (prediction) of {where}"
            )
        # Only the rows the span's interpolation reaches (two either side).
        first = max(int(np.searchsorted(nodes, 0.0, side="right")) - 3, 0)
        last = min(int(np.searchsorted(nodes, self._span, side="left")) + 3, nodes.size)
        self._nodes = nodes[first:last]
        self._values = np.stack(
            [
                table.ut1_minus_tai[first:last],
                table.xp[first:last],
                table.yp[first:last],
                table.dx[first:last],
                table.dy[first:last],
            ],
            axis=1,
        )
        self._ut1_tai_start = float(self._eop(np.zeros(1))[0, 0])
        # UT1 at start = TT - 32.184 s + (UT1-TAI)
        ut1_start = self._start_tt[1] + (self._ut1_tai_start - _TT_MINUS_TAI) / SECONDS_PER_DAY
        self._era_start = float(erfa.era00(self._start_tt[0], ut1_start))
        self._name = f"earth (IERS 2010: IAU 2006/2000A, CIO based; {where})"

    @property
    def nominal_rate(self) -> float:
        """ERA's rate, rad per second (of UT1, which differs from TT's by ~1e-8)."""
        return 2.0 * math.pi * _ERA_TURNS_PER_DAY / SECONDS_PER_DAY

    def _eop(self, t: NDArray[np.float64]) -> NDArray[np.float64]:
        """(k, 5): UT1-TAI (s), xp, yp, dX, dY (rad) at t."""
        return lagrange4(self._nodes, self._values, t)

    def decompose(self, tt_seconds: ArrayLike) -> Decomposition:
        """outer = polar motion W, angle = ERA (unwrapped), inner = Q^T at each time.

        Raises:
            ValueError: a time not finite or outside [0, span_seconds].
        """
        t = checked_times(tt_seconds, self._span)
        eop = self._eop(t)
        ut1_tai, xp, yp, dx, dy = eop.T
        tt1 = np.full(t.shape, self._start_tt[0])
        tt2 = self._start_tt[1] + t / SECONDS_PER_DAY
        x, y, s = erfa.xys06a(tt1, tt2)
        inner = erfa.c2ixys(x + dx, y + dy, s)
        outer = erfa.pom00(xp, yp, erfa.sp00(tt1, tt2))
        ut1_days = (t + (ut1_tai - self._ut1_tai_start)) / SECONDS_PER_DAY
        angle = self._era_start + 2.0 * math.pi * (ut1_days * _ERA_TURNS_PER_DAY)
        return Decomposition(
            outer=np.asarray(outer, dtype=np.float64),
            angle=np.asarray(angle, dtype=np.float64),
            inner=np.asarray(inner, dtype=np.float64),
        )

    def nodes(self, span_seconds: float) -> NDArray[np.float64]:
        """The table's rows (0h UTC each day) inside (0, span_seconds), TT seconds since start."""
        checked_nodes_span(span_seconds, self._span)
        inside = (self._nodes > 0.0) & (self._nodes < span_seconds)
        return np.array(self._nodes[inside], dtype=np.float64)
