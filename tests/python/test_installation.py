"""What pip installed (make test: pip install . into .venv; make wheel-test: the wheel): one
distribution holding both packages and the module's stub, with the dependencies and the long
description users see."""

import importlib.metadata
import pathlib
import re
import subprocess
import sys

import velmora_harmonics
import velmora_harmonics_native
from conftest import not_under_sanitizers
from gravity_data import REPO

DISTRIBUTION = importlib.metadata.distribution("velmora-harmonics-native")


def installed(name):
    return {str(f): f for f in DISTRIBUTION.files}[name]


def test_both_packages_and_the_stub_come_from_one_distribution():
    names = {str(f) for f in DISTRIBUTION.files}
    native = pathlib.Path(velmora_harmonics_native.__file__).name
    assert {native, "velmora_harmonics_native.pyi", "velmora_harmonics/py.typed"} <= names
    companion = {
        f"velmora_harmonics/{p.name}" for p in (REPO / "python" / "velmora_harmonics").glob("*.py")
    }
    assert companion <= names


@not_under_sanitizers("the suite loads build-asan-module/'s module, not the installed one")
def test_the_module_loaded_is_the_installed_one():
    native = pathlib.Path(velmora_harmonics_native.__file__)
    assert installed(native.name).locate().resolve() == native.resolve()


def test_the_standard_fields_are_installed_as_the_repository_holds_them():
    shipped = sorted((REPO / "python" / "velmora_harmonics" / "data").glob("*.gfc"))
    assert len(shipped) == len(velmora_harmonics.STANDARD_FIELDS)
    for source in shipped:
        path = installed(f"velmora_harmonics/data/{source.name}").locate()
        assert pathlib.Path(path).read_bytes() == source.read_bytes(), source.name


def test_the_stub_and_the_companion_are_the_repositorys():
    """(The suite imports the companion from python/ unless VELMORA_TEST_INSTALLED=1.)"""
    stub = installed("velmora_harmonics_native.pyi").read_text(encoding="utf-8")
    assert stub == (REPO / "module" / "velmora_harmonics_native.pyi").read_text(encoding="utf-8")
    for source in (REPO / "python" / "velmora_harmonics").glob("*.py"):
        assert installed(f"velmora_harmonics/{source.name}").read_text(
            encoding="utf-8"
        ) == source.read_text(encoding="utf-8"), source.name


def test_metadata():
    metadata = DISTRIBUTION.metadata
    # What every install pulls in (the rotation models' ERFA and IERS tables, pinned; the
    # tables' releases for CPython 3.10 stop earlier) and the pinned Dask of the optional
    # extra; nothing of the project's own benchmarks (pyproject.toml's dependency groups).
    assert metadata.get_all("Requires-Dist") == [
        "asset_asrl==0.5.1",
        "numpy>=2.0",
        "pyerfa==2.0.1.5",
        'astropy-iers-data==0.2026.12.14.0.39.43; python_version >= "3.11"',
        'astropy-iers-data==0.2026.10.19.0.52.1; python_version < "3.11"',
        'dask==2026.8.0; extra == "distributed"',
        'distributed==2026.8.0; extra == "distributed"',
    ]
    assert metadata.get_all("Provides-Extra") == ["distributed"]
    assert metadata["Requires-Python"] in (">=3.10,<3.13", "<3.13,>=3.10")
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert (
        metadata.get_payload().strip() == (REPO / "README.md").read_text(encoding="utf-8").strip()
    )


def test_one_version_for_the_distribution_and_both_packages():
    assert DISTRIBUTION.version == velmora_harmonics.__version__
    assert DISTRIBUTION.version == velmora_harmonics_native.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", DISTRIBUTION.version)


def test_the_licence_is_in_the_metadata_and_installed():
    metadata = DISTRIBUTION.metadata
    assert metadata["License-Expression"] == "Apache-2.0"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert "License" not in metadata  # the expression replaces the free-text field
    [licence] = [f for f in DISTRIBUTION.files if f.name == "LICENSE"]
    assert licence.parent.name == "licenses" and licence.parent.parent.suffix == ".dist-info"
    assert licence.read_text(encoding="utf-8") == (REPO / "LICENSE").read_text(encoding="utf-8")
    shown = subprocess.run(
        [sys.executable, "-m", "pip", "show", "velmora-harmonics-native"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    assert "License-Expression: Apache-2.0" in shown
