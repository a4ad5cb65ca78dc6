"""acceleration_function against the real asset_asrl 0.5.1: what it returns,
the numbers ASSET's own methods get from it (bit for bit the gravity core's),
and every argument case of the Python boundary."""

import importlib.metadata
import re

import asset
import asset_asrl
import numpy as np
import pytest
import velmora_harmonics
import velmora_harmonics_native as vh
from conftest import zonal_j2
from gravity_data import bits, core_evaluate

INVALID = re.escape("Invalid spherical-harmonic coefficients or degree/order")
SIGNATURE = (
    "(arg0: numpy.ndarray[numpy.float64[m, n]], arg1: numpy.ndarray[numpy.float64[m, n]], "
    "arg2: int, arg3: int) -> asset.VectorFunctions.VectorFunction"
)


def small_field():
    C = np.zeros((4, 4))
    S = np.zeros((4, 4))
    C[2, 0], C[2, 2], S[2, 2] = -4.8e-4, 2.4e-6, -1.4e-6
    C[3, 0], C[3, 1], S[3, 1] = 9.6e-7, 2.0e-6, 2.5e-7
    return C, S


# ---------------------------------------------------------------------------
# The module and the returned object


def test_module_surface():
    assert vh.asset_version == "0.5.1"
    assert type(vh.asset_version) is str
    assert vh.__doc__ is None
    assert vh.acceleration_function.__module__ == "velmora_harmonics_native"
    assert type(vh.acceleration_function).__name__ == "builtin_function_or_method"
    assert vh.acceleration_function.__doc__.splitlines()[0] == "acceleration_function" + SIGNATURE


def test_the_release_is_reported_beside_the_host_version():
    # One version for the distribution, the companion and the module (python/.../_version.py).
    assert type(vh.__version__) is str
    assert vh.__version__ == velmora_harmonics.__version__
    assert vh.__version__ == importlib.metadata.version("velmora-harmonics-native")
    assert vh.simd_level in ("avx2", "avx512")


def test_result_is_assets_own_vector_function():
    f = vh.acceleration_function(*small_field(), 3, 3)
    assert type(f) is asset.VectorFunctions.VectorFunction
    assert type(f) is asset_asrl.VectorFunctions.VectorFunction
    assert (f.IRows(), f.ORows()) == (3, 3)
    domain = f.input_domain()
    assert domain.shape == (2, 1) and domain.tolist() == [[0], [3]]
    assert f.is_linear() is False
    assert f.name() == "velmora::Harmonics"


# ---------------------------------------------------------------------------
# Bit-for-bit equality with the gravity core through ASSET's methods

rng = np.random.default_rng(20240613)
DIRECTIONS = rng.standard_normal((6, 3))
POSITIONS = [
    *(
        d / np.linalg.norm(d) * r
        for d, r in zip(DIRECTIONS, (1.05, 1.1, 1.5, 2.0, 6.6, 1.0001), strict=True)
    ),
    np.array([0.0, 0.0, 1.2]),  # on the axis
    np.array([1.3, 0.0, 0.0]),  # on the equator
    np.array([-0.7, 0.7, -0.2]),
]
MULTIPLIERS = [rng.standard_normal(3) for _ in POSITIONS]
MULTIPLIERS[0] = np.zeros(3)
MULTIPLIERS[1] = np.array([0.0, 0.0, 1.0])


def check_against_core(f, C, S, N, M, positions, multipliers):
    want = core_evaluate(C, S, N, M, positions, multipliers)
    for k, (x, lam) in enumerate(zip(positions, multipliers, strict=True)):
        assert (bits(f.compute(x)) == bits(want["value"][k])).all(), k
        assert (bits(f(x)) == bits(want["value"][k])).all(), k
        assert (bits(f.jacobian(x)) == bits(want["jacobian"][k])).all(), k
        assert (bits(f.adjointhessian(x, lam)) == bits(want["adjoint_hessian"][k])).all(), k
        fx, jx, gx, hx = f.computeall(x, lam)
        assert (bits(fx) == bits(want["value"][k])).all(), k
        assert (bits(jx) == bits(want["jacobian"][k])).all(), k
        assert (bits(gx) == bits(want["adjoint_gradient"][k])).all(), k
        assert (bits(hx) == bits(want["adjoint_hessian"][k])).all(), k
        # ASSET forms lambda^T J itself, with its own roundings.
        np.testing.assert_allclose(
            f.adjointgradient(x, lam), want["adjoint_gradient"][k], rtol=1e-13, atol=1e-300
        )


@pytest.mark.bit_exact
def test_jgm3_degree_20_equals_the_core_bit_for_bit(jgm3_degree_20):
    C, S, N, M = jgm3_degree_20
    f = vh.acceleration_function(C, S, N, M)
    check_against_core(f, C, S, N, M, POSITIONS, MULTIPLIERS)


@pytest.mark.bit_exact
@pytest.mark.parametrize("N, M", [(3, 3), (3, 1), (2, 0)])
def test_small_fields_equal_the_core_bit_for_bit(N, M):
    C, S = small_field()
    f = vh.acceleration_function(C, S, N, M)
    check_against_core(f, C, S, N, M, POSITIONS, MULTIPLIERS)


def test_zonal_degree_two_on_the_axis_closed_form():
    C = np.zeros((3, 3))
    C[2, 0] = 1.0
    f = vh.acceleration_function(C, np.zeros((3, 3)), 2, 0)
    x, lam = [0.0, 0.0, 2.0], [0.0, 0.0, 1.0]
    s5 = np.sqrt(5.0)
    fx, jx, gx, hx = f.computeall(x, lam)
    np.testing.assert_allclose(fx, [0, 0, -3 * s5 / 16], rtol=1e-15, atol=0)
    np.testing.assert_allclose(
        jx, np.diag([-3 * s5 / 16, -3 * s5 / 16, 3 * s5 / 8]), rtol=1e-15, atol=0
    )
    np.testing.assert_allclose(gx, [0, 0, 3 * s5 / 8], rtol=1e-15, atol=0)
    np.testing.assert_allclose(
        hx, np.diag([15 * s5 / 32, 15 * s5 / 32, -15 * s5 / 16]), rtol=1e-15, atol=0
    )


def test_zonal_j2_matches_the_textbook_formula():
    j2 = 1.0826e-3
    f = vh.acceleration_function(*zonal_j2(j2), 2, 0)
    for x, y, z in POSITIONS:
        r = np.sqrt(x * x + y * y + z * z)
        k = -1.5 * j2 / r**5
        want = k * np.array(
            [x * (1 - 5 * z * z / r**2), y * (1 - 5 * z * z / r**2), z * (3 - 5 * z * z / r**2)]
        )
        np.testing.assert_allclose(f.compute([x, y, z]), want, rtol=1e-13, atol=1e-18)


@pytest.mark.bit_exact
def test_speed_test_runs_the_four_lane_evaluation(capfd, jgm3_degree_20):
    f = vh.acceleration_function(*jgm3_degree_20)
    f.SpeedTest(POSITIONS[0], 64)
    out = capfd.readouterr().out
    assert out  # ASSET prints its timings of the double and four-lane evaluations


# ---------------------------------------------------------------------------
# Argument cases


def good(size=3):
    C = np.zeros((size, size))
    C[2, 0] = -1e-3
    return C, np.zeros((size, size))


def reference_value(C, S, N, M, x=(0.3, -0.8, 1.1)):
    return vh.acceleration_function(
        np.asarray(C, dtype=float), np.asarray(S, dtype=float), N, M
    ).compute(list(x))


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda C, S: (C.tolist(), S.tolist()), id="nested lists"),
        pytest.param(
            lambda C, S: ((C * 1e6).astype(np.int64), S.astype(np.int32)), id="integer arrays"
        ),
        pytest.param(lambda C, S: (np.asfortranarray(C), np.asfortranarray(S)), id="fortran order"),
        pytest.param(
            lambda C, S: (
                np.repeat(np.repeat(C, 2, 0), 2, 1)[::2, ::2],
                np.zeros((6, 6))[::2, 1::2],
            ),
            id="non-contiguous",
        ),
        pytest.param(lambda C, S: (C.astype(">f8"), S.astype(">f8")), id="big-endian"),
        pytest.param(lambda C, S: (C.astype(object), S.astype(bool)), id="object and bool arrays"),
    ],
)
def test_array_likes_are_converted_to_float64_matrices(make):
    Cx, Sx = make(*good(3))
    expected_C = np.asarray(Cx, dtype=np.float64)
    expected_S = np.asarray(Sx, dtype=np.float64)
    f = vh.acceleration_function(Cx, Sx, 2, 0)
    assert (
        bits(f.compute([0.3, -0.8, 1.1])) == bits(reference_value(expected_C, expected_S, 2, 0))
    ).all()


def test_read_only_input_is_accepted():
    C, S = good(3)
    C.setflags(write=False)
    f = vh.acceleration_function(C, S, 2, 0)
    assert f.ORows() == 3


@pytest.mark.parametrize(
    "C, S, N, M",
    [
        pytest.param(np.zeros(3), np.zeros((3, 3)), 2, 0, id="1-D C is one column"),
        pytest.param(np.zeros((3, 3)), np.zeros((3, 4)), 2, 0, id="S not C's shape"),
        pytest.param(np.zeros((3, 3)), np.zeros((3, 3)), 3, 0, id="too few rows"),
        pytest.param(np.zeros((3, 3)), np.zeros((3, 3)), 2, 3, id="order above degree"),
        pytest.param(np.zeros((3, 3)), np.zeros((3, 3)), 2, -1, id="negative order"),
        pytest.param(np.zeros((3, 3)), np.zeros((3, 3)), 1, 0, id="degree 1"),
        pytest.param(np.zeros((3, 3)), np.zeros((3, 3)), True, 0, id="True is degree 1"),
        pytest.param(
            np.array([[0, 0, 0], [0, 0, 0], [np.nan, 0, 0]]), np.zeros((3, 3)), 2, 0, id="NaN in C"
        ),
        pytest.param(
            np.zeros((3, 3)),
            np.array([[0, 0, 0], [0, np.inf, 0], [0, 0, 0]]),
            2,
            0,
            id="inf in unread S",
        ),
        pytest.param(np.zeros((0, 0)), np.zeros((0, 0)), 2, 0, id="empty"),
    ],
)
@pytest.mark.parametrize("make", [vh.acceleration_function, vh.potential_function])
def test_invalid_fields_raise_value_error(C, S, N, M, make):
    # Both factories validate one record alike.
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        make(C, S, N, M)


def type_error_message(invoked_with):
    return (
        "acceleration_function(): incompatible function arguments."
        " The following argument types are supported:\n"
        "    1. " + SIGNATURE + "\n\nInvoked with: " + invoked_with
    )


C3 = np.zeros((3, 3))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((C3, C3, 2), {}, id="three arguments"),
        pytest.param((C3, C3, 2, 0, 0), {}, id="five arguments"),
        pytest.param((C3, C3, 2), {"arg3": 0}, id="keyword arg3"),
        pytest.param((C3, C3, 2, 0), {"order": 0}, id="extra keyword"),
        pytest.param((C3, C3, 4.0, 0), {}, id="degree 4.0"),
        pytest.param((C3, C3, np.float64(4.0), 0), {}, id="degree numpy float"),
        pytest.param((C3, C3, 2**31, 0), {}, id="degree 2**31"),
        pytest.param((C3, C3, 2, -(2**31) - 1), {}, id="order below int32"),
        pytest.param((C3, C3, "2", 0), {}, id="degree str"),
        pytest.param((np.zeros((3, 3, 3)), C3, 2, 0), {}, id="3-D C"),
        pytest.param((C3, 1.0, 2, 0), {}, id="scalar S"),
        pytest.param((C3, np.array(["a"] * 9).reshape(3, 3), 2, 0), {}, id="strings in S"),
        pytest.param((None, C3, 2, 0), {}, id="None for C"),
    ],
)
def test_mismatched_calls_raise_type_error(args, kwargs):
    with pytest.raises(
        TypeError, match=r"^acceleration_function\(\): incompatible function arguments"
    ):
        vh.acceleration_function(*args, **kwargs)


def test_type_error_message_shows_the_signature_and_arguments():
    with pytest.raises(TypeError) as info:
        vh.acceleration_function([[1.0]], [[2.0]], 4.0, 0, order=1)
    assert str(info.value) == type_error_message("[[1.0]], [[2.0]], 4.0, 0; kwargs: order=1")


@pytest.mark.parametrize("degree", [np.int64(2), np.int32(2), np.uint8(2), 2])
def test_integer_scalars_are_accepted(degree):
    f = vh.acceleration_function(*good(3), degree, 0)
    assert f.IRows() == 3


def test_impossible_size_raises_memory_error():
    # A broadcast view costs no memory; the 2**30 x 2**29 float64 matrix it
    # would be copied into (4 EiB) cannot be allocated.
    huge = np.broadcast_to(np.float64(0.0), (2**30, 2**29))
    with pytest.raises(MemoryError, match="^std::bad_alloc$"):
        vh.acceleration_function(huge, huge, 2, 0)


def test_changing_the_callers_arrays_changes_nothing():
    C, S = small_field()
    f = vh.acceleration_function(C, S, 3, 3)
    x = [0.4, 0.5, -1.2]
    before = bits(f.compute(x)).copy()
    C[:] = 1.0
    S[:] = np.nan
    del C, S
    assert (bits(f.compute(x)) == before).all()
