"""A spherical-harmonic gravity field as an ASSET 0.5.1 vector function."""

import numpy
import numpy.typing
from asset_asrl.VectorFunctions import VectorFunction

asset_version: str
"""The ASSET release this module was built for: "0.5.1"."""

def acceleration_function(
    arg0: numpy.typing.ArrayLike,
    arg1: numpy.typing.ArrayLike,
    arg2: int,
    arg3: int,
    /,
) -> VectorFunction:
    """Gravitational acceleration of degrees 2..N of a fully normalised field.

    arg0, arg1: cosine and sine coefficients C, S indexed [degree, order]
    (square, more than N rows, all finite); arg2: degree N >= 2; arg3: order
    0 <= M <= N. The result maps a position (x, y, z), in units of the
    reference radius, to the acceleration in units of GM/R^2, central term
    excluded. Raises ValueError for invalid coefficients or degree/order.
    """

def potential_function(
    arg0: numpy.typing.ArrayLike,
    arg1: numpy.typing.ArrayLike,
    arg2: int,
    arg3: int,
    /,
) -> VectorFunction:
    """Gravitational potential of degrees 2..N of a fully normalised field.

    The arguments, their checks and errors are those of acceleration_function.
    The result maps a position (x, y, z), in units of the reference radius, to
    one output, U in units of GM/R (central term excluded, U's sign that of the
    series: its gradient is the acceleration). Its Jacobian, a 1 x 3 row, has
    the bits of acceleration_function's value; its adjoint Hessian with
    multiplier 1 has those of acceleration_function's Jacobian.
    """
