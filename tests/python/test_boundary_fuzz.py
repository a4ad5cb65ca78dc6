"""acceleration_function fed random Python objects (see boundary_cases): every
call returns a working function or raises TypeError, ValueError or
MemoryError with its message, and the next good call still works.

make test runs a fixed, derandomized slice; `make fuzz` runs the same test
with VELMORA_FUZZ_EXAMPLES examples from VELMORA_FUZZ_SEED, chunk by chunk."""

import collections
import os

import boundary_cases
import numpy as np
import velmora_harmonics_native as vh
from hypothesis import HealthCheck, given, seed, settings

EXAMPLES = int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "300"))
SEED = os.environ.get("VELMORA_FUZZ_SEED")

GOOD_C = np.zeros((3, 3))
GOOD_C[2, 0] = -1e-3
GOOD_VALUE = (
    vh.acceleration_function(GOOD_C, np.zeros((3, 3)), 2, 0)
    .compute(boundary_cases.POSITION)
    .tolist()
)


def later_call_works():
    f = vh.acceleration_function(GOOD_C, np.zeros((3, 3)), 2, 0)
    assert f.compute(boundary_cases.POSITION).tolist() == GOOD_VALUE


def test_random_calls_return_a_function_or_a_documented_error():
    outcomes = collections.Counter()

    @settings(
        max_examples=EXAMPLES,
        derandomize=SEED is None,
        database=None,
        deadline=None,
        suppress_health_check=list(HealthCheck),
    )
    @given(boundary_cases.calls())
    def one_call(args):
        outcome = boundary_cases.check_call(args)
        outcomes[outcome] += 1
        if outcome != "function":
            later_call_works()

    if SEED is not None:
        one_call = seed(int(SEED))(one_call)
    one_call()
    print(
        f"\nboundary fuzz: {sum(outcomes.values())} calls: "
        + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items()))
    )
    # The slice reaches every outcome.
    assert set(outcomes) == {"function", "TypeError", "ValueError", "MemoryError"}, outcomes
