"""Many propagations of one orbit problem, in this process or spread over a Dask cluster.

::

    problem = Propagation(field, degree=20, rotation_rate_rad_s=7.292115e-5, duration_s=86400.0)
    finals = propagate_many(problem, states)                        # here, one after another
    with dask_client() as client:                                   # a LocalCluster ...
        finals = propagate_many(problem, states, client)
    with dask_client("tcp://scheduler:8786") as client:             # ... or a real cluster
        finals = propagate_many(problem, states, client)

States and results are rows [x, y, z, vx, vy, vz, t] in the canonical units of
`velmora_harmonics.orbits` (length R, time sqrt(R^3/GM)). The problem (with its `GravityField`)
is sent to each worker once; each worker thread builds the ASSET function and integrator once,
on first use, and reuses them for every later chunk of the same problem. The states are cut
into chunks in order and the results put back in order, and every chunk runs the same code as
the serial path, so a distributed run gives the serial run's results bit for bit.

Dask is needed only for the distributed path: `pip install 'velmora-harmonics-native[distributed]'`
(the package that ships this one).
"""

from __future__ import annotations

import contextlib
import hashlib
import math
import threading
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .gravity_field import GravityField

if TYPE_CHECKING:
    from dask.distributed import Client

# ASSET's integrator: its class depends on the ODE's size, and ASSET ships no types.
Integrator = Any


@dataclass(frozen=True)
class Propagation:
    """One orbit problem, as `velmora_harmonics.orbits.FieldOrbit` builds it.

    The field cut at `degree` (orders as far as the field and the degree allow), turning
    about z at `rotation_rate_rad_s` (rad/s), propagated for `duration_s` (s) by ASSET's
    adaptive integrator at `tolerance` (absolute and relative). Picklable, so Dask can ship it.

    Raises:
        TypeError: a field that is not a `GravityField`, a degree that is not an integer, or a
            number that is not real.
        ValueError: degree outside 2..field.degree; a non-finite rotation rate; a duration or
            tolerance that is not finite and positive.
    """

    field: GravityField
    """The coefficients, GM and radius (which fix the canonical units)."""
    degree: int
    """The degree to cut the field at, 2..field.degree."""
    rotation_rate_rad_s: float
    """The body's spin about z, in rad/s."""
    duration_s: float
    """How long each start is propagated, in s."""
    tolerance: float = 1e-12
    """The integrator's absolute and relative tolerance."""

    def __post_init__(self) -> None:
        if not isinstance(self.field, GravityField):
            raise TypeError(f"field must be a GravityField, got {type(self.field).__name__}")
        if isinstance(self.degree, bool) or not isinstance(self.degree, (int, np.integer)):
            raise TypeError(f"degree must be an integer, got {type(self.degree).__name__}")
        if not 2 <= self.degree <= self.field.degree:
            raise ValueError(f"degree {self.degree} is not within 2..{self.field.degree}")
        for name in ("rotation_rate_rad_s", "duration_s", "tolerance"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(
                value, (int, float, np.integer, np.floating)
            ):
                raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
            if not math.isfinite(value) or (name != "rotation_rate_rad_s" and value <= 0):
                raise ValueError(
                    f"{name} must be finite"
                    f"{' and positive' if name != 'rotation_rate_rad_s' else ''}, got {value!r}"
                )

    def key(self) -> str:
        """A digest (hexadecimal SHA-256) of everything the integrator depends on: the cache key
        on the workers."""
        digest = hashlib.sha256()
        for array in (self.field.C, self.field.S):
            digest.update(np.ascontiguousarray(array).tobytes())
        numbers = (
            self.field.gm,
            self.field.reference_radius_m,
            self.field.order,
            self.degree,
            self.rotation_rate_rad_s,
            self.duration_s,
            self.tolerance,
        )
        digest.update(repr(tuple(float(v) for v in numbers)).encode())
        return digest.hexdigest()

    def build(self) -> tuple[Integrator, float]:
        """ASSET's integrator for this problem, and the duration in canonical time units."""
        from . import orbits

        _, time_unit = orbits.canonical_units(self.field)
        harmonics = orbits.harmonic_function(self.field, self.degree)
        integrator = orbits.FieldOrbit(harmonics, self.rotation_rate_rad_s * time_unit).integrator(
            0.01
        )
        integrator.setAbsTol(self.tolerance)
        integrator.setRelTol(self.tolerance)
        return integrator, self.duration_s / time_unit


# Each thread keeps the integrator of the last problem it ran (ASSET's integrator is not
# shared between threads); the process counts builds and chunks per problem key.
_built = threading.local()
_counts: dict[str, list[int]] = {}
_counts_lock = threading.Lock()


def built_for(problem: Propagation) -> tuple[Integrator, float]:
    """This thread's integrator for `problem` and the duration in canonical time units.

    Built on first use; each thread keeps the last problem's.
    """
    key = problem.key()
    built = getattr(_built, "key", None) != key
    if built:
        _built.integrator, _built.duration = problem.build()
        _built.key = key
    with _counts_lock:
        counts = _counts.setdefault(key, [0, 0])
        counts[0] += built
        counts[1] += 1
    return _built.integrator, _built.duration


def builds_and_chunks() -> dict[str, tuple[int, int]]:
    """Integrators built and chunks run in this process, per `Propagation.key`.

    Returns:
        {problem key: (integrators built, chunks run)}, to check the reuse.
    """
    with _counts_lock:
        return {key: (builds, chunks) for key, (builds, chunks) in _counts.items()}


def propagate_chunk(problem: Propagation, states: NDArray[np.float64]) -> NDArray[np.float64]:
    """Final states of the rows of `states` (shape (k, 7), canonical units), one after another.

    Each row [x, y, z, vx, vy, vz, t] is propagated from its t for the problem's duration.
    """
    integrator, duration = built_for(problem)
    return np.array(
        [np.asarray(integrator.integrate(state, state[6] + duration)) for state in states]
    )


def dispersed(
    nominal: ArrayLike, count: int, position_sigma: float, velocity_sigma: float, seed: int = 0
) -> NDArray[np.float64]:
    """`count` copies of a state with normal errors added to position and velocity.

    Args:
        nominal: [x, y, z, vx, vy, vz, t], shape (7,), canonical units.
        count: rows wanted.
        position_sigma: standard deviation per axis, in R.
        velocity_sigma: standard deviation per axis, in R per time unit.
        seed: seed of NumPy's default generator, so the rows are repeatable.

    Returns:
        Shape (count, 7); time untouched.

    Raises:
        TypeError: count not an integer; a sigma not a real number.
        ValueError: nominal not of shape (7,) or not finite; count negative; a sigma negative
            or not finite.
    """
    state = np.asarray(nominal, dtype=np.float64)
    if state.shape != (7,) or not np.all(np.isfinite(state)):
        raise ValueError(f"nominal must be 7 finite numbers [r, v, t], got {nominal!r}")
    if isinstance(count, bool) or not isinstance(count, (int, np.integer)):
        raise TypeError(f"count must be an integer, got {type(count).__name__}")
    if count < 0:
        raise ValueError(f"count must not be negative, got {count}")
    for name, sigma in (("position_sigma", position_sigma), ("velocity_sigma", velocity_sigma)):
        if isinstance(sigma, bool) or not isinstance(sigma, (int, float, np.integer, np.floating)):
            raise TypeError(f"{name} must be a real number, got {type(sigma).__name__}")
        if not (math.isfinite(sigma) and sigma >= 0):
            raise ValueError(f"{name} must be finite and not negative, got {sigma!r}")
    rng = np.random.default_rng(seed)
    states = np.tile(state, (count, 1))
    states[:, :3] += rng.normal(0.0, position_sigma, (count, 3))
    states[:, 3:6] += rng.normal(0.0, velocity_sigma, (count, 3))
    return states


def _chunks(states: NDArray[np.float64], size: int) -> list[NDArray[np.float64]]:
    return [states[i : i + size] for i in range(0, len(states), size)]


def propagate_many(
    problem: Propagation, states: ArrayLike, client: Client | None = None, chunk_size: int = 16
) -> NDArray[np.float64]:
    """Final states, row for row, of `states` propagated under `problem`.

    Args:
        problem: the orbit problem.
        states: rows [x, y, z, vx, vy, vz, t], shape (k, 7), canonical units.
        client: None runs the chunks here, one after another; a `dask.distributed.Client`
            maps them over its workers and gathers them back in order. Same bits either way.
        chunk_size: rows per task.

    Returns:
        Shape (k, 7): each row propagated from its t for the problem's duration.

    Raises:
        ValueError: states not of shape (k, 7), or not finite; chunk_size not a positive
            integer. A position at the origin raises ASSET's ValueError from the field.
    """
    states = np.array(states, dtype=np.float64)
    if states.ndim != 2 or states.shape[1] != 7:
        raise ValueError(f"states must have shape (k, 7), got {states.shape}")
    if not np.all(np.isfinite(states)):
        raise ValueError("states contain non-finite values")
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, int) or chunk_size < 1:
        raise ValueError(f"chunk_size must be a positive integer, got {chunk_size!r}")
    chunks = _chunks(states, chunk_size)
    if not chunks:
        return np.zeros((0, 7))
    if client is None:
        return np.concatenate([propagate_chunk(problem, chunk) for chunk in chunks])
    # One copy of the problem (and its coefficients) per worker, not one per task.
    [shared] = client.scatter([problem], broadcast=True)
    futures = client.map(propagate_chunk, [shared] * len(chunks), chunks, pure=False)
    return np.concatenate(client.gather(futures))


@contextlib.contextmanager
def dask_client(address: str | None = None, workers: int = 2) -> Iterator[Client]:
    """A Dask client, for `propagate_many`, closed with the ``with`` block.

    Args:
        address: the scheduler's, such as ``"tcp://HOST:8786"``; None starts a LocalCluster
            here (closed with the block too).
        workers: the LocalCluster's single-threaded worker processes.

    Raises:
        ImportError: Dask is not installed (the ``distributed`` extra).
    """
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as error:
        raise ImportError(
            "the distributed path needs Dask: pip install 'velmora-harmonics-native[distributed]'"
        ) from error
    if address is not None:
        with Client(address) as client:
            yield client
        return
    with LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster:
        with Client(cluster) as client:
            yield client
