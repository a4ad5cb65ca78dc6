"""Time-variable ICGEM files read at an epoch.

Every file here is written by hand, a few lines per kind of term. The coefficients are powers
of two and the epochs whole numbers of quarter Julian years after t0, so most expected values
are exact; the rest follow the closed forms to a few units in the last place.
"""

from __future__ import annotations

import datetime as dt
import math
import pickle
import re
from pathlib import Path

import pytest
from hand_made_gfc import C20, C21, C22, COSINE, JULIAN_YEAR_DAYS, S21, S22, SINE, TREND, gfc_file
from velmora_harmonics import (
    CoefficientFileError,
    read_coefficients,
    read_gfc,
    write_gfc,
)


def after_t0(days: float) -> str:
    """The yyyymmdd.hhmm text `days` after 2000-01-01 00:00 (whole minutes)."""
    return (dt.datetime(2000, 1, 1) + dt.timedelta(days=days)).strftime("%Y%m%d.%H%M")


# ---------------------------------------------------------------------------
# icgem1.0: gfct with its reference epoch, then trnd (or dot), acos, asin referring to it

ICGEM1_DATA = [
    f"gfct 2 0 {C20!r} 0.0 20000101",  # 12
    f"trnd 2 0 {TREND!r} 0.0",  # 13
    f"acos 2 0 {COSINE!r} 0.0 1.0",  # 14
    f"asin 2 0 {SINE!r} 0.0 0.5E+00 ",  # 15: period half a year, sigmas absent
    f"gfc 2 1 {C21!r} {S21!r} 1E-12 1E-12",  # 16
    f"dot 2 1 {C21!r} {S21!r} 0.0 0.0",  # 17: dot is the older name of trnd
    f"gfct 2 1 {C21!r} {S21!r} 19990101.1200",  # 18 would be a second static part of (2, 1)
    f"gfc 2 2 {C22!r} {S22!r}",  # 19
]


def icgem1_file(path: Path) -> Path:
    # (2, 1) has its static part on a plain gfc line: its dot term needs a gfct, so the two
    # lines with (2, 1) time terms are replaced here by a gfct of its own.
    data = ICGEM1_DATA[:4] + [f"gfct 2 1 {C21!r} {S21!r} 1E-12 1E-12 20000101.0000"]
    data += [f"dot 2 1 {C21!r} {S21!r} 0.0 0.0", ICGEM1_DATA[7]]
    return gfc_file(path, data)


@pytest.mark.parametrize(
    ("days", "c20", "c21"),
    [
        # Two Julian years later: the cosine and sine of whole turns are exactly 1 and 0.
        (730.5, C20 + (2 * TREND + COSINE), C21 + 2 * C21),
        # A quarter year: half a turn of the half-year sine, a quarter of the annual cosine.
        (
            91.3125,
            C20 + (0.25 * TREND + COSINE * math.cos(math.pi / 2) + SINE * math.sin(math.pi)),
            C21 + 0.25 * C21,
        ),
        # At t0 only the static part and the cosine remain.
        (0.0, C20 + COSINE, C21),
        # Before t0 the trend runs backwards.
        (-730.5, C20 + (-2 * TREND + COSINE), C21 - 2 * C21),
    ],
    ids=["two years", "quarter year", "at t0", "two years before"],
)
def test_icgem1_terms_at_an_epoch_follow_the_closed_form(tmp_path, days, c20, c21):
    field = read_gfc(icgem1_file(tmp_path / "v1.gfc"), epoch=after_t0(days))
    assert math.isclose(field.C[2, 0], c20, rel_tol=1e-15)
    assert (field.C[2, 1], field.S[2, 1]) == (c21, -c21 / 2)
    assert (field.C[2, 2], field.S[2, 2]) == (C22, S22)  # a static term stays as it is
    assert field.metadata.epoch == dt.datetime(2000, 1, 1) + dt.timedelta(days=days)


def test_icgem1_exact_sum_at_two_years(tmp_path):
    field = read_gfc(icgem1_file(tmp_path / "v1.gfc"), epoch="20011231.1200")
    assert field.C[2, 0] == C20 + 2 * TREND + COSINE  # every term a power of two


# ---------------------------------------------------------------------------
# icgem2.0: every time term has its interval [t0, t1)

ICGEM2_DATA = [
    f"gfct 2 0 {C20!r} 0.0 20000101.0000 20050101.0000",  # 12
    f"trnd 2 0 {TREND!r} 0.0 20000101.0000 20050101.0000",  # 13
    f"gfct 2 0 {2 * C20!r} 0.0 20050101.0000 20100101.0000",  # 14
    f"gfc 2 1 {C21!r} {S21!r}",  # 15
    f"acos 2 1 {COSINE!r} {SINE!r} 0.0 0.0 20000101.0000 20100101.0000 1.0",  # 16
    f"asin 2 1 {SINE!r} {COSINE!r} 20000101.0000 20100101.0000 0.5",  # 17
    f"gfc 2 2 {C22!r} {S22!r}",  # 18
]


YEARS = 1827 / JULIAN_YEAR_DAYS  # 2000-01-01 to 2005-01-01


@pytest.mark.parametrize(
    ("epoch", "c20", "c21", "s21"),
    [
        # First interval, two years in: trend of the first gfct's interval.
        ("20011231.1200", C20 + 2 * TREND, C21 + (COSINE + 0.0), S21 + (SINE + 0.0)),
        # t1 of the first interval belongs to the second: its gfct alone, no trend.
        (
            "20050101",
            2 * C20,
            C21 + (COSINE * math.cos(2 * math.pi * YEARS) + SINE * math.sin(4 * math.pi * YEARS)),
            S21 + (SINE * math.cos(2 * math.pi * YEARS) + COSINE * math.sin(4 * math.pi * YEARS)),
        ),
        # Half a year after t0: the annual cosine at half a turn, the half-year sine at a whole.
        ("20000701.1500", C20 + 0.5 * TREND, C21 + (-COSINE + 0.0), S21 + (-SINE + 0.0)),
    ],
    ids=["first interval", "second interval at t1", "half year"],
)
def test_icgem2_terms_hold_in_their_intervals(tmp_path, epoch, c20, c21, s21):
    path = gfc_file(tmp_path / "v2.gfc", ICGEM2_DATA, header=("format icgem2.0",))
    field = read_gfc(path, epoch=epoch)
    assert field.C[2, 0] == c20
    # Five years of phase cost the closed form a few units in the last place of 2 pi t.
    assert math.isclose(field.C[2, 1], c21, rel_tol=1e-14)
    assert math.isclose(field.S[2, 1], s21, rel_tol=1e-14)


def test_epoch_forms_agree(tmp_path):
    path = gfc_file(tmp_path / "v2.gfc", ICGEM2_DATA, header=("format icgem2.0",))
    text = read_gfc(path, epoch="20011231.1200")
    aware = dt.datetime(2001, 12, 31, 13, 0, tzinfo=dt.timezone(dt.timedelta(hours=1)))
    for other in (
        read_gfc(path, epoch=dt.datetime(2001, 12, 31, 12, 0)),
        read_coefficients(path, epoch=aware),
    ):
        assert text.C.tobytes() == other.C.tobytes() and text.S.tobytes() == other.S.tobytes()
    at_midnight = read_gfc(path, epoch=dt.date(2005, 1, 1))
    assert at_midnight.C[2, 0] == 2 * C20


def test_static_files_read_alike_at_every_epoch(tmp_path):
    path = gfc_file(tmp_path / "static.gfc", [f"gfc 2 0 {C20!r} 0.0", "gfc 2 1 0 0", "gfc 2 2 0 0"])
    plain, at_epoch = read_gfc(path), read_coefficients(path, epoch="20240229.2359")
    assert plain.C.tobytes() == at_epoch.C.tobytes()
    assert at_epoch.metadata.epoch is None  # nothing was summed


def test_field_at_an_epoch_truncates_and_writes_back(tmp_path):
    path = gfc_file(tmp_path / "v2.gfc", ICGEM2_DATA, header=("format icgem2.0",))
    field = read_gfc(path, degree=2, order=0, epoch="20011231.1200")
    assert field.order == 0 and not field.C[:, 1:].any() and not field.S.any()
    full = read_gfc(path, epoch="20011231.1200")
    write_gfc(tmp_path / "copy.gfc", full)
    copy = read_gfc(tmp_path / "copy.gfc")
    assert copy.C.tobytes() == full.C.tobytes() and copy.S.tobytes() == full.S.tobytes()
    assert "static field summed at epoch 20011231.1200" in (tmp_path / "copy.gfc").read_text()
    assert pickle.loads(pickle.dumps(full)).metadata.epoch == dt.datetime(2001, 12, 31, 12)


# (case, format header, data lines, epoch, line named, message)
TIME_FAULTS = [
    (
        "no epoch",
        (),
        ICGEM1_DATA[:2],
        None,
        12,
        r"time-variable term 'gfct': this file describes a field that changes with time;"
        r" read it at an epoch",
    ),
    (
        "icgem1 term without a gfct",
        (),
        ICGEM1_DATA[4:6] + ICGEM1_DATA[:1] + ICGEM1_DATA[7:8],
        "20010101",
        13,
        r"'dot' term of degree 2, order 1 has no reference epoch",
    ),
    (
        "icgem1 gfct beside a gfc",
        (),
        ICGEM1_DATA[4:5] + ICGEM1_DATA[6:7],
        "20010101",
        13,
        r"duplicate term: degree 2, order 1 appears a second time",
    ),
    (
        "epoch after every interval",
        ("format icgem2.0",),
        ICGEM2_DATA,
        "20100101",
        13,
        r"epoch 20100101\.0000 lies outside every 'gfct' interval of degree 2, order 0"
        r" \(\[20000101\.0000, 20050101\.0000\), \[20050101\.0000, 20100101\.0000\)\)",
    ),
    (
        "epoch before every interval",
        ("format icgem2.0",),
        ICGEM2_DATA,
        "19991231.2359",
        13,
        r"epoch 19991231\.2359 lies outside every 'gfct' interval",
    ),
    (
        "overlapping intervals",
        ("format icgem2.0",),
        ICGEM2_DATA + [f"gfct 2 0 {C20!r} 0.0 20040101 20060101"],
        "20050601",
        20,
        r"'gfct' intervals of degree 2, order 0 overlap: this line's"
        r" \[20040101\.0000, 20060101\.0000\) and line 13's \[20000101\.0000, 20050101\.0000\)",
    ),
    (
        "interval backwards",
        ("format icgem2.0",),
        [f"trnd 2 0 {TREND!r} 0.0 20050101 20000101"],
        "20010101",
        13,
        r"interval ends before it starts: t1 20000101 is not after t0 20050101",
    ),
    (
        "icgem2 line without its interval",
        ("format icgem2.0",),
        [f"gfct 2 0 {C20!r} 0.0 20000101"],
        "20010101",
        13,
        r"a 'gfct' line of an icgem2\.0 file holds n, m, C, S, optionally sigma C, sigma S,"
        r" then t0 t1: found 5 values",
    ),
    (
        "malformed date",
        (),
        [f"gfct 2 0 {C20!r} 0.0 2000011"],
        "20010101",
        12,
        r"t0: '2000011' is not a date of the form yyyymmdd or yyyymmdd\.hhmm",
    ),
    (
        "impossible date",
        (),
        [f"gfct 2 0 {C20!r} 0.0 20000230.1200"],
        "20010101",
        12,
        r"t0: '20000230\.1200' is not a valid date and time: day is out of range",
    ),
    (
        "zero period",
        (),
        ICGEM1_DATA[:1] + [f"acos 2 0 {COSINE!r} 0.0 0.0"],
        "20010101",
        13,
        r"period must be positive \(years\), got 0\.0",
    ),
    (
        "sine part at order 0",
        (),
        ICGEM1_DATA[:1] + [f"trnd 2 0 {TREND!r} 1E-12"],
        "20010101",
        13,
        r"S\(2, 0\) is 1e-12, but terms of order 0 have no sine part",
    ),
    (
        "unknown format",
        ("format icgem3.0",),
        ICGEM1_DATA[:1],
        "20010101",
        10,
        r"format 'icgem3\.0' is not icgem1\.0 or icgem2\.0",
    ),
]


@pytest.mark.parametrize(
    ("header", "data", "epoch", "line", "pattern"),
    [case[1:] for case in TIME_FAULTS],
    ids=[case[0] for case in TIME_FAULTS],
)
def test_faulty_time_variable_file_names_file_and_line(
    tmp_path, header, data, epoch, line, pattern
):
    # Line numbers: the format header (when there is one) pushes the data down by one.
    path = gfc_file(tmp_path / "faulty.gfc", data, header=header)
    with pytest.raises(
        CoefficientFileError, match=f"^{re.escape(str(path))}, line {line}: {pattern}"
    ):
        read_gfc(path, epoch=epoch)


@pytest.mark.parametrize(
    ("epoch", "error", "pattern"),
    [
        (2005.0, TypeError, r"epoch must be a datetime\.datetime, a datetime\.date or"),
        ("2005-01-01", ValueError, r"'2005-01-01' is not a date of the form yyyymmdd"),
        ("20051301", ValueError, r"'20051301' is not a valid date and time: month must be in"),
    ],
)
def test_bad_epoch_arguments(tmp_path, epoch, error, pattern):
    path = gfc_file(tmp_path / "v1.gfc", ICGEM1_DATA[:1])
    with pytest.raises(error, match=pattern):
        read_coefficients(path, epoch=epoch)
