"""Mutated time-variable ICGEM files: every one reads to a field or is refused with a
CoefficientFileError, at any epoch and truncation; never another exception, never a hang.

The seeds are small valid files of both format versions (and a static one); each example
applies a few mutations (a token replaced by a troublesome one, lines repeated, dropped or
swapped, the file cut at a byte, a byte changed, line ends and a byte-order mark, header
values) and reads the result. Mutated static files, in fixed columns and in write_gfc's layout,
read in bulk and line by line must agree: the same field, or the same refusal at the same
line. make test runs a fixed, derandomized slice; `make fuzz-readers` runs
VELMORA_FUZZ_EXAMPLES examples from VELMORA_FUZZ_SEED, chunk by chunk
(tools/fuzz_chunks.py).
"""

from __future__ import annotations

import datetime as dt
import signal

import numpy as np
from fuzz_support import fuzz_outcomes
from hypothesis import strategies as st
from velmora_harmonics import CoefficientFileError, read_gfc

SECONDS_PER_READ = 20

HEADER = [
    "begin_of_head",
    "modelname FUZZ",
    "earth_gravity_constant 3.986004415E+14",
    "radius 6378136.3",
    "max_degree 3",
    "errors formal",
]
STATIC = [
    "gfc 2 1 -1.86987635955E-10 1.19528012031E-09 1E-12 1E-12",
    "gfc 2 2 2.43914352398E-06 -1.40016683654E-06 1E-12 1E-12",
    "gfc 3 0 9.57254173792E-07 0.0 1E-12 0",
    "gfc 3 1 2.02998882184E-06 2.48513158716E-07 1E-12 1E-12",
    "gfc 3 2 9.04627768605E-07 -6.19025944205E-07 1E-12 1E-12",
    "gfc 3 3 7.21072657057E-07 1.41435626958E-06 1E-12 1E-12",
]
SEEDS = [
    HEADER
    + ["format icgem1.0", "end_of_head"]
    + [
        "gfct 2 0 -4.84165371736E-04 0.0 1E-11 0 20000101.0000",
        "trnd 2 0 1.16275E-11 0.0 1E-12 0",
        "acos 2 0 2.0E-11 0.0 1E-12 0 1.0",
        "asin 2 0 -3.0E-11 0.0 1E-12 0 0.5",
        "gfct 2 1 -1.86987635955E-10 1.19528012031E-09 1E-12 1E-12 20000101",
        "dot 2 1 1E-12 -2E-12 1E-13 1E-13",
    ]
    + STATIC[1:],
    HEADER
    + ["format icgem2.0", "end_of_head"]
    + [
        "gfct 2 0 -4.84165371736E-04 0.0 1E-11 0 20000101 20050101",
        "gfct 2 0 -4.84165371800E-04 0.0 1E-11 0 20050101 20100101",
        "trnd 2 0 1.16275E-11 0.0 1E-12 0 20000101 20050101",
        "acos 2 0 2.0E-11 0.0 1E-12 0 20000101 20100101 1.0",
        "asin 2 2 -3.0E-11 1.0E-11 1E-12 1E-12 20000101 20100101 0.5",
    ]
    + STATIC,
    HEADER + ["end_of_head", "gfc 2 0 -4.84165371736E-04 0.0 1E-11 0"] + STATIC,
]
TOKENS = [
    "0",
    "-0",
    "2",
    "3",
    "4",
    "10800",
    "99999999999999999999",
    "-1",
    "nan",
    "-inf",
    "1e308",
    "-1e308",
    "1e-320",
    "5e-324",
    "1e999",
    "1_0",
    "0x10",
    "1.0D-03",
    "",
    "gfc",
    "gfct",
    "trnd",
    "dot",
    "acos",
    "asin",
    "icgem2.0",
    "icgem1.0",
    "no",
    "formal",
    "00000000",
    "99991231.2359",
    "20000101",
    "20050101.1200",
    "20000230",
    "end_of_head",
    "\ufeff",
    "é",
]
EPOCHS = [
    None,
    "20000101",
    "20030701.1200",
    "20050101",
    "20100101",
    "19991231.2359",
    dt.datetime(1, 1, 1),
    dt.datetime(9999, 12, 31, 23, 59),
    dt.date(2004, 2, 29),
]


@st.composite
def mutated_files(draw) -> tuple[bytes, object, int | None, int | None]:
    lines = list(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(["token", "repeat", "drop", "swap", "header", "lines"]))
        where = draw(st.integers(0, len(lines) - 1))
        if kind == "token":
            tokens = lines[where].split() or [""]
            tokens[draw(st.integers(0, len(tokens) - 1))] = draw(st.sampled_from(TOKENS))
            lines[where] = " ".join(tokens)
        elif kind == "repeat":
            lines.insert(draw(st.integers(0, len(lines))), lines[where])
        elif kind == "drop" and len(lines) > 1:
            del lines[where]
        elif kind == "swap":
            other = draw(st.integers(0, len(lines) - 1))
            lines[where], lines[other] = lines[other], lines[where]
        elif kind == "header":
            lines[4] = f"max_degree {draw(st.sampled_from(['2', '3', '4', '10800', '0']))}"
        else:
            lines.insert(where, draw(st.text(alphabet=" \tgfct0123456789.-+eE", max_size=40)))
    data = ("\n".join(lines) + "\n").encode("utf-8")
    cut = draw(st.sampled_from(["none", "none", "cut", "byte", "crlf", "bom", "no end"]))
    if cut == "cut":
        data = data[: draw(st.integers(0, len(data)))]
    elif cut == "byte":
        at = draw(st.integers(0, len(data) - 1))
        data = data[:at] + bytes([draw(st.integers(0, 255))]) + data[at + 1 :]
    elif cut == "crlf":
        data = data.replace(b"\n", b"\r\n")
    elif cut == "bom":
        data = b"\xef\xbb\xbf" + data
    elif cut == "no end":
        data = data.rstrip(b"\n")
    epoch = draw(st.sampled_from(EPOCHS))
    degree = draw(st.sampled_from([None, None, 2, 3]))
    order = draw(st.sampled_from([None, None, 0, 2]))
    return data, epoch, degree, order


class Hang(Exception):
    pass


def _alarm(signum, frame):
    raise Hang(f"a read took more than {SECONDS_PER_READ} s")


def read_once(tmp_path, data: bytes, epoch, degree, order) -> str:
    path = tmp_path / "mutated.gfc"
    path.write_bytes(data)
    previous = signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(SECONDS_PER_READ)
    try:
        field = read_gfc(path, degree, order, epoch=epoch)
    except CoefficientFileError as error:
        assert error.path == str(path) and str(error).startswith(str(path))
        return "CoefficientFileError"
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    assert np.all(np.isfinite(field.C)) and np.all(np.isfinite(field.S))
    return "field"


def test_mutated_time_variable_files_read_or_are_refused(tmp_path):
    outcomes = fuzz_outcomes(
        mutated_files(), lambda case: read_once(tmp_path, *case), "reader", "mutants"
    )
    # The slice reaches both outcomes.
    assert set(outcomes) == {"field", "CoefficientFileError"}, outcomes


# The bulk parse against the line-by-line one: static files in fixed columns and in
# write_gfc's layout, mutated alike, must give the same field or the same refusal.
_FIXED = [
    f"gfc {n:5d} {m:5d} {c:23.15e} {s if m else 0.0:23.15e} {1e-12:11.4e} {1e-12:11.4e}"
    for n in range(2, 6)
    for m in range(n + 1)
    for c, s in [((-1) ** (n + m) * 10.0 ** -(n + 2) * (1 + m / 7), 10.0 ** -(n + 3) * (m - 2.5))]
]
_SHORTEST = [
    f"gfc  {int(line.split()[1]):4d} {int(line.split()[2]):4d}"
    f" {repr(float(line.split()[3])):>24} {repr(float(line.split()[4])):>24}"
    for line in _FIXED
]
BULK_SEEDS = [
    [*HEADER[:4], "max_degree 5", "errors formal", "end_of_head", *_FIXED],
    [*HEADER[:4], "max_degree 5", "errors no", "end_of_head", *_SHORTEST],
]


@st.composite
def mutated_static_files(draw) -> bytes:
    lines = list(draw(st.sampled_from(BULK_SEEDS)))
    for _ in range(draw(st.integers(1, 3))):
        where = draw(st.integers(7, len(lines) - 1))
        kind = draw(st.sampled_from(["byte", "token", "repeat", "drop", "swap"]))
        if kind == "byte":
            text = lines[where]
            at = draw(st.integers(0, len(text) - 1))
            lines[where] = (
                text[:at] + draw(st.sampled_from(list(" 0123456789.-+eEdDx\t_n"))) + text[at + 1 :]
            )
        elif kind == "token":
            tokens = lines[where].split()
            tokens[draw(st.integers(0, len(tokens) - 1))] = draw(st.sampled_from(TOKENS))
            lines[where] = " ".join(tokens)
        elif kind == "repeat":
            lines.insert(draw(st.integers(7, len(lines))), lines[where])
        elif kind == "drop":
            del lines[where]
        else:
            other = draw(st.integers(7, len(lines) - 1))
            lines[where], lines[other] = lines[other], lines[where]
    return ("\n".join(lines) + "\n").encode("utf-8")


def outcome(path, degree) -> tuple[str, object]:
    try:
        field = read_gfc(path, degree)
    except CoefficientFileError as error:
        return "refused", (error.line, error.reason)
    return "field", (field.C.tobytes(), field.S.tobytes(), field.order)


def test_bulk_and_line_by_line_reading_agree(tmp_path, monkeypatch):
    from velmora_harmonics import gfc_format

    def one_file(case):
        data, degree = case
        path = tmp_path / "static.gfc"
        path.write_bytes(data)
        bulk = outcome(path, degree)
        with monkeypatch.context() as patch:
            patch.setattr(gfc_format, "gfc_columns", lambda *args: None)
            assert outcome(path, degree) == bulk, data.decode("utf-8", "replace")
        return bulk[0]

    outcomes = fuzz_outcomes(
        st.tuples(mutated_static_files(), st.sampled_from([None, 3, 5])), one_file
    )
    assert set(outcomes) == {"field", "refused"}, outcomes
