"""Body rotation models: the matrix R(t) that turns inertial vectors into body-fixed ones.

Each model gives R(t) = outer(t) . R3(angle(t)) . inner(t) at TT seconds t since the span's
start (`Decomposition`), its angle's mean rate and the times where it is not smooth
(`RotationModel`):

- 'earth': GCRS -> ITRS per the IERS Conventions (2010), IAU 2006/2000A, CIO based, with
  polar motion, UT1-UTC and dX, dY from IERS finals2000A as astropy-iers-data ships it;
- 'moon': the IAU 2009 mean-Earth frame, or DE421's principal axes (the default);
- 'mars': IAU 2009 (the default) or IAU 2015;
- 'uniform': a fixed pole and a constant rate.

`tt_span(start, end)` turns UTC given as ISO 8601 text or aware datetimes into the start's TT
and the span's length in TT seconds.
"""

from ._bodies import BODIES, MARS_MODELS, MOON_FRAMES, rotation_model
from ._earth import EarthRotation
from ._iau import IauRotation, UniformRotation
from ._model import Decomposition, RotationModel
from ._time import tt_span, utc_to_tt

__all__ = [
    "BODIES",
    "Decomposition",
    "EarthRotation",
    "IauRotation",
    "MARS_MODELS",
    "MOON_FRAMES",
    "RotationModel",
    "UniformRotation",
    "rotation_model",
    "tt_span",
    "utc_to_tt",
]
