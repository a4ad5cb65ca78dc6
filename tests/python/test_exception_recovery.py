"""Every way a call can fail, one after another in this one interpreter, each
followed by work that must still give the same bits: new functions, ASSET's
methods and a threaded integration. A failure leaves nothing behind."""

import re

import numpy as np
import pytest
import velmora_harmonics_native as vh
from asset_models import TwoBodyPlus
from gravity_data import bits

C = np.zeros((4, 4))
C[2, 0], C[3, 1] = -4.8e-4, 2.0e-6
S = np.zeros((4, 4))
X = [1.1, 0.2, -0.4]


GOOD = [np.array([1.1 + 0.01 * k, 0.0, 0.1, 0.0, 0.95, 0.1, 0.0]) for k in range(8)]
AT_ORIGIN = np.array([0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0])
f = vh.acceleration_function(C, S, 3, 3)
integrator = TwoBodyPlus(f).integrator(0.01)
VALUE = bits(f.compute(X)).copy()
ALL = [bits(a).copy() for a in f.computeall(X, [0.5, -1.0, 2.0])]
INTEGRATED = bits(integrator.integrate_parallel(GOOD, [1.0] * 8, 2)).copy()


# The state at the origin comes last: ASSET 0.5.1's integrate_parallel is not exception-safe,
# and a state still integrating on another thread after one raised can crash or hang the
# process whatever function raised (the errors page has the counts). Last, what is tested is
# ours: the exception and the state it leaves.
def integrate_with_a_state_at_the_origin():
    integrator.integrate_parallel(GOOD + [AT_ORIGIN], [1.0] * 9, 2)


def vectorized_with_a_state_at_the_origin():
    lanes = TwoBodyPlus(f).integrator(0.01)
    lanes.EnableVectorization = True
    lanes.VectorizeBatchCalls = True
    lanes.integrate_stm_parallel(GOOD + [AT_ORIGIN], [1.0] * 9, 2)


RADIUS = "^" + re.escape("Non-finite or zero harmonic radius") + "$"
FIELD = "^" + re.escape("Invalid spherical-harmonic coefficients or degree/order") + "$"
ARGUMENTS = r"^acceleration_function\(\): incompatible function arguments"
HUGE = np.broadcast_to(np.float64(0.0), (2**30, 2**29))

# clang-format off
FAILURES = [
    ("float degree", TypeError, ARGUMENTS, lambda: vh.acceleration_function(C, S, 3.0, 3)),
    (
        "strings in C",
        TypeError,
        ARGUMENTS,
        lambda: vh.acceleration_function(np.full((4, 4), "x"), S, 3, 3),
    ),
    (
        "object array of objects",
        TypeError,
        ARGUMENTS,
        lambda: vh.acceleration_function(np.full((4, 4), object()), S, 3, 3),
    ),
    ("3-D S", TypeError, ARGUMENTS, lambda: vh.acceleration_function(C, np.zeros((4, 4, 4)), 3, 3)),
    ("keyword", TypeError, ARGUMENTS, lambda: vh.acceleration_function(C, S, 3, order=3)),
    ("degree 2**31", TypeError, ARGUMENTS, lambda: vh.acceleration_function(C, S, 2**31, 3)),
    (
        "NaN in C",
        ValueError,
        FIELD,
        lambda: vh.acceleration_function(np.full((4, 4), np.nan), S, 3, 3),
    ),
    ("order above degree", ValueError, FIELD, lambda: vh.acceleration_function(C, S, 3, 4)),
    (
        "impossible C",
        MemoryError,
        "^std::bad_alloc$",
        lambda: vh.acceleration_function(HUGE, S, 3, 3),
    ),
    (
        "impossible S after C",
        MemoryError,
        "^std::bad_alloc$",
        lambda: vh.acceleration_function(C, HUGE, 3, 3),
    ),
    ("compute at the origin", ValueError, RADIUS, lambda: f.compute([0.0, 0.0, 0.0])),
    (
        "adjoint Hessian with NaN",
        ValueError,
        RADIUS,
        lambda: f.adjointhessian([np.nan, 1.0, 0.0], [1.0, 1.0, 1.0]),
    ),
    ("threaded integration", ValueError, RADIUS, integrate_with_a_state_at_the_origin),
    ("vectorized threaded STM", ValueError, RADIUS, vectorized_with_a_state_at_the_origin),
]
# clang-format on


def everything_still_works():
    g = vh.acceleration_function(C, S, 3, 3)
    assert (bits(g.compute(X)) == VALUE).all()
    assert (bits(f.compute(X)) == VALUE).all()
    for got, want in zip(g.computeall(X, [0.5, -1.0, 2.0]), ALL, strict=True):
        assert (bits(got) == want).all()
    assert (bits(integrator.integrate_parallel(GOOD, [1.0] * 8, 2)) == INTEGRATED).all()


def test_each_failure_leaves_the_interpreter_and_the_host_usable():
    for _name, error, message, call in FAILURES * 3:  # each path more than once, in turn
        with pytest.raises(error, match=message):
            call()
        everything_still_works()
