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

class Field:
    """A spherical-harmonic gravity field evaluated at many positions at once.

    The arguments, their checks and their errors are those of `acceleration_function`
    (fully normalised ``C`` and ``S`` indexed ``[degree, order]``, 2 <= degree,
    0 <= order <= degree); the record is validated once and every method reuses it.

    Positions are a (k, 3) array-like in units of the reference radius R, of any order,
    strides or dtype convertible to float64. Results are in units of GM/R (potential),
    GM/R² (acceleration) and GM/R³ (Jacobian), degrees 2 to N, no central term. Per
    position they have the bits of the ASSET functions made from the same coefficients,
    for every thread count and instruction set.

    Each method releases the GIL and runs on ``threads`` native threads (keyword only,
    default 1), four positions at a time in the lanes of the processor's vector registers.
    A position at the origin or with a non-finite coordinate raises ``ValueError:
    Non-finite or zero harmonic radius at row i of positions`` and returns nothing.
    """

    def __init__(
        self,
        C: numpy.typing.ArrayLike,
        S: numpy.typing.ArrayLike,
        degree: int,
        order: int,
    ) -> None:
        """Validates the coefficients once, as `acceleration_function` does.

        Raises:
            ValueError: ``Invalid spherical-harmonic coefficients or degree/order``, or
                ``C`` or ``S`` not 2-D.
            TypeError: ``C`` or ``S`` not convertible to float64, or complex or object
                arrays; ``degree`` or ``order`` not an int; an argument missing or repeated.
            MemoryError: ``C`` or ``S`` too large to copy.
        """

    @property
    def degree(self) -> int:
        """N, the highest degree."""

    @property
    def order(self) -> int:
        """M, the highest order."""

    def acceleration(
        self, positions: numpy.typing.ArrayLike, /, *, threads: int = 1
    ) -> numpy.typing.NDArray[numpy.float64]:
        """The acceleration at each position: a (k, 3) array in GM/R².

        Row i has the bits of ``acceleration_function(C, S, degree, order).compute(positions[i])``.

        Raises:
            TypeError: ``positions`` not convertible to float64, or complex or object
                values (refused, never cast); ``threads`` not an int.
            ValueError: ``positions`` not of shape (k, 3); ``threads`` below 1; a position
                at the origin or not finite (the first such row named, whatever the reason
                and the thread count).
            MemoryError: ``positions`` too large to copy as float64, or the result too
                large.
        """

    def jacobian(
        self, positions: numpy.typing.ArrayLike, /, *, threads: int = 1
    ) -> numpy.typing.NDArray[numpy.float64]:
        """The Jacobian of the acceleration: a (k, 3, 3) array in GM/R³,
        ``[i, r, c]`` = d a_r / d x_c at position i (symmetric).

        Row i has the bits of ``acceleration_function(...).jacobian(positions[i])``.

        Raises:
            TypeError: as `acceleration`.
            ValueError: as `acceleration`.
            MemoryError: as `acceleration`.
        """

    def adjoint(
        self,
        positions: numpy.typing.ArrayLike,
        multipliers: numpy.typing.ArrayLike,
        /,
        *,
        threads: int = 1,
    ) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        """The adjoint gradient (k, 3) and adjoint Hessian (k, 3, 3) of the acceleration for
        one row of three multipliers per position: ``sum_r lambda_r grad a_r`` and
        ``sum_r lambda_r Hess a_r``.

        Row i has the bits of ``acceleration_function(...).computeall(positions[i],
        multipliers[i])[2:4]``, the adjoint terms ASSET's optimiser uses. ASSET's own
        ``adjointgradient(x, lm)`` multiplies ``lm`` into the Jacobian with its own
        arithmetic and may differ from these in the last bit.

        Raises:
            TypeError: as `acceleration`, for ``multipliers`` too.
            ValueError: as `acceleration`, and when ``multipliers`` is not (k, 3) for the
                same k.
            MemoryError: as `acceleration`.
        """

    def potential(
        self, positions: numpy.typing.ArrayLike, /, *, threads: int = 1
    ) -> numpy.typing.NDArray[numpy.float64]:
        """The potential at each position: a (k,) array in GM/R.

        Element i has the bits of ``potential_function(C, S, degree, order).compute(positions[i])``.

        Raises:
            TypeError: as `acceleration`.
            ValueError: as `acceleration`.
            MemoryError: as `acceleration`.
        """

    def acceleration_function(self) -> VectorFunction:
        """ASSET's acceleration function of this field, as `acceleration_function` gives it,
        made from a copy of the validated record (no conversion, no checks)."""

    def potential_function(self) -> VectorFunction:
        """ASSET's potential function of this field, as `potential_function` gives it, made
        from a copy of the validated record."""

class Rotation:
    """A body's rotation over a span of TT seconds as fitted Chebyshev pieces, the form the
    functions in a frame evaluate (made by `velmora_harmonics.body_rotation`, which fits it).

    ``R(t) = O(t) R3(theta(t)) I(t)`` turns inertial vectors into body-fixed ones, with
    ``theta(t) = angle_at_start + angle_rate t + c(t)``; O, I (row-major, 9 series each) and c
    are Chebyshev series of ``degree`` on the pieces between consecutive ``edges``.

    Raises:
        ValueError: sizes that do not fit, edges not increasing from 0, values not finite, or
            an angle that would leave the range of the fixed-rounding sine (8e5 rad).
    """

    def __init__(
        self,
        edges: numpy.typing.ArrayLike,
        angle_at_start: float,
        angle_rate: float,
        degree: int,
        outer: numpy.typing.ArrayLike,
        angle: numpy.typing.ArrayLike,
        inner: numpy.typing.ArrayLike,
    ) -> None: ...
    @property
    def span(self) -> float:
        """The span's length, in TT seconds."""
    @property
    def pieces(self) -> int:
        """The number of pieces."""
    def matrix(
        self, t: numpy.typing.ArrayLike, derivative: int = 0
    ) -> numpy.typing.NDArray[numpy.float64]:
        """(k, 3, 3): ``d^derivative R / dt^derivative`` at TT seconds ``t`` since the start
        (derivative 0, 1 or 2; per second to that power).

        Raises:
            ValueError: a time outside [0, span] or NaN ("Time outside the rotation's
                span"), or a derivative other than 0, 1, 2.
        """

def acceleration_in_frame_function(
    C: numpy.typing.ArrayLike,
    S: numpy.typing.ArrayLike,
    degree: int,
    order: int,
    rotation: Rotation,
    position_scale: float,
    acceleration_scale: float,
    time_scale: float,
    central: float,
    /,
) -> VectorFunction:
    """The acceleration in inertial axes: ASSET's function of (x, y, z, t) to 3 outputs,
    ``acceleration_scale R^T g(position_scale R(time_scale t) x) - central x / |x|^3``, g
    the field of `acceleration_function` and R the rotation. Use
    `velmora_harmonics.acceleration_in_frame`, which sets the scales from a field and units.

    Raises:
        ValueError: the coefficients' checks of `acceleration_function`, or a scale not
            finite and positive (central: finite, positive or zero). Evaluating it raises
            ValueError for a time outside the rotation's span ("Time outside the rotation's
            span") and for a position at the origin or not finite ("Non-finite or zero
            harmonic radius").
    """

class FieldInFrame:
    """The field in inertial axes at many (position, time) rows at once, with the arguments of
    `acceleration_in_frame_function` (use `velmora_harmonics.field_in_frame`, which sets the
    scales from a field and units).

    Positions are a (k, 3) array-like and times a (k,) one, in the caller's units. Each
    method releases the GIL and runs on ``threads`` native threads (keyword only, default 1),
    four rows side by side; row i has the bits of the ASSET function's evaluation at
    ``[*positions[i], times[i]]``, whatever the thread count.

    Raises:
        ValueError: the first rejected row in row order, with its reason: "Time outside the
            rotation's span at row i of positions and times" or "Non-finite or zero harmonic
            radius at row i of positions and times"; arrays of the wrong shape or row count.
        TypeError: arguments that are not arrays of real numbers (complex and object arrays
            included), threads not an int.
    """

    def __init__(
        self,
        C: numpy.typing.ArrayLike,
        S: numpy.typing.ArrayLike,
        degree: int,
        order: int,
        rotation: Rotation,
        position_scale: float,
        acceleration_scale: float,
        time_scale: float,
        central: float,
    ) -> None: ...
    def acceleration(
        self, positions: numpy.typing.ArrayLike, times: numpy.typing.ArrayLike, *, threads: int = 1
    ) -> numpy.typing.NDArray[numpy.float64]:
        """(k, 3): the acceleration in inertial axes."""
    def jacobian(
        self, positions: numpy.typing.ArrayLike, times: numpy.typing.ArrayLike, *, threads: int = 1
    ) -> numpy.typing.NDArray[numpy.float64]:
        """(k, 3, 4): its derivatives by x, y, z and t."""
    def adjoint(
        self,
        positions: numpy.typing.ArrayLike,
        times: numpy.typing.ArrayLike,
        multipliers: numpy.typing.ArrayLike,
        *,
        threads: int = 1,
    ) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        """The adjoint gradient (k, 4) and Hessian (k, 4, 4) for one row of three multipliers
        per row of positions."""
    def acceleration_function(self) -> VectorFunction:
        """ASSET's function of this record, as `acceleration_in_frame_function` gives it."""
