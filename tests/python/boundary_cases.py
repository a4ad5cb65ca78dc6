"""Random calls of acceleration_function and what each must do.

`calls()` is a hypothesis strategy of argument tuples: arrays of every dtype
NumPy can hold (object, complex, bool, small and unsigned integers, float16,
byte-swapped, strings, times), in every layout (Fortran order, transposed,
strided, reversed, read-only, broadcast, impossibly large), with NaN and
infinity in random places, and degrees and orders of every kind (bools, NumPy
scalars, floats, complex, huge ints, strings).

`expected_outcome(args)` says what the call must do, from NumPy's own
conversions: return a function that computes what the same call with float64
matrices computes, or raise TypeError (an argument does not convert),
MemoryError (the matrix cannot be allocated) or ValueError (the record
rejects the field), each with its message. `check_call(args)` makes the call
and compares.
"""

from __future__ import annotations

import decimal
import fractions
import operator
import warnings

import numpy as np
import velmora_harmonics_native as vh
from hypothesis import strategies as st

SIGNATURE = (
    "(arg0: numpy.ndarray[numpy.float64[m, n]], arg1: numpy.ndarray[numpy.float64[m, n]], "
    "arg2: int, arg3: int) -> asset.VectorFunctions.VectorFunction"
)
TYPE_ERROR_HEAD = (
    "acceleration_function(): incompatible function arguments."
    " The following argument types are supported:\n"
    "    1. " + SIGNATURE + "\n\nInvoked with: "
)
INVALID_FIELD = "Invalid spherical-harmonic coefficients or degree/order"
POSITION = [0.3, -0.8, 1.1]
# Matrices of at least this many bytes cannot be allocated (the generator
# makes only small ones or ones far above this).
IMPOSSIBLE_BYTES = 2**42

DTYPES = [
    "f8",
    "f4",
    "f2",
    "longdouble",
    "i1",
    "u1",
    "i8",
    "u8",
    "?",
    "c8",
    "c16",
    "O",
    ">f8",
    ">i4",
    ">c16",
    ">f2",
    "U8",
    "m8[s]",
    "M8[s]",
]
WEIRD_ELEMENTS = [
    None,
    "1.5",
    "x",
    10**400,
    -(10**30),
    2 + 3j,
    1j,
    decimal.Decimal("0.25"),
    fractions.Fraction(1, 3),
    b"7",
]


class _NoConversion(Exception):
    """The argument does not convert: the call ends in TypeError."""


class _Impossible(Exception):
    """The matrix storage cannot be allocated: MemoryError."""


# ---------------------------------------------------------------------------
# Strategies


SPECIAL_VALUES = np.array(
    [0.0, -0.0, np.nan, np.inf, -np.inf, 5e-324, 1.7976931348623157e308, -1e-310, 1e300]
)


@st.composite
def _values(draw, count):
    """Small floats from a drawn seed, with extremes, NaN and infinities in
    random places in half the arrays (NumPy draws the elements: quick for
    large arrays, and the seed shrinks)."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    values = rng.uniform(-2.0, 2.0, count)
    if draw(st.booleans()):
        where = rng.random(count) < draw(st.sampled_from([0.01, 0.1, 0.5]))
        values[where] = rng.choice(SPECIAL_VALUES, int(where.sum()))
    return values.tolist()


def _cast(values, dtype):
    # Casting NaN, infinities and big values to integers or times is NumPy's
    # business (its warnings are silenced): the results are whatever NumPy makes.
    with np.errstate(all="ignore"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if dtype == "U8":
                return np.array([repr(v) for v in values], dtype="U8")
            if dtype in ("m8[s]", "M8[s]"):
                return np.array(
                    [int(v * 1000) if abs(v) < 1e15 else 0 for v in values], dtype=dtype
                )
            return np.array(values).astype(dtype)


@st.composite
def matrices(draw, shape=None):
    """Any array-like; with `shape`, an array-like of that 2-D shape."""
    kinds = ["array"] * 8 + ["list", "matrix", "masked"]
    if shape is None:
        kinds += ["huge", "ragged", "scalar"]
    kind = draw(st.sampled_from(kinds))
    if kind == "huge":
        # NumPy allows views of up to 2**63 bytes; 2**62 one-byte elements
        # overflow the float64 matrix's byte count itself.
        shape, dtype = draw(
            st.sampled_from(
                [
                    ((2**30, 2**29), "f8"),
                    ((2**31, 2**31), "?"),
                    ((2**31, 2**31), "i1"),
                    ((2**59,), "c8"),
                    ((2**40, 3), "O"),
                    ((5, 2**45), "f2"),
                    ((2**28, 2**28), "u8"),
                ]
            )
        )
        fill = _cast([draw(st.floats(-1, 1))], dtype)[0]
        return np.broadcast_to(np.asarray(fill, dtype=dtype), shape)
    if kind == "scalar":
        return draw(
            st.sampled_from([1.0, np.float64(2.0), np.array(3.0), None, "abc", b"\x00", object()])
        )
    if kind == "ragged":
        return [[0.0, 1.0, 2.0], [0.0, 1.0]]

    ndim = 2 if shape else draw(st.sampled_from([2] * 6 + [1, 1, 0, 3]))
    size = draw(st.integers(0, 7)) if draw(st.integers(0, 9)) else draw(st.integers(8, 40))
    if shape:
        pass
    elif ndim == 2:
        square = draw(st.integers(0, 3)) > 0
        shape = (size, size) if square else (size, draw(st.integers(0, 7)))
    else:
        shape = tuple([min(size, 4)] * ndim) if ndim else ()
    count = int(np.prod(shape, dtype=np.int64))
    dtype = draw(st.sampled_from(DTYPES))
    a = _cast(draw(_values(count)), dtype).reshape(shape)
    if dtype == "O" and count and draw(st.integers(0, 3)) == 0:
        flat = a.reshape(-1)
        flat[draw(st.integers(0, count - 1))] = draw(st.sampled_from(WEIRD_ELEMENTS))

    if kind == "list":
        return a.tolist()
    if kind == "matrix" and ndim == 2:
        with warnings.catch_warnings():
            warnings.simplefilter(
                "ignore", PendingDeprecationWarning
            )  # np.matrix is discouraged, not gone
            return np.asmatrix(a)
    if kind == "masked":
        return np.ma.masked_array(a, mask=np.zeros(a.shape, bool))
    layout = draw(
        st.sampled_from(["c", "fortran", "transposed", "strided", "reversed", "broadcast"])
    )
    if layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "transposed":
        a = np.ascontiguousarray(a.T).T
    elif layout == "strided" and ndim:
        big = np.repeat(a, 2, axis=0)
        a = big[::2]
    elif layout == "reversed" and ndim:
        a = np.ascontiguousarray(a[::-1])[::-1]
    elif layout == "broadcast" and ndim == 2 and shape[0]:
        a = np.broadcast_to(a[:1], shape)
    if draw(st.booleans()) and isinstance(a, np.ndarray) and a.flags.writeable:
        a.setflags(write=False)
    return a


def limits():
    small = st.integers(-3, 12)
    huge = st.sampled_from(
        [2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63, 2**64, -(10**30), 10**100]
    )
    numpy_ints = st.builds(
        lambda t, v: t(v),
        st.sampled_from([np.int8, np.uint8, np.int32, np.int64, np.uint64]),
        st.integers(0, 12),
    )
    floats = st.sampled_from(
        [
            4.0,
            2.5,
            -1.0,
            np.float64(3.0),
            np.float32(3.7),
            np.float16(2.0),
            float("nan"),
            float("inf"),
        ]
    )
    odd = st.sampled_from(
        [
            True,
            False,
            np.True_,
            "2",
            None,
            2 + 0j,
            np.complex128(3),
            decimal.Decimal("3.9"),
            fractions.Fraction(7, 2),
            b"2",
        ]
    )
    return st.one_of(small, small, small, small, huge, numpy_ints, floats, odd)


LIMITS = limits()


@st.composite
def near_valid_calls(draw):
    """Two square matrices of one size and limits that fit it: what a caller
    means to pass, in any dtype and layout, so that many calls succeed."""
    size = draw(st.integers(3, 12))
    degree = draw(st.integers(2, size - 1))
    order = draw(st.integers(0, degree))
    as_kind = st.sampled_from([int, int, int, np.int64, np.int16, np.uint32, decimal.Decimal])
    return (
        draw(matrices((size, size))),
        draw(matrices((size, size))),
        draw(as_kind)(degree),
        draw(as_kind)(order),
    )


@st.composite
def calls(draw):
    if draw(st.booleans()):
        return draw(near_valid_calls())
    return (draw(matrices()), draw(matrices()), draw(LIMITS), draw(LIMITS))


# ---------------------------------------------------------------------------
# What the call must do


def _number_check(obj):
    """The interpreter's PyNumber_Check: a type with __index__, __int__ or __float__, or a
    complex."""
    t = type(obj)
    return isinstance(obj, complex) or any(
        hasattr(t, name) for name in ("__index__", "__int__", "__float__")
    )


def _convert_limit(obj):
    """A 32-bit int as pybind11 reads it: no floats; __index__, else int() of a number."""
    if isinstance(obj, float):
        raise _NoConversion
    try:
        value = operator.index(obj)
    except Exception:
        if not _number_check(obj):
            raise _NoConversion from None
        try:
            value = int(obj)
        except Exception:
            raise _NoConversion from None
    if not -(2**31) <= value < 2**31:
        raise _NoConversion
    return value


def _convert_matrix(obj):
    """The float64 matrix pybind11 copies `obj` into: NumPy's array of it,
    1 or 2 dimensions (1: a column), storage allocated, then an unsafe cast."""
    try:
        a = np.asarray(obj)
    except Exception:
        raise _NoConversion from None
    if a.ndim not in (1, 2):
        raise _NoConversion
    rows, cols = (a.shape[0], 1) if a.ndim == 1 else a.shape
    if rows * cols * 8 >= IMPOSSIBLE_BYTES:
        raise _Impossible
    out = np.empty((rows, cols), order="F")
    try:
        np.copyto(out[:, 0] if a.ndim == 1 else out, a, casting="unsafe")
    except Exception:
        raise _NoConversion from None
    return out


def _valid(C, S, N, M):
    rows = C.shape[0]
    return (
        M <= N
        and N >= 2
        and M >= 0
        and rows > N
        and C.shape[1] == rows
        and S.shape == (rows, rows)
        and np.isfinite(C).all()
        and np.isfinite(S).all()
    )


def expected_outcome(args):
    """("function", C, S, N, M), ("TypeError",), ("MemoryError",) or ("ValueError",)."""
    converted = []
    try:
        for k, obj in enumerate(args):
            converted.append(_convert_matrix(obj) if k < 2 else _convert_limit(obj))
    except _NoConversion:
        return ("TypeError",)
    except _Impossible:
        return ("MemoryError",)
    if not _valid(*converted):
        return ("ValueError",)
    return ("function", *converted)


def _same_result(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    both_nan = np.isnan(a) & np.isnan(b)
    return bool(((a.view(np.uint64) == b.view(np.uint64)) | both_nan).all())


def check_call(args):
    """Makes the call; returns the outcome's name. Raises AssertionError when
    the call did something other than what `expected_outcome` says."""
    want = expected_outcome(args)
    try:
        f = vh.acceleration_function(*args)
    except TypeError as e:
        assert want[0] == "TypeError", (want[0], str(e)[:300])
        assert str(e) == TYPE_ERROR_HEAD + ", ".join(repr(a) for a in args), str(e)[:300]
        return "TypeError"
    except MemoryError as e:
        assert want[0] == "MemoryError", (want[0], repr(e))
        assert str(e) == "std::bad_alloc", str(e)
        return "MemoryError"
    except ValueError as e:
        assert want[0] == "ValueError", (want[0], str(e))
        assert str(e) == INVALID_FIELD, str(e)
        return "ValueError"
    assert want[0] == "function", want[0]
    _, C, S, N, M = want
    reference = vh.acceleration_function(C, S, N, M)
    assert _same_result(f.compute(POSITION), reference.compute(POSITION))
    return "function"
