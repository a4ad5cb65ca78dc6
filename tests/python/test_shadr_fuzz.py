"""The SHADR reader fed mutants of valid files: byte edits, cut and repeated lines, hostile
tokens, gzip (whole or cut). Every mutant must read as a field or be refused with a
CoefficientFileError naming the source; a field read must write and read back to the same bits,
and read_coefficients must agree with read_shadr.

make test runs a fixed, derandomized slice; `make fuzz-readers` runs it with
VELMORA_FUZZ_EXAMPLES examples from VELMORA_FUZZ_SEED, chunk by chunk (tools/fuzz_chunks.py)."""

from __future__ import annotations

import gzip
import io

import numpy as np
from fuzz_support import fuzz_outcomes
from hypothesis import strategies as st
from velmora_harmonics import (
    CoefficientFileError,
    FieldMetadata,
    GravityField,
    read_coefficients,
    read_shadr,
    write_shadr,
)

NAME = "mutant.tab"


def base_files(tmp_path_factory) -> list[bytes]:
    """A written file and a PDS-like one (padded CR LF records, degree 1, sigmas)."""
    rng = np.random.default_rng(11)
    C = np.zeros((5, 5))
    S = np.zeros((5, 5))
    for n in range(2, 5):
        C[n, : n + 1] = rng.standard_normal(n + 1) * 1e-6
        S[n, 1 : n + 1] = rng.standard_normal(n) * 1e-6
    field = GravityField(C, S, 4.9028e12, 1738000.0, 4, 4, FieldMetadata(model_name="fuzz"))
    path = tmp_path_factory.mktemp("fuzz") / "base.tab"
    write_shadr(path, field)
    written = path.read_bytes()
    lines = written.decode("ascii").splitlines()
    pds = [lines[0], "    1,    0, 0.0, 0.0, 0.0, 0.0", "    1,    1, 0.0, 0.0, 0.0, 0.0"]
    pds += [line.replace("0.0E+00", "1.5D-11") for line in lines[1:]]
    padded = "".join(line.ljust(120) + "\r\n" for line in pds).encode("ascii")
    return [written, padded]


TOKENS = [
    b",",
    b",,",
    b" ",
    b"\n",
    b"\r",
    b"\r\n",
    b"\t",
    b"\x00",
    b"\xff",
    b"\xef\xbb\xbf",
    b"-",
    b"+",
    b".",
    b"E",
    b"D+",
    b"e-",
    b"0",
    b"9",
    b"nan",
    b"-inf",
    b"Infinity",
    b"1e999",
    b"1E-400",
    b"-0",
    b"1_0",
    b"0x10",
    b"99999",
    b"10800",
    b"10801",
    b"4294967297",
    b"9" * 400,
    b"1" + b"0" * 5000,
    b"    2,    0,",
    b"    4,    4,  1.0E-06,  1.0E-06",
    b"\x1f\x8b",
    "\u00e9".encode(),
]


@st.composite
def mutants(draw, bases: list[bytes]) -> bytes:
    data = bytearray(draw(st.sampled_from(bases)))
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(
            st.sampled_from(
                ["byte", "token", "delete", "cut", "repeat line", "drop line", "swap lines"]
            )
        )
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        if kind == "byte" and data:
            data[at] = draw(st.integers(0, 255))
        elif kind == "token":
            data[at:at] = draw(st.sampled_from(TOKENS))
        elif kind == "delete":
            del data[at : at + draw(st.integers(1, 40))]
        elif kind == "cut":
            del data[at:]
        else:
            lines = bytes(data).split(b"\n")
            i = draw(st.integers(0, len(lines) - 1))
            j = draw(st.integers(0, len(lines) - 1))
            if kind == "repeat line":
                lines.insert(j, lines[i])
            elif kind == "drop line":
                del lines[i]
            else:
                lines[i], lines[j] = lines[j], lines[i]
            data = bytearray(b"\n".join(lines))
    packing = draw(st.sampled_from(["plain", "plain", "plain", "gzip", "cut gzip"]))
    if packing == "plain":
        return bytes(data)
    packed = gzip.compress(bytes(data))
    return packed if packing == "gzip" else packed[: draw(st.integers(0, len(packed) - 1))]


def named(data: bytes) -> io.BytesIO:
    stream = io.BytesIO(data)
    stream.name = NAME
    return stream


def outcome(read, data: bytes):
    try:
        return read(named(data))
    except CoefficientFileError as error:
        assert error.path == NAME, error
        assert str(error).startswith(NAME), error
        return error


def test_mutants_read_or_are_refused(tmp_path_factory):
    bases = base_files(tmp_path_factory)
    copy_path = tmp_path_factory.mktemp("copies") / "copy.tab"

    def one_mutant(data):
        result = outcome(read_shadr, data)
        by_entry = outcome(lambda source: read_coefficients(source, format="shadr"), data)
        if isinstance(result, CoefficientFileError):
            assert isinstance(by_entry, CoefficientFileError) and str(by_entry) == str(result)
            return "CoefficientFileError"
        write_shadr(copy_path, result)
        again = read_shadr(copy_path)
        for field in (again, by_entry):
            assert field.C.tobytes() == result.C.tobytes()
            assert field.S.tobytes() == result.S.tobytes()
            assert (field.gm, field.reference_radius_m) == (result.gm, result.reference_radius_m)
        return "field"

    outcomes = fuzz_outcomes(mutants(bases), one_mutant, "shadr", "mutants")
    # The slice reaches both outcomes.
    assert set(outcomes) == {"field", "CoefficientFileError"}, outcomes
