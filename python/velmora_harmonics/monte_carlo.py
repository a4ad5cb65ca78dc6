"""Many propagations of one orbit problem, in this process or spread over a Dask cluster.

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

import numpy as np

from .gravity_field import GravityField


@dataclass(frozen=True)
class Propagation:
    """One orbit problem: the field cut at `degree` turning at `rotation_rate_rad_s` about z,
    propagated for `duration_s` by ASSET's adaptive integrator at `tolerance` (absolute and
    relative)."""

    field: GravityField
    degree: int
    rotation_rate_rad_s: float
    duration_s: float
    tolerance: float = 1e-12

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
        """A digest of everything the integrator depends on: the cache key on the workers."""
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

    def build(self):
        """ASSET's integrator for this problem, and the duration in time units."""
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


def built_for(problem: Propagation):
    """This thread's integrator for `problem`, built on first use (one problem kept at a time)."""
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
    """{problem key: (integrators built, chunks run)} in this process, to check the reuse."""
    with _counts_lock:
        return {key: (builds, chunks) for key, (builds, chunks) in _counts.items()}


def propagate_chunk(problem: Propagation, states: np.ndarray) -> np.ndarray:
    """Final states of the rows of `states`, one after another."""
    integrator, duration = built_for(problem)
    return np.array(
        [np.asarray(integrator.integrate(state, state[6] + duration)) for state in states]
    )


def dispersed(
    nominal, count: int, position_sigma: float, velocity_sigma: float, seed: int = 0
) -> np.ndarray:
    """`count` rows of `nominal` ([r, v, t]) with normal errors of the given standard deviations
    (per axis, in the state's units) added to position and velocity; seeded, so repeatable."""
    rng = np.random.default_rng(seed)
    states = np.tile(np.asarray(nominal, dtype=np.float64), (count, 1))
    states[:, :3] += rng.normal(0.0, position_sigma, (count, 3))
    states[:, 3:6] += rng.normal(0.0, velocity_sigma, (count, 3))
    return states


def _chunks(states: np.ndarray, size: int) -> list[np.ndarray]:
    return [states[i : i + size] for i in range(0, len(states), size)]


def propagate_many(problem: Propagation, states, client=None, chunk_size: int = 16) -> np.ndarray:
    """Final states, row for row, of `states` (shape (k, 7)) propagated under `problem`.

    Without `client` the chunks run here; with a `dask.distributed.Client` they are mapped
    over its workers and gathered back in order.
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
def dask_client(address: str | None = None, workers: int = 2) -> Iterator[object]:
    """A Dask client: to the scheduler at `address`, or to a new LocalCluster of `workers`
    single-threaded worker processes. The cluster (if made here) closes with the block."""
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
