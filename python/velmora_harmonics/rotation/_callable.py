"""A rotation the user gives as a function of time, sampled where the representation asks."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._model import Decomposition, ModelOnASpan, checked_times

# How far a sample may be from a rotation: |R R^T - I| and |det R - 1|, elementwise.
ROTATION_TOLERANCE = 1e-9


class CallableRotation(ModelOnASpan):
    """R(t) = function(t), t in TT seconds since the start, as the decomposition with outer
    and angle trivial: the representation then fits the whole matrix, in pieces as short as
    the function's motion needs."""

    def __init__(
        self,
        function: Callable[[float], ArrayLike],
        start_tt: tuple[float, float],
        span_seconds: float,
    ) -> None:
        self._function = function
        self._start_tt = start_tt
        self._span = span_seconds
        self._name = f"a user's rotation ({getattr(function, '__name__', 'callable')})"

    @property
    def nominal_rate(self) -> float:
        return 0.0

    def decompose(self, tt_seconds: ArrayLike) -> Decomposition:
        t = checked_times(tt_seconds, self._span)
        inner = np.empty((t.size, 3, 3))
        for k, time in enumerate(t):
            inner[k] = self._sample(float(time))
        eye = np.broadcast_to(np.eye(3), inner.shape).copy()
        return Decomposition(eye, np.zeros(t.size), inner)

    def nodes(self, span_seconds: float) -> NDArray[np.float64]:
        return np.empty(0)

    def _sample(self, t: float) -> NDArray[np.float64]:
        try:
            value = np.asarray(self._function(t), dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError(
                f"the rotation function at t={t!r} s did not give a 3 x 3 real matrix: {error}"
            ) from error
        if value.shape != (3, 3):
            raise ValueError(
                f"the rotation function at t={t!r} s gave shape {value.shape}, not (3, 3)"
            )
        if not np.isfinite(value).all():
            raise ValueError(f"the rotation function at t={t!r} s gave a non-finite matrix")
        off = np.abs(value @ value.T - np.eye(3)).max()
        det = float(np.linalg.det(value))
        if off > ROTATION_TOLERANCE or abs(det - 1.0) > ROTATION_TOLERANCE:
            raise ValueError(
                f"the rotation function at t={t!r} s gave a matrix that is not a rotation"
                f" (|R R^T - I| = {off:.3g}, det R = {det:.12g})"
            )
        return value
