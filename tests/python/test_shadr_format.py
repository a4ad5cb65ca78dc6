"""PDS SHADR files: the published layout by hand, faulty files, round trips to the same bits."""

from __future__ import annotations

import io
import re
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from velmora_harmonics import (
    CoefficientFileError,
    FieldMetadata,
    GravityField,
    read_shadr,
    standard_field,
    write_shadr,
)

# PDS records: 120 characters, blank-padded, then CR LF; the header spans two records.
RECORD = 120


def header(
    radius="1.7380000000000000E+03",
    gm="4.9028001224453001E+03",
    sigma="4.0000000000000000E-05",
    degree="3",
    order="3",
    state="1",
    longitude="0.0000000000000000E+00",
    latitude="0.0000000000000000E+00",
) -> str:
    wide = [radius, gm, sigma]
    narrow = [degree, order, state]
    return (
        ",".join([f"{v:>24}" for v in wide] + [f"{v:>5}" for v in narrow])
        + ","
        + ",".join(f"{v:>24}" for v in (longitude, latitude))
    )


def record(n, m, c, s, sigma_c="1.0E-11", sigma_s="1.0E-11") -> str:
    return f"{n:>5},{m:>5},{c:>24},{s:>24},{sigma_c:>24},{sigma_s:>24}"


TERMS = {
    (2, 0): ("-9.0886616361343900E-05", "0.0000000000000000E+00"),
    (2, 1): ("-1.9495932361259600E-10", "1.0733325387331200E-09"),
    (2, 2): ("3.4673334085426700E-05", "1.0908484066939500E-09"),
    (3, 0): ("-3.1973494928093000E-06", "0.0000000000000000E+00"),
    (3, 1): ("2.6365543637010900E-05", "5.4632496624018200E-06"),
    (3, 2): ("1.4178563328706500E-05", "4.8776560022106900E-06"),
    (3, 3): ("1.2280522063929600E-05", "-1.7740320812418000E-06"),
}


def base_lines() -> list[str]:
    """Line 1 the header; lines 2-3 degree 1; lines 4-10 (2, 0) .. (3, 3)."""
    return [
        header(),
        record(1, 0, "0.0", "0.0"),
        record(1, 1, "0.0", "0.0"),
        *(record(n, m, c, s) for (n, m), (c, s) in TERMS.items()),
    ]


def write_records(path: Path, lines: list[str], end: str = "\r\n", prefix: bytes = b"") -> Path:
    """As the PDS writes them: each line blank-padded to a record's length, CR LF."""
    path.write_bytes(prefix + "".join(line.ljust(RECORD) + end for line in lines).encode("latin-1"))
    return path


def test_published_layout_reads_in_si_units(tmp_path):
    path = write_records(tmp_path / "gggrx_0003a_sha.tab", base_lines())
    field = read_shadr(path)
    for (n, m), (c, s) in TERMS.items():
        assert (field.C[n, m], field.S[n, m]) == (float(c), float(s))
    assert np.all(field.C[:2] == 0) and np.all(field.S[:2] == 0)
    # km and km^3/s^2 become m and m^3/s^2, rounded once from the written digits.
    assert field.reference_radius_m == 1738000.0
    assert field.gm == float("4.9028001224453001E+12")
    assert (field.degree, field.order) == (3, 3)
    metadata = field.metadata
    assert (metadata.model_name, metadata.file_format, metadata.source_path) == (
        "gggrx_0003a_sha",
        "shadr",
        str(path),
    )
    assert (metadata.file_degree, metadata.file_order, metadata.tide_system) == (3, 3, "unknown")
    assert dict(metadata.header) == {
        "reference_radius_km": "1.7380000000000000E+03",
        "gm_km3_s2": "4.9028001224453001E+03",
        "gm_uncertainty_km3_s2": "4.0000000000000000E-05",
        "degree": "3",
        "order": "3",
        "normalization_state": "1",
        "reference_longitude_deg": "0.0000000000000000E+00",
        "reference_latitude_deg": "0.0000000000000000E+00",
    }


def test_unit_conversion_rounds_once_from_the_written_digits(tmp_path):
    # Multiplying the binary km value by 1000 would round twice and miss the nearest double.
    assert 6084.6024 * 1e3 != 6084602.4 and 34210.420984 * 1e9 != 34210420984000.0
    lines = base_lines()
    lines[0] = header(radius="6084.6024", gm="34210.420984")
    field = read_shadr(write_records(tmp_path / "body.sha", lines))
    assert (field.reference_radius_m, field.gm) == (6084602.4, 34210420984000.0)


def edited(*edits: Callable[[list[str]], list[str]]) -> Callable[[list[str]], list[str]]:
    def edit(lines: list[str]) -> list[str]:
        for one in edits:
            lines = one(lines)
        return lines

    return edit


def replace_line(number: int, text: str) -> Callable[[list[str]], list[str]]:
    return lambda lines: lines[: number - 1] + [text] + lines[number:]


def delete_line(number: int) -> Callable[[list[str]], list[str]]:
    return lambda lines: lines[: number - 1] + lines[number:]


def append(text: str) -> Callable[[list[str]], list[str]]:
    return lambda lines: [*lines, text]


def unchanged(lines: list[str]) -> list[str]:
    return lines


# Unusual but whole: (case, edit of base_lines(), bytes before the first line)
ACCEPTED = [
    (
        "four values, no sigmas",
        lambda ls: [ls[0]] + [",".join(r.split(",")[:4]) for r in ls[1:]],
        b"",
    ),
    ("no degree 1, blank lines", lambda ls: [ls[0], "", *ls[3:], "   "], b""),
    ("Fortran exponents", replace_line(4, record(2, 0, "-9.0886616361343900D-05", "0.0D+00")), b""),
    ("unordered records", lambda ls: [ls[0], *reversed(ls[1:])], b""),
    ("byte-order mark", unchanged, b"\xef\xbb\xbf"),
]


@pytest.mark.parametrize(
    ("edit", "prefix"), [case[1:] for case in ACCEPTED], ids=[case[0] for case in ACCEPTED]
)
@pytest.mark.parametrize("end", ["\r\n", "\n"], ids=["crlf", "lf"])
def test_unusual_but_whole_files_read_the_same_terms(tmp_path, edit, prefix, end):
    path = write_records(tmp_path / "unusual.tab", edit(base_lines()), end, prefix)
    field = read_shadr(path)
    for (n, m), (c, s) in TERMS.items():
        assert (field.C[n, m], field.S[n, m]) == (float(c), float(s))


def test_last_line_without_its_end_is_read_when_only_a_sigma_could_be_cut(tmp_path):
    path = tmp_path / "no_end.tab"
    path.write_text("\n".join(base_lines()), encoding="ascii")
    assert read_shadr(path).C[3, 3] == float(TERMS[3, 3][0])


S21 = TERMS[2, 1][1]

# (case, edit of base_lines(), line the message must name or None, message pattern)
FAULTS = [
    (
        "header short",
        replace_line(1, header().rsplit(",", 1)[0]),
        1,
        r"the header record holds reference radius, GM, GM uncertainty, degree, order,"
        r" normalization state, reference longitude and latitude, comma-separated:"
        r" found 7 values",
    ),
    (
        "radius with a unit",
        replace_line(1, header(radius="1738km")),
        1,
        r"header reference radius \(km\) is not a number: '1738km'",
    ),
    ("GM zero", replace_line(1, header(gm="0.0")), 1, r"header GM \(km\^3/s\^2\) must be positive"),
    (
        "GM beyond SI range",
        replace_line(1, header(gm="1.0E+305")),
        1,
        r"header GM \(km\^3/s\^2\) is not finite in SI units: '1\.0E\+305'",
    ),
    (
        "radius below SI range",
        replace_line(1, header(radius="1.0E-330")),
        1,
        r"header reference radius \(km\) must be positive, got 1\.0E-330",
    ),
    (
        "GM uncertainty NaN",
        replace_line(1, header(sigma="NaN")),
        1,
        r"header GM uncertainty is not finite: 'NaN'",
    ),
    (
        "unnormalised",
        replace_line(1, header(state="0")),
        1,
        r"normalization state 0: the coefficients are unnormalized;"
        r" only fully normalized coefficients are supported",
    ),
    (
        "other normalisation",
        replace_line(1, header(state="2")),
        1,
        r"normalization state '2' is not 1 \(fully normalized\)",
    ),
    (
        "reference longitude",
        replace_line(1, header(longitude="1.0E+01")),
        1,
        r"header reference longitude is 1\.0E\+01; only 0 is supported",
    ),
    (
        "header order above degree",
        replace_line(1, header(order="4")),
        1,
        r"header order 4 is above its degree 3",
    ),
    (
        "header degree 1",
        replace_line(1, header(degree="1", order="1")),
        1,
        r"maximum degree 1 leaves no term of degree 2 or more",
    ),
    (
        "header degree a float",
        replace_line(1, header(degree="3.0")),
        1,
        r"header degree is not a non-negative integer: '3\.0'",
    ),
    (
        "five values",
        replace_line(5, record(2, 1, "-1.9E-10", S21, "1.0E-11", "")[:-25]),
        5,
        r"a coefficient record holds n, m, C, S and optionally sigma C, sigma S,"
        r" comma-separated: found 5 values",
    ),
    (
        "blank-separated record",
        replace_line(5, "2 1 -1.9E-10 1.07E-09"),
        5,
        r"a coefficient record holds .*: found 1 values",
    ),
    (
        "malformed C",
        replace_line(5, record(2, 1, "-1.9x5E-10", S21)),
        5,
        r"C\(2, 1\) is not a number",
    ),
    (
        "infinite S",
        replace_line(5, record(2, 1, "-1.9E-10", "-Inf")),
        5,
        r"S\(2, 1\) is not finite",
    ),
    (
        "sigma NaN",
        replace_line(5, record(2, 1, "-1.9E-10", S21, "NaN")),
        5,
        r"sigma C\(2, 1\) is not finite: 'NaN'",
    ),
    (
        "negative degree",
        replace_line(5, record(-2, 1, "-1.9E-10", S21)),
        5,
        r"degree is not a non-negative integer: '-2'",
    ),
    (
        "S at order 0",
        replace_line(7, record(3, 0, "-3.19E-06", "1.0E-09")),
        7,
        r"S\(3, 0\) is 1e-09, but terms of order 0 have no sine part",
    ),
    ("order above degree", append(record(2, 3, "1.0E-09", S21)), 11, r"order 3 is above degree 2"),
    (
        "degree above the header",
        append(record(4, 0, "1.0E-09", "0.0")),
        11,
        r"degree 4 is above the header's maximum degree 3",
    ),
    (
        "order above the header",
        replace_line(1, header(order="2")),
        10,
        r"order 3 is above the header's maximum order 2",
    ),
    (
        "repeated term",
        append(record(2, 2, "1.0E-09", S21)),
        11,
        r"duplicate term: degree 2, order 2 appears a second time",
    ),
    (
        "missing term",
        delete_line(8),
        9,
        r"missing term: no record for degree 3, order 1, which the header's degree 3 and order 3"
        r" promise; the data end here \(is the file cut short\?\)",
    ),
    (
        "cut after the header's degree 2",
        lambda lines: lines[:6],
        6,
        r"missing term: no record for degree 3, order 0",
    ),
    ("nothing but blanks", lambda lines: ["", "  "], None, r"no header record: the file is empty"),
    (
        "header promises far more than the file holds",
        replace_line(1, header(degree="10800", order="10800")),
        1,
        r"the header's degree 10800 and order 10800 promise 58336198 records, more than the"
        r" file's \d+ bytes can hold \(is the file cut short\?\)",
    ),
    (
        "too long a line",
        replace_line(5, record(2, 1, "-1.9E-10", S21) + " " * 4000),
        5,
        r"line longer than 4096 bytes",
    ),
]


def faulty(path: Path, edit: Callable[[list[str]], list[str]]) -> Path:
    return write_records(path, edit(base_lines()))


@pytest.mark.parametrize(
    ("edit", "line", "pattern"), [case[1:] for case in FAULTS], ids=[case[0] for case in FAULTS]
)
@pytest.mark.parametrize("request_degree", [None, 2], ids=["full", "degree-2"])
def test_faulty_file_names_file_and_line_whatever_is_asked(
    tmp_path, edit, line, pattern, request_degree
):
    # A file is valid or not whatever the truncation asked of it.
    path = faulty(tmp_path / "faulty.tab", edit)
    where = re.escape(str(path)) + (f", line {line}" if line else "")
    with pytest.raises(CoefficientFileError, match=f"^{where}: {pattern}") as caught:
        read_shadr(path, request_degree)
    assert (caught.value.path, caught.value.line) == (str(path), line)


def test_last_line_cut_inside_s_is_refused(tmp_path):
    path = tmp_path / "cut.tab"
    lines = [base_lines()[0]] + [",".join(line.split(",")[:4]) for line in base_lines()[1:]]
    path.write_text("\n".join(lines)[:-4], encoding="ascii")  # "-1.7740320812418000" is left
    with pytest.raises(
        CoefficientFileError,
        match=rf"^{re.escape(str(path))}, line 10: the last line ends inside S\(3, 3\),"
        r" without a line end: is the file cut short\?",
    ):
        read_shadr(path)


@pytest.mark.parametrize(
    ("degree", "order", "pattern"),
    [
        (4, None, r"requested degree 4 is above the file's maximum degree 3"),
        (2, 3, r"requested order 3 is above the requested degree 2"),
    ],
)
def test_request_beyond_the_file_names_the_header(tmp_path, degree, order, pattern):
    path = write_records(tmp_path / "small.tab", base_lines())
    with pytest.raises(CoefficientFileError, match=f"^{re.escape(str(path))}, line 1: {pattern}"):
        read_shadr(path, degree, order)


def test_truncation_keeps_shape_and_zeroes_high_orders(tmp_path):
    field = read_shadr(write_records(tmp_path / "small.tab", base_lines()), 3, 1)
    assert field.C.shape == (4, 4) and field.order == 1
    assert np.all(field.C[:, 2:] == 0) and field.C[3, 1] == float(TERMS[3, 1][0])


# ---------------------------------------------------------------------------
# Round trips


def same_field(a: GravityField, b: GravityField) -> bool:
    return (
        (a.degree, a.order) == (b.degree, b.order)
        and a.C.tobytes() == b.C.tobytes()
        and a.S.tobytes() == b.S.tobytes()
        and a.gm.hex() == b.gm.hex()
        and a.reference_radius_m.hex() == b.reference_radius_m.hex()
    )


def test_shipped_lunar_field_round_trip_is_bit_exact(tmp_path):
    field = standard_field("GRGM900C")
    write_shadr(tmp_path / "moon.tab", field)
    copy = read_shadr(tmp_path / "moon.tab")
    assert same_field(copy, field) and copy.degree == 100


@pytest.mark.parametrize(
    ("gm", "radius", "value"),
    [
        (4.9028001224453e12, 1738000.0, -1.2345678901234567e-123),
        (5e-324, 1.7976931348623157e308, 5e-324),
        (1.7976931348623157e308, 5e-324, 1.7976931348623157e308),
        (3.9860044150000003e14, 6378136.299999999, -0.0),
    ],
)
def test_extreme_values_round_trip_bit_exact(tmp_path, gm, radius, value):
    rng = np.random.default_rng(5)
    C = np.zeros((6, 6))
    S = np.zeros((6, 6))
    for n in range(2, 6):
        C[n, : n + 1] = rng.standard_normal(n + 1) * 10.0 ** rng.uniform(-12, -3)
        S[n, 1 : n + 1] = rng.standard_normal(n) * 10.0 ** rng.uniform(-12, -3)
    C[5, 3] = value
    C[5, 5] = S[5, 5] = 0.0
    field = GravityField(C, S, gm, radius, 5, 4, FieldMetadata(model_name="extreme"))
    write_shadr(tmp_path / "extreme.tab", field)
    copy = read_shadr(tmp_path / "extreme.tab")
    assert same_field(copy, field) and np.signbit(copy.C[5, 3]) == np.signbit(value)


def test_round_trip_keeps_the_gm_uncertainty_only_with_the_files_gm(tmp_path):
    field = read_shadr(write_records(tmp_path / "small.tab", base_lines()))
    write_shadr(tmp_path / "copy.tab", field)
    assert read_shadr(tmp_path / "copy.tab").metadata.header["gm_uncertainty_km3_s2"] == (
        "4.0000000000000000E-05"
    )
    other = GravityField(field.C, field.S, 4.9e12, 1738000.0, 3, 3, field.metadata)
    write_shadr(tmp_path / "other.tab", other)
    assert read_shadr(tmp_path / "other.tab").metadata.header["gm_uncertainty_km3_s2"] == "0.0E+00"


def test_written_file_has_the_published_columns(tmp_path):
    write_shadr(
        tmp_path / "small.tab", read_shadr(write_records(tmp_path / "in.tab", base_lines()))
    )
    first, second = (tmp_path / "small.tab").read_text(encoding="ascii").splitlines()[:2]
    assert [len(value) for value in first.split(",")] == [23, 23, 23, 5, 5, 5, 23, 23]
    assert [len(value) for value in second.split(",")] == [5, 5, 23, 23, 23, 23]
    assert second.split(",")[:2] == ["    2", "    0"]


def test_file_object_and_gzip_read_as_the_path(tmp_path):
    import gzip

    path = write_records(tmp_path / "small.tab", base_lines())
    plain = read_shadr(path)
    packed = tmp_path / "small.tab.gz"
    packed.write_bytes(gzip.compress(path.read_bytes()))
    for source in (packed, io.BytesIO(path.read_bytes()), io.StringIO(path.read_text("ascii"))):
        copy = read_shadr(source)
        assert same_field(copy, plain)
    assert read_shadr(packed).metadata.model_name == "small"


def test_writer_refuses_what_is_not_a_field(tmp_path):
    with pytest.raises(TypeError, match=r"field must be a GravityField, got dict"):
        write_shadr(tmp_path / "x.tab", {})  # type: ignore[arg-type]
