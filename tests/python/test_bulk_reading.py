"""Large files read in bulk give what the line-by-line reading gives: the same bits, the same
faults at the same lines; truncated reads of ordered files stop early; sources of every kind.

The files here are a few hundred lines in the fixed-width layouts of published models, read
in chunks of a few kilobytes so that every path between chunks is taken.
"""

from __future__ import annotations

import gzip
import io
import random
import re
from pathlib import Path

import numpy as np
import pytest
from velmora_harmonics import CoefficientFileError, _assembly, _progress, read_cof, read_gfc

DEGREE = 40
FIRST_DATA_LINE = 8  # after the seven header lines below


@pytest.fixture(autouse=True)
def small_chunks(monkeypatch):
    monkeypatch.setattr(_assembly, "CHUNK_BYTES", 4096)


def terms(seed: int = 3) -> list[tuple[int, int, float, float]]:
    rng = random.Random(seed)
    rows = []
    for n in range(2, DEGREE + 1):
        for m in range(n + 1):
            scale = 10.0 ** rng.randint(-12, -3)
            c = rng.uniform(-9.9, 9.9) * scale
            s = rng.uniform(-9.9, 9.9) * scale if m else 0.0
            rows.append((n, m, c, s))
    rows[5] = (rows[5][0], rows[5][1], -0.0, rows[5][3])
    return rows


def ordered_lines(style: str = "e") -> list[str]:
    """An ICGEM file in fixed columns: `e` as EGM-like %.15e, `D` as Fortran 0.dddD+xx."""

    def number(value: float) -> str:
        if style == "e":
            return f"{value:23.15e}"
        mantissa, exponent = f"{abs(value):.14e}".split("e")
        sign = "-" if np.signbit(value) else " "
        return f"{sign}0.{mantissa.replace('.', '')}D{int(exponent) + 1:+03d}".rjust(23)

    header = [
        "begin_of_head",
        "modelname BULK",
        "earth_gravity_constant 3.986004415E+14",
        "radius 6378136.3",
        f"max_degree {DEGREE}",
        "errors formal",
        "end_of_head",
    ]
    return header + [
        f"gfc {n:5d} {m:5d} {number(c)} {number(s)} {abs(c) / 1e3:11.4e} {abs(s) / 1e3:11.4e}"
        for n, m, c, s in terms()
    ]


def write(path: Path, lines: list[str]) -> Path:
    path.write_text("\n".join(lines) + "\n", encoding="ascii")
    return path


def line_of(n: int, m: int) -> int:
    return FIRST_DATA_LINE + [(t[0], t[1]) for t in terms()].index((n, m))


@pytest.mark.parametrize("style", ["e", "D"])
def test_every_number_is_float_of_its_text_bit_for_bit(tmp_path, style):
    lines = ordered_lines(style)
    field = read_gfc(write(tmp_path / "bulk.gfc", lines))
    for text in lines[7:]:
        tokens = text.replace("D", "E").split()
        n, m = int(tokens[1]), int(tokens[2])
        assert field.C[n, m].hex() == float(tokens[3]).hex(), text
        assert field.S[n, m].hex() == (float(tokens[4]) if m else 0.0).hex(), text
    assert np.signbit(field.C[terms()[5][0], terms()[5][1]])


def test_an_unordered_file_reads_the_same(tmp_path):
    lines = ordered_lines()
    data = lines[7:]
    random.Random(1).shuffle(data)
    plain = read_gfc(write(tmp_path / "ordered.gfc", lines))
    shuffled = read_gfc(write(tmp_path / "shuffled.gfc", lines[:7] + data), degree=10)
    assert shuffled.metadata.file_order == DEGREE  # read to the end: nothing to stop at
    assert shuffled.C.tobytes() == plain.C[:11, :11].tobytes()
    assert shuffled.S.tobytes() == plain.S[:11, :11].tobytes()


def swap(old: str, new: str):
    def edit(text: str) -> str:
        assert old in text, (old, text)
        return text.replace(old, new, 1)

    return edit


def columns(start: int, end: int, new: str):
    def edit(text: str) -> str:
        return text[:start] + new.rjust(end - start) + text[end:]

    return edit


# (case, term whose line is edited, edit keeping the line's width, message); the fault is
# met by the bulk parse and must be named by line as the line-by-line reading names it.
GFC_FAULTS = [
    ("nan", (30, 7), columns(16, 39, "nan"), r"C\(30, 7\) is not finite: 'nan'"),
    ("letter in a digit", (30, 7), columns(19, 20, "x"), r"C\(30, 7\) is not a number"),
    ("underscore", (30, 7), columns(20, 21, "_"), r"C\(30, 7\) is not a number"),
    ("sigma overflows", (30, 7), columns(64, 75, "1.0000e+999"), r"sigma C\(30, 7\) is not finite"),
    ("exponent sign blank", (30, 7), columns(35, 36, " "), r"a gfc line holds .*: found 7 values"),
    ("numbers touching", (30, 7), columns(39, 40, "-"), r"C\(30, 7\) is not a number"),
    ("blank inside a degree", (30, 7), columns(4, 9, "3 0"), r"a gfc line holds .*: found 7"),
    (
        "repeat",
        (30, 7),
        columns(10, 15, "6"),
        r"duplicate term: degree 30, order 6 .*\(first on line",
    ),
    ("sine at order 0", (30, 0), columns(40, 63, "1.0e-07"), r"S\(30, 0\) is 1e-07"),
    ("order above degree", (30, 7), columns(10, 15, "31"), r"order 31 is above degree 30"),
    ("degree above the header", (30, 7), columns(4, 9, "41"), r"degree 41 is above the header"),
    ("keyword", (30, 7), columns(0, 3, "gfx"), r"unrecognised data line starting with 'gfx'"),
]


@pytest.mark.parametrize(
    ("term", "edit", "pattern"),
    [case[1:] for case in GFC_FAULTS],
    ids=[case[0] for case in GFC_FAULTS],
)
def test_a_fault_deep_in_a_large_gfc_is_named_by_line(tmp_path, term, edit, pattern):
    lines = ordered_lines()
    line = line_of(*term)
    lines[line - 1] = edit(lines[line - 1])
    path = write(tmp_path / "faulty.gfc", lines)
    with pytest.raises(
        CoefficientFileError, match=rf"^{re.escape(str(path))}, line {line}: {pattern}"
    ):
        read_gfc(path)


def cof_lines() -> list[str]:
    def number(value: float) -> str:
        return f"{value:21.14E}"

    return [
        "COMMENT   1",
        "C  bulk test field",
        f"POTFIELD{DEGREE:3d}{DEGREE:3d}  1 3.98600441500000E+14 6.37813630000000E+06 1.0E+00",
        *(
            f"RECOEF  {n:3d}{m:3d}   {number(c)}" + (number(s) if m else "")
            for n, m, c, s in terms()
        ),
        "END",
    ]


COF_FAULTS = [
    ("nan", (30, 7), columns(17, 38, "nan"), r"C\(30, 7\) \(columns 18-38\) is not finite"),
    ("letter", (30, 7), columns(20, 21, "x"), r"C\(30, 7\) \(columns 18-38\) is not a number"),
    (
        "shifted left",
        (30, 7),
        lambda text: text[:14] + text[16:] + "  ",
        r"columns 15-17 must be blank",
    ),
    ("text after S", (30, 7), lambda text: text + " 7", r"unexpected text after column 59"),
    ("S at order 0", (30, 0), lambda text: text + f"{1e-7:21.14E}", r"S\(30, 0\) is 1e-07"),
    ("repeat", (30, 7), columns(11, 14, "6"), r"duplicate term: degree 30, order 6"),
]


@pytest.mark.parametrize(
    ("term", "edit", "pattern"),
    [case[1:] for case in COF_FAULTS],
    ids=[case[0] for case in COF_FAULTS],
)
def test_a_fault_deep_in_a_large_cof_is_named_by_line(tmp_path, term, edit, pattern):
    lines = cof_lines()
    line = 4 + [(t[0], t[1]) for t in terms()].index(term)
    lines[line - 1] = edit(lines[line - 1])
    path = write(tmp_path / "faulty.cof", lines)
    with pytest.raises(
        CoefficientFileError, match=rf"^{re.escape(str(path))}, line {line}: {pattern}"
    ):
        read_cof(path)


def test_cof_and_gfc_of_the_same_terms_read_alike(tmp_path):
    cof = read_cof(write(tmp_path / "bulk.cof", cof_lines()))
    for n, m, c, s in terms():
        assert cof.C[n, m].hex() == float(f"{c:21.14E}").hex()
        assert cof.S[n, m].hex() == float(f"{s:21.14E}").hex()


# ---------------------------------------------------------------------------
# Truncated reads of ordered files stop early


@pytest.mark.parametrize("reader", ["gfc", "cof"])
def test_a_truncated_read_of_an_ordered_file_stops_early(tmp_path, reader):
    lines = ordered_lines() if reader == "gfc" else cof_lines()
    # A fault near the end: a whole read meets it, a read of degree 10 stops before it.
    lines[-2] = lines[-2].replace("gfc", "gfx") if reader == "gfc" else lines[-2] + " 7"
    path = write(tmp_path / f"ordered.{reader}", lines)
    read = read_gfc if reader == "gfc" else read_cof
    with pytest.raises(CoefficientFileError):
        read(path)
    field = read(path, degree=10, order=4)
    assert (field.degree, field.order) == (10, 4)
    full = read(
        write(tmp_path / f"whole.{reader}", ordered_lines() if reader == "gfc" else cof_lines())
    )
    assert field.C.tobytes() == np.where(np.arange(11) <= 4, full.C[:11, :11], 0.0).tobytes()
    assert field.metadata.file_order == (None if reader == "gfc" else DEGREE)


def test_time_variable_terms_after_the_stop_are_still_read(tmp_path):
    lines = ordered_lines()
    line = line_of(2, 0)
    c20 = float(lines[line - 1].split()[3])
    lines[line - 1] = f"gfct    2     0 {c20!r} 0.0 0.0 0.0 20000101"
    lines.append("trnd 2 0 1.0e-10 0.0 0.0 0.0")
    path = write(tmp_path / "late trend.gfc", lines)
    field = read_gfc(path, degree=10, epoch="20011231.1200")  # two Julian years after t0
    assert field.C[2, 0] == c20 + 2.0e-10
    assert field.metadata.file_order == DEGREE  # read to the end after all


# ---------------------------------------------------------------------------
# Every kind of source reads alike


@pytest.mark.parametrize("kind", ["gzip path", "binary file", "text file", "gzip file object"])
@pytest.mark.parametrize("reader", ["gfc", "cof"])
def test_gzip_and_file_objects_read_as_the_plain_file(tmp_path, kind, reader):
    lines = ordered_lines() if reader == "gfc" else cof_lines()
    path = write(tmp_path / f"plain.{reader}", lines)
    read = read_gfc if reader == "gfc" else read_cof
    plain = read(path)
    packed = gzip.compress(path.read_bytes())
    if kind == "gzip path":
        source: object = tmp_path / f"plain.{reader}.gz"
        source.write_bytes(packed)  # type: ignore[union-attr]
    elif kind == "binary file":
        source = io.BytesIO(path.read_bytes())
    elif kind == "text file":
        source = io.StringIO(path.read_text())
    else:
        source = io.BytesIO(packed)
    field = read(source)  # type: ignore[arg-type]
    assert field.C.tobytes() == plain.C.tobytes() and field.S.tobytes() == plain.S.tobytes()


def test_a_fault_in_a_stream_names_the_stream(tmp_path):
    lines = ordered_lines()
    lines[9] = lines[9].replace("gfc", "gfx")
    stream = io.BytesIO(("\n".join(lines) + "\n").encode())
    with pytest.raises(CoefficientFileError, match=r"^<stream>, line 10: unrecognised data line"):
        read_gfc(stream)


# ---------------------------------------------------------------------------
# Progress: on stderr for long reads, where a terminal shows it or where asked for


@pytest.mark.parametrize(("asked", "shown"), [("1", True), ("0", False)])
@pytest.mark.parametrize("reader", ["gfc", "cof"])
def test_progress_is_reported_when_asked(tmp_path, monkeypatch, capsys, reader, asked, shown):
    monkeypatch.setattr(_progress, "AFTER_SECONDS", 0.0)  # as if the read were slow
    monkeypatch.setenv("VELMORA_PROGRESS", asked)
    lines = ordered_lines() if reader == "gfc" else cof_lines()
    path = write(tmp_path / f"long.{reader}", lines)
    (read_gfc if reader == "gfc" else read_cof)(path)
    report = capsys.readouterr().err
    assert (f"\rreading {path}: 100% of 0 MB\n" in report) == shown, report


def test_numbers_of_any_spacing_are_float_of_their_text_bit_for_bit(tmp_path):
    # Lines of varying width go through the split parse: numbers in every spelling the
    # syntax allows, from the shortest repr to 20 digits, ties and the edges of range.
    rng = random.Random(7)
    spellings = [
        lambda x: repr(x),
        lambda x: f"{x:.17e}",
        lambda x: f"{x:.3E}",
        lambda x: f"{x:.20e}",
        lambda x: f"{x % 1e9:+.10f}",
        lambda x: f"{x % 1e15:.0f}.",
        lambda x: f"{x:.6e}".replace("e", "E").replace("E-0", "E-"),
        lambda x: f"{x:.16e}".replace("e", "d"),
    ]
    specials = ["0", "-0", "-0.0", ".5", "+5", "1e22", "1e23", "9007199254740993", "5e-324"]
    specials += ["2.2250738585072011e-308", "1.7976931348623157e308", "0.1", "-.25E+1"]
    specials += ["12345678901234567890", "0.000000000000000000000000000001"]
    texts = []
    for _ in range(3000):
        x = rng.uniform(-10, 10) * 10.0 ** rng.randint(-40, 40)
        texts.append(rng.choice(spellings)(x))
    texts += specials
    lines = ["begin_of_head", "earth_gravity_constant 1.0", "radius 1.0"]
    lines += [f"max_degree {len(texts) + 1}", "end_of_head"]
    n = 2
    terms = {}
    for index, text in enumerate(texts):
        m = index % n if index % n else 1
        if (n, m) in terms or m > n:
            n += 1
            m = 1
        terms[(n, m)] = text
        gap = " " * rng.randint(1, 3)
        lines.append(f"gfc{gap}{n} {m}{gap}{text} {text}")
    path = write(tmp_path / "spellings.gfc", lines)
    table = _assembly.TermTable(str(path), 10**4, 10**4, 10**4)
    from velmora_harmonics import _bulk

    data = ("\n".join(lines[5:]) + "\n").encode()
    columns = _bulk._split_gfc(data, frozenset({0, 2}))
    assert columns is not None and table.add_many(6, *columns)
    c, s = columns[2:]
    for (degree, order), text, value, other in zip(terms, terms.values(), c, s, strict=True):
        expected = float(text.replace("d", "e"))
        assert value.hex() == expected.hex() == other.hex(), (degree, order, text)
