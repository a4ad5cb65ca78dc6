"""Faults the readers must refuse by name and line, whatever is asked of the file; arguments
refused by name and value; files that are merely unusual, read as they are.

Small files are written here by hand: a degree-3 ICGEM file whose terms are powers of two,
and its lines numbered below.
"""

from __future__ import annotations

import datetime as dt
import math
import re
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from velmora_harmonics import (
    CoefficientFileError,
    FieldMetadata,
    GravityField,
    acceleration_in_units,
    convert_tide_system,
    potential_in_units,
    read_cof,
    read_gfc,
    write_gfc,
)
from velmora_harmonics._epochs import epoch_text

C20, TREND, WAVE = -(2.0**-11), 2.0**-36, 2.0**-30
STATIC = {
    (2, 0): (C20, 0.0),
    (2, 1): (2.0**-32, -(2.0**-33)),
    (2, 2): (2.0**-20, -(2.0**-21)),
    (3, 0): (2.0**-20, 0.0),
    (3, 1): (2.0**-21, 2.0**-22),
    (3, 2): (2.0**-23, -(2.0**-24)),
    (3, 3): (2.0**-25, 2.0**-26),
}


def gfc_lines(
    data: list[str],
    *,
    max_degree: int = 3,
    errors: str = "no",
    version: str | None = None,
) -> list[str]:
    """Header lines 1-6 (with `format`, 1-7), end_of_head, then `data`: the first data line is
    line 8, or 9 with a format line."""
    return [
        "begin_of_head",  # 1
        "modelname FAULTS",  # 2
        "earth_gravity_constant 3.986004415E+14",  # 3
        "radius 6378136.3",  # 4
        f"max_degree {max_degree}",  # 5
        f"errors {errors}",  # 6
        *([f"format {version}"] if version else []),  # 7
        "end_of_head",
        *data,
    ]


def static_lines(*, without: tuple[tuple[int, int], ...] = ()) -> list[str]:
    return [
        f"gfc {n} {m} {c!r} {s!r}" for (n, m), (c, s) in STATIC.items() if (n, m) not in without
    ]


def write(path: Path, lines: list[str], *, end: str = "\n") -> Path:
    path.write_bytes((end.join(lines) + end).encode("latin-1"))
    return path


def refused(path: Path, line: int | None, pattern: str, **request: object) -> None:
    where = re.escape(str(path)) + (f", line {line}" if line else "")
    reader = read_cof if path.suffix == ".cof" else read_gfc
    with pytest.raises(CoefficientFileError, match=f"^{where}: {pattern}") as caught:
        reader(path, **request)  # type: ignore[arg-type]
    assert (caught.value.path, caught.value.line) == (str(path), line)


GFCT = f"gfct 2 0 {C20!r} 0.0 20000101"

# ---------------------------------------------------------------------------
# Repeated time-variable terms: both lines named (icgem1.0 data from line 8, icgem2.0 from 9)

REPEATS = [
    (
        "two trnd",
        None,
        [GFCT, f"trnd 2 0 {TREND!r} 0.0", f"trnd 2 0 {TREND!r} 0.0"],
        10,
        r"repeated 'trnd' term of degree 2, order 0 \(first on line 9\)",
    ),
    (
        "trnd and dot",
        None,
        [GFCT, f"trnd 2 0 {TREND!r} 0.0", f"dot 2 0 {TREND!r} 0.0"],
        10,
        r"repeated 'trnd' term of degree 2, order 0 \(first on line 9\)",
    ),
    (
        "two acos of one period",
        None,
        [GFCT, f"acos 2 0 {WAVE!r} 0.0 1.0", f"acos 2 0 {WAVE!r} 0.0 1.0"],
        10,
        r"repeated 'acos' term of degree 2, order 0 with period 1\.0 \(first on line 9\)",
    ),
    (
        "two asin of one period",
        None,
        [GFCT, f"asin 2 0 {WAVE!r} 0.0 0.5", f"asin 2 0 {WAVE!r} 0.0 5E-1"],
        10,
        r"repeated 'asin' term of degree 2, order 0 with period 0\.5 \(first on line 9\)",
    ),
    (
        "icgem2 trnd intervals overlap",
        "icgem2.0",
        [
            f"gfct 2 0 {C20!r} 0.0 20000101 20100101",
            f"trnd 2 0 {TREND!r} 0.0 20000101 20050101",
            f"trnd 2 0 {TREND!r} 0.0 20030101 20100101",
        ],
        11,
        r"'trnd' intervals of degree 2, order 0 overlap: this line's"
        r" \[20030101\.0000, 20100101\.0000\) and line 10's \[20000101\.0000, 20050101\.0000\)",
    ),
    (
        "icgem2 dot inside a trnd",
        "icgem2.0",
        [
            f"gfct 2 0 {C20!r} 0.0 20000101 20100101",
            f"trnd 2 0 {TREND!r} 0.0 20000101 20100101",
            f"dot 2 0 {TREND!r} 0.0 20020101 20030101",
        ],
        11,
        r"'trnd' intervals of degree 2, order 0 overlap: .* and line 10's",
    ),
    (
        "icgem2 acos of one period overlap",
        "icgem2.0",
        [
            f"gfct 2 0 {C20!r} 0.0 20000101 20100101",
            f"acos 2 0 {WAVE!r} 0.0 20000101 20050101 1.0",
            f"acos 2 0 {WAVE!r} 0.0 20040101 20100101 1.0",
        ],
        11,
        r"'acos' intervals of degree 2, order 0 with period 1\.0 overlap",
    ),
]


@pytest.mark.parametrize(
    ("version", "data", "line", "pattern"),
    [case[1:] for case in REPEATS],
    ids=[case[0] for case in REPEATS],
)
def test_repeated_time_terms_are_refused_naming_both_lines(tmp_path, version, data, line, pattern):
    lines = gfc_lines(data + static_lines(without=((2, 0),)), version=version)
    refused(write(tmp_path / "repeat.gfc", lines), line, pattern, epoch="20100101")


def test_terms_of_other_periods_or_intervals_add_up(tmp_path):
    # One annual and one semi-annual cosine, and two trends that meet without overlapping.
    data = [
        f"gfct 2 0 {C20!r} 0.0 20000101 20100101",
        f"acos 2 0 {WAVE!r} 0.0 20000101 20100101 1.0",
        f"acos 2 0 {WAVE!r} 0.0 20000101 20100101 0.5",
        f"trnd 2 0 {TREND!r} 0.0 20000101 20050101",
        f"trnd 2 0 {2 * TREND!r} 0.0 20050101 20100101",
    ]
    path = write(
        tmp_path / "v2.gfc", gfc_lines(data + static_lines(without=((2, 0),)), version="icgem2.0")
    )
    # 2005-01-01 is 1827 days after t0: whole turns of neither period, so compare the sum.
    field = read_gfc(path, epoch="20050101")
    turns = 1827 / 365.25
    expected = C20 + WAVE * math.cos(2 * math.pi * math.fmod(turns, 1.0))
    expected += WAVE * math.cos(2 * math.pi * math.fmod(turns / 0.5, 1.0))
    assert math.isclose(field.C[2, 0], expected, rel_tol=1e-15)


def test_the_reported_repeat_no_longer_shifts_c20(tmp_path):
    lines = gfc_lines(
        [
            "gfct 2 0 -4.84165371736E-04 0.0 20000101",
            "trnd 2 0 1.16275E-11 0.0",
            "trnd 2 0 1.16275E-11 0.0",
            *static_lines(without=((2, 0),)),
        ]
    )
    refused(write(tmp_path / "issue.gfc", lines), 10, r"repeated 'trnd' term", epoch="20100101")
    single = write(tmp_path / "single.gfc", lines[:9] + lines[10:])
    assert read_gfc(single, epoch="20100101").C[2, 0] == -4.8416525544508283e-4


# ---------------------------------------------------------------------------
# A file is valid or not whatever is asked of it: (case, format, data, request, line, message)

WHATEVER_ASKED = [
    (
        "gfct intervals overlap away from the epoch",
        "icgem2.0",
        [
            f"gfct 2 0 {C20!r} 0.0 20000101 20050101",
            f"gfct 2 0 {C20!r} 0.0 20030101 20100101",
            *static_lines(without=((2, 0),)),
        ],
        {"epoch": "20010101"},
        10,
        r"'gfct' intervals of degree 2, order 0 overlap",
    ),
    (
        "gfc beside a gfct outside the epoch",
        "icgem2.0",
        [f"gfct 3 3 {C20!r} 0.0 20000101 20050101", *static_lines()],
        {"epoch": "20010101", "degree": 2},
        16,
        r"duplicate term: degree 3, order 3 appears a second time \(first on line 9\)",
    ),
    (
        "gfct beside a gfc beyond the truncation",
        None,
        [*static_lines(), f"gfct 3 1 {C20!r} 0.0 20000101"],
        {"epoch": "20010101", "degree": 2},
        15,
        r"duplicate term: degree 3, order 1 appears a second time \(first on line 12\)",
    ),
    (
        "repeated trnd beyond the truncation",
        None,
        [
            *static_lines(without=((3, 0),)),
            f"gfct 3 0 {C20!r} 0.0 20000101",
            f"trnd 3 0 {TREND!r} 0.0",
            f"trnd 3 0 {TREND!r} 0.0",
        ],
        {"epoch": "20010101", "degree": 2},
        16,
        r"repeated 'trnd' term of degree 3, order 0 \(first on line 15\)",
    ),
    (
        "missing term beyond the truncation",
        None,
        static_lines(without=((3, 2),)),
        {"degree": 2},
        13,
        r"missing term: no line for degree 3, order 2",
    ),
    (
        "missing order beyond the order asked",
        None,
        static_lines(without=((2, 2),)),
        {"degree": 3, "order": 1},
        13,
        r"missing term: no line for degree 2, order 2",
    ),
]


@pytest.mark.parametrize(
    ("version", "data", "request_", "line", "pattern"),
    [case[1:] for case in WHATEVER_ASKED],
    ids=[case[0] for case in WHATEVER_ASKED],
)
def test_a_faulty_file_is_refused_whatever_is_asked(
    tmp_path, version, data, request_, line, pattern
):
    path = write(tmp_path / "faulty.gfc", gfc_lines(data, version=version))
    refused(path, line, pattern, **request_)


def test_a_cof_missing_a_term_beyond_the_truncation_is_refused(tmp_path):
    lines = [
        "POTFIELD  3  3  1 3.986004415E+14 6378136.3 1.0",
        *(
            f"RECOEF  {n:3d}{m:3d}   {c:21.14E}" + ("" if m == 0 else f"{s:21.14E}")
            for (n, m), (c, s) in STATIC.items()
            if (n, m) != (3, 3)
        ),
        "END",
    ]
    path = write(tmp_path / "partial.cof", lines)
    refused(path, 8, r"missing term: no line for degree 3, order 3", degree=3, order=2)


# ---------------------------------------------------------------------------
# Cut short: refused where it can be shown (data from line 8)

CUT_SHORT = [
    (
        "last line without its line end",
        "no",
        static_lines(without=((2, 2),)) + ["gfc 2 2 2.43914352398E-06 -1.40016683654"],
        "",
        14,
        r"the last line has no line end: the file may be cut short",
    ),
    (
        "sigmas declared and missing",
        "formal",
        [line + " 0.0 0.0" for line in static_lines()[:-1]] + [static_lines()[-1]],
        "\n",
        14,
        r"a gfc line holds n, m, C, S and sigma C, sigma S \(declared by errors formal on line"
        r" 6\): found 4 values; is the line cut short\?",
    ),
    (
        "time line without its declared sigmas",
        "calibrated",
        [f"gfct 2 0 {C20!r} 0.0 0 0 20000101", f"trnd 2 0 {TREND!r} 0.0"]
        + [line + " 0 0" for line in static_lines(without=((2, 0),))],
        "\n",
        9,
        r"a 'trnd' line of an icgem1\.0 file holds n, m, C, S, sigma C, sigma S \(declared by"
        r" errors calibrated on line 6\), then nothing more: found 4 values; is the line cut",
    ),
    (
        "degrees the header promises and the file lacks",
        "no",
        static_lines(),
        "\n",
        14,
        r"missing term: no line for degree 4, order 0",
    ),
]


@pytest.mark.parametrize(
    ("errors", "data", "end", "line", "pattern"),
    [case[1:] for case in CUT_SHORT],
    ids=[case[0] for case in CUT_SHORT],
)
def test_a_file_cut_short_is_refused(tmp_path, errors, data, end, line, pattern):
    max_degree = 4 if "promises" in pattern or "degree 4" in pattern else 3
    lines = gfc_lines(data, errors=errors, max_degree=max_degree)
    path = tmp_path / "cut.gfc"
    path.write_bytes(("\n".join(lines) + end).encode("ascii"))
    refused(path, line, pattern, epoch="20010101")


def test_a_static_file_cut_inside_its_last_number_is_never_read(tmp_path):
    # The reported case: S(2, 2) would have been -1.40016683654.
    lines = gfc_lines(
        static_lines(without=((2, 2),)) + ["gfc 2 2 2.43914352398E-06 -1.40016683654"]
    )
    path = tmp_path / "cut.gfc"
    path.write_bytes("\n".join(lines).encode("ascii"))
    refused(path, 14, r"the last line has no line end")


# Merely unusual: each edit of the plain file still reads to the same field.
UNUSUAL = [
    ("windows line ends", lambda text: text.replace("\n", "\r\n")),
    ("tabs between values", lambda text: text.replace(" ", "\t")),
    ("blank lines and trailing blanks", lambda text: text.replace("\ngfc 3", "\n\n   \ngfc 3")),
    ("no line end after a blank last line", lambda text: text + "   "),
    ("sigmas although errors says no", lambda text: text.replace(" 0.0\n", " 0.0 1E-12 1E-12\n")),
    ("Fortran exponents", lambda text: text.replace("e-", "D-")),
    ("leading blanks", lambda text: text.replace("\ngfc", "\n  gfc")),
    ("byte-order mark", lambda text: "\ufeff" + text),
]


@pytest.mark.parametrize("edit", [case[1] for case in UNUSUAL], ids=[case[0] for case in UNUSUAL])
def test_unusual_hand_written_files_read_as_the_plain_one(tmp_path, edit):
    text = "\n".join(gfc_lines(static_lines())) + "\n"
    plain = read_gfc(write(tmp_path / "plain.gfc", text.splitlines()))
    path = tmp_path / "unusual.gfc"
    path.write_bytes(edit(text).encode("utf-8"))
    field = read_gfc(path)
    assert field.C.tobytes() == plain.C.tobytes() and field.S.tobytes() == plain.S.tobytes()


# ---------------------------------------------------------------------------
# A UTF-8 byte-order mark is skipped, always


@pytest.mark.parametrize(
    ("name", "lines"),
    [
        (
            "key first.gfc",
            gfc_lines(static_lines())[2:3]
            + gfc_lines(static_lines())[:2]
            + gfc_lines(static_lines())[3:],
        ),
        ("plain.gfc", gfc_lines(static_lines())),
        (
            "comment first.cof",
            [
                "COMMENT   1",
                "POTFIELD  2  0  1 3.986004415E+14 6378136.3 1.0",
                "RECOEF    2  0   -4.88281250000000E-04",
                "END",
            ],
        ),
    ],
)
def test_a_byte_order_mark_is_skipped(tmp_path, name, lines):
    plain = write(tmp_path / name, lines)
    marked = tmp_path / f"marked {name}"
    marked.write_bytes(b"\xef\xbb\xbf" + plain.read_bytes())
    reader = read_cof if name.endswith(".cof") else read_gfc
    a, b = reader(plain), reader(marked)
    assert a.C.tobytes() == b.C.tobytes() and (a.gm, a.reference_radius_m) == (
        b.gm,
        b.reference_radius_m,
    )


# ---------------------------------------------------------------------------
# Memory follows the terms present


def test_a_lying_max_degree_costs_no_memory(tmp_path):
    data = [GFCT, f"trnd 2 0 {TREND!r} 0.0", *static_lines(without=((2, 0),))[:5]]
    path = write(tmp_path / "lying.gfc", gfc_lines(data, max_degree=10800))
    tracemalloc.start()
    try:
        with pytest.raises(
            CoefficientFileError, match=r"missing term: no line for degree 4, order 0"
        ):
            read_gfc(path, epoch="20010101")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 20e6, peak  # a 10800 x 10800 matrix alone would be 933 MB


# ---------------------------------------------------------------------------
# Numbers that cannot be evaluated are refused by line, not by a bare math error


@pytest.mark.parametrize(
    ("data", "epoch", "line", "pattern"),
    [
        (
            [GFCT, f"acos 2 0 {WAVE!r} 0.0 1e-320"],
            "20100101",
            9,
            r"period 1e-320 years is too short for epoch 20100101\.0000",
        ),
        (
            [GFCT, f"asin 2 0 {WAVE!r} 0.0 1e-15"],
            "20100101",
            9,
            r"period 1e-15 years is too short",
        ),
        (
            [GFCT, "trnd 2 0 1e308 0.0"],
            "20100101",
            9,
            r"C\(2, 0\) or S\(2, 0\) at epoch 20100101\.0000 overflows: the sum of the terms on"
            r" lines 8, 9 is not finite",
        ),
        (
            ["gfct 2 0 1.5e308 0.0 20000101", "trnd 2 0 1.0 0.0", "acos 2 0 1e308 0.0 3.0"],
            "20000101",
            9,
            r"C\(2, 0\) or S\(2, 0\) at epoch 20000101\.0000 overflows: the sum of the terms on"
            r" lines 8, 9, 10 is not finite",
        ),
    ],
    ids=["subnormal period", "period too short", "trend overflows", "sum overflows"],
)
def test_terms_that_cannot_be_evaluated_name_their_lines(tmp_path, data, epoch, line, pattern):
    path = write(tmp_path / "extreme.gfc", gfc_lines(data + static_lines(without=((2, 0),))))
    refused(path, line, pattern, epoch=epoch)


# ---------------------------------------------------------------------------
# Arguments of the wrong kind: TypeError or ValueError naming the argument and the value


def earth_field() -> GravityField:
    C = np.zeros((3, 3))
    C[2, 0] = -4.84e-4
    metadata = FieldMetadata(model_name="earth", tide_system="tide_free")
    return GravityField(C, np.zeros((3, 3)), 3.986004415e14, 6378136.3, 2, 2, metadata)


def naive_max_in(hours: int) -> dt.datetime:
    edge = dt.datetime.max if hours < 0 else dt.datetime.min
    return edge.replace(tzinfo=dt.timezone(dt.timedelta(hours=hours)))


def nat() -> object:
    pandas = pytest.importorskip("pandas")
    return pandas.NaT


ARGUMENTS = [
    (
        "tide_system 5",
        lambda: convert_tide_system(earth_field(), 5),
        TypeError,
        r"tide_system .*got 5 of type int",
    ),
    (
        "tide_system None",
        lambda: convert_tide_system(earth_field(), None),
        TypeError,
        r"tide_system .*got None",
    ),
    (
        "aware epoch past the end",
        lambda path: read_gfc(path, epoch=naive_max_in(-1)),
        ValueError,
        r"epoch datetime\.datetime\(9999, 12, 31, 23, 59, 59, 999999, tzinfo=.* outside the range",
    ),
    (
        "aware epoch before the start",
        lambda path: read_gfc(path, epoch=naive_max_in(1)),
        ValueError,
        r"epoch datetime\.datetime\(1, 1, 1, 0, 0, tzinfo=.*outside the range",
    ),
    ("NaT", lambda path: read_gfc(path, epoch=nat()), ValueError, r"epoch NaT is not a time"),
    (
        "NaT for a static file",
        lambda path: read_gfc(path.with_name("static.gfc"), epoch=nat()),
        ValueError,
        r"epoch NaT is not a time",
    ),
    (
        "units overflow the potential",
        lambda: potential_in_units(earth_field(), 1e-300, 1.0),
        ValueError,
        r"length_unit_m=1e-300 with time_unit_s=1\.0: these units scale the field",
    ),
    (
        "units overflow the acceleration",
        lambda: acceleration_in_units(earth_field(), 1.0, 1e300),
        ValueError,
        r"length_unit_m=1\.0 with time_unit_s=1e\+300: these units scale the field",
    ),
    (
        "units underflow",
        lambda: acceleration_in_units(earth_field(), 1e300, 1.0),
        ValueError,
        r"length_unit_m=1e\+300 with time_unit_s=1\.0",
    ),
    (
        "central term out of range",
        lambda: acceleration_in_units(earth_field(), 1e-120, 1.0, include_central=True),
        ValueError,
        r"length_unit_m=1e-120 with time_unit_s=1\.0",
    ),
]


@pytest.mark.parametrize(
    ("call", "error", "pattern"),
    [case[1:] for case in ARGUMENTS],
    ids=[case[0] for case in ARGUMENTS],
)
def test_bad_arguments_name_themselves(tmp_path, call, error, pattern):
    path = write(tmp_path / "v1.gfc", gfc_lines([GFCT, *static_lines(without=((2, 0),))]))
    write(tmp_path / "static.gfc", gfc_lines(static_lines()))
    with pytest.raises(error, match=pattern):
        call(path) if call.__code__.co_argcount else call()


def test_units_at_the_edge_of_range_still_work():
    # Light-years and millennia are absurd but representable: no refusal.
    pytest.importorskip("asset_asrl")
    pytest.importorskip("velmora_harmonics_native")
    function = acceleration_in_units(earth_field(), 9.4607e15, 3.15576e10, include_central=True)
    assert np.all(np.isfinite(function.compute([1e-9, 0.0, 0.0])))


# ---------------------------------------------------------------------------
# Years before 1000 keep four digits


def test_years_before_1000_keep_four_digits(tmp_path):
    assert epoch_text(dt.datetime(500, 1, 1)) == "05000101.0000"
    data = [f"gfct 2 0 {C20!r} 0.0 10000101 20000101", *static_lines(without=((2, 0),))]
    path = write(tmp_path / "old.gfc", gfc_lines(data, version="icgem2.0"))
    refused(path, 9, r"epoch 05000101\.0000 lies outside every 'gfct' interval", epoch="05000101")
    field = read_gfc(path, epoch="15000101")
    write_gfc(tmp_path / "copy.gfc", field)
    assert "static field summed at epoch 15000101.0000" in (tmp_path / "copy.gfc").read_text()
    early = read_gfc(
        write(
            tmp_path / "early.gfc",
            gfc_lines(
                [f"gfct 2 0 {C20!r} 0.0 05000101 20000101", *static_lines(without=((2, 0),))],
                version="icgem2.0",
            ),
        ),
        epoch="06000101",
    )
    write_gfc(tmp_path / "early copy.gfc", early)
    assert "epoch 06000101.0000" in (tmp_path / "early copy.gfc").read_text()
