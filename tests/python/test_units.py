"""acceleration_in_units: scaling to the caller's units, checked against a hand computation.

The J2-only field (C(2, 0) = -J2/sqrt(5), all else zero) has the closed form

    a = -(3/2) GM J2 R^2 / r^5 * [x (1 - 5 z^2/r^2), y (1 - 5 z^2/r^2), z (3 - 5 z^2/r^2)],

evaluated here in SI with numpy and converted to the caller's units by hand. Each check runs
twice: with the compiled `velmora_harmonics_native` (skipped until it is built), and with a
stand-in native module whose `acceleration_function` is ASSET's own J2 term in units of R
and GM/R^2, so that the scaling and composition are checked even before the build exists.
"""

from __future__ import annotations

import math
import sys
import types

import numpy as np
import pytest
from velmora_harmonics import FieldMetadata, GravityField, acceleration_in_units

asset_asrl = pytest.importorskip("asset_asrl", reason="asset_asrl (ASSET 0.5.1) is not installed")
from asset_asrl import Astro, VectorFunctions  # noqa: E402 - only once ASSET is known to be there

GM_EARTH = 3.986004415e14  # m^3/s^2
R_EARTH = 6378136.3  # m
J2_EARTH = 1.0826358191967e-3

# (units, length unit in m, time unit in s)
UNIT_SYSTEMS = [
    ("km-s", 1000.0, 1.0),
    ("m-s", 1.0, 1.0),
    ("canonical", R_EARTH, math.sqrt(R_EARTH**3 / GM_EARTH)),
    ("km-hour", 1000.0, 3600.0),
]

# Positions in metres: low orbit, over the pole, in the equator plane, below the reference radius.
POSITIONS_M = [
    np.array([6778137.0, 0.0, 0.0]),
    np.array([1.2e6, -3.4e6, 6.1e6]),
    np.array([0.0, 0.0, 7.0e6]),
    np.array([-2.0e6, 4.5e6, -3.9e6]),
]


def j2_field(j2: float = J2_EARTH) -> GravityField:
    C = np.zeros((3, 3))
    C[2, 0] = -j2 / math.sqrt(5.0)
    return GravityField(
        C, np.zeros((3, 3)), GM_EARTH, R_EARTH, 2, 2, FieldMetadata(model_name="J2 only")
    )


def j2_acceleration_si(position_m: np.ndarray, j2: float = J2_EARTH) -> np.ndarray:
    x, y, z = position_m
    r = float(np.linalg.norm(position_m))
    factor = -1.5 * GM_EARTH * j2 * R_EARTH**2 / r**5
    w = 5.0 * z * z / (r * r)
    return factor * np.array([x * (1.0 - w), y * (1.0 - w), z * (3.0 - w)])


def central_acceleration_si(position_m: np.ndarray) -> np.ndarray:
    return -GM_EARTH * position_m / np.linalg.norm(position_m) ** 3


class StandIn(types.ModuleType):
    """A `velmora_harmonics_native` that knows only J2, through ASSET's J2Cartesian."""

    def __init__(self) -> None:
        super().__init__("velmora_harmonics_native")
        self.calls: list[tuple[np.ndarray, np.ndarray, int, int]] = []

    def acceleration_function(self, C, S, degree, order):  # noqa: N803 - the native names
        self.calls.append((C, S, degree, order))
        others = np.array(C, copy=True)
        others[2, 0] = 0.0
        if np.any(others) or np.any(S):
            raise NotImplementedError("the stand-in knows only C(2, 0)")
        j2 = -C[2, 0] * math.sqrt(5.0)
        position = VectorFunctions.Arguments(3)
        return Astro.J2Cartesian(1.0, j2, 1.0)(position, [0.0, 0.0, 1.0])


@pytest.fixture(params=["stand-in", "native"])
def native(request, monkeypatch):
    """The module acceleration_in_units will import, real or stand-in."""
    if request.param == "native":
        return pytest.importorskip(
            "velmora_harmonics_native",
            reason="velmora_harmonics_native is not built in this environment",
        )
    stand_in = StandIn()
    monkeypatch.setitem(sys.modules, "velmora_harmonics_native", stand_in)
    return stand_in


@pytest.mark.parametrize(
    ("length_m", "time_s"),
    [case[1:] for case in UNIT_SYSTEMS],
    ids=[case[0] for case in UNIT_SYSTEMS],
)
@pytest.mark.parametrize("include_central", [False, True], ids=["J2", "J2+central"])
def test_j2_field_matches_the_closed_form(native, length_m, time_s, include_central):
    function = acceleration_in_units(j2_field(), length_m, time_s, include_central=include_central)
    assert (function.IRows(), function.ORows()) == (3, 3)
    to_caller = time_s**2 / length_m
    for position_m in POSITIONS_M:
        expected_si = j2_acceleration_si(position_m) + (
            central_acceleration_si(position_m) if include_central else 0.0
        )
        got = function.compute(position_m / length_m)
        np.testing.assert_allclose(
            got,
            expected_si * to_caller,
            rtol=1e-13,
            atol=1e-13 * np.max(np.abs(expected_si * to_caller)),
        )


def test_km_s_value_at_one_point_written_out(native):
    # 7000 km from the centre, 30 degrees above the equator: J2 alone, in km/s^2.
    position_km = np.array([7000.0 * math.cos(math.pi / 6), 0.0, 7000.0 * math.sin(math.pi / 6)])
    x, _, z = position_km
    r, mu_km, radius_km = 7000.0, GM_EARTH / 1e9, R_EARTH / 1e3
    by_hand = (
        -1.5
        * mu_km
        * J2_EARTH
        * radius_km**2
        / r**5
        * np.array([x * (1 - 5 * 0.25), 0.0, z * (3 - 5 * 0.25)])
    )
    got = acceleration_in_units(j2_field(), 1000.0, 1.0).compute(position_km)
    np.testing.assert_allclose(got, by_hand, rtol=1e-13, atol=1e-22)


def test_jacobian_is_scaled_with_the_value(native):
    # Central differences of the closed form in km and s, against ASSET's analytic Jacobian.
    function = acceleration_in_units(j2_field(), 1000.0, 1.0, include_central=True)

    def closed_form_km(position_km: np.ndarray) -> np.ndarray:
        position_m = position_km * 1000.0
        return (j2_acceleration_si(position_m) + central_acceleration_si(position_m)) / 1000.0

    position_km = np.array([1200.0, -3400.0, 6100.0])
    step = 1e-3
    columns = [
        (closed_form_km(position_km + step * e) - closed_form_km(position_km - step * e))
        / (2 * step)
        for e in np.eye(3)
    ]
    np.testing.assert_allclose(
        function.jacobian(position_km), np.column_stack(columns), rtol=1e-6, atol=1e-15
    )


def test_the_field_goes_to_the_native_model_unchanged(monkeypatch):
    stand_in = StandIn()
    monkeypatch.setitem(sys.modules, "velmora_harmonics_native", stand_in)
    field = j2_field()
    acceleration_in_units(field, 1000.0, 60.0)
    [(C, S, degree, order)] = stand_in.calls
    assert C is field.C and S is field.S and (degree, order) == (2, 2)


def test_native_call_equals_the_scaled_direct_call():
    native = pytest.importorskip(
        "velmora_harmonics_native",
        reason="velmora_harmonics_native is not built in this environment",
    )
    C = np.zeros((5, 5))
    C[2, 0], C[3, 1], C[4, 4] = -4.84e-4, 2.03e-6, -1.9e-7
    S = np.zeros((5, 5))
    S[3, 1], S[4, 4] = 2.5e-7, 3.1e-7
    field = GravityField(C, S, GM_EARTH, R_EARTH, 4, 4, FieldMetadata(model_name="degree 4"))
    direct = native.acceleration_function(C, S, 4, 4)
    position_km = np.array([-2000.0, 4500.0, -3900.0])
    # The same products in the same order as the helper's expressions.
    expected = direct.compute(position_km * (1000.0 / R_EARTH)) * (
        GM_EARTH / R_EARTH**2 * 1.0**2 / 1000.0
    )
    np.testing.assert_allclose(
        acceleration_in_units(field, 1000.0, 1.0).compute(position_km), expected, rtol=1e-15
    )


@pytest.mark.parametrize(
    ("arguments", "error", "pattern"),
    [
        (
            {"length_unit_m": 0.0},
            ValueError,
            r"length_unit_m must be finite and positive, got 0\.0",
        ),
        (
            {"length_unit_m": -1000.0},
            ValueError,
            r"length_unit_m must be finite and positive, got -1000\.0",
        ),
        (
            {"time_unit_s": float("nan")},
            ValueError,
            r"time_unit_s must be finite and positive, got nan",
        ),
        (
            {"time_unit_s": float("inf")},
            ValueError,
            r"time_unit_s must be finite and positive, got inf",
        ),
        ({"length_unit_m": "km"}, TypeError, r"length_unit_m must be a real number, got str"),
        ({"time_unit_s": True}, TypeError, r"time_unit_s must be a real number, got bool"),
        ({"include_central": 1}, TypeError, r"include_central must be True or False, got int"),
        (
            {"field": {"C": [[0.0]]}},
            TypeError,
            r"field must be a GravityField \(see read_coefficients\), got dict",
        ),
    ],
)
def test_bad_arguments_are_refused_before_the_native_module_is_touched(
    monkeypatch, arguments, error, pattern
):
    # None in sys.modules makes any import of the native module fail: the checks come first.
    monkeypatch.setitem(sys.modules, "velmora_harmonics_native", None)
    call = {
        "field": j2_field(),
        "length_unit_m": 1000.0,
        "time_unit_s": 1.0,
        "include_central": False,
        **arguments,
    }
    with pytest.raises(error, match=pattern):
        acceleration_in_units(**call)


def test_missing_native_module_gives_a_clear_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "velmora_harmonics_native", None)
    with pytest.raises(
        ImportError,
        match=r"^acceleration_in_units needs the compiled module velmora_harmonics_native: ",
    ) as caught:
        acceleration_in_units(j2_field(), 1000.0, 1.0)
    assert isinstance(caught.value.__cause__, ImportError)
