"""Body names and their options -> rotation models."""

from __future__ import annotations

from collections.abc import Callable, Mapping

from ._earth import EarthRotation
from ._iau import MARS_2009, MARS_2015, MOON_2009, IauRotation, UniformRotation, de421_me_to_pa
from ._model import RotationModel

# The frames of the Moon: the IAU mean-Earth frame, and DE421's principal axes, the frame of
# GRAIL's GRGM900C (the shipped lunar field), hence the default.
MOON_FRAMES = ("PA", "ME")
MARS_MODELS = {"IAU2009": MARS_2009, "IAU2015": MARS_2015}


def _earth(start_tt: tuple[float, float], span: float) -> RotationModel:
    return EarthRotation(start_tt, span)


def _moon(start_tt: tuple[float, float], span: float, frame: str = "PA") -> RotationModel:
    if frame not in MOON_FRAMES:
        raise ValueError(f"moon: frame={frame!r} is not one of {', '.join(MOON_FRAMES)}")
    if frame == "ME":
        return IauRotation("moon", MOON_2009, start_tt, span, frame="mean Earth")
    return IauRotation(
        "moon", MOON_2009, start_tt, span, outer=de421_me_to_pa(), frame="DE421 principal axes"
    )


def _mars(start_tt: tuple[float, float], span: float, model: str = "IAU2009") -> RotationModel:
    if model not in MARS_MODELS:
        raise ValueError(f"mars: model={model!r} is not one of {', '.join(MARS_MODELS)}")
    return IauRotation("mars", MARS_MODELS[model], start_tt, span)


def _uniform(
    start_tt: tuple[float, float],
    span: float,
    pole_ra: float,
    pole_dec: float,
    angle_at_start: float,
    rate: float,
) -> RotationModel:
    return UniformRotation(
        start_tt, span, pole_ra=pole_ra, pole_dec=pole_dec, angle_at_start=angle_at_start, rate=rate
    )


# name -> (constructor, its options, the options it requires)
_BODIES: Mapping[str, tuple[Callable[..., RotationModel], tuple[str, ...], tuple[str, ...]]] = {
    "earth": (_earth, (), ()),
    "moon": (_moon, ("frame",), ()),
    "mars": (_mars, ("model",), ()),
    "uniform": (
        _uniform,
        ("pole_ra", "pole_dec", "angle_at_start", "rate"),
        ("pole_ra", "pole_dec", "angle_at_start", "rate"),
    ),
}
BODIES = tuple(_BODIES)


def rotation_model(
    body: str, start_tt: tuple[float, float], span_seconds: float, **options: object
) -> RotationModel:
    """The rotation model of `body` over [0, span_seconds] TT seconds from start_tt.

    Args:
        body: 'earth', 'moon', 'mars' or 'uniform'.
        start_tt: the span's start, TT, as a two-part Julian date (see `tt_span`).
        span_seconds: the span's length in TT seconds (finite, positive).
        options: moon: frame='PA' (DE421 principal axes, the default) or 'ME' (mean Earth);
            mars: model='IAU2009' (the default) or 'IAU2015'; uniform: pole_ra, pole_dec,
            angle_at_start (rad) and rate (rad/s of TT), all required; earth: none.

    Raises:
        ValueError: an unknown body or option, a missing option, a bad option value, a bad
            span, or (earth) a span outside the IERS table; each message lists what is
            accepted or names the limit.
        TypeError: a uniform rotation's parameter that is not a real number.
    """
    if not isinstance(body, str) or body not in _BODIES:
        raise ValueError(f"body={body!r} is not one of {', '.join(BODIES)}")
    constructor, accepted, required = _BODIES[body]
    unknown = sorted(set(options) - set(accepted))
    if unknown:
        listed = ", ".join(accepted) if accepted else "none"
        raise ValueError(f"{body}: unknown option(s) {', '.join(unknown)}; it accepts: {listed}")
    missing = [name for name in required if name not in options]
    if missing:
        raise ValueError(f"{body}: missing option(s) {', '.join(missing)}")
    return constructor(start_tt, span_seconds, **options)
