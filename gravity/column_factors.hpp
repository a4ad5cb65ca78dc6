#pragma once
// The normalisation factors of the series' recursions (potential_series.cpp). Their
// roundings are part of the fixed arithmetic: every factor is one rounded
// division of two integers, exact in a double for every degree below 2^17,
// then one rounded square root.

#include <cmath>

namespace velmora {

inline double normalised_factor(double numerator, double denominator) {
  return std::sqrt(numerator / denominator);
}

// c_m of the sectoral step.
inline double sectoral_factor(int m) {
  return m == 1 ? 1.7320508075688772 : normalised_factor(2.0 * m + 1.0, 2.0 * m);
}

// a_nm = sqrt((4n^2 - 1) / (n^2 - m^2)) of the column step, n > m.
inline double column_factor_a(int n, int m) {
  const double nn = n, mm = m;
  return normalised_factor(4.0 * nn * nn - 1.0, nn * nn - mm * mm);
}

// b_nm = sqrt((2n + 1)((n-1)^2 - m^2) / ((2n - 3)(n^2 - m^2))), 0 for n = m + 1.
inline double column_factor_b(int n, int m) {
  if (n == m + 1) return 0.0;
  const double nn = n, mm = m;
  return normalised_factor((2.0 * nn + 1.0) * ((nn - 1.0) * (nn - 1.0) - mm * mm),
                           (2.0 * nn - 3.0) * (nn * nn - mm * mm));
}

}  // namespace velmora
