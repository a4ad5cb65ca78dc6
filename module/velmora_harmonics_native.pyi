"""A spherical-harmonic gravity field as an ASSET 0.5.1 vector function."""

from __future__ import annotations

import numpy
import numpy.typing
from asset_asrl.VectorFunctions import VectorFunction

asset_version: str
"""The ASSET release this module was built for and loads beside, ``"0.5.1"``."""

__version__: str
"""This release of the module, such as ``"0.2.0"``, the version of the distribution
``velmora-harmonics-native`` and of ``velmora_harmonics.__version__``."""

simd_level: str
"""The instruction set of the four- and eight-lane series in this process, ``"avx512"`` or
``"avx2"``. Chosen once, at import (the best the processor has, or what the environment
variable ``VELMORA_SIMD`` names). Both give the same bits; quote it in problem reports."""

def acceleration_function(
    C: numpy.typing.ArrayLike,
    S: numpy.typing.ArrayLike,
    degree: int,
    order: int,
    /,
) -> VectorFunction:
    """Gravitational acceleration of degrees 2 to N of a fully normalised field.

    The arguments are positional only.

    Args:
        C: cosine coefficients C̄nm, indexed ``[degree, order]``: a square array-like of
            real numbers with more than ``degree`` rows (shape (K, K), K > N), all finite;
            copied as float64. Entries of degrees 0 and 1, above the diagonal and beyond
            N or M are ignored. Dimensionless, fully normalised (geodesy normalisation,
            no Condon-Shortley phase).
        S: sine coefficients S̄nm, the same shape as ``C``; S̄n0 is ignored.
        degree: the highest degree N, 2 <= N (a 32-bit integer).
        order: the highest order M, 0 <= M <= N.

    Returns:
        An ASSET ``VectorFunction`` with three inputs and three outputs: the body-fixed
        position (x, y, z) in units of the field's reference radius R, to the acceleration
        of degrees 2 to N in units of GM/R² (no central term, no GM or R applied). Its
        ``compute``, ``jacobian``, ``adjointgradient`` and ``adjointhessian`` are exact;
        it composes with every ASSET expression, integrator and optimiser.

    Raises:
        ValueError: ``Invalid spherical-harmonic coefficients or degree/order`` for
            N < 2, M < 0, M > N, too few rows, non-square or mismatched matrices, or a
            non-finite coefficient. An evaluation at the origin or a non-finite position
            raises ``ValueError: Non-finite or zero harmonic radius``, directly or from
            inside an ASSET integrator or solve.
        TypeError: arguments of the wrong type or number (pybind11's message).
        MemoryError: coefficient matrices too large to copy.
    """

def potential_function(
    C: numpy.typing.ArrayLike,
    S: numpy.typing.ArrayLike,
    degree: int,
    order: int,
    /,
) -> VectorFunction:
    """Gravitational potential of degrees 2 to N of a fully normalised field.

    The arguments are positional only; they, their checks and their errors are those of
    `acceleration_function`.

    Args:
        C: cosine coefficients C̄nm, as for `acceleration_function`.
        S: sine coefficients S̄nm, as for `acceleration_function`.
        degree: the highest degree N, 2 <= N.
        order: the highest order M, 0 <= M <= N.

    Returns:
        An ASSET ``VectorFunction`` with three inputs and one output: the body-fixed position
        (x, y, z) in units of the reference radius R, to U in units of GM/R (degrees 2 to N,
        no central term; U's sign is that of the series, so its gradient is the acceleration).
        Its Jacobian, a 1 x 3 row, has the bits of `acceleration_function`'s value; its adjoint
        Hessian with multiplier 1 has those of `acceleration_function`'s Jacobian.

    Raises:
        ValueError: ``Invalid spherical-harmonic coefficients or degree/order`` (see
            `acceleration_function`); ``Non-finite or zero harmonic radius`` on evaluation at
            the origin or a non-finite position.
        TypeError: arguments of the wrong type or number (pybind11's message).
        MemoryError: coefficient matrices too large to copy.
    """
