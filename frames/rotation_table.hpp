#pragma once
// A body's rotation over a span of time, as fitted once to its model
// (python/velmora_harmonics/rotation/_representation.py):
//
//   R(t) = O(t) R3(theta(t)) I(t),    theta(t) = theta0 + rate t + c(t),
//
// R turning inertial vectors into body-fixed ones, t in TT seconds since the
// span's start, R3(a) = [[cos a, sin a, 0], [-sin a, cos a, 0], [0, 0, 1]].
// O and I (row-major) and the small c are Chebyshev series of one degree on
// consecutive pieces [e_p, e_p+1] of [0, span], in tau = (2t - e_p - e_p+1) /
// (e_p+1 - e_p). The linear part of the angle is kept apart, so that a fast
// spin costs no pieces.
//
// The first and second derivatives of R with respect to t come from the
// pieces' derivative series (formed once, at construction) by the product
// rule. Every result is a fixed sequence of roundings (sin_cos.hpp included).

#include <vector>

namespace velmora::frames {

inline constexpr const char* kInvalidRotationMessage = "Invalid rotation table";
inline constexpr const char* kTimeOutsideSpanMessage = "Time outside the rotation's span";

// The series of one piece: O's 9 elements, c, I's 9 elements; stored 20
// apart, so that the 19 are summed side by side in vector registers.
inline constexpr int kSeriesPerPiece = 19;
inline constexpr int kSeriesStride = 20;
inline constexpr int kMaxDegree = 40;

struct RotationTable {
  // edges: p + 1 increasing finite times from 0; outer and inner: p x 9 x
  // (degree + 1) coefficients, angle: p x (degree + 1), piece-major. Throws
  // std::invalid_argument(kInvalidRotationMessage) when a size or value does
  // not fit, or when the angle could leave sin_cos's range.
  RotationTable(std::vector<double> edges, double angle_at_start, double angle_rate, int degree,
                const std::vector<double>& outer, const std::vector<double>& angle,
                const std::vector<double>& inner);

  double span() const { return edges.back(); }
  int pieces() const { return static_cast<int>(edges.size()) - 1; }

  std::vector<double> edges;
  double angle_at_start;
  double angle_rate;  // rad per TT second
  int degree;
  // coefficients[((piece * 3 + k) * (degree + 1) + j) * 20 + series]: the
  // j-th coefficient of the k-th time derivative's series (per second^k).
  std::vector<double> coefficients;
  // terms[piece * 3 + k]: how many leading coefficients are not zero in some
  // series (the rest are zero in all and skipped).
  std::vector<int> terms;
};

// d^k R / dt^k for k = 0 .. derivatives (at most 2), row-major.
struct RotationAt {
  double matrix[3][9];
};

// R and its derivatives at t TT seconds since the start, for t in [0, span]
// (the span's end admits four units in its last place, the rounding of a time
// scaled into seconds). Throws std::invalid_argument(kTimeOutsideSpanMessage)
// for any other t, NaN included. Allocates nothing.
void rotation_at(const RotationTable& table, double t, int derivatives, RotationAt& out);

// Whether rotation_at accepts t.
bool within_span(const RotationTable& table, double t);

}  // namespace velmora::frames
