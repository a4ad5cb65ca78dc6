"""VELMORA_SIMD: the lane series' instruction set, chosen once at import.

Every check runs in a fresh interpreter, since the choice is made once per
process. Accepted values give bit-identical results; anything else is an
ImportError naming the accepted values and what the processor supports.
"""

import functools
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HAS_AVX512 = "avx512f" in pathlib.Path("/proc/cpuinfo").read_text().split()
SUPPORTED = "avx2, avx512" if HAS_AVX512 else "avx2"

# The four-lane Jacobian (vectorized integration with its state transition
# matrices) and the scalar evaluations of a degree-20 field, as hex bytes.
RESULTS = textwrap.dedent(
    """
    import hashlib, json, sys
    import numpy as np
    sys.path[:0] = [sys.argv[1]]
    import asset_asrl as ast
    import velmora_harmonics_native as vh
    import gravity_data
    from test_inside_asset import OnlyAcceleration, many_states, orbit_period
    C, S = gravity_data.read_cof(gravity_data.GRAVITY_DATA / "JGM3.cof", 20)
    f = vh.acceleration_function(C, S, 20, 20)
    integrator = OnlyAcceleration(f).integrator(0.01)
    integrator.EnableVectorization = True
    integrator.VectorizeBatchCalls = True
    x0s = many_states(8)
    tfs = [0.2 * orbit_period()] * len(x0s)
    stms = [s[1] for s in integrator.integrate_stm_parallel(x0s, tfs, 2)]
    x = np.array([1.02, -0.3, 0.4])
    lam = np.array([0.2, 1.0, -0.5])
    outputs = [np.array(stms), f.compute(x), f.jacobian(x), f.adjointhessian(x, lam)]
    digest = [hashlib.sha256(np.asarray(o, dtype=float).tobytes()).hexdigest() for o in outputs]
    print(json.dumps(digest))
    """
)


def run_with(value, script):
    env = dict(os.environ)
    env.pop("VELMORA_SIMD", None)
    if value is not None:
        env["VELMORA_SIMD"] = value
    here = str(pathlib.Path(__file__).resolve().parent)
    return subprocess.run(
        [sys.executable, "-c", script, here], capture_output=True, text=True, timeout=300, env=env
    )


IMPORT = "import sys; sys.path[:0] = [sys.argv[1]]; import velmora_harmonics_native"


@pytest.mark.parametrize("value", ["avx", "AVX512", "", "avx512f", "sse2"])
def test_unknown_values_are_refused_at_import(value):
    out = run_with(value, IMPORT)
    assert out.returncode != 0
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: "), out.stderr
    assert f'VELMORA_SIMD="{value}" is not an accepted value' in last
    assert "avx2, avx512" in last
    assert f"this processor supports {SUPPORTED}" in last


def test_avx512_is_accepted_only_where_the_processor_has_it():
    out = run_with("avx512", IMPORT)
    if HAS_AVX512:
        assert out.returncode == 0, out.stderr
    else:
        last = out.stderr.strip().splitlines()[-1]
        assert last.startswith("ImportError: "), out.stderr
        assert "this processor supports avx2; accepted values: avx2, avx512" in last


@functools.cache
def result_hashes(value):
    out = run_with(value, RESULTS)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


def test_avx2_gives_the_default_bits():
    assert result_hashes("avx2") == result_hashes(None)


@pytest.mark.skipif(not HAS_AVX512, reason="this processor has no AVX-512")
def test_avx512_gives_the_avx2_bits():
    assert result_hashes("avx512") == result_hashes("avx2")


REPORTED = IMPORT + "; print(velmora_harmonics_native.simd_level)"


@pytest.mark.parametrize(
    ("value", "reported"),
    [(None, "avx512" if HAS_AVX512 else "avx2"), ("avx2", "avx2")]
    + ([("avx512", "avx512")] if HAS_AVX512 else []),
)
def test_the_module_reports_the_level_in_use(value, reported):
    out = run_with(value, REPORTED)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [reported]
