"""The Earth orientation parameters of IERS `finals2000A.all`, as astropy-iers-data ships it.

Columns (1-based bytes, from the file's ReadMe): MJD 8-15 (UTC, one row a day); Bulletin A:
polar motion flag 17, x 19-27 and y 38-46 (arcsec), UT1-UTC 59-68 (s), dX 98-106 and dY
117-125 (mas, IAU 2000A); Bulletin B: x 135-144, y 145-154 (arcsec), UT1-UTC 155-165 (s),
dX 166-175, dY 176-185 (mas).

Combined as astropy's IERS_A combines the same file: rows without a Bulletin A UT1-UTC or
polar-motion flag (the empty rows at the end) are dropped; each quantity takes Bulletin B
where B gives it (x and y together, dX and dY together) and Bulletin A otherwise. (astropy's
IERS_Auto goes one step further and replaces the B columns by the separate EOP C04 file;
this table is finals2000A alone.) Bulletin A's dX, dY predictions stop months before its
UT1 and polar-motion predictions; past them dX = dY = 0, the IAU 2006/2000A model alone,
a difference below 2e-9 rad (about 0.4 mas).

UT1-UTC jumps by a second at each leap second; the table keeps UT1-TAI, which is smooth,
with TAI-UTC from ERFA. Loading checks that the two agree (no jump left in UT1-TAI), so a
leap second that ERFA did not know of cannot pass silently.

Interpolation: 4-point Lagrange, as the IERS's interp.f (Gazette 13) interpolates these
series, without its sub-daily tidal terms; the argument is TT. Between rows j and j+1 the
cubic through rows j-1 .. j+2 (the first or last four at the table's ends): continuous at
the rows, exact at them, with a kink in its derivative there, so the rows are the model's
nodes. Compared with linear interpolation (astropy's choice) it follows the fortnightly
tidal term of UT1 (about 0.8 ms) instead of cutting its curvature (up to ~0.02 ms, 1.5e-9 rad).
"""

from __future__ import annotations

import functools
import math
import warnings
from dataclasses import dataclass
from importlib import metadata

import astropy_iers_data
import erfa
import numpy as np
from numpy.typing import NDArray

from ._time import SECONDS_PER_DAY

FILE_NAME = "finals2000A.all"
_MJD_ZERO = 2400000.5
_TT_MINUS_TAI = 32.184  # s
_ARCSEC = math.pi / (180.0 * 3600.0)
_MAS = _ARCSEC / 1000.0
# A day's change of UT1-TAI is a few ms; a missed leap second is a whole second.
_LARGEST_DAILY_STEP = 0.1  # s


@dataclass(frozen=True)
class EopTable:
    """The combined table, one entry per daily row, all in SI units and radians.

    Attributes:
        path: the file read.
        version: astropy-iers-data's version.
        mjd: the rows' dates, MJD at 0h UTC.
        tai_minus_utc: s, ERFA's TAI-UTC at each row.
        ut1_minus_tai: s.
        xp, yp: polar motion, rad.
        dx, dy: celestial pole offsets with respect to IAU 2006/2000A, rad.
        last_bulletin_b_mjd: the last row whose UT1-UTC comes from Bulletin B.
        first_prediction_mjd: the first row predicted (flag P) in UT1 or polar motion.
        last_pole_offset_mjd: the last row with dX, dY.
    """

    path: str
    version: str
    mjd: NDArray[np.float64]
    tai_minus_utc: NDArray[np.float64]
    ut1_minus_tai: NDArray[np.float64]
    xp: NDArray[np.float64]
    yp: NDArray[np.float64]
    dx: NDArray[np.float64]
    dy: NDArray[np.float64]
    last_bulletin_b_mjd: float
    first_prediction_mjd: float
    last_pole_offset_mjd: float

    def node_seconds(self, since_tt: tuple[float, float]) -> NDArray[np.float64]:
        """Each row's instant (0h UTC) in TT seconds after the TT date `since_tt`."""
        whole_days = (_MJD_ZERO - since_tt[0]) + self.mjd  # exact: whole and half days
        return (
            whole_days * SECONDS_PER_DAY
            + (self.tai_minus_utc + _TT_MINUS_TAI)
            - since_tt[1] * SECONDS_PER_DAY
        )


def mjd_iso(mjd: float) -> str:
    """An MJD at 0h UTC as an ISO 8601 date."""
    year, month, day, _ = erfa.jd2cal(_MJD_ZERO, mjd)
    return f"{int(year):04d}-{int(month):02d}-{int(day):02d}"


def _column(lines: list[str], first: int, last: int) -> NDArray[np.float64]:
    """Bytes first..last (1-based, inclusive) of each line as floats, blanks as NaN."""
    out = np.full(len(lines), np.nan)
    for i, line in enumerate(lines):
        text = line[first - 1 : last].strip()
        if text:
            try:
                out[i] = float(text)
            except ValueError:
                raise ValueError(
                    f"{FILE_NAME}, line {i + 1}, bytes {first}-{last}: {text!r} is not a number"
                ) from None
    return out


@functools.lru_cache(maxsize=1)
def eop_table() -> EopTable:
    """The combined table of the installed astropy-iers-data, read once."""
    path = astropy_iers_data.IERS_A_FILE
    with open(path, encoding="ascii") as file:
        lines = file.read().splitlines()
    flags_pm = [line[16:17] for line in lines]
    flags_ut1 = [line[57:58] for line in lines]
    ut1_a = _column(lines, 59, 68)
    keep = np.isfinite(ut1_a) & np.array([flag.strip() != "" for flag in flags_pm])
    rows = [line for line, k in zip(lines, keep, strict=True) if k]
    mjd = _column(rows, 8, 15)
    if not (len(rows) > 4 and np.all(np.diff(mjd) == 1.0)):
        raise ValueError(f"{path}: the rows kept are not one a day")

    ut1_b = _column(rows, 155, 165)
    ut1_utc = np.where(np.isfinite(ut1_b), ut1_b, ut1_a[keep])
    x_b, y_b = _column(rows, 135, 144), _column(rows, 145, 154)
    pm_b = np.isfinite(x_b) & np.isfinite(y_b)
    xp = np.where(pm_b, x_b, _column(rows, 19, 27)) * _ARCSEC
    yp = np.where(pm_b, y_b, _column(rows, 38, 46)) * _ARCSEC
    dx_b, dy_b = _column(rows, 166, 175), _column(rows, 176, 185)
    nut_b = np.isfinite(dx_b) & np.isfinite(dy_b)
    dx = np.where(nut_b, dx_b, _column(rows, 98, 106))
    dy = np.where(nut_b, dy_b, _column(rows, 117, 125))
    have_offsets = np.isfinite(dx) & np.isfinite(dy)
    dx = np.where(have_offsets, dx, 0.0) * _MAS
    dy = np.where(have_offsets, dy, 0.0) * _MAS

    year, month, day, _ = erfa.jd2cal(_MJD_ZERO, mjd)
    with warnings.catch_warnings():
        # Rows after ERFA's leap-second table's nominal end: TAI-UTC held (see _time).
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        tai_utc = np.asarray(erfa.dat(year, month, day, 0.0), dtype=np.float64)
    ut1_tai = ut1_utc - tai_utc
    steps = np.abs(np.diff(ut1_tai))
    if steps.max() > _LARGEST_DAILY_STEP:
        at = mjd_iso(float(mjd[int(np.argmax(steps)) + 1]))
        raise RuntimeError(
            f"{path}: UT1-TAI jumps at {at}: ERFA's leap seconds (pyerfa {erfa.__version__})"
            " and the IERS table disagree; install the pinned pyerfa and astropy-iers-data"
        )

    kept_pm_flags = [f for f, k in zip(flags_pm, keep, strict=True) if k]
    kept_ut1_flags = [f for f, k in zip(flags_ut1, keep, strict=True) if k]
    predicted = [p == "P" or u == "P" for p, u in zip(kept_pm_flags, kept_ut1_flags, strict=True)]
    from_b = np.flatnonzero(np.isfinite(ut1_b))
    return EopTable(
        path=path,
        version=metadata.version("astropy-iers-data"),
        mjd=mjd,
        tai_minus_utc=tai_utc,
        ut1_minus_tai=ut1_tai,
        xp=xp,
        yp=yp,
        dx=dx,
        dy=dy,
        last_bulletin_b_mjd=float(mjd[from_b[-1]]) if from_b.size else math.nan,
        first_prediction_mjd=float(mjd[predicted.index(True)]) if any(predicted) else math.nan,
        last_pole_offset_mjd=float(mjd[np.flatnonzero(have_offsets)[-1]]),
    )


def lagrange4(
    nodes: NDArray[np.float64], values: NDArray[np.float64], at: NDArray[np.float64]
) -> NDArray[np.float64]:
    """4-point Lagrange interpolation of values (n, m) over increasing nodes (n,) at `at` (k,).

    Between nodes j and j+1 the cubic through nodes j-1 .. j+2, the window moved inward at
    the ends; `at` must lie within [nodes[0], nodes[-1]]. Returns (k, m).
    """
    n = nodes.size
    j = np.searchsorted(nodes, at, side="right") - 1
    first = np.clip(j - 1, 0, n - 4)
    window = first[:, None] + np.arange(4)  # (k, 4)
    x = nodes[window]
    # l_i(at) = prod_{k != i} (at - x_k) / (x_i - x_k)
    weights = np.ones((at.size, 4))
    for i in range(4):
        for k in range(4):
            if k != i:
                weights[:, i] *= (at - x[:, k]) / (x[:, i] - x[:, k])
    result: NDArray[np.float64] = np.einsum("ki,kim->km", weights, values[window])
    return result
