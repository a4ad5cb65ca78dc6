"""What every rotation model gives: R(t) = outer(t) . R3(angle(t)) . inner(t).

R(t) turns inertial (ICRF/GCRS) vectors into body-fixed ones; t is TT seconds since the
span's start. The fast spin sits alone in `angle`, so whoever represents R over the span can
keep it exact (a linear part at `nominal_rate` plus a small smooth rest) and fit only the
slowly turning outer and inner matrices. R1, R2, R3 turn the coordinate axes (ERFA's rx, ry,
rz): R3(a) = [[cos a, sin a, 0], [-sin a, cos a, 0], [0, 0, 1]].
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Protocol, runtime_checkable

import numpy as np
from numpy.typing import ArrayLike, NDArray


@dataclass(frozen=True)
class Decomposition:
    """R = outer . R3(angle) . inner at k times.

    Attributes:
        outer: (k, 3, 3), the slow rotation applied last (polar motion for the Earth, a
            constant frame rotation or the identity for the IAU models).
        angle: (k,), radians, continuous over the span (no wrap to [0, 2 pi)).
        inner: (k, 3, 3), the slow rotation applied first (the pole's motion in space).
    """

    outer: NDArray[np.float64]
    angle: NDArray[np.float64]
    inner: NDArray[np.float64]

    def matrices(self) -> NDArray[np.float64]:
        """(k, 3, 3): the composed R = outer . R3(angle) . inner."""
        return self.outer @ r3(self.angle) @ self.inner


@runtime_checkable
class RotationModel(Protocol):
    """A body's rotation over [0, span_seconds] TT seconds after a TT start."""

    @property
    def name(self) -> str:
        """The body and model, e.g. 'moon (IAU 2009, DE421 principal axes)'."""
        ...

    @property
    def start_tt(self) -> tuple[float, float]:
        """The span's start, TT, as a two-part Julian date."""
        ...

    @property
    def span_seconds(self) -> float:
        """The span's length in TT seconds."""
        ...

    @property
    def nominal_rate(self) -> float:
        """rad/s of TT: the angle's mean rate, for its linear part."""
        ...

    def decompose(self, tt_seconds: ArrayLike) -> Decomposition:
        """The decomposition at TT seconds since start (a 1-D array, each in [0, span])."""
        ...

    def nodes(self, span_seconds: float) -> NDArray[np.float64]:
        """TT seconds since start, inside (0, span_seconds), where the model is not smooth."""
        ...


class ModelOnASpan:
    """What every model holds the same way: its name and the span's TT start and length
    (set by the model's constructor as _name, _start_tt, _span)."""

    _name: str
    _start_tt: tuple[float, float]
    _span: float

    @property
    def name(self) -> str:
        return self._name

    @property
    def start_tt(self) -> tuple[float, float]:
        return self._start_tt

    @property
    def span_seconds(self) -> float:
        return self._span


def r3(angle: NDArray[np.float64]) -> NDArray[np.float64]:
    """(k, 3, 3): R3(angle), the axes turned by angle about z."""
    c, s = np.cos(angle), np.sin(angle)
    out = np.zeros((*np.shape(angle), 3, 3))
    out[..., 0, 0] = c
    out[..., 0, 1] = s
    out[..., 1, 0] = -s
    out[..., 1, 1] = c
    out[..., 2, 2] = 1.0
    return out


def checked_times(tt_seconds: ArrayLike, span_seconds: float) -> NDArray[np.float64]:
    """tt_seconds as a 1-D float array, each finite and in [0, span_seconds]; else ValueError."""
    t = np.atleast_1d(np.asarray(tt_seconds, dtype=np.float64))
    if t.ndim != 1:
        raise ValueError(f"tt_seconds must be one time or a 1-D array, got shape {t.shape}")
    bad = ~(np.isfinite(t) & (t >= 0.0) & (t <= span_seconds))
    if bad.any():
        first = float(t[np.argmax(bad)])
        raise ValueError(
            f"TT time {first!r} s since start is outside the span [0, {span_seconds!r}] s"
        )
    return t


def checked_start(start_tt: tuple[float, float], span_seconds: float) -> tuple[float, float]:
    """start_tt as two finite floats; span_seconds finite and positive; else ValueError."""
    try:
        jd1, jd2 = (float(part) for part in start_tt)
    except (TypeError, ValueError):
        raise ValueError(
            f"start_tt={start_tt!r} must be a two-part Julian date (two numbers)"
        ) from None
    if not (math.isfinite(jd1) and math.isfinite(jd2)):
        raise ValueError(f"start_tt={start_tt!r} must be finite")
    if not (math.isfinite(span_seconds) and span_seconds > 0.0):
        raise ValueError(f"span_seconds={span_seconds!r} must be finite and positive")
    return jd1, jd2


def checked_nodes_span(span_seconds: float, model_span: float) -> None:
    """nodes(span_seconds) asks no more than the model was built for."""
    if not (np.isfinite(span_seconds) and 0.0 < span_seconds <= model_span):
        raise ValueError(
            f"span_seconds={span_seconds!r} must be positive and at most the model's span,"
            f" {model_span!r} s"
        )
