#pragma once
// The normalisation factors of the series' recursions, shared by every form of
// the series. Their roundings are part of the fixed arithmetic.

#include <cmath>

#include "taylor/lane_pack.hpp"

namespace velmora {

// sqrt(numerator / denominator), both integer-valued and exact in a double for
// every degree below 2^17: one rounded division, one rounded square root.
inline double normalised_factor(double numerator, double denominator) {
  return std::sqrt(numerator / denominator);
}

// c_m of the sectoral step.
inline double sectoral_factor(int m) {
  return m == 1 ? 1.7320508075688772 : normalised_factor(2.0 * m + 1.0, 2.0 * m);
}

// a_nm and b_nm for the four degrees n = first ... first + 3 of order m, side
// by side: the same exact integer arithmetic, division and square root as
// the scalar factors, so the same bits. b is 0 for n = m + 1.
inline void column_factors(int first, int m, double* a, double* b) {
  const LanePack n(_mm256_setr_pd(first, first + 1.0, first + 2.0, first + 3.0));
  const LanePack mm(static_cast<double>(m));
  const LanePack one(1.0), two(2.0), three(3.0), four(4.0);
  const LanePack n2_m2 = n * n - mm * mm;
  square_root(((four * n) * n - one) / n2_m2).store(a);
  const LanePack n1 = n - one;
  square_root(((two * n + one) * (n1 * n1 - mm * mm)) / ((two * n - three) * n2_m2)).store(b);
  if (first == m + 1) b[0] = 0.0;
}

}  // namespace velmora
