"""Accuracy of the C++ core against the high-precision reference (reference_potential.py).

The core is driven through the `evaluate_points` tool of the build directory ($VELMORA_BUILD).
For each coefficient set and point, and for each output kind (value, jacobian,
adjoint_gradient, adjoint_hessian), the relative error is

    max_k |ours_k - ref_k| / max_k |ref_k|     (k over the elements of that output),

i.e. the error measured against the scale of that output.  The worst error per kind is
printed (pytest -s) and written to $VELMORA_BUILD/accuracy_report.txt.
"""

import os
import subprocess
from pathlib import Path

import mpmath
import numpy as np
import pytest
import reference_potential as ref
from gravity_data import GRAVITY_DATA, read_cof

BUILD = os.environ.get("VELMORA_BUILD")
pytestmark = pytest.mark.skipif(
    not BUILD, reason="VELMORA_BUILD (the CMake build directory) is not set; `make test` sets it"
)


KINDS = ("value", "jacobian", "adjoint_gradient", "adjoint_hessian")
SIZES = {"value": 3, "jacobian": 9, "adjoint_gradient": 3, "adjoint_hessian": 9}

# Accepted relative error per output kind: 4x the worst measured over the cases below,
# rounded up.  Worst measured (all at latitude 89.9999 deg, random 12x12 / 16x16 sets):
# value 1.55e-14 (70 x 2^-52), jacobian 7.8e-15, adjoint_gradient 8.3e-15,
# adjoint_hessian 9.8e-15; away from the near-polar band everything stays below 22 x 2^-52.
BOUNDS = {
    "value": 7e-14,
    "jacobian": 4e-14,
    "adjoint_gradient": 4e-14,
    "adjoint_hessian": 4e-14,
}

DOUBLE_EPSILON = 2.0**-52


# ---------------------------------------------------------------------------
# Coefficient sets


def random_set(K, seed, with_noise_terms=False):
    """Coefficients decaying like 1/n^2.  With noise terms, degrees 0, 1 and S(n, 0) are also
    filled: the model must ignore them (degrees 0, 1 never contribute, W_n0 = 0)."""
    rng = np.random.default_rng(seed)
    decay = 1.0 / np.maximum(np.arange(K, dtype=float), 1.0)[:, None] ** 2
    C = np.tril(rng.standard_normal((K, K))) * decay
    S = np.tril(rng.standard_normal((K, K))) * decay
    if not with_noise_terms:
        C[:2, :], S[:2, :], S[:, 0] = 0.0, 0.0, 0.0
    return C, S


# name: (C, S, N, M, K).  K > N; entries beyond degree N / order M are sent as well and
# must not contribute.
def coefficient_sets():
    sets = {}
    C, S = random_set(13, 101)
    sets["random 12x12"] = (C, S, 12, 12, 13)
    C, S = random_set(15, 102, with_noise_terms=True)
    sets["random 10x4 (K=15, extra terms)"] = (C, S, 10, 4, 15)
    C, S = random_set(4, 103)
    sets["random 3x3"] = (C, S, 3, 3, 4)
    C, S = random_set(17, 104)
    sets["random 16x16"] = (C, S, 16, 16, 17)
    C, S = read_cof(GRAVITY_DATA / "JGM3.cof", 12)
    sets["JGM3 12x12"] = (C, S, 12, 12, 13)
    C, S = read_cof(GRAVITY_DATA / "JGM3.cof", 10)
    sets["JGM3 8x0 (K=11)"] = (C, S, 8, 0, 11)
    C, S = read_cof(GRAVITY_DATA / "GMM2B.cof", 12)
    sets["GMM2B 12x12"] = (C, S, 12, 12, 13)
    C, S = read_cof(GRAVITY_DATA / "GMM2B.cof", 9)
    sets["GMM2B 9x5"] = (C, S, 9, 5, 10)
    return sets


# ---------------------------------------------------------------------------
# Points: (radius, latitude deg, longitude deg) or an explicit position.


def spherical(radius, latitude, longitude):
    lat, lon = np.radians(latitude), np.radians(longitude)
    return (
        float(radius * np.cos(lat) * np.cos(lon)),
        float(radius * np.cos(lat) * np.sin(lon)),
        float(radius * np.sin(lat)),
    )


POINTS = {
    "equator on x axis r=1": (1.0, 0.0, 0.0),
    "r=1.05 lat 23.5 lon 47": spherical(1.05, 23.5, 47.0),
    "r=1.2 lat -61 lon -135": spherical(1.2, -61.0, -135.0),
    "r=1.5 lat 5 lon 170": spherical(1.5, 5.0, 170.0),
    "r=1.35 lat -12 lon -77": spherical(1.35, -12.0, -77.0),
    "r=1.1 lat 89.9 lon 30": spherical(1.1, 89.9, 30.0),
    "r=1.3 lat -89.9 lon -100": spherical(1.3, -89.9, -100.0),
    "r=1.0 lat 89.9999 lon 210": spherical(1.0, 89.9999, 210.0),
    "+z axis r=1": (0.0, 0.0, 1.0),
    "-z axis r=1.25": (0.0, 0.0, -1.25),
    "+z axis r=1.1 signed zeros": (-0.0, -0.0, 1.1),
    "r=5 lat 33 lon -70": spherical(5.0, 33.0, -70.0),
}


def multipliers(seed):
    return tuple(float(v) for v in np.random.default_rng(seed).standard_normal(3))


# ---------------------------------------------------------------------------
# Running the core


def tool_path():
    path = Path(BUILD) / "evaluate_points"
    if not path.is_file():
        pytest.skip(
            f"{path} is not built:"
            " the gravity core's reference tool comes from the build tree (make build)"
        )
    return path


def run_tool(lines):
    completed = subprocess.run(
        [str(tool_path())],
        input="\n".join(lines) + "\n",
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert completed.returncode == 0, (
        f"evaluate_points failed ({completed.returncode}): {completed.stderr}"
    )
    return completed.stdout.splitlines()


def request_lines(C, S, N, M, K, points):
    lines = [f"harmonics {N} {M} {K}"]
    for n in range(K):
        for m in range(n + 1):
            if C[n, m] or S[n, m]:
                lines.append(f"coefficient {n} {m} {float(C[n, m]).hex()} {float(S[n, m]).hex()}")
    for position, lam in points:
        lines.append("point " + " ".join(float(v).hex() for v in (*position, *lam)))
    return lines


def parse_outputs(line):
    words = line.split()
    assert len(words) == 24, f"expected 24 numbers, got: {line!r}"
    v = [float.fromhex(w) for w in words]

    def column_major(block):  # element (i, j) at i + 3 j
        return [[block[i + 3 * j] for j in range(3)] for i in range(3)]

    return {
        "value": v[0:3],
        "jacobian": column_major(v[3:12]),
        "adjoint_gradient": v[12:15],
        "adjoint_hessian": column_major(v[15:24]),
    }


def flatten(output):
    return [v for row in output for v in row] if isinstance(output[0], list) else list(output)


def relative_error(ours, reference):
    with mpmath.workdps(ref.DEFAULT_DPS):
        ours = [mpmath.mpf(v) for v in flatten(ours)]
        reference = flatten(reference)
        scale = max(abs(v) for v in reference)
        diff = max(abs(a - b) for a, b in zip(ours, reference, strict=True))
        if scale == 0:
            return 0.0 if diff == 0 else float("inf")
        return float(diff / scale)


# ---------------------------------------------------------------------------
# Measurement (once per module) and report


@pytest.fixture(scope="module")
def measurements():
    results = {}  # set name -> list of (point name, {kind: error}) or (point name, error line)
    for set_index, (set_name, (C, S, N, M, K)) in enumerate(coefficient_sets().items()):
        points = [
            (position, multipliers(1000 * set_index + i))
            for i, position in enumerate(POINTS.values())
        ]
        lines = run_tool(request_lines(C, S, N, M, K, points))
        assert len(lines) == len(points), (
            f"{set_name}: {len(lines)} output lines for {len(points)} points"
        )
        field = ref.FieldPolynomials(C, S, N, M)
        rows = []
        for point_name, (position, lam), line in zip(POINTS, points, lines, strict=True):
            if line.startswith("error"):
                rows.append((point_name, line))
                continue
            ours = parse_outputs(line)
            expected = field.evaluate(position, lam)
            rows.append(
                (point_name, {kind: relative_error(ours[kind], expected[kind]) for kind in KINDS})
            )
        results[set_name] = rows
    write_report(results)
    return results


def worst_per_kind(results):
    worst = {kind: (0.0, None, None) for kind in KINDS}
    for set_name, rows in results.items():
        for point_name, errors in rows:
            if isinstance(errors, dict):
                for kind in KINDS:
                    if errors[kind] >= worst[kind][0]:
                        worst[kind] = (errors[kind], set_name, point_name)
    return worst


def write_report(results):
    out = [
        "Relative error of the C++ core against the 50-digit reference,",
        "max |ours - ref| / max |ref| per output; in units of 2^-52 in brackets.",
        "",
    ]
    out.append(f"{'coefficient set':34s} {'point':30s} " + " ".join(f"{k:>22s}" for k in KINDS))
    for set_name, rows in results.items():
        for point_name, errors in rows:
            if isinstance(errors, dict):
                cells = " ".join(
                    f"{errors[k]:9.2e} [{errors[k] / DOUBLE_EPSILON:7.2f}]".rjust(22) for k in KINDS
                )
            else:
                cells = errors
            out.append(f"{set_name:34s} {point_name:30s} {cells}")
    out += ["", "Worst per output kind:"]
    for kind, (error, set_name, point_name) in worst_per_kind(results).items():
        out.append(
            f"  {kind:17s} {error:9.2e} ({error / DOUBLE_EPSILON:.2f} x 2^-52)"
            f"  bound {BOUNDS[kind]:.0e}"
            f"  at {set_name} / {point_name}"
        )
    text = "\n".join(out) + "\n"
    (Path(BUILD) / "accuracy_report.txt").write_text(text)
    print("\n" + text)


# ---------------------------------------------------------------------------
# Tests


@pytest.mark.parametrize("set_name", list(coefficient_sets()))
def test_core_matches_reference(measurements, set_name):
    failures = []
    for point_name, errors in measurements[set_name]:
        if not isinstance(errors, dict):
            failures.append(f"{point_name}: rejected ({errors})")
            continue
        for kind in KINDS:
            if not errors[kind] <= BOUNDS[kind]:
                failures.append(
                    f"{point_name}: {kind} relative error {errors[kind]:.3e} > {BOUNDS[kind]:.0e}"
                )
    assert not failures, "\n".join(failures)


def test_rejected_position_does_not_disturb_the_next_one():
    C, S = random_set(5, 105)
    good = ((0.3, 1.0, -0.2), (0.5, -0.25, 1.0))
    lines = run_tool(request_lines(C, S, 4, 4, 5, [((0.0, 0.0, 0.0), (1.0, 1.0, 1.0)), good]))
    assert len(lines) == 2
    assert lines[0].startswith("error "), lines[0]
    expected = ref.evaluate(C, S, 4, 4, *good)
    ours = parse_outputs(lines[1])
    for kind in KINDS:
        assert relative_error(ours[kind], expected[kind]) <= BOUNDS[kind]
