"""C(2, 0) between the permanent-tide systems, against the IERS Conventions (2010)."""

from __future__ import annotations

import dataclasses
import math
from pathlib import Path

import numpy as np
import pytest
from hand_made_gfc import C20, C21, C22, S21, S22, gfc_file
from velmora_harmonics import (
    CoefficientFileError,
    FieldMetadata,
    GravityField,
    convert_tide_system,
    read_coefficients,
    read_gfc,
)

A0, H0, K20 = 4.4228e-8, -0.31460, 0.30190


def tide_field(tmp_path: Path, system: str | None, gm: str = "3.986004415E+14") -> GravityField:
    data = [f"gfc 2 0 {C20!r} 0.0", f"gfc 2 1 {C21!r} {S21!r}", f"gfc 2 2 {C22!r} {S22!r}"]
    path = gfc_file(tmp_path / "tides.gfc", data)
    text = path.read_text()
    text = text.replace(
        "tide_system             zero_tide\n", "" if system is None else f"tide_system {system}\n"
    )
    path.write_text(text.replace("3.986004415E+14", gm))
    return read_gfc(path)


def test_iers_permanent_tide_offsets_to_the_last_digit(tmp_path):
    free = tide_field(tmp_path, "tide_free")
    zero = convert_tide_system(free, "zero_tide")
    mean = convert_tide_system(free, "mean_tide")
    assert zero.C[2, 0] == C20 + A0 * H0 * K20
    assert f"{zero.C[2, 0] - C20:.4e}" == "-4.2007e-09"
    assert f"{mean.C[2, 0] - zero.C[2, 0]:.4e}" == "-1.3914e-08"  # A0 H0: the tide itself
    for converted, system in ((zero, "zero_tide"), (mean, "mean_tide")):
        assert converted.metadata.tide_system == system
        assert converted.C[2, 1:].tobytes() == free.C[2, 1:].tobytes()
        assert converted.S.tobytes() == free.S.tobytes()


@pytest.mark.parametrize("declared", ["tide_free", "zero_tide", "mean_tide", "Tide-Free"])
@pytest.mark.parametrize("target", ["tide_free", "zero_tide", "mean_tide"])
def test_tide_conversions_compose_and_return(tmp_path, declared, target):
    field = tide_field(tmp_path, declared)
    there = read_coefficients(field.metadata.source_path, tide_system=target)
    back = convert_tide_system(there, declared.lower().replace("-", "_"))
    assert math.isclose(back.C[2, 0], C20, rel_tol=2**-52)
    via_free = convert_tide_system(convert_tide_system(field, "tide_free"), target)
    assert math.isclose(via_free.C[2, 0], there.C[2, 0], rel_tol=2**-52)


def test_same_tide_system_is_the_same_field(tmp_path):
    field = tide_field(tmp_path, "zero_tide")
    assert convert_tide_system(field, "zero_tide") is field


@pytest.mark.parametrize(
    ("system", "gm", "target", "error", "pattern"),
    [
        (
            None,
            "3.986004415E+14",
            "zero_tide",
            CoefficientFileError,
            r"tides\.gfc: the field declares no tide system \(tide_system is 'unknown'\), so its"
            r" C\(2, 0\) cannot be converted to zero_tide",
        ),
        (
            "unknown",
            "3.986004415E+14",
            "tide_free",
            CoefficientFileError,
            r"declares no tide system \(tide_system is 'unknown'\)",
        ),
        (
            "tide_free",
            "4.9028E+12",
            "zero_tide",
            CoefficientFileError,
            r"GM 4902800000000\.0 m\^3/s\^2 and radius 6378136\.3 m are not the Earth's",
        ),
        (
            "tide_free",
            "3.986004415E+14",
            "zero-tides",
            ValueError,
            r"tide_system must be one of tide_free, zero_tide, mean_tide, got 'zero-tides'",
        ),
    ],
    ids=["no header key", "unknown", "not the Earth", "unknown target"],
)
def test_tide_conversion_refusals(tmp_path, system, gm, target, error, pattern):
    field = tide_field(tmp_path, system, gm)
    with pytest.raises(error, match=pattern):
        convert_tide_system(field, target)


def test_hand_built_field_without_tide_system_is_refused():
    C = np.zeros((3, 3))
    C[2, 0] = C20
    field = GravityField(C, np.zeros((3, 3)), 3.986004415e14, 6378136.3, 2, 0, FieldMetadata("x"))
    with pytest.raises(ValueError, match=r"^the field declares no tide system"):
        convert_tide_system(field, "tide_free")


# A tide system that is not text is refused where the metadata is made, dataclasses.replace
# included, rather than failing later inside convert_tide_system.
@pytest.mark.parametrize("value", [None, 0, 1.5, b"tide_free"])
def test_metadata_refuses_a_tide_system_that_is_not_text(value):
    with pytest.raises(TypeError, match=r"^FieldMetadata tide_system must be a str, got"):
        FieldMetadata("x", tide_system=value)
    with pytest.raises(TypeError, match=r"^FieldMetadata tide_system must be a str, got"):
        dataclasses.replace(FieldMetadata("x", tide_system="tide_free"), tide_system=value)


@pytest.mark.parametrize(
    "changes, name",
    [
        ({"model_name": None}, "model_name"),
        ({"source_path": 3}, "source_path"),
        ({"file_degree": "70"}, "file_degree"),
        ({"file_order": True}, "file_order"),
        ({"epoch": "20200101"}, "epoch"),
    ],
)
def test_metadata_refuses_fields_of_another_type(changes, name):
    with pytest.raises(TypeError, match=rf"^FieldMetadata {name} must be"):
        FieldMetadata(**{"model_name": "x", **changes})
