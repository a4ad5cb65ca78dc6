#pragma once
// sin and cos from a fixed sequence of roundings, so that a rotation angle
// gives the same bits on every processor and C library (glibc chooses its
// sin's code by processor, and its bits may change between releases).
//
// fdlibm's algorithm: x = k pi/2 + r with pi/2 in up to three parts of 33
// bits and their tails (k pi/2's parts are then exact for |k| < 2^20), r kept
// as a head and a tail; sin and cos of r in [-pi/4, pi/4] by the minimax
// polynomials of its __kernel_sin and __kernel_cos; the quadrant from k mod 4.
// Within 1 ulp of the true values (tests/cpp/frames_test.cpp checks against
// long double).

namespace velmora::frames {

// |x| up to kSinCosLimit; larger or non-finite x gives NaN in both.
inline constexpr double kSinCosLimit = 8.0e5;

void sin_cos(double x, double& s, double& c);

}  // namespace velmora::frames
