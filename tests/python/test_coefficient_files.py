"""Coefficient-file readers and writers: real data files, hand-made faulty files, round trips."""

from __future__ import annotations

import dataclasses
import re
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from gravity_data import GRAVITY_DATA  # noqa: E402
from velmora_harmonics import (
    CoefficientFileError,
    FieldMetadata,
    GravityField,
    read_coefficients,
    read_cof,
    read_gfc,
    write_cof,
    write_gfc,
)

# The table of ../shared/data/gravity/README.md: file, degree, order, GM (m^3/s^2), radius (m).
REAL_FILES = [
    ("EGM96.cof", 360, 360, 3.986004415e14, 6378136.3),
    ("JGM3.cof", 70, 70, 3.986004415e14, 6378136.3),
    ("grgm900c.cof", 360, 360, 4.90279996708864e12, 1738000.0),
    ("GMM2B.cof", 80, 80, 4.2828371901284e13, 3397000.0),
]


def real_file(name: str) -> Path:
    path = GRAVITY_DATA / name
    if not path.is_file():
        pytest.skip(f"{path} is not present")
    return path


def column_parse(
    path: Path, degree: int, order: int
) -> tuple[np.ndarray, np.ndarray, float, float]:
    """C, S, GM, radius straight from the columns of the README, with no checking at all."""
    C = np.zeros((degree + 1, degree + 1))
    S = np.zeros((degree + 1, degree + 1))
    gm = radius = float("nan")
    for line in path.read_text(encoding="ascii").splitlines():
        if line.startswith("POTFIELD"):
            gm, radius = (float(value) for value in line[14:].split()[1:3])
        elif line.startswith("RECOEF"):
            n, m = int(line[8:11]), int(line[11:14])
            if 2 <= n <= degree and m <= order:
                C[n, m] = float(line[17:38])
                S[n, m] = float(line[38:59]) if line[38:59].strip() else 0.0
    return C, S, gm, radius


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


# ---------------------------------------------------------------------------
# Real files


@pytest.mark.parametrize(("name", "file_degree", "file_order", "gm", "radius"), REAL_FILES)
@pytest.mark.parametrize("truncation", [None, (50, 30)], ids=["full", "50x30"])
def test_real_file_matches_column_parse(name, file_degree, file_order, gm, radius, truncation):
    path = real_file(name)
    field = read_coefficients(path, *(truncation or ()))
    degree, order = truncation or (file_degree, file_order)
    C, S, column_gm, column_radius = column_parse(path, degree, order)

    assert (field.degree, field.order) == (degree, order)
    assert (field.metadata.file_degree, field.metadata.file_order) == (file_degree, file_order)
    assert same_bits(field.C, C) and same_bits(field.S, S)
    assert field.gm == column_gm == gm
    assert field.reference_radius_m == column_radius == radius
    assert field.metadata.source_path == str(path)
    assert field.metadata.normalization == "fully_normalized"
    # Spot check against the README's layout by eye: J2 of every body is a negative C(2, 0).
    assert field.C[2, 0] < 0
    assert not field.C.flags.writeable and not field.S.flags.writeable


def test_real_file_truncation_keeps_shape_and_zeroes_high_orders():
    field = read_cof(real_file("JGM3.cof"), degree=10, order=4)
    assert field.C.shape == field.S.shape == (11, 11)
    assert np.all(field.C[:, 5:] == 0) and np.all(field.S[:, 5:] == 0)
    assert np.all(field.C[:2] == 0) and np.all(field.S[:, 0] == 0)
    assert np.count_nonzero(field.C[2:, :5]) == sum(min(n, 4) + 1 for n in range(2, 11))


@pytest.mark.parametrize("name", [row[0] for row in REAL_FILES])
@pytest.mark.parametrize("writer", [write_cof, write_gfc], ids=["cof", "gfc"])
@pytest.mark.parametrize("truncation", [None, (60, 45)], ids=["full", "60x45"])
def test_real_file_round_trip_is_bit_exact(tmp_path, name, writer, truncation):
    field = read_coefficients(real_file(name), *(truncation or ()))
    copy_path = tmp_path / f"copy.{writer.__name__[-3:]}"
    writer(copy_path, field)
    copy = read_coefficients(copy_path)
    assert (copy.degree, copy.order) == (field.degree, field.order)
    assert same_bits(copy.C, field.C) and same_bits(copy.S, field.S)
    assert copy.gm.hex() == field.gm.hex()
    assert copy.reference_radius_m.hex() == field.reference_radius_m.hex()
    if writer is write_cof:
        assert copy.metadata.header["potfield_flag"] == field.metadata.header["potfield_flag"]


# ---------------------------------------------------------------------------
# Hand-made .cof files

# Degree 3 x order 3; (2, 2) and (3, 2) have touching numbers, as in the real files.
COF_TERMS = {
    (2, 0): ("-4.84165371736000E-04", None),
    (2, 1): ("-1.86987635955000E-10", " 1.19528012031000E-09"),
    (2, 2): (" 2.43914352398000E-06", "-1.40016683654000E-06"),
    (3, 0): (" 9.57254173792000E-07", None),
    (3, 1): (" 2.02998882184000E-06", " 2.48513158716000E-07"),
    (3, 2): (" 9.04627768605000E-07", "-6.19025944205000E-07"),
    (3, 3): (" 7.21072657057000E-07", " 1.41435626958000E-06"),
}


def recoef(n: int | str, m: int | str, c: str, s: str | None = None) -> str:
    """A RECOEF line in the fixed columns (1-based: n 9-11, m 12-14, C 18-38, S 39-59)."""
    return f"RECOEF  {n:>3}{m:>3}   {c:>21}{s or ''}"


def potfield(
    degree: int = 3,
    order: int = 3,
    rest: str = "  1 3.98600441500000E+14 6.37813630000000E+06 1.00000000000000E+00",
) -> str:
    return f"POTFIELD{degree:3d}{order:3d}{rest}"


def base_cof_lines() -> list[str]:
    """Line 1 COMMENT, 2 comment, 3 POTFIELD, 4-10 RECOEF (2,0) .. (3,3), 11 END."""
    return [
        "COMMENT   1",
        "C  hand-made degree 3 test field",
        potfield(),
        *(recoef(n, m, c, s) for (n, m), (c, s) in COF_TERMS.items()),
        "END",
    ]


def write_lines(path: Path, lines: list[str]) -> Path:
    path.write_text("\n".join(lines) + "\n", encoding="latin-1")
    return path


def test_hand_made_cof_reads_the_columns(tmp_path):
    field = read_cof(write_lines(tmp_path / "small.cof", base_cof_lines()))
    for (n, m), (c, s) in COF_TERMS.items():
        assert field.C[n, m] == float(c)
        assert field.S[n, m] == (float(s) if s else 0.0)
    assert field.C[2, 2] == 2.43914352398e-06 and field.S[2, 2] == -1.40016683654e-06
    assert (field.degree, field.order, field.gm, field.reference_radius_m) == (
        3,
        3,
        3.986004415e14,
        6378136.3,
    )
    assert field.metadata.model_name == "small" and field.metadata.tide_system == "unknown"
    assert dict(field.metadata.header) == {
        "potfield_flag": "1",
        "unit_factor": "1.00000000000000E+00",
    }


def test_cof_accepts_fortran_exponents_windows_line_ends_and_latin1_comments(tmp_path):
    lines = base_cof_lines()
    lines[1] = "C  Institut f\xfcr Erdmessung"
    lines[3] = recoef(2, 0, "-4.84165371736000D-04")
    path = tmp_path / "dos.cof"
    path.write_bytes(("\r\n".join(lines) + "\r\n").encode("latin-1"))
    assert read_cof(path).C[2, 0] == -4.84165371736e-04


def replace_line(number: int, text: str) -> Callable[[list[str]], list[str]]:
    def edit(lines: list[str]) -> list[str]:
        return lines[: number - 1] + [text] + lines[number:]

    return edit


def insert_line(before: int, text: str) -> Callable[[list[str]], list[str]]:
    def edit(lines: list[str]) -> list[str]:
        return lines[: before - 1] + [text] + lines[before - 1 :]

    return edit


def delete_line(number: int) -> Callable[[list[str]], list[str]]:
    def edit(lines: list[str]) -> list[str]:
        return lines[: number - 1] + lines[number:]

    return edit


S21 = " 1.19528012031000E-09"

# (case, edit of base_cof_lines(), line the message must name or None, message pattern)
COF_FAULTS = [
    (
        "malformed C",
        replace_line(5, recoef(2, 1, "-1.869876x5955000E-10", S21)),
        5,
        r"C\(2, 1\) \(columns 18-38\) is not a number: '-1\.869876x5955000E-10'",
    ),
    (
        "malformed degree",
        replace_line(5, recoef(" x", 1, "-1.86987635955000E-10", S21)),
        5,
        r"degree \(columns 9-11\) is not a non-negative integer: 'x'",
    ),
    (
        "number shifted left",
        replace_line(5, "RECOEF    2  1 -1.86987635955000E-10 1.19528012031000E-09"),
        5,
        r"columns 15-17 must be blank",
    ),
    (
        "NaN",
        replace_line(5, recoef(2, 1, "NaN", S21)),
        5,
        r"C\(2, 1\) \(columns 18-38\) is not finite: 'NaN'",
    ),
    (
        "overflow",
        replace_line(5, recoef(2, 1, "1.0E+999", S21)),
        5,
        r"C\(2, 1\) \(columns 18-38\) is not finite: '1\.0E\+999' overflows",
    ),
    (
        "underscore digits",
        replace_line(5, recoef(2, 1, "1_000.0", S21)),
        5,
        r"C\(2, 1\) \(columns 18-38\) is not a number: '1_000\.0'",
    ),
    (
        "S missing",
        replace_line(5, recoef(2, 1, "-1.86987635955000E-10")),
        5,
        r"S\(2, 1\) is missing",
    ),
    (
        "S at order 0",
        replace_line(7, recoef(3, 0, " 9.57254173792000E-07", " 1.0E-09")),
        7,
        r"S\(3, 0\) is 1e-09, but terms of order 0 have no sine part",
    ),
    (
        "text after S",
        replace_line(5, recoef(2, 1, "-1.86987635955000E-10", S21) + " 7"),
        5,
        r"unexpected text after column 59",
    ),
    (
        "order above degree",
        insert_line(11, recoef(2, 3, "1.0E-09", S21)),
        11,
        r"order 3 is above degree 2",
    ),
    (
        "degree above header",
        insert_line(11, recoef(4, 0, "1.0E-09")),
        11,
        r"degree 4 is above the header's maximum degree 3",
    ),
    (
        "duplicate term",
        insert_line(11, recoef(3, 1, "2.0E-06", S21)),
        11,
        r"duplicate term: degree 3, order 1 appears a second time",
    ),
    (
        "missing term",
        delete_line(9),
        10,
        r"missing term: no line for degree 3, order 2 \(needed for degree 3, order 3\)",
    ),
    ("unknown line", insert_line(4, "POTENTIAL 3 3"), 4, r"unrecognised line 'POTENTIAL 3 3'"),
    (
        "RECOEF before POTFIELD",
        insert_line(3, recoef(2, 0, "1.0E-03")),
        3,
        r"RECOEF line before the POTFIELD line",
    ),
    (
        "second POTFIELD",
        insert_line(4, potfield()),
        4,
        r"second POTFIELD line \(the first is line 3\)",
    ),
    (
        "text after END",
        lambda lines: lines + ["RECOEF"],
        12,
        r"text after the END line \(line 11\)",
    ),
    ("no END", delete_line(11), None, r"the file ends without an END line"),
    ("no POTFIELD", lambda lines: lines[:2] + ["END"], None, r"no POTFIELD line"),
    (
        "POTFIELD short",
        replace_line(3, potfield(rest="  1 3.986004415E+14 6.3781363E+06")),
        3,
        r"POTFIELD needs a flag, GM, reference radius and unit factor .* found 3 values",
    ),
    (
        "POTFIELD GM negative",
        replace_line(3, potfield(rest="  1 -3.986004415E+14 6.3781363E+06 1.0")),
        3,
        r"POTFIELD GM must be positive",
    ),
    (
        "POTFIELD radius malformed",
        replace_line(3, potfield(rest="  1 3.986004415E+14 6378.1363km 1.0")),
        3,
        r"POTFIELD reference radius is not a number: '6378\.1363km'",
    ),
    (
        "POTFIELD unit factor",
        replace_line(3, potfield(rest="  1 3.986004415E+14 6.3781363E+06 1.0E+03")),
        3,
        r"POTFIELD unit factor is 1\.0E\+03; only 1 is supported",
    ),
    (
        "POTFIELD order above degree",
        replace_line(3, potfield(3, 4)),
        3,
        r"POTFIELD order 4 is above its degree 3",
    ),
    (
        "POTFIELD degree 1",
        replace_line(3, potfield(1, 1)),
        3,
        r"maximum degree 1 leaves no term of degree 2 or more",
    ),
]


@pytest.mark.parametrize(
    ("edit", "line", "pattern"),
    [case[1:] for case in COF_FAULTS],
    ids=[case[0] for case in COF_FAULTS],
)
def test_faulty_cof_names_file_and_line(tmp_path, edit, line, pattern):
    path = write_lines(tmp_path / "faulty.cof", edit(base_cof_lines()))
    where = re.escape(str(path)) + (f", line {line}" if line else "")
    with pytest.raises(CoefficientFileError, match=f"^{where}: {pattern}") as caught:
        read_cof(path)
    assert (caught.value.path, caught.value.line) == (str(path), line)


# ---------------------------------------------------------------------------
# Truncation requests (the hand-made .cof: degree 3; line 3 is POTFIELD)


@pytest.mark.parametrize(
    ("potfield_order", "degree", "order", "pattern"),
    [
        (3, 4, None, r"requested degree 4 is above the file's maximum degree 3"),
        (3, 1, None, r"requested degree 1 is below 2"),
        (3, 2, 3, r"requested order 3 is above the requested degree 2"),
        (2, None, 3, r"requested order 3 is above the file's maximum order 2"),
    ],
)
def test_request_beyond_the_file_names_the_header_line(
    tmp_path, potfield_order, degree, order, pattern
):
    lines = base_cof_lines()
    lines[2] = potfield(3, potfield_order)
    if potfield_order == 2:
        lines.remove(recoef(3, 3, *COF_TERMS[3, 3]))
    path = write_lines(tmp_path / "small.cof", lines)
    with pytest.raises(CoefficientFileError, match=f"^{re.escape(str(path))}, line 3: {pattern}"):
        read_cof(path, degree, order)


@pytest.mark.parametrize(
    ("degree", "order", "error", "pattern"),
    [
        ("3", None, TypeError, r"degree must be an integer or None, got str"),
        (True, None, TypeError, r"degree must be an integer or None, got bool"),
        (3, 2.0, TypeError, r"order must be an integer or None, got float"),
        (-1, None, ValueError, r"degree must not be negative, got -1"),
    ],
)
def test_request_of_the_wrong_kind(tmp_path, degree, order, error, pattern):
    path = write_lines(tmp_path / "small.cof", base_cof_lines())
    with pytest.raises(error, match=pattern):
        read_coefficients(path, degree, order)


def test_order_defaults_to_the_degree_and_numpy_integers_are_accepted(tmp_path):
    path = write_lines(tmp_path / "small.cof", base_cof_lines())
    field = read_cof(path, degree=np.int64(2))
    assert (field.degree, field.order) == (2, 2) and field.C.shape == (3, 3)


# ---------------------------------------------------------------------------
# Hand-made .gfc files


def base_gfc_lines() -> list[str]:
    """Line 14 is end_of_head; lines 15-17 degrees 0 and 1; lines 18-24 degrees 2 and 3."""
    return [
        "Hand-made test file, Institut f\xfcr Erdmessung style free text",  # 1
        "",  # 2
        "begin_of_head ==========================================",  # 3
        "product_type              gravity_field",  # 4
        "modelname                 HANDMADE_3",  # 5
        "earth_gravity_constant    0.3986004415D+15",  # 6
        "radius                    0.63781363D+07",  # 7
        "max_degree                3",  # 8
        "norm                      fully_normalized",  # 9
        "tide_system               tide_free",  # 10
        "errors                    formal",  # 11
        "",  # 12
        "key    L    M         C                  S              sigma C     sigma S",  # 13
        "end_of_head =============================================",  # 14
        "gfc    0    0  1.000000000000D+00  0.000000000000D+00  0.0000D+00  0.0000D+00",  # 15
        "gfc    1    0  0.000000000000D+00  0.000000000000D+00  0.0000D+00  0.0000D+00",  # 16
        "gfc    1    1  0.000000000000D+00  0.000000000000D+00  0.0000D+00  0.0000D+00",  # 17
        "gfc    2    0 -0.484165371736D-03  0.000000000000D+00  0.3561D-10  0.0000D+00",  # 18
        "gfc    2    1 -0.186987635955D-09  0.119528012031D-08  0.1000D-11  0.1000D-11",  # 19
        "gfc    2    2  0.243914352398D-05 -0.140016683654D-05  0.5400D-10  0.5400D-10",  # 20
        "gfc    3    0  0.957254173792D-06  0.000000000000D+00  0.1800D-10  0.0000D+00",  # 21
        "gfc    3    1  0.202998882184D-05  0.248513158716D-06  0.1400D-10  0.1400D-10",  # 22
        "gfc    3    2  0.904627768605D-06 -0.619025944205D-06  0.1100D-10  0.1100D-10",  # 23
        "gfc    3    3  0.721072657057D-06  0.141435626958D-05  0.9500D-11  0.9500D-11",  # 24
    ]


def test_hand_made_gfc_reads_header_and_fortran_exponents(tmp_path):
    field = read_gfc(write_lines(tmp_path / "small.gfc", base_gfc_lines()))
    expected = {
        (2, 0): (-4.84165371736e-04, 0.0),
        (2, 2): (2.43914352398e-06, -1.40016683654e-06),
        (3, 3): (7.21072657057e-07, 1.41435626958e-06),
    }
    for (n, m), (c, s) in expected.items():
        assert (field.C[n, m], field.S[n, m]) == (c, s)
    # C00 = 1 and the degree-1 terms are in the file but must not reach the native model.
    assert np.all(field.C[:2] == 0) and np.all(field.S[:2] == 0)
    assert (field.gm, field.reference_radius_m, field.degree, field.order) == (
        3.986004415e14,
        6378136.3,
        3,
        3,
    )
    assert field.metadata.model_name == "HANDMADE_3"
    assert field.metadata.tide_system == "tide_free"
    assert field.metadata.file_format == "gfc"
    assert field.metadata.header["errors"] == "formal"


def test_gfc_and_cof_of_the_same_terms_agree(tmp_path):
    gfc = read_gfc(write_lines(tmp_path / "small.gfc", base_gfc_lines()))
    cof = read_cof(write_lines(tmp_path / "small.cof", base_cof_lines()))
    assert same_bits(gfc.C, cof.C) and same_bits(gfc.S, cof.S)


def test_gfc_without_sigmas_norm_or_degree_zero(tmp_path):
    # ICGEM's default normalisation is fully_normalized; without `errors`, sigmas are optional.
    lines = [
        line
        for line in base_gfc_lines()
        if not line.startswith(("norm", "errors", "gfc    0", "gfc    1"))
    ]
    lines = [" ".join(line.split()[:5]) if line.startswith("gfc") else line for line in lines]
    field = read_gfc(write_lines(tmp_path / "bare.gfc", lines))
    assert field.C[3, 2] == 9.04627768605e-07 and field.metadata.normalization == "fully_normalized"


# (case, edit of base_gfc_lines(), line the message must name or None, message pattern)
GFC_FAULTS = [
    (
        "unnormalised",
        replace_line(9, "norm unnormalized"),
        9,
        r"coefficients are 'unnormalized'; only fully_normalized coefficients are supported",
    ),
    ("no radius", delete_line(7), 13, r"header lacks radius \(required before end_of_head\)"),
    (
        "no GM and no max_degree",
        lambda lines: [line for line in lines if not line.startswith(("earth_", "max_"))],
        12,
        r"header lacks earth_gravity_constant, max_degree",
    ),
    (
        "repeated key",
        insert_line(9, "radius 6378137.0"),
        9,
        r"header key 'radius' repeated \(first on line 7\)",
    ),
    (
        "key without value",
        replace_line(10, "tide_system"),
        10,
        r"header key 'tide_system' has no value",
    ),
    ("no end_of_head", delete_line(14), None, r"no end_of_head line"),
    (
        "GM zero",
        replace_line(6, "earth_gravity_constant 0.0"),
        6,
        r"header earth_gravity_constant must be positive",
    ),
    (
        "radius malformed",
        replace_line(7, "radius 6378.137km"),
        7,
        r"header radius is not a number: '6378\.137km'",
    ),
    (
        "max_degree malformed",
        replace_line(8, "max_degree 3.0"),
        8,
        r"header max_degree is not a non-negative integer: '3\.0'",
    ),
    (
        "not a gravity field",
        replace_line(4, "product_type topography"),
        4,
        r"product_type is 'topography', not gravity_field",
    ),
    (
        "five values",
        replace_line(19, "gfc 2 1 -0.186987635955D-09 0.119528012031D-08 0.1D-11"),
        19,
        r"a gfc line holds n, m, C, S and sigma C, sigma S \(declared by errors formal on"
        r" line 11\): found 5 values; is the line cut short\?",
    ),
    (
        "malformed D number",
        replace_line(19, "gfc 2 1 -0.186987635955D-0x 0.119528012031D-08 0 0"),
        19,
        r"C\(2, 1\) is not a number: '-0\.186987635955D-0x'",
    ),
    (
        "malformed sigma",
        replace_line(19, "gfc 2 1 -0.18D-09 0.11D-08 0.1D-11 n/a"),
        19,
        r"sigma S\(2, 1\) is not a number: 'n/a'",
    ),
    (
        "infinite S",
        replace_line(19, "gfc 2 1 -0.18D-09 -Inf 0 0"),
        19,
        r"S\(2, 1\) is not finite: '-Inf'",
    ),
    (
        "negative order",
        replace_line(19, "gfc 2 -1 -0.18D-09 0.11D-08 0 0"),
        19,
        r"order is not a non-negative integer: '-1'",
    ),
    (
        "time variable",
        insert_line(25, "gfct 2 0 -0.48D-03 0.0 0.0 0.0 20000101.0000"),
        25,
        r"time-variable term 'gfct': this file describes a field that changes with time",
    ),
    (
        "unknown data line",
        insert_line(25, "trend 2 0 1.0 0.0"),
        25,
        r"unrecognised data line starting with 'trend'",
    ),
    (
        "order above degree",
        insert_line(25, "gfc 2 3 1.0D-09 1.0D-09 0 0"),
        25,
        r"order 3 is above degree 2",
    ),
    (
        "degree above max_degree",
        insert_line(25, "gfc 4 0 1.0D-09 0.0 0 0"),
        25,
        r"degree 4 is above the header's maximum degree 3",
    ),
    (
        "duplicate term",
        insert_line(25, "gfc 2 2 1.0D-09 1.0D-09 0 0"),
        25,
        r"duplicate term: degree 2, order 2 appears a second time \(first on line 20\)",
    ),
    (
        "duplicate C00",
        insert_line(16, "gfc 0 0 1.0 0.0 0 0"),
        16,
        r"duplicate term: degree 0, order 0",
    ),
    ("missing term", delete_line(22), 23, r"missing term: no line for degree 3, order 1"),
    ("no data", lambda lines: lines[:14], 14, r"no 'gfc' data lines after end_of_head"),
]


@pytest.mark.parametrize(
    ("edit", "line", "pattern"),
    [case[1:] for case in GFC_FAULTS],
    ids=[case[0] for case in GFC_FAULTS],
)
def test_faulty_gfc_names_file_and_line(tmp_path, edit, line, pattern):
    path = write_lines(tmp_path / "faulty.gfc", edit(base_gfc_lines()))
    where = re.escape(str(path)) + (f", line {line}" if line else "")
    with pytest.raises(CoefficientFileError, match=f"^{where}: {pattern}"):
        read_gfc(path)


def test_gfc_request_above_max_degree_names_the_max_degree_line(tmp_path):
    path = write_lines(tmp_path / "small.gfc", base_gfc_lines())
    with pytest.raises(
        CoefficientFileError,
        match=rf"^{re.escape(str(path))}, line 8:"
        r" requested degree 5 is above the file's maximum degree 3",
    ):
        read_coefficients(path, 5)


# ---------------------------------------------------------------------------
# The entry point


def test_dispatch_by_suffix_ignores_case(tmp_path):
    upper = write_lines(tmp_path / "SMALL.GFC", base_gfc_lines())
    assert read_coefficients(upper).metadata.file_format == "gfc"
    assert (
        read_coefficients(
            str(write_lines(tmp_path / "small.cof", base_cof_lines()))
        ).metadata.file_format
        == "cof"
    )


def test_entry_point_refuses_what_is_not_a_coefficient_file(tmp_path):
    text_file = write_lines(tmp_path / "notes.txt", ["C  no POTFIELD line", "END"])
    with pytest.raises(
        CoefficientFileError,
        match=rf"^{re.escape(str(text_file))}: cannot tell the format: the suffix '\.txt'",
    ):
        read_coefficients(text_file)
    folder = tmp_path / "folder.cof"
    folder.mkdir()
    with pytest.raises(
        CoefficientFileError, match=rf"^{re.escape(str(folder))}: not a regular file"
    ):
        read_coefficients(folder)
    with pytest.raises(FileNotFoundError):
        read_coefficients(tmp_path / "absent.cof")


@pytest.mark.parametrize(
    ("length", "ending", "accepted"),
    [(4096, "\r\n", True), (4096, "\n", True), (4097, "\r\n", False), (5000, "\n", False)],
)
def test_line_length_limit(tmp_path, length, ending, accepted):
    lines = base_cof_lines()
    lines[1] = "C" + "x" * (length - 1)
    path = tmp_path / "long.cof"
    path.write_bytes(ending.join(lines).encode("ascii") + ending.encode("ascii"))
    if accepted:
        assert read_cof(path).degree == 3
    else:
        with pytest.raises(
            CoefficientFileError,
            match=rf"^{re.escape(str(path))}, line 2: line longer than 4096 bytes",
        ):
            read_cof(path)


# ---------------------------------------------------------------------------
# Round trips of synthetic fields


def random_field(
    seed: int, degree: int, order: int, significant_digits: int | None
) -> GravityField:
    """A field with random terms, GM and radius (rounded to `significant_digits` if given);
    C(4, 0) = -0.0."""
    rng = np.random.default_rng(seed)

    def rounded(value: float) -> float:
        return float(f"{value:.{significant_digits - 1}e}") if significant_digits else value

    C = np.zeros((degree + 1, degree + 1))
    S = np.zeros((degree + 1, degree + 1))
    for n in range(2, degree + 1):
        for m in range(min(n, order) + 1):
            scale = 10.0 ** rng.uniform(-12, -3)
            C[n, m] = rounded(rng.standard_normal() * scale)
            S[n, m] = rounded(rng.standard_normal() * scale) if m else 0.0
    C[4, 0] = -0.0
    gm, radius = rounded(4.9028e12 * (1 + rng.uniform())), rounded(1.7374e6 * (1 + rng.uniform()))
    return GravityField(
        C,
        S,
        gm,
        radius,
        degree,
        order,
        FieldMetadata(model_name="random field", tide_system="zero_tide"),
    )


@pytest.mark.parametrize(
    ("writer", "significant_digits"),
    [(write_cof, 15), (write_gfc, 15), (write_gfc, None)],
    ids=["cof-15-digits", "gfc-15-digits", "gfc-full-precision"],
)
@pytest.mark.parametrize(("seed", "degree", "order"), [(7, 12, 9), (8, 5, 0), (9, 20, 20)])
def test_synthetic_round_trip_is_bit_exact(
    tmp_path, writer, significant_digits, seed, degree, order
):
    field = random_field(seed, degree, order, significant_digits)
    path = tmp_path / f"random.{writer.__name__[-3:]}"
    writer(path, field)
    copy = read_coefficients(path)
    assert (copy.degree, copy.order) == (degree, order)
    assert same_bits(copy.C, field.C) and same_bits(copy.S, field.S)
    assert np.signbit(copy.C[4, 0])
    assert (copy.gm.hex(), copy.reference_radius_m.hex()) == (
        field.gm.hex(),
        field.reference_radius_m.hex(),
    )


def test_gfc_round_trip_keeps_model_name_and_tide_system(tmp_path):
    field = random_field(3, 4, 4, None)
    write_gfc(tmp_path / "named.gfc", field)
    metadata = read_gfc(tmp_path / "named.gfc").metadata
    assert (metadata.model_name, metadata.tide_system) == ("random_field", "zero_tide")


@pytest.mark.parametrize(
    "value", [5e-324, 1.7976931348623157e308, -1.2345678901234567e-123, 2.0**-1074 * 3]
)
def test_extreme_values_survive_gfc_but_not_the_cof_columns(tmp_path, value):
    C = np.zeros((3, 3))
    C[2, 1] = value
    field = GravityField(C, np.zeros((3, 3)), 1.0, 1.0, 2, 2, FieldMetadata(model_name="extreme"))
    write_gfc(tmp_path / "extreme.gfc", field)
    assert read_gfc(tmp_path / "extreme.gfc").C[2, 1].hex() == value.hex()
    if len(repr(value)) > 21:
        with pytest.raises(
            ValueError,
            match=r"C\(2, 1\) = .* needs \d+ characters to be written exactly;"
            r" the \.cof columns hold 21",
        ):
            write_cof(tmp_path / "extreme.cof", field)


# ---------------------------------------------------------------------------
# GravityField guards the same promises for hand-built fields


def field_arrays(degree: int = 3) -> tuple[np.ndarray, np.ndarray]:
    C = np.zeros((degree + 1, degree + 1))
    S = np.zeros((degree + 1, degree + 1))
    C[2, 0], C[2, 1], S[2, 1] = -4.8e-4, 2.0e-6, 2.5e-7
    return C, S


def with_entry(matrix: str, index: tuple[int, int], value: float) -> dict[str, object]:
    C, S = field_arrays()
    (C if matrix == "C" else S)[index] = value
    return {"C": C, "S": S}


GOOD = {"gm": 3.986004415e14, "reference_radius_m": 6378136.3, "degree": 3, "order": 3}


@pytest.mark.parametrize(
    ("changes", "error", "pattern"),
    [
        (
            with_entry("C", (0, 0), 1.0),
            ValueError,
            r"C must be zero at degrees 0 and 1 \(the central term is added separately\)",
        ),
        (with_entry("S", (1, 1), 1e-9), ValueError, r"S must be zero at degrees 0 and 1"),
        (with_entry("C", (2, 3), 1e-9), ValueError, r"C must be zero above the diagonal"),
        (with_entry("S", (3, 0), 1e-9), ValueError, r"S\(n, 0\) must be zero"),
        (with_entry("C", (3, 2), float("nan")), ValueError, r"C contains non-finite values"),
        (
            {**dict(zip("CS", field_arrays(2), strict=True))},
            ValueError,
            r"C must have shape \(4, 4\) for degree 3, got \(3, 3\)",
        ),
        (
            {"order": 2, **with_entry("C", (3, 3), 1e-9)},
            ValueError,
            r"C must be zero at orders above 2",
        ),
        ({"order": 4}, ValueError, r"order 4 is above degree 3"),
        (
            {"degree": 1, "C": np.zeros((2, 2)), "S": np.zeros((2, 2))},
            ValueError,
            r"degree must be at least 2",
        ),
        ({"degree": 3.0}, TypeError, r"degree must be an integer, got float"),
        ({"gm": -1.0}, ValueError, r"gm must be finite and positive, got -1\.0"),
        (
            {"reference_radius_m": float("inf")},
            ValueError,
            r"reference_radius_m must be finite and positive",
        ),
        ({"gm": "398600"}, TypeError, r"gm must be a real number, got str"),
        (
            {"metadata": {"model_name": "x"}},
            TypeError,
            r"metadata must be a FieldMetadata, got dict",
        ),
    ],
)
def test_hand_built_field_is_checked(changes, error, pattern):
    C, S = field_arrays()
    arguments = {"C": C, "S": S, **GOOD, "metadata": FieldMetadata(model_name="hand"), **changes}
    with pytest.raises(error, match=pattern):
        GravityField(**arguments)


def test_field_is_frozen_and_owns_read_only_copies():
    C, S = field_arrays()
    field = GravityField(C, S, **GOOD, metadata=FieldMetadata(model_name="hand", header={"a": "b"}))
    C[2, 0] = 1.0  # the caller's array is not shared
    assert field.C[2, 0] == -4.8e-4
    with pytest.raises(ValueError, match="read-only"):
        field.C[2, 0] = 0.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        field.degree = 4  # type: ignore[misc]
    with pytest.raises(TypeError):
        field.metadata.header["a"] = "c"  # type: ignore[index]


def test_repr_names_the_field_not_its_arrays():
    C, S = field_arrays(70)
    field = GravityField(C, S, **{**GOOD, "degree": 70, "order": 70}, metadata=FieldMetadata("X"))
    assert repr(field) == (
        "GravityField(model_name='X', degree=70, order=70, gm=398600441500000.0,"
        " reference_radius_m=6378136.3, tide_system='unknown')"
    )


@pytest.mark.parametrize(("degree", "order"), [(12, 9), (12, None), (5, 0), (2, 2), (20, 20)])
def test_truncated_field_is_the_truncated_read(tmp_path, degree, order):
    rng = np.random.default_rng(11)
    C, S = np.tril(rng.normal(size=(21, 21))), np.tril(rng.normal(size=(21, 21)))
    C[:2], S[:2], S[:, 0] = 0.0, 0.0, 0.0
    whole = GravityField(C, S, **{**GOOD, "degree": 20, "order": 20}, metadata=FieldMetadata("r"))
    path = tmp_path / "r.gfc"
    write_gfc(path, whole)
    read = read_coefficients(path)
    cut = read.truncated(degree, order)
    expected = read_coefficients(path, degree, order)
    assert (cut.degree, cut.order) == (expected.degree, expected.order)
    assert same_bits(cut.C, expected.C) and same_bits(cut.S, expected.S)
    assert (cut.gm, cut.reference_radius_m, cut.metadata) == (
        read.gm,
        read.reference_radius_m,
        read.metadata,
    )
    assert not cut.C.flags.writeable
    assert read.degree == 20 and same_bits(read.C, read_coefficients(path).C)  # left as it was
    assert (read.truncated(20) is read) and (read.truncated(20, 20) is read)


@pytest.mark.parametrize(
    ("degree", "order", "error", "pattern"),
    [
        (21, None, ValueError, r"degree must be between 2 and the field's degree 20, got 21"),
        (1, None, ValueError, r"degree must be between 2 and the field's degree 20, got 1"),
        (10, 11, ValueError, r"order 11 is above the degree asked \(10\)"),
        (10, -1, ValueError, r"order must not be negative, got -1"),
        (10.0, None, TypeError, r"degree must be an integer, got float"),
        (10, "5", TypeError, r"order must be an integer, got str"),
    ],
)
def test_truncation_beyond_the_field_is_refused(degree, order, error, pattern):
    C, S = field_arrays(20)
    whole = GravityField(C, S, **{**GOOD, "degree": 20, "order": 20}, metadata=FieldMetadata("r"))
    with pytest.raises(error, match=pattern):
        whole.truncated(degree, order)


def test_truncation_keeps_the_fields_own_order():
    C, S = field_arrays(20)
    C[:, 6:] = 0.0
    S[:, 6:] = 0.0
    field = GravityField(C, S, **{**GOOD, "degree": 20, "order": 5}, metadata=FieldMetadata("r"))
    assert field.truncated(10).order == 5
    with pytest.raises(ValueError, match=r"the field's order \(5\)"):
        field.truncated(10, 6)
