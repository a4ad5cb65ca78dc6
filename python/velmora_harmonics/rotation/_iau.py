"""The IAU/WGCCRE rotation models, and a uniform rotation given by the user.

    R = outer . R3(W) . R1(pi/2 - delta0) . R3(pi/2 + alpha0)

alpha0, delta0: the north pole's ICRF right ascension and declination; W: the prime
meridian's angle. inner = R1(pi/2 - delta0) . R3(pi/2 + alpha0); outer: the identity, or a
constant frame rotation (the Moon's principal axes).

Time as the reports define it: d days and T Julian centuries (36525 d) from J2000.0
(JD 2451545.0) in TDB; TDB = TT + erfa.dtdb at the geocentre (elong = u = v = 0).

Moon: Archinal et al. (2011), "Report of the IAU Working Group on Cartographic Coordinates and
Rotational Elements: 2009", Celest. Mech. Dyn. Astr. 109, 101-135, Table 2 (the mean-Earth /
polar axis frame). The arguments E1..E13 and the amplitudes agree with NAIF's pck00010.tpc
(BODY3_NUT_PREC_ANGLES in degrees per century = the report's rates x 36525).
Mars: the same report (IAU 2009, no periodic terms); and Archinal et al. (2018), "Report ...:
2015", Celest. Mech. Dyn. Astr. 130:22, with its periodic terms in T (as in pck00011.tpc).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import erfa
import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._model import Decomposition, ModelOnASpan, checked_nodes_span, checked_start, checked_times
from ._time import SECONDS_PER_DAY

_J2000 = 2451545.0
_DAYS_PER_CENTURY = 36525.0
_DEG = math.pi / 180.0
_ARCSEC = _DEG / 3600.0


@dataclass(frozen=True)
class _Periodic:
    """amplitude x sin (or cos) of (phase + rate x time), degrees; rate per day or century."""

    amplitudes: tuple[float, ...]
    phases: tuple[float, ...]
    rates: tuple[float, ...]


@dataclass(frozen=True)
class IauModel:
    """alpha0 = ra[0] + ra[1] T + sum a sin(E); delta0 = dec[0] + dec[1] T + sum a cos(E);
    W = w[0] + w[1] d + w[2] d^2 + sum a sin(E); all in degrees.

    `angles_per_day`: the arguments E advance per day d (the Moon's report) or per century T
    (Mars 2015).
    """

    name: str
    ra: tuple[float, float]
    dec: tuple[float, float]
    w: tuple[float, float, float]
    ra_terms: _Periodic | None = None
    dec_terms: _Periodic | None = None
    w_terms: _Periodic | None = None
    angles_per_day: bool = True


# fmt: off
# E1 .. E13 of the Moon, degrees and degrees per day (Archinal et al. 2011, Table 2).
_MOON_PHASES = (125.045, 250.089, 260.008, 176.625, 357.529, 311.589, 134.963,
                276.617, 34.226, 15.134, 119.743, 239.961, 25.053)
_MOON_RATES = (-0.0529921, -0.1059842, 13.0120009, 13.3407154, 0.9856003, 26.4057084,
               13.0649930, 0.3287146, 1.7484877, -0.1589763, 0.0036096, 0.1643573,
               12.9590088)
MOON_2009 = IauModel(
    name="IAU 2009 (Archinal et al. 2011)",
    ra=(269.9949, 0.0031),
    dec=(66.5392, 0.0130),
    w=(38.3213, 13.17635815, -1.4e-12),
    ra_terms=_Periodic((-3.8787, -0.1204, 0.0700, -0.0172, 0.0, 0.0072, 0.0,
                        0.0, 0.0, -0.0052, 0.0, 0.0, 0.0043), _MOON_PHASES, _MOON_RATES),
    dec_terms=_Periodic((1.5419, 0.0239, -0.0278, 0.0068, 0.0, -0.0029, 0.0009,
                         0.0, 0.0, 0.0008, 0.0, 0.0, -0.0009), _MOON_PHASES, _MOON_RATES),
    w_terms=_Periodic((3.5610, 0.1208, -0.0642, 0.0158, 0.0252, -0.0066, -0.0047,
                       -0.0046, 0.0028, 0.0052, 0.0040, 0.0019, -0.0044),
                      _MOON_PHASES, _MOON_RATES),
)

MARS_2009 = IauModel(
    name="IAU 2009 (Archinal et al. 2011)",
    ra=(317.68143, -0.1061),
    dec=(52.88650, -0.0609),
    w=(176.630, 350.89198226, 0.0),
)

# Archinal et al. (2018), Table 2: the arguments in degrees and degrees per century T.
MARS_2015 = IauModel(
    name="IAU 2015 (Archinal et al. 2018)",
    ra=(317.269202, -0.10927547),
    dec=(54.432516, -0.05827105),
    w=(176.049863, 350.891982443297, 0.0),
    ra_terms=_Periodic((0.000068, 0.000238, 0.000052, 0.000009, 0.419057),
                       (198.991226, 226.292679, 249.663391, 266.183510, 79.398797),
                       (19139.4819985, 38280.8511281, 57420.7251593, 76560.6367950,
                        0.5042615)),
    dec_terms=_Periodic((0.000051, 0.000141, 0.000031, 0.000005, 1.591274),
                        (122.433576, 43.058401, 57.663379, 79.476401, 166.325722),
                        (19139.9407476, 38280.8753272, 57420.7517205, 76560.6495004,
                         0.5042615)),
    w_terms=_Periodic((0.000145, 0.000157, 0.000040, 0.000001, 0.000001, 0.584542),
                      (129.071773, 36.352167, 56.668646, 67.364003, 104.792680, 95.391654),
                      (19140.0328244, 38281.0473591, 57420.9295360, 76560.2552215,
                       95700.4387578, 0.5042615)),
    angles_per_day=False,
)

# DE421's mean-Earth -> principal-axis rotation, from JPL's lunar frame kernel moon_080317.tf
# (Williams, Boggs and Folkner 2008, JPL IOM 335-JW,DB,WF-20080314-001): MOON_ME_DE421 is a
# TK frame relative to MOON_PA_DE421 with ANGLES (67.92, 78.56, 0.30) arcsec about AXES
# (3, 2, 1). SPICE (frames required reading; checked with spiceypy's pxform on that TK
# definition, and again in the tests) makes that the matrix taking ME vectors to PA vectors:
#     v_PA = R3(67.92") . R2(78.56") . R1(0.30") . v_ME
# (ERFA's axis-turning sense); its angle is 0.0288473 deg, as the kernel's comments state.
DE421_ME_TO_PA_ARCSEC = (67.92, 78.56, 0.30)
# fmt: on


def de421_me_to_pa() -> NDArray[np.float64]:
    """The constant 3x3 matrix v_PA = M v_ME of DE421."""
    a3, a2, a1 = (angle * _ARCSEC for angle in DE421_ME_TO_PA_ARCSEC)
    m = erfa.rx(a1, np.eye(3))  # R1 first, then R2, then R3 on the left
    m = erfa.ry(a2, m)
    return np.asarray(erfa.rz(a3, m), dtype=np.float64)


def pole_matrix(ra: NDArray[np.float64], dec: NDArray[np.float64]) -> NDArray[np.float64]:
    """(k, 3, 3): R1(pi/2 - dec) . R3(pi/2 + ra); radians."""
    k = np.broadcast(ra, dec).shape
    m = erfa.rz(np.pi / 2 + ra, np.broadcast_to(np.eye(3), (*k, 3, 3)))
    return np.asarray(erfa.rx(np.pi / 2 - dec, m), dtype=np.float64)


def _series(terms: _Periodic | None, time: NDArray[np.float64], sine: bool) -> NDArray[np.float64]:
    """sum a sin(phase + rate time) (or cos), degrees."""
    out = np.zeros_like(time)
    if terms is None:
        return out
    wave = np.sin if sine else np.cos
    for a, phase, rate in zip(terms.amplitudes, terms.phases, terms.rates, strict=True):
        if a != 0.0:
            out += a * wave(_DEG * (phase + rate * time))
    return out


class IauRotation(ModelOnASpan):
    """A body's IAU model over [0, span_seconds] TT seconds from start_tt.

    The angle is W unwrapped from the start: W(start) reduced to [0, 360) degrees plus W's
    change since start, the change computed from the days elapsed (never from two large
    values of d), so the angle holds to ~1e-12 rad over decades.
    """

    def __init__(
        self,
        body: str,
        model: IauModel,
        start_tt: tuple[float, float],
        span_seconds: float,
        outer: NDArray[np.float64] | None = None,
        frame: str = "",
    ) -> None:
        self._start_tt = checked_start(start_tt, span_seconds)
        self._model = model
        self._span = float(span_seconds)
        self._outer = np.eye(3) if outer is None else outer
        self._name = f"{body} ({model.name}{', ' + frame if frame else ''})"
        # d at the start as whole days + fraction, both TDB.
        tdb_minus_tt0 = float(erfa.dtdb(*self._start_tt, 0.0, 0.0, 0.0, 0.0))
        self._tdb_minus_tt0 = tdb_minus_tt0
        days = (self._start_tt[0] - _J2000) + (self._start_tt[1] + tdb_minus_tt0 / SECONDS_PER_DAY)
        self._d0_whole = math.floor(days)
        self._d0_fraction = days - self._d0_whole
        rate = model.w[1]
        # W(start) mod 360: rate x whole days is the one large product, rounded once.
        w0 = (
            math.fmod(rate * self._d0_whole, 360.0)
            + rate * self._d0_fraction
            + model.w[0]
            + model.w[2] * days * days
        )
        self._w0_deg = math.fmod(w0, 360.0) % 360.0
        self._w0_periodic = float(_series(model.w_terms, self._angle_time(np.zeros(1)), True)[0])

    @property
    def nominal_rate(self) -> float:
        """W's secular rate, rad per second (of TDB; TT's differs by ~1e-8 relative)."""
        return self._model.w[1] * _DEG / SECONDS_PER_DAY

    def _elapsed_days(self, t: NDArray[np.float64]) -> NDArray[np.float64]:
        """TDB days since start: TT seconds plus the change of TDB - TT."""
        tt2 = self._start_tt[1] + t / SECONDS_PER_DAY
        tdb_minus_tt = np.asarray(erfa.dtdb(self._start_tt[0], tt2, 0.0, 0.0, 0.0, 0.0))
        return (t + (tdb_minus_tt - self._tdb_minus_tt0)) / SECONDS_PER_DAY

    def _angle_time(self, elapsed: NDArray[np.float64]) -> NDArray[np.float64]:
        """The periodic arguments' time: d, or T."""
        d = (self._d0_whole + self._d0_fraction) + elapsed
        return d if self._model.angles_per_day else d / _DAYS_PER_CENTURY

    def decompose(self, tt_seconds: ArrayLike) -> Decomposition:
        """outer = the model's constant frame rotation, angle = W, inner = the pole's matrix.

        Raises:
            ValueError: a time not finite or outside [0, span_seconds].
        """
        t = checked_times(tt_seconds, self._span)
        model = self._model
        elapsed = self._elapsed_days(t)
        d = (self._d0_whole + self._d0_fraction) + elapsed
        centuries = d / _DAYS_PER_CENTURY
        when = self._angle_time(elapsed)
        ra = model.ra[0] + model.ra[1] * centuries + _series(model.ra_terms, when, True)
        dec = model.dec[0] + model.dec[1] * centuries + _series(model.dec_terms, when, False)
        d0 = self._d0_whole + self._d0_fraction
        # W(t) - W(start): the linear and quadratic terms' change, and the periodic ones'.
        dw = (
            model.w[1] * elapsed
            + model.w[2] * elapsed * (2.0 * d0 + elapsed)
            + (_series(model.w_terms, when, True) - self._w0_periodic)
        )
        angle = _DEG * (self._w0_deg + self._w0_periodic) + _DEG * dw
        k = t.size
        return Decomposition(
            outer=np.broadcast_to(self._outer, (k, 3, 3)).copy(),
            angle=angle,
            inner=pole_matrix(_DEG * ra, _DEG * dec),
        )

    def nodes(self, span_seconds: float) -> NDArray[np.float64]:
        """None: the model is smooth."""
        checked_nodes_span(span_seconds, self._span)
        return np.empty(0, dtype=np.float64)


class UniformRotation(ModelOnASpan):
    """A fixed pole (ra, dec, rad) and W = angle_at_start + rate t (rad, rad/s of TT)."""

    def __init__(
        self,
        start_tt: tuple[float, float],
        span_seconds: float,
        *,
        pole_ra: float,
        pole_dec: float,
        angle_at_start: float,
        rate: float,
    ) -> None:
        self._start_tt = checked_start(start_tt, span_seconds)
        values = {
            "pole_ra": pole_ra,
            "pole_dec": pole_dec,
            "angle_at_start": angle_at_start,
            "rate": rate,
        }
        for key, value in values.items():
            if isinstance(value, bool) or not isinstance(value, (int, float, np.floating)):
                raise TypeError(f"uniform: {key} must be a real number, got {type(value).__name__}")
            if not math.isfinite(value):
                raise ValueError(f"uniform: {key}={value!r} must be finite")
        if abs(pole_dec) > math.pi / 2:
            raise ValueError(f"uniform: pole_dec={pole_dec!r} rad lies outside [-pi/2, pi/2]")
        self._span = float(span_seconds)
        self._angle0 = float(angle_at_start)
        self._rate = float(rate)
        self._inner = pole_matrix(np.array(float(pole_ra)), np.array(float(pole_dec)))
        self._name = (
            f"uniform (pole ra {pole_ra!r} rad, dec {pole_dec!r} rad; angle {angle_at_start!r}"
            f" rad at start, rate {rate!r} rad/s)"
        )

    @property
    def nominal_rate(self) -> float:
        return self._rate

    def decompose(self, tt_seconds: ArrayLike) -> Decomposition:
        t = checked_times(tt_seconds, self._span)
        k = t.size
        return Decomposition(
            outer=np.broadcast_to(np.eye(3), (k, 3, 3)).copy(),
            angle=self._angle0 + self._rate * t,
            inner=np.broadcast_to(self._inner, (k, 3, 3)).copy(),
        )

    def nodes(self, span_seconds: float) -> NDArray[np.float64]:
        checked_nodes_span(span_seconds, self._span)
        return np.empty(0, dtype=np.float64)
