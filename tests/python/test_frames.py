"""body_rotation and acceleration_in_frame: the field in inertial axes.

The rotation is checked where users meet it, through body_rotation's representation:
against ERFA with the same IERS table (the Earth) and the IAU series evaluated directly (the
Moon, Mars), from test_rotation_models' independent references. The function is checked
against R^T g(R x) composed by hand from the body-fixed function, against central
differences, across instruction sets and inside ASSET's integrators.
"""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import velmora_harmonics as vh
from test_rotation_models import (
    DAY,
    MJD0,
    Finals,
    angle_between,
    iau_matrix,
    mars_2009_series,
    moon_series,
    reference_c2t,
)

asset_asrl = pytest.importorskip("asset_asrl", reason="asset_asrl (ASSET 0.5.1) is not installed")
import asset_asrl.OptimalControl as oc  # noqa: E402
import asset_asrl.VectorFunctions as vf  # noqa: E402

SEED = 20261218
KM = 1000.0


@pytest.fixture(scope="module")
def finals() -> Finals:
    return Finals()


@pytest.fixture(scope="module")
def egm96() -> vh.GravityField:
    return vh.standard_field("EGM96", degree=20)


@pytest.fixture(scope="module")
def earth_day() -> vh.BodyRotation:
    return vh.body_rotation("earth", "2026-03-01T00:00:00", "2026-03-02T00:00:00")


def iso_from_tt(finals: Finals, tt: float) -> str:
    """Whole seconds of UTC near the TT Julian date `tt`, as ISO text."""
    import erfa

    tai = erfa.tttai(math.floor(tt), tt - math.floor(tt))
    utc = erfa.taiutc(*tai)
    y, mo, d, hmsf = erfa.d2dtf("UTC", 0, *utc)
    return f"{y:04d}-{mo:02d}-{d:02d}T{hmsf[0]:02d}:{hmsf[1]:02d}:{hmsf[2]:02d}"


def test_earth_rotation_matches_erfa_with_the_same_table(finals: Finals) -> None:
    rng = np.random.default_rng(SEED)
    last = MJD0 + finals.rows[-1, 0] - 3.0
    worst, count = 0.0, 0
    for _ in range(6):
        length_days = float(rng.uniform(0.2, 4.0))
        start = float(rng.uniform(2451545.0, last - length_days))
        start_text = iso_from_tt(finals, start)
        end_text = iso_from_tt(finals, start + length_days)
        rotation = vh.body_rotation("earth", start_text, end_text)
        start_tt = rotation._model.start_tt
        t = np.concatenate([[0.0, rotation.span_s], rng.uniform(0.0, rotation.span_s, 8)])
        mine = rotation.matrix(t)
        for k, seconds in enumerate(t):
            reference = reference_c2t(finals, start_tt[0], start_tt[1] + seconds / DAY)
            worst = max(worst, float(angle_between(mine[k], reference)))
            count += 1
    # The promise is 5e-9 rad (3 cm at the surface); model and representation hold far
    # below it, so that faults under the promise still show.
    assert worst < 1e-10, f"largest angle {worst:.3e} rad over {count} epochs"


@pytest.mark.parametrize(
    ("body", "options", "series"),
    [("moon", {"frame": "ME"}, moon_series), ("mars", {}, mars_2009_series)],
)
def test_iau_rotations_match_the_series(body: str, options: dict, series) -> None:  # type: ignore[no-untyped-def]
    rotation = vh.body_rotation(body, "2031-05-04T10:00:00", "2031-06-20T00:00:00", **options)
    start_tt = rotation._model.start_tt
    t = np.random.default_rng(SEED + 1).uniform(0.0, rotation.span_s, 12)
    mine = rotation.matrix(t)
    worst = max(
        float(angle_between(mine[k], iau_matrix(series, start_tt[0], start_tt[1] + s / DAY)))
        for k, s in enumerate(t)
    )
    assert worst < 1e-10


def test_matrix_derivatives_are_the_matrix_rates(earth_day: vh.BodyRotation) -> None:
    t = np.array([100.0, 30000.0, 86000.0])
    h = 0.5
    for derivative in (1, 2):
        analytic = earth_day.matrix(t, derivative)
        numeric = (
            earth_day.matrix(t + h, derivative - 1) - earth_day.matrix(t - h, derivative - 1)
        ) / (2 * h)
        scale = np.abs(analytic).max()
        assert np.abs(analytic - numeric).max() < 1e-8 * scale
    assert earth_day.matrix(5.0).shape == (3, 3)
    assert earth_day.matrix([[1.0, 2.0]]).shape == (1, 2, 3, 3)


def test_matrix_refuses_times_outside_the_span(earth_day: vh.BodyRotation) -> None:
    for t in (-1.0, earth_day.span_s * 1.001, math.nan, math.inf):
        with pytest.raises(ValueError, match="outside the rotation's span"):
            earth_day.matrix(t)
    with pytest.raises(ValueError, match="derivative must be 0, 1 or 2"):
        earth_day.matrix(1.0, 3)
    with pytest.raises(TypeError, match="real numbers"):
        earth_day.matrix(1j)


@pytest.mark.parametrize(
    ("body", "start", "end", "options", "error", "message"),
    [
        ("pluto", "2026-01-01", "2026-01-02", {}, ValueError, "is not one of"),
        ("earth", "2026-01-02", "2026-01-01", {}, ValueError, "after"),
        ("earth", "2026-01-01", "2026-01-01", {}, ValueError, "after"),
        ("earth", "2026-01-01", "2031-01-01", {}, ValueError, "last date"),
        ("moon", "2026-01-01", "2026-01-02", {"frame": "XY"}, ValueError, "frame"),
    ],
)
def test_bad_rotations_are_refused(body, start, end, options, error, message) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(error, match=message):
        vh.body_rotation(body, start, end, **options)


@pytest.mark.parametrize(
    ("function", "message"),
    [
        (lambda t: 2.0 * np.eye(3), "not a rotation"),
        (lambda t: np.diag([1.0, 1.0, -1.0]), "not a rotation"),
        (lambda t: np.eye(2), "not \\(3, 3\\)"),
        (lambda t: np.full((3, 3), np.nan), "non-finite"),
        (lambda t: "east", "3 x 3 real matrix"),
    ],
)
def test_a_callable_that_is_not_a_rotation_is_refused(function, message) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(ValueError, match=message):
        vh.body_rotation(function, "2026-01-01", "2026-01-02")


def test_a_callable_rotation_is_represented(earth_day: vh.BodyRotation) -> None:
    user = vh.body_rotation(
        lambda t: earth_day.matrix(t), "2026-03-01T00:00:00", "2026-03-02T00:00:00"
    )
    t = np.linspace(0.0, user.span_s, 50)
    assert np.abs(user.matrix(t) - earth_day.matrix(t)).max() < 1e-12
    assert user.fit_error_rad < 1e-12


def by_hand(field, rotation, length, time, x, t, central):  # type: ignore[no-untyped-def]
    body = vh.acceleration_in_units(field, length, time, include_central=central)
    R = rotation.matrix(t * time)
    return R.T @ np.asarray(body.compute(R @ x))


@pytest.mark.parametrize("central", [False, True])
@pytest.mark.parametrize(("length", "time"), [(KM, 1.0), (6378136.3, 806.81)])
def test_function_is_the_body_fixed_field_turned(egm96, earth_day, central, length, time) -> None:  # type: ignore[no-untyped-def]
    f = vh.acceleration_in_frame(egm96, earth_day, length, time, include_central=central)
    assert (f.IRows(), f.ORows()) == (4, 3)
    rng = np.random.default_rng(SEED + 2)
    for _ in range(10):
        x = rng.normal(size=3)
        x *= rng.uniform(6.6e6, 4.2e7) / np.linalg.norm(x) / length
        t = rng.uniform(0.0, earth_day.span_s / time)
        mine = np.asarray(f.compute(np.append(x, t)))
        expected = by_hand(egm96, earth_day, length, time, x, t, central)
        assert np.abs(mine - expected).max() <= 1e-12 * np.abs(expected).max()


def test_derivatives_match_central_differences(egm96, earth_day) -> None:  # type: ignore[no-untyped-def]
    f = vh.acceleration_in_frame(egm96, earth_day, KM, 60.0, include_central=True)
    X = np.array([5200.0, -3100.0, 2900.0, 700.0])
    lam = np.array([0.3, -1.1, 0.6])
    J = np.asarray(f.jacobian(X))
    H = np.asarray(f.adjointhessian(X, lam))
    steps = np.array([1e-3, 1e-3, 1e-3, 1e-2])
    for c in range(4):
        e = np.zeros(4)
        e[c] = steps[c]
        dv = (np.asarray(f.compute(X + e)) - np.asarray(f.compute(X - e))) / (2 * steps[c])
        assert np.allclose(J[:, c], dv, rtol=1e-6, atol=1e-9 * np.abs(J).max())
        dg = (lam @ np.asarray(f.jacobian(X + e)) - lam @ np.asarray(f.jacobian(X - e))) / (
            2 * steps[c]
        )
        assert np.allclose(H[:, c], dg, rtol=1e-5, atol=1e-7 * np.abs(H).max())
    assert np.array_equal(H, H.T)


def test_time_outside_the_span_inside_asset(egm96, earth_day) -> None:  # type: ignore[no-untyped-def]
    f = vh.acceleration_in_frame(egm96, earth_day, KM, 1.0)
    for t in (-1.0, 2 * DAY, math.nan):
        with pytest.raises(ValueError, match="Time outside the rotation's span"):
            f.compute(np.array([7000.0, 0.0, 0.0, t]))
    with pytest.raises(ValueError, match="Non-finite or zero harmonic radius"):
        f.compute(np.array([0.0, 0.0, 0.0, 10.0]))
    # An integration that runs past the span stops with the same error.
    ode = orbit_ode(f, 398600.4415)
    integrator = ode.integrator(60.0)
    state = np.array([7000.0, 0.0, 0.0, 0.0, 7.546, 0.0, 0.0])
    with pytest.raises(ValueError, match="Time outside the rotation's span"):
        integrator.integrate(state, 2 * DAY)


def orbit_ode(field_function, mu):  # type: ignore[no-untyped-def]
    """x' = v, v' = -mu r/|r|^3 + field(r, t), in ASSET."""

    class Orbit(oc.ODEBase):
        def __init__(self) -> None:
            XtU = oc.ODEArguments(6)
            r, v, t = XtU.head3(), XtU.segment3(3), XtU[6]
            acceleration = r.normalized_power3() * (-mu) + field_function(vf.stack([r, t]))
            super().__init__(vf.stack([v, acceleration]), 6)

    return Orbit()


BITS = textwrap.dedent(
    """
    import hashlib, json, sys
    import numpy as np
    sys.path[:0] = sys.argv[1:]
    import velmora_harmonics as vh
    import test_frames
    field = vh.standard_field("EGM96", degree=20)
    rotation = vh.body_rotation("earth", "2026-03-01T00:00:00", "2026-03-02T00:00:00")
    f = vh.acceleration_in_frame(field, rotation, 1000.0, 60.0, include_central=True)
    rng = np.random.default_rng(4)
    outputs = []
    # Four states at once through the integrator's four-lane evaluations.
    # In km and s (the integrator's tolerances suit them).
    ode = test_frames.orbit_ode(vh.acceleration_in_frame(field, rotation, 1000.0, 1.0), 398600.4415)
    integrator = ode.integrator(30.0)
    integrator.EnableVectorization = True
    integrator.VectorizeBatchCalls = True
    states = [np.array([7000.0 + 50 * k, 0, 10.0 * k, 0, 7.546, 0.1 * k, 0.0]) for k in range(4)]
    for end, stm in integrator.integrate_stm_parallel(states, [1500.0] * 4, 1):
        outputs += [end, stm]
    for _ in range(8):
        x = np.append(rng.normal(size=3) * 4000.0 + 3000.0, rng.uniform(0, 1440.0))
        lam = rng.normal(size=3)
        outputs += [f.compute(x), f.jacobian(x)]
        outputs += [f.adjointgradient(x, lam), f.adjointhessian(x, lam)]
    print(json.dumps([hashlib.sha256(np.asarray(o).tobytes()).hexdigest() for o in outputs]))
    """
)


@pytest.mark.bit_exact
def test_bits_are_the_same_at_every_instruction_set() -> None:
    from test_simd_levels import HAS_AVX512

    here = os.path.dirname(__file__)
    paths = [here, os.path.join(os.path.dirname(os.path.dirname(here)), "python")]
    digests = {}
    for level in ["avx2"] + (["avx512"] if HAS_AVX512 else []):
        env = dict(os.environ, VELMORA_SIMD=level)
        run = subprocess.run(
            [sys.executable, "-c", BITS, *paths], capture_output=True, text=True, env=env
        )
        assert run.returncode == 0, run.stderr
        digests[level] = json.loads(run.stdout)
    assert len({json.dumps(d) for d in digests.values()}) == 1


SOLVER = textwrap.dedent(
    """
    import numpy as np
    import asset_asrl as ast
    import sys
    sys.path[:0] = sys.argv[1:]
    import velmora_harmonics as vh
    vf = ast.VectorFunctions
    field = vh.standard_field("EGM96", degree=8)
    rotation = vh.body_rotation(
        "uniform", "2026-01-01", "2026-01-01T01:00", pole_ra=0.0, pole_dec=1.5,
        angle_at_start=0.0, rate=7e-5,
    )
    f = vh.acceleration_in_frame(field, rotation, 6378136.3, 1.0)
    # Seven applications of the raw function as a solver constraint (the batched
    # operations); the fourth at a time past the hour.
    x0 = [1.1, 0.0, 0.1, 10.0] * 3 + [1.1, 0.0, 0.1, 7200.0] + [1.1, 0.0, 0.1, 10.0] * 3
    problem = ast.Solvers.OptimizationProblem()
    problem.setVars(np.array(x0))
    indices = [[4 * k + j for j in range(4)] for k in range(7)]
    problem.addEqualCon(f, indices)
    problem.addObjective(vf.Arguments(4).squared_norm(), indices)
    problem.setThreads(THREADS, THREADS)
    problem.optimizer.set_PrintLevel(3)
    try:
        problem.METHOD()
        print("no exception")
    except Exception as e:
        print(type(e).__name__ + ": " + str(e))
    print(np.isfinite(f.compute(np.array([1.1, 0.0, 0.1, 10.0]))).all())
    """
)


@pytest.mark.parametrize(("threads", "method"), [(1, "solve"), (2, "optimize")])
def test_time_outside_the_span_inside_the_solver(threads: int, method: str) -> None:
    here = os.path.dirname(__file__)
    script = SOLVER.replace("THREADS", str(threads)).replace("METHOD", method)
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            script,
            os.path.join(os.path.dirname(os.path.dirname(here)), "python"),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip().splitlines() == [
        "ValueError: Time outside the rotation's span",
        "True",
    ]


def frame_rows(count: int, span_s: float, seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    positions = rng.normal(size=(count, 3))
    positions *= (
        rng.uniform(6600.0, 42000.0, (count, 1)) / np.linalg.norm(positions, axis=1)[:, None]
    )
    return positions, rng.uniform(0.0, span_s, count)


@pytest.mark.bit_exact
@pytest.mark.parametrize("central", [False, True])
def test_numpy_face_gives_each_row_the_functions_bits(egm96, earth_day, central) -> None:  # type: ignore[no-untyped-def]
    f = vh.acceleration_in_frame(egm96, earth_day, KM, 1.0, include_central=central)
    many = vh.field_in_frame(egm96, earth_day, KM, 1.0, include_central=central)
    positions, times = frame_rows(23, earth_day.span_s, SEED + 5)
    lam = np.random.default_rng(SEED + 6).normal(size=(23, 3))
    a1 = many.acceleration(positions, times)
    J1 = many.jacobian(positions, times)
    G1, H1 = many.adjoint(positions, times, lam)
    for threads in (2, 3):
        assert np.array_equal(many.acceleration(positions, times, threads=threads), a1)
        assert np.array_equal(many.jacobian(positions, times, threads=threads), J1)
        G, H = many.adjoint(positions, times, lam, threads=threads)
        assert np.array_equal(G, G1) and np.array_equal(H, H1)
    for i in range(23):
        X = np.append(positions[i], times[i])
        assert np.array_equal(a1[i], f.compute(X))
        assert np.array_equal(J1[i], f.jacobian(X))
        _, _, gradient, hessian = f.computeall(X, lam[i])
        assert np.array_equal(G1[i], gradient) and np.array_equal(H1[i], hessian)


@pytest.mark.parametrize("threads", [1, 2])
def test_numpy_face_names_the_first_rejected_row(egm96, earth_day, threads: int) -> None:  # type: ignore[no-untyped-def]
    many = vh.field_in_frame(egm96, earth_day, KM, 1.0)
    positions, times = frame_rows(40, earth_day.span_s, SEED + 7)
    times[30] = -1.0
    positions[17] = 0.0
    with pytest.raises(ValueError, match="Non-finite or zero harmonic radius at row 17 of"):
        many.acceleration(positions, times, threads=threads)
    positions[17, 0] = 7000.0
    times[9] = math.nan
    with pytest.raises(ValueError, match="Time outside the rotation's span at row 9 of"):
        many.jacobian(positions, times, threads=threads)
    with pytest.raises(ValueError, match="times: expected one row per position"):
        many.acceleration(positions, times[:5])
    with pytest.raises(TypeError, match="times: expected an array-like of real numbers"):
        many.acceleration(positions, times + 0j)
