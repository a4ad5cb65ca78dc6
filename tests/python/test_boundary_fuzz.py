"""acceleration_function fed random Python objects (see boundary_cases): every
call returns a working function or raises TypeError, ValueError or
MemoryError with its message, and the next good call still works.

make test runs a fixed, derandomized slice; `make fuzz` runs the same test
with VELMORA_FUZZ_EXAMPLES examples from VELMORA_FUZZ_SEED, chunk by chunk."""

import boundary_cases
import numpy as np
import velmora_harmonics_native as vh
from fuzz_support import fuzz_outcomes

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
    def one_call(args):
        outcome = boundary_cases.check_call(args)
        if outcome != "function":
            later_call_works()
        return outcome

    outcomes = fuzz_outcomes(boundary_cases.calls(), one_call, "boundary", "calls")
    # The slice reaches every outcome.
    assert set(outcomes) == {"function", "TypeError", "ValueError", "MemoryError"}, outcomes
