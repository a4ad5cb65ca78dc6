import pathlib
import sys

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The pure-Python companion package under python/, importable without installing it.
sys.path.insert(0, str(HERE.parents[1] / "python"))

import gravity_data  # noqa: E402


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
