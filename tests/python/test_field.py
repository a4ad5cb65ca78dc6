"""velmora_harmonics_native.Field: many positions at once from NumPy.

Per position, the bits of the ASSET functions made from the same coefficients, for 1, 2 and 3
threads, groups of four that go packed and groups with a rejected position; shapes, argument
checks and errors; the signatures and docstrings that help() and inspect show.
"""

import inspect

import numpy as np
import pytest
import velmora_harmonics_native as vhn
from gravity_data import bits

rng = np.random.default_rng(20261218)


def random_field(degree, seed=7):
    g = np.random.default_rng(seed)
    C = g.normal(size=(degree + 1, degree + 1)) * 1e-6
    S = g.normal(size=(degree + 1, degree + 1)) * 1e-6
    return C, S, degree, degree - 1


def positions_table(k):
    """k positions from just above the origin's neighbourhood to far out, on the axis too."""
    directions = rng.standard_normal((k, 3))
    radii = np.geomspace(0.3, 40.0, k)
    x = directions / np.linalg.norm(directions, axis=1)[:, None] * radii[:, None]
    if k > 2:
        x[1] = [0.0, 0.0, -1.1]
    return x


def asset_pair(C, S, N, M):
    return vhn.acceleration_function(C, S, N, M), vhn.potential_function(C, S, N, M)


@pytest.mark.bit_exact
@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("k", [0, 1, 4, 7, 37])
def test_every_evaluation_has_the_bits_of_asset(k, threads):
    C, S, N, M = random_field(20)
    field = vhn.Field(C, S, N, M)
    f, u = asset_pair(C, S, N, M)
    x = positions_table(k)
    lam = rng.normal(size=(k, 3))

    a = field.acceleration(x, threads=threads)
    J = field.jacobian(x, threads=threads)
    G, H = field.adjoint(x, lam, threads=threads)
    U = field.potential(x, threads=threads)
    assert a.shape == (k, 3) and J.shape == (k, 3, 3) and G.shape == (k, 3)
    assert H.shape == (k, 3, 3) and U.shape == (k,)
    for i in range(k):
        _, _, g_asset, h_asset = f.computeall(x[i], lam[i])
        assert np.array_equal(bits(a[i]), bits(f.compute(x[i])))
        assert np.array_equal(bits(J[i]), bits(f.jacobian(x[i])))
        assert np.array_equal(bits(G[i]), bits(g_asset))
        assert np.array_equal(bits(H[i]), bits(h_asset))
        assert np.array_equal(bits(U[i : i + 1]), bits(u.compute(x[i])))


@pytest.mark.bit_exact
def test_any_layout_and_dtype_gives_the_same_bits():
    C, S, N, M = random_field(12)
    field = vhn.Field(C, S, N, M)
    x = positions_table(9)
    expected = field.acceleration(x)
    for other in (
        np.asfortranarray(x),
        np.repeat(x, 2, axis=0)[::2],  # strided rows
        x.astype(np.float32).astype(np.float64),
        x.tolist(),
    ):
        got = field.acceleration(other)
        same = np.asarray(other, dtype=np.float64)
        assert np.array_equal(bits(got), bits(field.acceleration(np.ascontiguousarray(same))))
    assert np.array_equal(bits(field.acceleration(x.tolist())), bits(expected))


# Rows rejected: the first one is named and nothing is returned, whatever the thread count
# and wherever in a group of four it falls.
@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize(
    "bad_rows, first",
    [([0], 0), ([6], 6), ([5, 30], 5), ([35, 13], 13), ([40], 40)],
)
@pytest.mark.parametrize("bad", [[0.0, 0.0, 0.0], [np.nan, 1.0, 0.0], [np.inf, 0.0, 0.0]])
def test_a_rejected_position_names_its_row(bad_rows, first, bad, threads):
    field = vhn.Field(*random_field(8))
    x = positions_table(41)
    for r in bad_rows:
        x[r] = bad
    lam = np.ones((41, 3))
    calls = [
        lambda: field.acceleration(x, threads=threads),
        lambda: field.jacobian(x, threads=threads),
        lambda: field.adjoint(x, lam, threads=threads),
        lambda: field.potential(x, threads=threads),
    ]
    for call in calls:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == (
            f"Non-finite or zero harmonic radius at row {first} of positions"
        )


def test_a_radius_that_underflows_is_rejected_during_the_work():
    field = vhn.Field(*random_field(8))
    x = positions_table(12)
    x[9] = [1e-200, 0.0, 0.0]  # finite, but r^2 is 0
    with pytest.raises(ValueError, match="at row 9 of positions"):
        field.acceleration(x, threads=2)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda f: f.acceleration(np.zeros((4, 2))),
            ValueError,
            r"expected shape \(k, 3\); got \(4, 2\)",
        ),
        (lambda f: f.jacobian(np.zeros(3)), ValueError, r"got \(3,\)"),
        (lambda f: f.potential(np.zeros((2, 3, 1))), ValueError, r"got \(2, 3, 1\)"),
        (
            lambda f: f.acceleration("abc"),
            TypeError,
            "positions: expected an array-like of real numbers; got str",
        ),
        (lambda f: f.acceleration([[1, 2, "x"]]), TypeError, "positions: .* got list"),
        (
            lambda f: f.acceleration(np.ones((2, 3)), threads=0),
            ValueError,
            "threads: expected at least 1; got 0",
        ),
        (
            lambda f: f.acceleration(np.ones((2, 3)), threads=1.5),
            TypeError,
            "threads: expected an int of at least 1; got float",
        ),
        (lambda f: f.acceleration(np.ones((2, 3)), threads=True), TypeError, "got bool"),
        (
            lambda f: f.acceleration(np.ones((2, 3)), 2),
            TypeError,
            r"acceleration\(\): expected positions as positional argument; got 2",
        ),
        (lambda f: f.potential(positions=np.ones((2, 3))), TypeError, "got 0 positional"),
        (
            lambda f: f.jacobian(np.ones((2, 3)), thread=2),
            TypeError,
            "unexpected keyword argument 'thread'",
        ),
        (
            lambda f: f.adjoint(np.ones((2, 3))),
            TypeError,
            "expected positions and multipliers as positional arguments; got 1",
        ),
        (
            lambda f: f.adjoint(np.ones((2, 3)), np.ones((3, 3))),
            ValueError,
            r"one row per position \(2\); got 3",
        ),
        (
            lambda f: f.adjoint(np.ones((2, 3)), np.ones((2, 2))),
            ValueError,
            "multipliers: expected shape",
        ),
    ],
)
def test_bad_arguments_get_a_short_clear_error(call, error, message):
    field = vhn.Field(*random_field(5))
    with pytest.raises(error, match=message) as raised:
        call(field)
    assert str(raised.value).count("\n") <= 1


@pytest.mark.parametrize(
    "args, error, message",
    [
        (
            (np.zeros((3, 3)), np.zeros((3, 3)), 3, 3),
            ValueError,
            "Invalid spherical-harmonic coefficients or degree/order",
        ),
        ((np.zeros((4, 4)), np.zeros((4, 5)), 3, 3), ValueError, "Invalid spherical-harmonic"),
        (
            (np.zeros(4), np.zeros((4, 4)), 3, 3),
            ValueError,
            r"C: expected a 2-D array; got shape \(4,\)",
        ),
        (
            (np.zeros((4, 4)), "x", 3, 3),
            TypeError,
            "S: expected an array-like of real numbers; got str",
        ),
        (
            (np.zeros((4, 4)), np.zeros((4, 4)), 3.0, 3),
            TypeError,
            "degree: expected an int; got float",
        ),
        (
            (np.zeros((4, 4)), np.zeros((4, 4)), 3, None),
            TypeError,
            "order: expected an int; got NoneType",
        ),
        ((np.zeros((4, 4)), np.zeros((4, 4)), 2**40, 3), ValueError, "Invalid spherical-harmonic"),
        (
            (np.zeros((4, 4)), np.zeros((4, 4)), 3),
            TypeError,
            r"Field\(\): missing argument 'order'",
        ),
        ((np.zeros((4, 4)),) * 2 + (3, 3, 3), TypeError, "got 5 positional arguments"),
    ],
)
def test_the_record_is_checked_as_acceleration_function_checks_it(args, error, message):
    with pytest.raises(error, match=message):
        vhn.Field(*args)


def test_the_record_takes_its_arguments_by_name_too():
    C, S, N, M = random_field(6)
    by_name = vhn.Field(C, S, order=M, degree=N)
    assert repr(by_name) == f"Field(degree={N}, order={M})"
    with pytest.raises(TypeError, match="unexpected or repeated argument 'C'"):
        vhn.Field(C, S, N, M, C=C)


def test_asset_functions_from_the_field_are_those_of_the_factories():
    C, S, N, M = random_field(10)
    field = vhn.Field(C, S, N, M)
    f, u = asset_pair(C, S, N, M)
    f2, u2 = field.acceleration_function(), field.potential_function()
    assert (f2.IRows(), f2.ORows(), u2.ORows()) == (3, 3, 1)
    for x in positions_table(6):
        assert np.array_equal(bits(f2.compute(x)), bits(f.compute(x)))
        assert np.array_equal(bits(u2.jacobian(x)), bits(u.jacobian(x)))
    assert (field.degree, field.order) == (N, M)
    assert repr(field) == f"Field(degree={N}, order={M})"


def test_help_and_inspect_show_the_documented_names():
    assert str(inspect.signature(vhn.Field)) == "(C, S, degree, order)"
    for name, signature in [
        ("acceleration", "(positions, /, *, threads=1)"),
        ("jacobian", "(positions, /, *, threads=1)"),
        ("adjoint", "(positions, multipliers, /, *, threads=1)"),
        ("potential", "(positions, /, *, threads=1)"),
    ]:
        method = getattr(vhn.Field, name)
        assert str(inspect.signature(method)) == signature
        assert "Raises:" in method.__doc__
    text = vhn.Field.__doc__
    assert "many positions at once" in text and "threads" in text


# A position rejected for either reason is named in row order: the origin before a NaN and a
# NaN before the origin, for every thread count (shares found in either order).
@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize(
    "origin_row, nan_row, first", [(61, 90, 61), (90, 61, 61), (3, 120, 3), (121, 2, 2)]
)
def test_the_first_rejected_row_is_named_whatever_the_reason(origin_row, nan_row, first, threads):
    field = vhn.Field(*random_field(8))
    x = positions_table(128)
    x[origin_row] = [0.0, 0.0, 0.0]
    x[nan_row] = [np.nan, 1.0, 0.0]
    calls = [
        lambda: field.acceleration(x, threads=threads),
        lambda: field.jacobian(x, threads=threads),
        lambda: field.adjoint(x, np.ones((128, 3)), threads=threads),
        lambda: field.potential(x, threads=threads),
    ]
    for call in calls:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == (
            f"Non-finite or zero harmonic radius at row {first} of positions"
        )


# Complex and object arrays are refused by name, never cast (a cast drops the imaginary part).
@pytest.mark.parametrize(
    "call, name, kind",
    [
        (lambda f, x: f.acceleration(x.astype(complex)), "positions", "complex"),
        (lambda f, x: f.potential(x + 1e-3j), "positions", "complex"),
        (lambda f, x: f.jacobian(x.astype(object)), "positions", "object"),
        (lambda f, x: f.adjoint(x, x.astype(np.complex64)), "multipliers", "complex"),
        (lambda f, x: f.adjoint(x.astype(object), x), "positions", "object"),
        (lambda f, x: f.acceleration([[1.0, 2.0, 3.0j]]), "positions", "complex"),
    ],
)
def test_complex_and_object_positions_are_refused(call, name, kind):
    field = vhn.Field(*random_field(5))
    x = positions_table(6)
    message = f"{name}: expected an array-like of real numbers; got {kind} values"
    with pytest.raises(TypeError, match=f"^{message}$"):
        call(field, x)


@pytest.mark.parametrize("which", ["C", "S"])
@pytest.mark.parametrize("kind", ["complex", "object"])
def test_complex_and_object_coefficients_are_refused(which, kind):
    C, S, N, M = random_field(5)
    arrays = {"C": C, "S": S}
    arrays[which] = arrays[which].astype(kind)
    message = f"{which}: expected an array-like of real numbers; got {kind} values"
    with pytest.raises(TypeError, match=f"^{message}$"):
        vhn.Field(arrays["C"], arrays["S"], N, M)


def test_positions_too_large_to_copy_raise_memory_error():
    field = vhn.Field(*random_field(5))
    # 10^11 rows of float32 seen through zero strides: float64 needs 2.4 TB.
    huge = np.broadcast_to(np.ones(3, dtype=np.float32), (10**11, 3))
    with pytest.raises(MemoryError):
        field.acceleration(huge)
