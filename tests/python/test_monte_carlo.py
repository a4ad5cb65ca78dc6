"""Many propagations spread over a Dask cluster give the serial results bit for bit, and the
coefficient set travels to the workers by pickle, unchanged and still read-only."""

import math
import os
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest
import velmora_harmonics as vh
from conftest import TEST_INSTALLED
from gravity_data import GRAVITY_DATA, REPO, bits
from velmora_harmonics import monte_carlo, orbits

EARTH_ROTATION = 7.292115e-5  # rad/s


@pytest.fixture(scope="module")
def jgm3():
    return vh.read_coefficients(GRAVITY_DATA / "JGM3.cof", 12)


def hand_built_field():
    C, S = np.zeros((4, 4)), np.zeros((4, 4))
    C[2, 0], C[3, 1], S[3, 1] = -4.8e-4, 2.0e-6, -3.0e-7
    metadata = vh.FieldMetadata(model_name="hand-built", header={"origin": "test"})
    return vh.GravityField(C, S, 4.9e12, 1.7374e6, 3, 2, metadata)


@pytest.mark.parametrize(
    "make",
    [lambda: vh.read_coefficients(GRAVITY_DATA / "JGM3.cof", 12), hand_built_field],
    ids=["read from a file", "hand-built"],
)
def test_a_field_pickles_to_the_same_bits_and_stays_read_only(make):
    field = make()
    again = pickle.loads(pickle.dumps(field))
    for name in ("C", "S"):
        assert (bits(getattr(again, name)) == bits(getattr(field, name))).all()
        assert not getattr(again, name).flags.writeable
    assert (again.gm, again.reference_radius_m, again.degree, again.order) == (
        field.gm,
        field.reference_radius_m,
        field.degree,
        field.order,
    )
    assert again.metadata == field.metadata
    with pytest.raises(TypeError):
        again.metadata.header["origin"] = "changed"


def dispersed_states(field, count):
    """A 500 km, 51.6 deg circular orbit, dispersed by 100 m and 0.1 m/s (1 sigma)."""
    length, time = orbits.canonical_units(field)
    nominal = orbits.circular_state((field.reference_radius_m + 500e3) / length, math.radians(51.6))
    return monte_carlo.dispersed(nominal, count, 100.0 / length, 0.1 * time / length, seed=16)


def test_two_workers_give_the_serial_results_bit_for_bit_and_build_once_each(jgm3):
    pytest.importorskip("dask.distributed")
    problem = monte_carlo.Propagation(jgm3, 12, EARTH_ROTATION, duration_s=3000.0)
    states = dispersed_states(jgm3, 40)
    serial = monte_carlo.propagate_many(problem, states, chunk_size=5)
    with monte_carlo.dask_client(workers=2) as client:
        spread = monte_carlo.propagate_many(problem, states, client, chunk_size=5)
        counts = client.run(monte_carlo.builds_and_chunks)
    assert spread.shape == (40, 7)
    assert (bits(spread) == bits(serial)).all()
    # The dispersion is real: final positions spread over kilometres.
    length, _ = orbits.canonical_units(jgm3)
    assert np.ptp(spread[:, 0]) * length > 1e3
    # Each worker built the integrator once and ran its chunks with it; together, all 8 chunks.
    per_worker = [worker[problem.key()] for worker in counts.values() if problem.key() in worker]
    assert len(counts) == 2
    assert all(builds == 1 for builds, _ in per_worker)
    assert sum(chunks for _, chunks in per_worker) == 8


def test_the_tutorials_dask_script_runs_as_a_script(tmp_path):
    # Dask's workers import the main module again: run as a file, as a reader saves and runs
    # it, the block fails unless its work sits under the __main__ guard.
    pytest.importorskip("dask.distributed")
    tutorial = (REPO / "docs" / "tutorial.md").read_text(encoding="utf-8")
    scripts = re.findall(r"^```py\n(# many_runs\.py.*?)^```$", tutorial, re.MULTILINE | re.DOTALL)
    assert len(scripts) == 1
    (tmp_path / "many_runs.py").write_text(scripts[0], encoding="utf-8")
    environment = dict(os.environ)
    if not TEST_INSTALLED:  # the repository's companion package, as in this interpreter
        environment["PYTHONPATH"] = os.pathsep.join(
            filter(None, [str(REPO / "python"), environment.get("PYTHONPATH")])
        )
    run = subprocess.run(
        [sys.executable, "many_runs.py"],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    promised = scripts[0].rstrip().splitlines()[-1].removeprefix("# ")
    assert run.stdout.strip().splitlines()[-1] == promised


# (changed arguments, error, message); the rest is a good call.
BAD_DISPERSIONS = [
    (dict(nominal=np.ones(6)), ValueError, r"nominal must be 7 finite numbers"),
    (dict(nominal=[1.0] * 6 + [math.nan]), ValueError, r"nominal must be 7 finite numbers"),
    (dict(count=-1), ValueError, r"count must not be negative, got -1"),
    (dict(count=2.0), TypeError, r"count must be an integer, got float"),
    (dict(position_sigma=math.nan), ValueError, r"position_sigma must be finite and not negative"),
    (dict(velocity_sigma=-1e-5), ValueError, r"velocity_sigma must be finite and not negative"),
    (dict(position_sigma="1"), TypeError, r"position_sigma must be a real number, got str"),
]


@pytest.mark.parametrize(
    ("change", "error", "message"), BAD_DISPERSIONS, ids=[m for _, _, m in BAD_DISPERSIONS]
)
def test_a_bad_dispersion_is_refused(change, error, message):
    arguments = dict(
        nominal=orbits.circular_state(1.08, 0.9), count=3, position_sigma=1e-5, velocity_sigma=1e-5
    )
    with pytest.raises(error, match=message):
        monte_carlo.dispersed(**{**arguments, **change})


@pytest.mark.parametrize(
    ("radius", "inclination", "error", "message"),
    [
        (0.0, 0.9, ValueError, r"radius must be finite and positive, got 0\.0"),
        (-1.1, 0.9, ValueError, r"radius must be finite and positive"),
        (math.nan, 0.9, ValueError, r"radius must be finite and positive"),
        (1.1, math.inf, ValueError, r"inclination_rad must be finite"),
        ("1.1", 0.9, TypeError, r"radius must be a real number, got str"),
    ],
)
def test_a_bad_circular_orbit_is_refused(radius, inclination, error, message):
    with pytest.raises(error, match=message):
        orbits.circular_state(radius, inclination)


def test_canonical_units_need_a_field():
    with pytest.raises(TypeError, match="field must be a GravityField, got str"):
        orbits.canonical_units("EGM96")


# (arguments, error, message)
BAD_PROBLEMS = [
    (dict(degree=13), ValueError, r"degree 13 is not within 2\.\.12"),
    (dict(degree=2.0), TypeError, "degree must be an integer"),
    (dict(duration_s=0.0), ValueError, "duration_s must be finite and positive"),
    (dict(rotation_rate_rad_s=math.nan), ValueError, "rotation_rate_rad_s must be finite"),
    (dict(tolerance="1e-12"), TypeError, "tolerance must be a real number"),
]


@pytest.mark.parametrize(
    ("change", "error", "message"), BAD_PROBLEMS, ids=[m for _, _, m in BAD_PROBLEMS]
)
def test_a_bad_problem_is_refused(jgm3, change, error, message):
    arguments = dict(field=jgm3, degree=12, rotation_rate_rad_s=EARTH_ROTATION, duration_s=60.0)
    with pytest.raises(error, match=message):
        monte_carlo.Propagation(**{**arguments, **change})


@pytest.mark.parametrize(
    ("states", "chunk_size", "message"),
    [
        (np.zeros((3, 6)), 4, r"states must have shape \(k, 7\)"),
        (np.full((2, 7), np.inf), 4, "non-finite"),
        (np.ones((2, 7)), 0, "chunk_size must be a positive integer"),
    ],
    ids=["six columns", "infinite", "empty chunks"],
)
def test_bad_states_are_refused(jgm3, states, chunk_size, message):
    problem = monte_carlo.Propagation(jgm3, 4, EARTH_ROTATION, 60.0)
    with pytest.raises(ValueError, match=message):
        monte_carlo.propagate_many(problem, states, chunk_size=chunk_size)
