import os
import pathlib
import sys
import sysconfig

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE))
# What the tests share with the benchmarks.
sys.path.insert(0, str(REPO / "support" / "python"))
# VELMORA_TEST_INSTALLED=1 (make wheel-test): both packages as installed, never the
# repository's copies. Otherwise the pure-Python companion package under python/ comes
# first, importable without installing it.
TEST_INSTALLED = os.environ.get("VELMORA_TEST_INSTALLED") == "1"
if not TEST_INSTALLED:
    sys.path.insert(0, str(REPO / "python"))

import gravity_data  # noqa: E402

# make sanitize-python names the sanitizers its module is built with. A test that cannot hold
# under them is marked with `not_under_sanitizers(reason)`, so the run says which and why.
SANITIZERS = os.environ.get("VELMORA_SANITIZERS", "")


def not_under_sanitizers(reason):
    return pytest.mark.skipif(bool(SANITIZERS), reason=f"under {SANITIZERS}: {reason}")


def pytest_report_header(config):
    """Where the two packages under test come from; with VELMORA_TEST_INSTALLED=1 both must be
    this interpreter's installed ones."""
    import velmora_harmonics
    import velmora_harmonics_native

    packages = (velmora_harmonics, velmora_harmonics_native)
    if TEST_INSTALLED:
        installed = {pathlib.Path(sysconfig.get_path(k)).resolve() for k in ("purelib", "platlib")}
        elsewhere = [
            p.__name__
            for p in packages
            if installed.isdisjoint(pathlib.Path(p.__file__).resolve().parents)
        ]
        if elsewhere:
            raise pytest.UsageError(
                f"VELMORA_TEST_INSTALLED=1, but not installed in {sys.prefix}: {elsewhere}"
            )
    return [f"{p.__name__}: {p.__file__}" for p in packages]


def zonal_j2(j2):
    """Only C(2, 0) = -J2 / sqrt(5) set: the J2 field in fully normalised form."""
    C = np.zeros((3, 3))
    S = np.zeros((3, 3))
    C[2, 0] = -j2 / np.sqrt(5.0)
    return C, S


@pytest.fixture(scope="session")
def jgm3_degree_20():
    C, S = gravity_data.read_cof(gravity_data.GRAVITY_DATA / "JGM3.cof", 20)
    return C, S, 20, 20
