"""velmora_harmonics.rotation: the rotation models against independent evaluations.

Earth: the matrix against ERFA's c2tcio assembled here, step by step, from Earth orientation
values that this file reads from the same finals2000A.all with its own code (B columns where
given, A beyond, as astropy combines them) and interpolates with its own Neville scheme over
the same four rows, in TAI (UT1-TAI, so leap seconds are no jump). Precession-nutation comes
from pnm06a + bpn2xy + s06, UT1 from taiut1. Moon and Mars: the IAU series typed again here
from the reports and evaluated in mpmath at 30 digits, the matrix built with this file's own
R1 and R3. The DE421 principal-axis rotation: SPICE's own reading of moon_080317.tf's frame
definition, through spiceypy.

The angle between two rotations is that of Ra^T Rb: ||Q - Q^T||_F = 2 sqrt(2) sin(angle).
"""

from __future__ import annotations

import datetime as dt
import math

import astropy_iers_data
import erfa
import mpmath
import numpy as np
import pytest
from velmora_harmonics.rotation import rotation_model, tt_span, utc_to_tt
from velmora_harmonics.rotation._iau import de421_me_to_pa

SEED = 20260214
J2000 = 2451545.0
MJD0 = 2400000.5
DAY = 86400.0


def angle_between(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    q = np.swapaxes(a, -1, -2) @ b
    skew = q - np.swapaxes(q, -1, -2)
    return np.arcsin(np.minimum(np.linalg.norm(skew, axis=(-2, -1)) / (2.0 * math.sqrt(2.0)), 1.0))


def rot1(a: float) -> np.ndarray:
    c, s = math.cos(a), math.sin(a)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, s], [0.0, -s, c]])


def rot3(a: float) -> np.ndarray:
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])


# ---------------------------------------------------------------- Earth orientation, read here


class Finals:
    """finals2000A.all: per row MJD (UTC), TAI-UTC, UT1-TAI (s), x, y (arcsec), dX, dY (mas)."""

    def __init__(self) -> None:
        def number(text: str) -> float:
            return float(text) if text.strip() else math.nan

        rows = []
        with open(astropy_iers_data.IERS_A_FILE) as file:
            for line in file:
                line = line.rstrip("\n").ljust(185)
                ut1_a = number(line[58:68])
                if math.isnan(ut1_a) or not line[16].strip():
                    continue  # the empty rows at the end
                mjd = float(line[7:15])
                x_a, y_a = number(line[18:27]), number(line[37:46])
                dx_a, dy_a = number(line[97:106]), number(line[116:125])
                x_b, y_b, ut1_b = (
                    number(line[134:144]),
                    number(line[144:154]),
                    number(line[154:165]),
                )
                dx_b, dy_b = number(line[165:175]), number(line[175:185])
                ut1 = ut1_a if math.isnan(ut1_b) else ut1_b
                x, y = (x_a, y_a) if math.isnan(x_b + y_b) else (x_b, y_b)
                dx, dy = (dx_a, dy_a) if math.isnan(dx_b + dy_b) else (dx_b, dy_b)
                if math.isnan(dx + dy):
                    dx, dy = 0.0, 0.0  # past Bulletin A's pole offsets: the model alone
                date = dt.date(1858, 11, 17) + dt.timedelta(days=int(mjd))
                tai_utc = erfa.dat(date.year, date.month, date.day, 0.0)
                rows.append((mjd, tai_utc, ut1 - tai_utc, x, y, dx, dy))
        self.rows = np.array(rows)
        self.first_date = dt.date(1858, 11, 17) + dt.timedelta(days=int(self.rows[0, 0]))
        self.last_date = dt.date(1858, 11, 17) + dt.timedelta(days=int(self.rows[-1, 0]))
        # Interpolation argument: the rows' TAI as MJD (0h UTC + TAI-UTC).
        self.tai_mjd = self.rows[:, 0] + self.rows[:, 1] / DAY

    def at_tai(self, tai_mjd: float) -> np.ndarray:
        """UT1-TAI, x, y, dX, dY by Neville's scheme over the four rows around tai_mjd."""
        n = len(self.tai_mjd)
        j = int(np.searchsorted(self.tai_mjd, tai_mjd, side="right")) - 1
        lo = min(max(j - 1, 0), n - 4)
        xs = self.tai_mjd[lo : lo + 4]
        p = [self.rows[lo + i, 2:].copy() for i in range(4)]
        for level in range(1, 4):
            for i in range(4 - level):
                p[i] = ((tai_mjd - xs[i + level]) * p[i] + (xs[i] - tai_mjd) * p[i + 1]) / (
                    xs[i] - xs[i + level]
                )
        return p[0]


@pytest.fixture(scope="module")
def finals() -> Finals:
    return Finals()


def reference_c2t(finals: Finals, tt1: float, tt2: float) -> np.ndarray:
    """GCRS -> ITRS by ERFA, CIO based, with this file's Earth orientation values."""
    tai1, tai2 = erfa.tttai(tt1, tt2)
    ut1_tai, xp, yp, dx, dy = finals.at_tai((tai1 - MJD0) + tai2)
    arcsec = math.pi / 648000.0
    x, y = erfa.bpn2xy(erfa.pnm06a(tt1, tt2))
    s = erfa.s06(tt1, tt2, x, y)
    rc2i = erfa.c2ixys(x + dx * arcsec / 1000.0, y + dy * arcsec / 1000.0, s)
    era = erfa.era00(*erfa.taiut1(tai1, tai2, ut1_tai))
    rpom = erfa.pom00(xp * arcsec, yp * arcsec, erfa.sp00(tt1, tt2))
    return np.asarray(erfa.c2tcio(rc2i, era, rpom))


def earth_spans(finals: Finals) -> list[tuple[float, float, float]]:
    """(TT start: whole days, fraction; length s): random spans from 2000 to the table's end,
    and fixed ones across a leap second, at the table's last rows and over two years."""
    rng = np.random.default_rng(SEED)
    j2000_tt = (2451544.5, 0.5)
    last_tt = MJD0 + finals.rows[-1, 0] + (finals.rows[-1, 1] + 32.184) / DAY
    spans = []
    for _ in range(12):
        length = float(rng.uniform(3600.0, 40.0 * DAY))
        start = float(rng.uniform(j2000_tt[0] + j2000_tt[1], last_tt - length / DAY - 1e-6))
        spans.append((math.floor(start), start - math.floor(start), length))
    # Across the leap second at the end of 2016, and up to the table's last row.
    spans.append((2457753.5, 0.3, 2.0 * DAY))
    last_day = MJD0 - 0.5 + finals.rows[-1, 0]
    spans.append((last_day - 3.0, 0.5 + (finals.rows[-1, 1] + 32.184) / DAY, 3.0 * DAY))
    spans.append((2460310.5, 0.0, 2.0 * 365.25 * DAY))
    return spans


def test_earth_matches_erfa_with_the_same_table(finals: Finals) -> None:
    rng = np.random.default_rng(SEED + 1)
    worst = 0.0
    count = 0
    for whole, fraction, length in earth_spans(finals):
        model = rotation_model("earth", (whole, fraction), length)
        nodes = model.nodes(length)
        t = np.concatenate([[0.0, length], rng.uniform(0.0, length, 6), nodes[:3]])
        mine = model.decompose(t).matrices()
        for k, seconds in enumerate(t):
            reference = reference_c2t(finals, whole, fraction + seconds / DAY)
            worst = max(worst, float(angle_between(mine[k], reference)))
            count += 1
    assert count > 100
    # The promise is 5e-9 rad; the same models and table agree to ~1e-12, and faults that
    # can stay under 5e-9 (dX, dY left out: 4.7e-9 here; linear interpolation: 2.5e-9;
    # Bulletin A where B is given: typically ~1e-9) are caught only by a bound well below.
    assert worst < 1e-10, f"largest angle {worst:.3e} rad over {count} epochs"


def test_earth_decomposition_composes_as_erfa_c2tcio() -> None:
    model = rotation_model("earth", (2460400.5, 0.25), 10.0 * DAY)
    t = np.linspace(0.0, 10.0 * DAY, 17)
    parts = model.decompose(t)
    composed = parts.matrices()
    for k in range(t.size):
        by_erfa = erfa.c2tcio(parts.inner[k], parts.angle[k], parts.outer[k])
        assert np.abs(composed[k] - by_erfa).max() < 1e-15
    # The angle is unwrapped: it only grows, at about the nominal rate.
    rates = np.diff(parts.angle) / np.diff(t)
    assert np.all(np.abs(rates / model.nominal_rate - 1.0) < 1e-7)


def test_earth_angle_is_era_unwrapped_over_two_years(finals: Finals) -> None:
    start = (2460310.5, 0.125)
    length = 2.0 * 365.25 * DAY
    model = rotation_model("earth", start, length)
    t = np.linspace(0.0, length, 41)
    angle = model.decompose(t).angle
    for k, seconds in enumerate(t):
        tt2 = start[1] + seconds / DAY
        tai1, tai2 = erfa.tttai(start[0], tt2)
        ut1_tai = finals.at_tai((tai1 - MJD0) + tai2)[0]
        era = erfa.era00(*erfa.taiut1(tai1, tai2, ut1_tai))
        wrapped = math.remainder(angle[k] - era, 2.0 * math.pi)
        assert abs(wrapped) < 2e-12, (k, wrapped)
    turns = (angle[-1] - angle[0]) / (2.0 * math.pi)
    assert 732.0 < turns < 734.0


def test_earth_nodes_are_the_table_rows() -> None:
    start = utc_to_tt("start", "2024-03-10T12:00:00")
    model = rotation_model("earth", start, 10.0 * DAY)
    nodes = model.nodes(10.0 * DAY)
    assert nodes.size == 10
    np.testing.assert_allclose(nodes, 43200.0 + DAY * np.arange(10), rtol=0, atol=1e-6)
    assert model.nodes(DAY).size == 1
    with pytest.raises(ValueError, match="at most the model's span"):
        model.nodes(11.0 * DAY)


@pytest.mark.parametrize(
    ("start", "end", "named"),
    [
        ("last", "after", "last"),
        ("before", "first", "first"),
    ],
)
def test_earth_outside_the_table_names_its_date(
    finals: Finals, start: str, end: str, named: str
) -> None:
    if start == "last":
        begin = dt.datetime.combine(finals.last_date, dt.time(), dt.timezone.utc) - dt.timedelta(
            days=3
        )
        finish = begin + dt.timedelta(days=3, seconds=1)
        date = finals.last_date
    else:
        begin = dt.datetime.combine(finals.first_date, dt.time(), dt.timezone.utc) - dt.timedelta(
            seconds=1
        )
        finish = begin + dt.timedelta(days=2)
        date = finals.first_date
    start_tt, length = tt_span(begin, finish)
    with pytest.raises(ValueError, match=f"{named} date.*finals2000A") as error:
        rotation_model("earth", start_tt, length)
    assert date.isoformat() in str(error.value)


# ---------------------------------------------------------------- the IAU models, typed again

# (phase deg, rate deg/day, ra amplitude, dec amplitude, W amplitude) for E1 .. E13,
# Archinal et al. (2011), Table 2.
# fmt: off
MOON_TERMS = [
    ("125.045", "-0.0529921", "-3.8787", "1.5419", "3.5610"),
    ("250.089", "-0.1059842", "-0.1204", "0.0239", "0.1208"),
    ("260.008", "13.0120009", "0.0700", "-0.0278", "-0.0642"),
    ("176.625", "13.3407154", "-0.0172", "0.0068", "0.0158"),
    ("357.529", "0.9856003", "0", "0", "0.0252"),
    ("311.589", "26.4057084", "0.0072", "-0.0029", "-0.0066"),
    ("134.963", "13.0649930", "0", "0.0009", "-0.0047"),
    ("276.617", "0.3287146", "0", "0", "-0.0046"),
    ("34.226", "1.7484877", "0", "0", "0.0028"),
    ("15.134", "-0.1589763", "-0.0052", "0.0008", "0.0052"),
    ("119.743", "0.0036096", "0", "0", "0.0040"),
    ("239.961", "0.1643573", "0", "0", "0.0019"),
    ("25.053", "12.9590088", "0.0043", "-0.0009", "-0.0044"),
]
# Archinal et al. (2018), Table 2, Mars: (amplitude, phase deg, rate deg/century).
MARS_2015_RA = [
    ("0.000068", "198.991226", "19139.4819985"),
    ("0.000238", "226.292679", "38280.8511281"),
    ("0.000052", "249.663391", "57420.7251593"),
    ("0.000009", "266.183510", "76560.6367950"),
    ("0.419057", "79.398797", "0.5042615"),
]
MARS_2015_DEC = [
    ("0.000051", "122.433576", "19139.9407476"),
    ("0.000141", "43.058401", "38280.8753272"),
    ("0.000031", "57.663379", "57420.7517205"),
    ("0.000005", "79.476401", "76560.6495004"),
    ("1.591274", "166.325722", "0.5042615"),
]
MARS_2015_W = [
    ("0.000145", "129.071773", "19140.0328244"),
    ("0.000157", "36.352167", "38281.0473591"),
    ("0.000040", "56.668646", "57420.9295360"),
    ("0.000001", "67.364003", "76560.2552215"),
    ("0.000001", "104.792680", "95700.4387578"),
    ("0.584542", "95.391654", "0.5042615"),
]
# fmt: on

mpf = mpmath.mpf


def sin_deg(x: mpmath.mpf) -> mpmath.mpf:
    return mpmath.sin(mpmath.radians(x))


def cos_deg(x: mpmath.mpf) -> mpmath.mpf:
    return mpmath.cos(mpmath.radians(x))


def moon_series(d: mpmath.mpf) -> tuple[mpmath.mpf, mpmath.mpf, mpmath.mpf]:
    T = d / 36525
    ra = mpf("269.9949") + mpf("0.0031") * T
    dec = mpf("66.5392") + mpf("0.0130") * T
    w = mpf("38.3213") + mpf("13.17635815") * d - mpf("1.4e-12") * d * d
    for phase, rate, a_ra, a_dec, a_w in MOON_TERMS:
        e = mpf(phase) + mpf(rate) * d
        ra += mpf(a_ra) * sin_deg(e)
        dec += mpf(a_dec) * cos_deg(e)
        w += mpf(a_w) * sin_deg(e)
    return ra, dec, w


def mars_2009_series(d: mpmath.mpf) -> tuple[mpmath.mpf, mpmath.mpf, mpmath.mpf]:
    T = d / 36525
    return (
        mpf("317.68143") - mpf("0.1061") * T,
        mpf("52.88650") - mpf("0.0609") * T,
        mpf("176.630") + mpf("350.89198226") * d,
    )


def mars_2015_series(d: mpmath.mpf) -> tuple[mpmath.mpf, mpmath.mpf, mpmath.mpf]:
    T = d / 36525
    ra = mpf("317.269202") - mpf("0.10927547") * T
    dec = mpf("54.432516") - mpf("0.05827105") * T
    w = mpf("176.049863") + mpf("350.891982443297") * d
    for a, phase, rate in MARS_2015_RA:
        ra += mpf(a) * sin_deg(mpf(phase) + mpf(rate) * T)
    for a, phase, rate in MARS_2015_DEC:
        dec += mpf(a) * cos_deg(mpf(phase) + mpf(rate) * T)
    for a, phase, rate in MARS_2015_W:
        w += mpf(a) * sin_deg(mpf(phase) + mpf(rate) * T)
    return ra, dec, w


def iau_matrix(series, tt1: float, tt2: float) -> np.ndarray:  # type: ignore[no-untyped-def]
    """R3(W) R1(90 - dec) R3(90 + ra) with d in TDB days from J2000 (TDB = TT + dtdb)."""
    with mpmath.workdps(30):
        tdb_tt = erfa.dtdb(tt1, tt2, 0.0, 0.0, 0.0, 0.0)
        d = (mpf(tt1) - mpf(J2000)) + mpf(tt2) + mpf(tdb_tt) / 86400
        ra, dec, w = series(d)
        radians = [float(mpmath.radians(v % 360)) for v in (90 + ra, 90 - dec, w)]
    return rot3(radians[2]) @ rot1(radians[1]) @ rot3(radians[0])


IAU_CASES = [
    ("moon", {"frame": "ME"}, moon_series),
    ("mars", {}, mars_2009_series),
    ("mars", {"model": "IAU2009"}, mars_2009_series),
    ("mars", {"model": "IAU2015"}, mars_2015_series),
]


@pytest.mark.parametrize(("body", "options", "series"), IAU_CASES)
def test_iau_models_match_the_series_evaluated_directly(body, options, series) -> None:  # type: ignore[no-untyped-def]
    rng = np.random.default_rng(SEED + 2)
    worst = 0.0
    for _ in range(6):
        # Starts from 1980 to 2060, spans up to ten years.
        start = float(rng.uniform(2444239.5, 2473459.5))
        whole, fraction = math.floor(start), start - math.floor(start)
        length = float(rng.uniform(3600.0, 3652.5 * DAY))
        model = rotation_model(body, (whole, fraction), length, **options)
        t = np.concatenate([[0.0, length], rng.uniform(0.0, length, 5)])
        mine = model.decompose(t).matrices()
        for k, seconds in enumerate(t):
            reference = iau_matrix(series, whole, fraction + seconds / DAY)
            worst = max(worst, float(angle_between(mine[k], reference)))
    assert worst < 1e-10, f"largest angle {worst:.3e} rad"


def test_iau_angle_is_unwrapped_and_smooth() -> None:
    model = rotation_model("mars", (2460000.5, 0.0), 400.0 * DAY)
    t = np.linspace(0.0, 400.0 * DAY, 4001)
    angle = model.decompose(t).angle
    rates = np.diff(angle) / np.diff(t)
    assert np.all(np.abs(rates / model.nominal_rate - 1.0) < 1e-6)
    assert model.nodes(400.0 * DAY).size == 0


SPICE_FRAMES = r"""KPL/FK
\begindata
FRAME_TEST_PA = 1400001
FRAME_1400001_NAME = 'TEST_PA'
FRAME_1400001_CLASS = 4
FRAME_1400001_CLASS_ID = 1400001
FRAME_1400001_CENTER = 301
TKFRAME_1400001_SPEC = 'MATRIX'
TKFRAME_1400001_RELATIVE = 'J2000'
TKFRAME_1400001_MATRIX = ( 1 0 0 0 1 0 0 0 1 )
FRAME_TEST_ME = 1400002
FRAME_1400002_NAME = 'TEST_ME'
FRAME_1400002_CLASS = 4
FRAME_1400002_CLASS_ID = 1400002
FRAME_1400002_CENTER = 301
TKFRAME_1400002_SPEC = 'ANGLES'
TKFRAME_1400002_RELATIVE = 'TEST_PA'
TKFRAME_1400002_ANGLES = ( 67.92 78.56 0.30 )
TKFRAME_1400002_AXES = ( 3, 2, 1 )
TKFRAME_1400002_UNITS = 'ARCSECONDS'
\begintext
"""


def test_de421_principal_axes_as_spice_reads_the_frame_kernel(tmp_path) -> None:  # type: ignore[no-untyped-def]
    """moon_080317.tf defines MOON_ME_DE421 relative to MOON_PA_DE421 by these angles; SPICE's
    pxform(ME, PA) is then the matrix taking ME vectors to PA vectors."""
    spice = pytest.importorskip("spiceypy", reason="spiceypy (an ASSET dependency) is missing")
    kernel = tmp_path / "moon_me_pa.tf"
    kernel.write_text(SPICE_FRAMES)
    spice.furnsh(str(kernel))
    try:
        me_to_pa = np.array(spice.pxform("TEST_ME", "TEST_PA", 0.0))
    finally:
        spice.unload(str(kernel))
    assert np.abs(de421_me_to_pa() - me_to_pa).max() < 1e-16
    start, length = (2459000.5, 0.3), 30.0 * DAY
    t = np.linspace(0.0, length, 7)
    pa = rotation_model("moon", start, length).decompose(t).matrices()
    me = rotation_model("moon", start, length, frame="ME").decompose(t).matrices()
    assert np.abs(pa - me_to_pa @ me).max() < 1e-15


def test_de421_rotation_angle_is_the_kernels() -> None:
    # moon_080317.tf: the ME and PA frames differ by a rotation of about 0.0288473 degrees.
    angle = math.degrees(float(angle_between(np.eye(3), de421_me_to_pa())))
    assert abs(angle - 0.0288473) < 1e-7


def test_uniform_rotation() -> None:
    ra, dec, w0, rate = 0.7, -0.4, 1.3, 2e-4
    model = rotation_model(
        "uniform", (2460000.5, 0.0), 1000.0, pole_ra=ra, pole_dec=dec, angle_at_start=w0, rate=rate
    )
    t = np.array([0.0, 250.0, 1000.0])
    parts = model.decompose(t)
    np.testing.assert_array_equal(parts.angle, w0 + rate * t)
    for k, seconds in enumerate(t):
        expected = rot3(w0 + rate * seconds) @ rot1(math.pi / 2 - dec) @ rot3(math.pi / 2 + ra)
        assert np.abs(parts.matrices()[k] - expected).max() < 1e-15
    assert model.nominal_rate == rate


# ---------------------------------------------------------------- times


TT_MINUS_UTC_2017 = 69.184  # s: TAI-UTC 37 s + 32.184 s


@pytest.mark.parametrize(
    ("start", "end", "seconds"),
    [
        ("2024-02-03T04:05:06", "2024-02-03T04:05:07", 1.0),
        ("2024-02-03T04:05:06", "2024-02-03T04:05:06.25", 0.25),
        ("2024-02-03T04:05:06Z", "2024-02-03 04:06", 54.0),
        ("2024-02-03T06:05:06+02:00", "2024-02-03T04:05:06Z", 0.0),
        ("2024-02-03T04:05:06", "2024-02-02T23:05:07-0500", 1.0),
        ("2016-12-31T23:59:59", "2017-01-01T00:00:00", 2.0),  # a leap second between
        ("2016-12-31T23:59:60.5", "2017-01-01T00:00:00", 0.5),
        ("2024-02-03", "2024-02-04", 86400.0),
        (
            dt.datetime(2024, 2, 3, 4, 5, 6, tzinfo=dt.timezone.utc),
            dt.datetime(2024, 2, 3, 6, 5, 7, tzinfo=dt.timezone(dt.timedelta(hours=2))),
            1.0,
        ),
    ],
)
def test_span_lengths_in_tt(start: object, end: object, seconds: float) -> None:
    if seconds == 0.0:
        assert utc_to_tt("start", start) == utc_to_tt("end", end)
        return
    _, length = tt_span(start, end)
    assert abs(length - seconds) < 1e-8


def test_utc_to_tt_counts_leap_seconds() -> None:
    tt1, tt2 = utc_to_tt("start", "2017-01-01T00:00:00")
    assert abs(((tt1 - 2457754.5) + tt2) * DAY - TT_MINUS_UTC_2017) < 1e-8
    tt1, tt2 = utc_to_tt("start", "2016-12-31T00:00:00")
    assert abs(((tt1 - 2457753.5) + tt2) * DAY - (TT_MINUS_UTC_2017 - 1.0)) < 1e-8
    # Past ERFA's leap-second table (2028): TAI-UTC held at its last value, no warning.
    tt1, tt2 = utc_to_tt("start", "2040-06-01T00:00:00")
    assert abs(((tt1 - 2466306.5) + tt2) * DAY - TT_MINUS_UTC_2017) < 1e-8


def test_naive_datetime_is_refused() -> None:
    with pytest.raises(TypeError, match="naive datetime.*give a timezone"):
        tt_span(dt.datetime(2024, 2, 3), "2024-02-04T00:00:00")
    with pytest.raises(TypeError, match="ISO 8601 text"):
        tt_span(1706933106.0, "2024-02-04T00:00:00")


@pytest.mark.parametrize(
    ("text", "reason"),
    [
        ("yesterday", "not an ISO 8601"),
        ("2024-02-03T04:05", None),
        ("2024/02/03 04:05:06", "not an ISO 8601"),
        ("2024-02-30T00:00:00", "bad day"),
        ("2024-13-01T00:00:00", "bad month"),
        ("2024-02-03T25:00:00", "bad hour"),
        ("2016-12-30T23:59:60", "after end of day"),
        ("1959-12-31T00:00:00", "from 1960"),
        ("2024-02-03T04:05:06+25:00", "offset"),
    ],
)
def test_bad_times_name_the_argument(text: str, reason: str | None) -> None:
    if reason is None:  # a valid value, for contrast
        tt_span(text, "2024-02-04T00:00:00")
        return
    with pytest.raises(ValueError, match=reason) as error:
        tt_span("2024-01-01T00:00:00", text)
    assert f"end={text!r}" in str(error.value)


@pytest.mark.parametrize("end", ["2024-02-03T04:05:06", "2024-02-03T04:05:05.5"])
def test_zero_or_negative_span_is_refused(end: str) -> None:
    with pytest.raises(ValueError, match="is not after start.*must be positive"):
        tt_span("2024-02-03T04:05:06", end)


# ---------------------------------------------------------------- names, options, times


@pytest.mark.parametrize(
    ("body", "options", "message"),
    [
        ("venus", {}, "body='venus' is not one of earth, moon, mars, uniform"),
        ("Earth ", {}, "is not one of earth, moon, mars, uniform"),
        ("earth", {"frame": "PA"}, "earth: unknown option.*frame; it accepts: none"),
        ("moon", {"frame": "PX"}, "moon: frame='PX' is not one of PA, ME"),
        ("moon", {"model": "IAU2009"}, "moon: unknown option.*model; it accepts: frame"),
        ("mars", {"model": "IAU2000"}, "mars: model='IAU2000' is not one of IAU2009, IAU2015"),
        ("uniform", {"pole_ra": 0.0, "pole_dec": 0.0, "rate": 1e-4}, "missing.*angle_at_start"),
        (
            "uniform",
            {"pole_ra": 0.0, "pole_dec": 2.0, "angle_at_start": 0.0, "rate": 1e-4},
            "pole_dec=2.0",
        ),
        (
            "uniform",
            {"pole_ra": 0.0, "pole_dec": 0.0, "angle_at_start": 0.0, "rate": math.nan},
            "rate=nan must be finite",
        ),
    ],
)
def test_bad_bodies_and_options(body: str, options: dict[str, object], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        rotation_model(body, (2460000.5, 0.0), 3600.0, **options)


@pytest.mark.parametrize("body", ["earth", "moon", "mars"])
@pytest.mark.parametrize("span", [0.0, -1.0, math.nan, math.inf])
def test_bad_span_lengths(body: str, span: float) -> None:
    with pytest.raises(ValueError, match="must be finite and positive"):
        rotation_model(body, (2460000.5, 0.0), span)


@pytest.mark.parametrize("body", ["earth", "moon", "mars"])
@pytest.mark.parametrize(
    ("start", "message"),
    [((2460000.5, math.nan), "must be finite"), ((2460000.5,), "two-part Julian date")],
)
def test_bad_starts(body: str, start: tuple[float, ...], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        rotation_model(body, start, 3600.0)  # type: ignore[arg-type]


@pytest.mark.parametrize("body", ["earth", "moon", "mars"])
@pytest.mark.parametrize("t", [-1.0, 3600.5, math.nan])
def test_times_outside_the_span(body: str, t: float) -> None:
    model = rotation_model(body, (2460000.5, 0.0), 3600.0)
    with pytest.raises(ValueError, match="outside the span"):
        model.decompose(np.array([0.0, t]))
