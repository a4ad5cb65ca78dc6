"""The fields the package ships: the published coefficients to the bit, found by the names
users know, with their provenance in each file."""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from gravity_data import GRAVITY_DATA
from velmora_harmonics import (
    STANDARD_FIELDS,
    CoefficientFileError,
    read_cof,
    standard_field,
    standard_fields,
)

SHIPPED = [(entry.name, entry.source.split(" ", 1)[0], entry.degree) for entry in STANDARD_FIELDS]


def test_the_listing_names_what_users_ask_for():
    assert standard_fields() == STANDARD_FIELDS
    assert [(e.name, e.body, e.degree, e.full_degree) for e in STANDARD_FIELDS] == [
        ("EGM96", "Earth", 70, 360),
        ("JGM-3", "Earth", 70, 70),
        ("GRGM900C", "Moon", 100, 900),
        ("GMM-2B", "Mars", 80, 80),
    ]


@pytest.mark.parametrize(("name", "cof", "degree"), SHIPPED)
def test_shipped_field_is_the_published_one_to_the_bit(name, cof, degree):
    published = GRAVITY_DATA / cof
    if not published.is_file():
        pytest.skip(f"{published} is not present")
    field = standard_field(name)
    source = read_cof(published, degree)
    assert (field.degree, field.order) == (degree, degree)
    assert field.C.tobytes() == source.C.tobytes() and field.S.tobytes() == source.S.tobytes()
    assert (field.gm.hex(), field.reference_radius_m.hex()) == (
        source.gm.hex(),
        source.reference_radius_m.hex(),
    )
    assert field.metadata.model_name == name and field.metadata.file_format == "gfc"


@pytest.mark.parametrize(("name", "cof", "degree"), SHIPPED)
def test_each_file_states_its_provenance(name, cof, degree):
    path = Path(standard_field(name, 2).metadata.source_path)
    head = path.read_text(encoding="ascii").splitlines()[:4]
    assert head[0].startswith(f"{name}: the ") and f"here to degree and order {degree}" in head[0]
    assert head[1].startswith(f"Source: {cof} of GMAT's data folder")
    assert head[1].endswith("public US-government data.")


@pytest.mark.parametrize(
    ("asked", "model"),
    [
        ("EGM96", "EGM96"),
        ("egm96", "EGM96"),
        ("JGM3", "JGM-3"),
        ("jgm-3", "JGM-3"),
        ("gmm_2b", "GMM-2B"),
        ("GMM2B", "GMM-2B"),
        ("grgm900c", "GRGM900C"),
        (" GRGM 900C", "GRGM900C"),
    ],
)
def test_names_in_any_spelling_users_write(asked, model):
    assert standard_field(asked, 3).metadata.model_name == model


@pytest.mark.parametrize(
    ("name", "degree", "order", "error", "pattern"),
    [
        (
            "EGM2008",
            None,
            None,
            ValueError,
            r"^name must be one of 'EGM96', 'JGM-3', 'GRGM900C', 'GMM-2B', got 'EGM2008'$",
        ),
        ("", None, None, ValueError, r"^name must be one of .*, got ''$"),
        (96, None, None, TypeError, r"^name must be a str, got int$"),
        ("EGM96", "70", None, TypeError, r"^degree must be an integer or None, got str$"),
        (
            "EGM96",
            71,
            None,
            CoefficientFileError,
            r"egm96\.gfc, line \d+: requested degree 71 is above the file's maximum degree 70$",
        ),
        (
            "GMM-2B",
            10,
            11,
            CoefficientFileError,
            r"requested order 11 is above the requested degree 10",
        ),
    ],
)
def test_what_is_not_shipped_is_refused(name, degree, order, error, pattern):
    with pytest.raises(error, match=pattern):
        standard_field(name, degree, order)


def test_truncation_as_for_any_file():
    field = standard_field("GRGM900C", 50, 20)
    assert (field.degree, field.order, field.C.shape) == (50, 20, (51, 51))
    assert not field.C[:, 21:].any() and field.C[50, 20] != 0
    assert re.search(r"grgm900c\.gfc$", field.metadata.source_path)
