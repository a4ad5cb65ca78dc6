"""Readers with bounded work: content streamed and limited, blank lines and comments skipped in
bulk, PDS labels attached to SHADR tables, streams that cannot seek.

The compressed files here are small versions of the hostile ones of bench/reader_limits.md: a
valid field followed by a long tail of blank lines, and a bomb of data-like lines.
"""

from __future__ import annotations

import gzip
import io
import re
from pathlib import Path

import numpy as np
import pytest
from velmora_harmonics import (
    CoefficientFileError,
    _assembly,
    read_coefficients,
    read_cof,
    read_gfc,
    read_shadr,
    standard_field,
    write_cof,
    write_gfc,
    write_shadr,
)

WRITERS = {"gfc": write_gfc, "cof": write_cof, "tab": write_shadr}
READERS = {"gfc": read_gfc, "cof": read_cof, "tab": read_shadr}


@pytest.fixture(autouse=True)
def small_chunks(monkeypatch):
    monkeypatch.setattr(_assembly, "CHUNK_BYTES", 4096)


@pytest.fixture(scope="module")
def field():
    return standard_field("EGM96").truncated(10)


def written(tmp_path: Path, field, suffix: str) -> bytes:
    path = tmp_path / f"written.{suffix}"
    WRITERS[suffix](path, field)
    return path.read_bytes()


def same_bits(a, b) -> bool:
    return bool(
        np.array_equal(a.C.view(np.uint64), b.C.view(np.uint64))
        and np.array_equal(a.S.view(np.uint64), b.S.view(np.uint64))
    )


class Counting(io.RawIOBase):
    """A stream that cannot seek and counts the bytes read from it."""

    def __init__(self, data: bytes) -> None:
        self.inner = io.BytesIO(data)
        self.taken = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        data = self.inner.read(len(buffer))
        buffer[: len(data)] = data
        self.taken += len(data)
        return len(data)


@pytest.mark.parametrize("suffix", ["gfc", "tab"])
def test_a_tail_of_blank_lines_reads_to_the_same_bits_or_passes_the_limit(tmp_path, field, suffix):
    tail = b"\n" * 300_000 + b"  \t\r\n" * 30_000
    path = tmp_path / f"tail.{suffix}.gz"
    content = written(tmp_path, field, suffix) + tail
    path.write_bytes(gzip.compress(content))
    assert same_bits(read_coefficients(path), field)
    limit = 200_000
    with pytest.raises(CoefficientFileError) as raised:
        read_coefficients(path, max_content_bytes=limit)
    assert raised.value.line == content[:limit].count(b"\n") + 1  # the line holding byte limit + 1
    assert re.search(rf"the content passes {limit} bytes here", str(raised.value))


def test_a_bomb_of_data_lines_beyond_the_degree_is_refused_early(tmp_path, field):
    line = b"gfc     5    3  1.0E-06  2.0E-06\n"
    packed = gzip.compress(written(tmp_path, field, "gfc") + line * 400_000)
    with pytest.raises(CoefficientFileError, match="duplicate term: degree 5, order 3"):
        read_gfc(io.BytesIO(packed))
    # The same beyond what gzip buffers at once: only the first blocks are ever read.
    rng = np.random.default_rng(5)
    noise = b"".join(b"gfc 5 3 %.17e 0.5\n" % value for value in rng.normal(size=60_000))
    packed = gzip.compress(written(tmp_path, field, "gfc") + noise)
    stream = Counting(packed)
    with pytest.raises(CoefficientFileError, match="duplicate term: degree 5, order 3"):
        read_gfc(stream)
    assert stream.taken < len(packed) // 4


@pytest.mark.parametrize("suffix", ["gfc", "cof", "tab"])
def test_the_limit_is_checked_before_any_work(tmp_path, field, suffix):
    (tmp_path / f"f.{suffix}").write_bytes(written(tmp_path, field, suffix))
    for bad, error in ((0, ValueError), (-5, ValueError), (1.5, TypeError), (True, TypeError)):
        with pytest.raises(error, match="max_content_bytes"):
            READERS[suffix](tmp_path / f"f.{suffix}", max_content_bytes=bad)


# Blank lines, comments and header text in any number and place: the same bits, and a fault
# after them named at its own line.
@pytest.mark.parametrize(
    "suffix, filler",
    [
        ("gfc", b"\n"),
        ("gfc", b"  \xa0\x0c \r\n"),
        ("cof", b"C  a comment\n"),
        ("cof", b"\n"),
        ("tab", b" \r\n"),
    ],
)
def test_blank_and_comment_lines_anywhere_read_the_same(tmp_path, field, suffix, filler):
    lines = written(tmp_path, field, suffix).splitlines(keepends=True)
    first_data = {"gfc": 15, "cof": 4, "tab": 1}[suffix]
    padded = (
        b"".join(
            line + (filler * 3000 if i % 7 == 0 and i >= first_data else b"")
            for i, line in enumerate(lines[:-1])
        )
        + lines[-1]
    )
    path = tmp_path / f"padded.{suffix}"
    path.write_bytes(padded)
    assert same_bits(READERS[suffix](path), field)
    # The same term once more, at the end of the data: named at its line.
    repeat = lines[first_data + 2] if suffix != "cof" else lines[first_data + 2]
    body = padded[: -len(lines[-1])] + repeat + lines[-1] if suffix == "cof" else padded + repeat
    path.write_bytes(body)
    with pytest.raises(CoefficientFileError, match="duplicate term") as raised:
        READERS[suffix](path)
    assert raised.value.line == body.count(b"\n") - (1 if suffix == "cof" else 0)


def test_header_free_text_costs_nothing_but_a_keyword_line_still_counts(tmp_path, field):
    lines = written(tmp_path, field, "gfc").splitlines(keepends=True)
    free = b"radius_of_nothing 3\n   x\n max_degreee 4\n" * 5000
    path = tmp_path / "free.gfc"
    path.write_bytes(lines[0] + free + b"".join(lines[1:]))
    assert same_bits(read_gfc(path), field)
    path.write_bytes(lines[0] + free + b"  radius 1.0\n" + b"".join(lines[1:]))
    with pytest.raises(CoefficientFileError, match="header key 'radius' repeated") as raised:
        read_gfc(path)
    assert raised.value.line == 15_002 + [line.split()[:1] for line in lines].index([b"radius"])


@pytest.mark.parametrize("suffix", ["gfc", "cof", "tab"])
@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
def test_a_stream_that_cannot_seek_reads_as_the_file(tmp_path, field, suffix, packed):
    data = written(tmp_path, field, suffix)
    data = gzip.compress(data) if packed else data
    assert same_bits(
        read_coefficients(Counting(data), format=suffix.replace("tab", "shadr")), field
    )
    assert same_bits(READERS[suffix](Counting(data)), field)
    assert same_bits(read_coefficients(Counting(data), degree=5), field.truncated(5))


# An attached PDS3 label: records of RECORD_BYTES, the label padded to whole records.
RECORD = 128


def labelled(body: bytes, header_pointer: str, table_pointer: str, extra: str = "") -> bytes:
    statements = [
        "PDS_VERSION_ID = PDS3",
        "RECORD_TYPE = FIXED_LENGTH",
        f"RECORD_BYTES = {RECORD}",
        f"^SHADR_HEADER_TABLE = {header_pointer}",
        f"^SHADR_COEFFICIENTS_TABLE = {table_pointer}",
        'DESCRIPTION = "Coefficients of a test field. A line of this text may read',
        'END and must not end the label."  /* nor END here */',
        "OBJECT = SHADR_HEADER_TABLE",
        "  ROWS = 1",
        "END_OBJECT = SHADR_HEADER_TABLE",
        *([extra] if extra else []),
        "END",
    ]
    label = ("\r\n".join(statements) + "\r\n").encode()
    label += b" " * (4 * RECORD - len(label) - 2) + b"\r\n"
    assert len(label) == 4 * RECORD
    lines = body.split(b"\n")
    # Each record padded to whole records (the header record takes two, as published).
    return label + b"".join(
        line.ljust(-(-(len(line) + 2) // RECORD) * RECORD - 2) + b"\r\n" for line in lines if line
    )


@pytest.mark.parametrize(
    "header_pointer, table_pointer",
    [("5", "7"), (f"{4 * RECORD + 1} <BYTES>", f"{6 * RECORD + 1}<bytes>"), ("5", "7 ")],
)
def test_an_attached_pds_label_reads_as_the_bare_table(
    tmp_path, field, header_pointer, table_pointer
):
    path = tmp_path / "labelled.tab"
    path.write_bytes(labelled(written(tmp_path, field, "tab"), header_pointer, table_pointer))
    assert same_bits(read_coefficients(path), field)
    packed = tmp_path / "labelled.bin.gz"
    packed.write_bytes(gzip.compress(path.read_bytes()))
    assert same_bits(read_coefficients(packed), field)


@pytest.mark.parametrize(
    "pointers, extra, line, message",
    [
        (("4", "7"), "", 13, "^SHADR_HEADER_TABLE points to byte 385 of the file, but the table"),
        (("5", "6"), "", 14, "^SHADR_COEFFICIENTS_TABLE points to byte 641 of the file"),
        (('("FIELD.TAB", 5)', "7"), "", 4, "points to another file"),
        (("5", "7"), "^SHADR_HEADER_TABLE = 5", 11, "^SHADR_HEADER_TABLE repeated"),
        (("5", "0"), "", 5, "records and bytes count from 1"),
    ],
)
def test_a_pds_label_that_misses_its_tables_is_refused(
    tmp_path, field, pointers, extra, line, message
):
    path = tmp_path / "labelled.tab"
    path.write_bytes(labelled(written(tmp_path, field, "tab"), *pointers, extra=extra))
    with pytest.raises(CoefficientFileError, match=re.escape(message)) as raised:
        read_shadr(path)
    assert raised.value.line == line


def test_a_pds_label_without_its_end_or_record_size_is_refused(tmp_path, field):
    body = written(tmp_path, field, "tab")
    path = tmp_path / "labelled.tab"
    path.write_bytes(labelled(body, "5", "7").replace(b"\r\nEND\r\n", b"\r\nEND_NOT\r\n"))
    with pytest.raises(CoefficientFileError, match="PDS label without its END line"):
        read_shadr(path)
    path.write_bytes(labelled(body, "5", "7").replace(b"RECORD_BYTES", b"RECORD_BITES"))
    with pytest.raises(CoefficientFileError, match="the label gives no RECORD_BYTES"):
        read_shadr(path)


def test_a_truncated_cof_read_still_stops_early_among_comments(tmp_path, field):
    lines = written(tmp_path, field, "cof").splitlines(keepends=True)
    commented = b"".join(line + b"C  note\n" * 40 for line in lines[:-2])
    path = tmp_path / "commented.cof"
    path.write_bytes(commented + b"RECOEF   10 10   not a number\n" + lines[-1])
    with pytest.raises(CoefficientFileError, match="not a number"):
        read_cof(path)
    assert same_bits(read_cof(path, degree=4), field.truncated(4))  # the fault is never read
