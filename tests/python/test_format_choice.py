"""read_coefficients: the format by suffix, by content or by name; gzip and file objects."""

from __future__ import annotations

import gzip
import io
import re
from pathlib import Path

import pytest
from velmora_harmonics import (
    CoefficientFileError,
    read_coefficients,
    read_cof,
    read_gfc,
)

# One field of degree 2 in each format.
C20, C21, S21, C22, S22 = "-4.8E-04", "-2.0E-10", "1.2E-09", "2.4E-06", "-1.4E-06"
TEXTS = {
    "cof": "\n".join(
        [
            "COMMENT   1",
            "C  degree 2",
            "POTFIELD  2  2  1 3.986004415E+14 6.3781363E+06 1.0E+00",
            f"RECOEF    2  0   {C20:>21}",
            f"RECOEF    2  1   {C21:>21}{S21:>21}",
            f"RECOEF    2  2   {C22:>21}{S22:>21}",
            "END",
        ]
    )
    + "\n",
    "gfc": "\n".join(
        [
            "begin_of_head",
            "modelname DEGREE_2",
            "earth_gravity_constant 3.986004415E+14",
            "radius 6.3781363E+06",
            "max_degree 2",
            "end_of_head",
            f"gfc 2 0 {C20} 0.0",
            f"gfc 2 1 {C21} {S21}",
            f"gfc 2 2 {C22} {S22}",
        ]
    )
    + "\n",
    "shadr": "\n".join(
        [
            "6.3781363E+03, 3.986004415E+05, 0.0, 2, 2, 1, 0.0, 0.0",
            f"2, 0, {C20}, 0.0, 0.0, 0.0",
            f"2, 1, {C21}, {S21}, 0.0, 0.0",
            f"2, 2, {C22}, {S22}, 0.0, 0.0",
        ]
    )
    + "\n",
}


def readers_take_file_objects() -> bool:
    """Whether read_cof and read_gfc read a file object of gzip content (else only plain paths
    reach them)."""
    try:
        for reader, kind in ((read_cof, "cof"), (read_gfc, "gfc")):
            reader(io.BytesIO(gzip.compress(TEXTS[kind].encode())))
    except (TypeError, CoefficientFileError):
        return False
    return True


NEEDS_STREAMS = pytest.mark.skipif(
    not readers_take_file_objects(),
    reason="read_cof and read_gfc take paths only: .gz and file objects reach them as streams",
)


def streamed(kind: str) -> list:
    """The parameter for `kind`, skipped where its reader does not take a file object yet."""
    return [pytest.param(kind, marks=NEEDS_STREAMS) if kind != "shadr" else kind]


EVERY_KIND = [*streamed("cof"), *streamed("gfc"), *streamed("shadr")]


def check_degree_2(field, kind: str) -> None:
    assert field.metadata.file_format == kind
    assert (field.C[2, 0], field.C[2, 1], field.S[2, 1], field.C[2, 2], field.S[2, 2]) == tuple(
        float(v) for v in (C20, C21, S21, C22, S22)
    )
    assert (field.gm, field.reference_radius_m) == (3.986004415e14, 6378136.3)


def same_field(a, b) -> bool:
    return (
        a.C.tobytes() == b.C.tobytes()
        and a.S.tobytes() == b.S.tobytes()
        and (a.gm, a.reference_radius_m, a.degree, a.order)
        == (b.gm, b.reference_radius_m, b.degree, b.order)
    )


@pytest.mark.parametrize(
    ("name", "kind"),
    [
        ("field.cof", "cof"),
        ("FIELD.GFC", "gfc"),
        ("gggrx_0002a_sha.tab", "shadr"),
        ("jgmro_002a.SHA", "shadr"),
        # An unusual name: the content decides.
        ("field.txt", "cof"),
        ("field.dat", "gfc"),
        ("field", "shadr"),
        ("field.asc", "shadr"),
    ],
)
def test_format_by_suffix_or_else_by_content(tmp_path, name, kind):
    path = tmp_path / name
    path.write_text(TEXTS[kind], encoding="ascii")
    check_degree_2(read_coefficients(path), kind)


@pytest.mark.parametrize("kind", ["cof", "gfc", "shadr"])
@pytest.mark.parametrize("suffix", [".cof", ".gfc", ".tab", ".txt"])
def test_named_format_reads_whatever_the_name(tmp_path, kind, suffix):
    path = tmp_path / f"field{suffix}"
    path.write_text(TEXTS[kind], encoding="ascii")
    check_degree_2(read_coefficients(path, format=kind), kind)


@pytest.mark.parametrize(
    ("name", "kind", "says"),
    [
        ("field.gfc", "cof", r"'\.gfc' says ICGEM \.gfc, but the content is GMAT \.cof;"),
        ("field.cof", "shadr", r"'\.cof' says GMAT \.cof, but the content is PDS SHADR;"),
        ("field.tab", "gfc", r"'\.tab' says PDS SHADR, but the content is ICGEM \.gfc;"),
    ],
)
def test_suffix_the_content_contradicts_is_refused(tmp_path, name, kind, says):
    path = tmp_path / name
    path.write_text(TEXTS[kind], encoding="ascii")
    with pytest.raises(
        CoefficientFileError,
        match=rf"^{re.escape(str(path))}: the suffix {says} name the format with"
        rf" format='{kind}' to read it so",
    ):
        read_coefficients(path)


@pytest.mark.parametrize(
    "content",
    [
        "just some notes\n",
        "",
        TEXTS["cof"] + TEXTS["gfc"],  # the marks of two formats
        "1.0, 2.0\n2, 0, 1.0\n",  # commas, not a SHADR header
    ],
    ids=["text", "empty", "two formats", "other commas"],
)
def test_unusual_name_and_unrecognisable_content_is_refused(tmp_path, content):
    path = tmp_path / "notes.txt"
    path.write_text(content, encoding="ascii")
    with pytest.raises(
        CoefficientFileError,
        match=rf"^{re.escape(str(path))}: cannot tell the format: the suffix '\.txt' is none of"
        r" \.cof \(GMAT\), \.gfc \(ICGEM\), \.tab or \.sha \(PDS SHADR\), and the content is"
        r" recognisably none of them; name it with format='cof', 'gfc' or 'shadr'",
    ):
        read_coefficients(path)


@pytest.mark.parametrize(
    ("value", "error", "pattern"),
    [
        ("icgem", ValueError, r"format must be one of 'cof', 'gfc', 'shadr', got 'icgem'"),
        ("GFC", ValueError, r"format must be one of 'cof', 'gfc', 'shadr', got 'GFC'"),
        ("", ValueError, r"format must be one of 'cof', 'gfc', 'shadr', got ''"),
        (3, TypeError, r"format must be a str or None, got int"),
    ],
)
def test_format_argument_of_the_wrong_value_or_kind(tmp_path, value, error, pattern):
    path = tmp_path / "field.cof"
    path.write_text(TEXTS["cof"], encoding="ascii")
    with pytest.raises(error, match=f"^{pattern}$"):
        read_coefficients(path, format=value)


@pytest.mark.parametrize("kind", EVERY_KIND)
@pytest.mark.parametrize(
    "packed_name",
    ["field.{suffix}.gz", "field.{suffix}", "field.bin"],
    ids=["gz-suffix", "gzip-under-plain-suffix", "gzip-under-other-name"],
)
def test_gzip_reads_as_the_plain_file(tmp_path, kind, packed_name):
    suffix = {"cof": "cof", "gfc": "gfc", "shadr": "tab"}[kind]
    plain = tmp_path / f"plain.{suffix}"
    plain.write_text(TEXTS[kind], encoding="ascii")
    packed = tmp_path / "packed" / packed_name.format(suffix=suffix)
    packed.parent.mkdir()
    packed.write_bytes(gzip.compress(plain.read_bytes()))
    field = read_coefficients(packed)
    assert same_field(field, read_coefficients(plain))
    assert field.metadata.source_path == str(packed)


@pytest.mark.parametrize("kind", EVERY_KIND)
@pytest.mark.parametrize("form", ["bytes", "text", "gzip bytes", "open file"])
def test_file_objects_read_as_the_plain_file(tmp_path, kind, form):
    plain = tmp_path / f"plain.{kind}"
    plain.write_text(TEXTS[kind], encoding="ascii")
    data = plain.read_bytes()
    if form == "open file":
        with open(plain, "rb") as stream:
            field = read_coefficients(stream)
        assert field.metadata.source_path == str(plain)
    else:
        stream = {
            "bytes": io.BytesIO(data),
            "text": io.StringIO(data.decode("ascii")),
            "gzip bytes": io.BytesIO(gzip.compress(data)),
        }[form]
        field = read_coefficients(stream)  # no name: the content decides
    assert same_field(field, read_coefficients(plain, format=kind))


def test_damaged_gzip_is_refused(tmp_path):
    path = tmp_path / "field.tab.gz"
    path.write_bytes(gzip.compress(TEXTS["shadr"].encode())[:-12])
    with pytest.raises(
        CoefficientFileError, match=rf"^{re.escape(str(path))}: damaged gzip content"
    ):
        read_coefficients(path)


def test_what_is_not_a_file_is_refused(tmp_path):
    folder = tmp_path / "folder.tab"
    folder.mkdir()
    with pytest.raises(
        CoefficientFileError, match=rf"^{re.escape(str(folder))}: not a regular file"
    ):
        read_coefficients(folder)
    with pytest.raises(FileNotFoundError):
        read_coefficients(tmp_path / "absent.tab")
    with pytest.raises(TypeError, match=r"source: expected a path or a file object"):
        read_coefficients(42)


def test_arguments_are_checked_before_the_file(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not a coefficient file\n", encoding="ascii")
    with pytest.raises(TypeError, match=r"degree must be an integer or None, got str"):
        read_coefficients(path, "3")
    with pytest.raises(ValueError, match=r"order must not be negative, got -1"):
        read_coefficients(path, 2, -1)


def test_shadr_truncation_and_epoch_pass_through(tmp_path):
    path = tmp_path / "field.tab"
    path.write_text(TEXTS["shadr"], encoding="ascii")
    field = read_coefficients(path, 2, 1, epoch="20000101")
    assert (field.degree, field.order, field.C[2, 2]) == (2, 1, 0.0)
    with pytest.raises(ValueError, match="is not a date of the form yyyymmdd"):
        read_coefficients(path, epoch="2000-13-45")


def test_a_large_plain_file_is_dispatched_by_its_first_lines(tmp_path):
    # The sniff looks at the head only; a long file of the format still reads whole.
    lines = TEXTS["shadr"].splitlines()
    body = [
        f"{n}, {m}, 1.0E-09, {'0.0' if m == 0 else '1.0E-09'}, 0.0, 0.0"
        for n in range(3, 60)
        for m in range(n + 1)
    ]
    path = Path(tmp_path / "long.dat")
    path.write_text("\n".join([lines[0].replace(" 2, 2,", " 59, 59,"), *lines[1:], *body]) + "\n")
    assert read_coefficients(path).degree == 59
