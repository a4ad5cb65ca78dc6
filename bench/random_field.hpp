#pragma once
// Full coefficient sets of a given degree for the benchmarks: seeded normal
// coefficients, zero where the series reads nothing.

#include <algorithm>
#include <random>
#include <utility>

#include "gravity/harmonics.hpp"

namespace velmora::bench {

inline Harmonics random_field(int degree) {
  std::mt19937_64 rng(degree);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::MatrixXd C(degree + 1, degree + 1), S(degree + 1, degree + 1);
  for (int n = 0; n <= degree; ++n)
    for (int m = 0; m <= degree; ++m) {
      const bool used = n >= 2 && m <= n;
      C(n, m) = used ? g(rng) * 1e-6 / (n + 1.0) : 0.0;
      S(n, m) = used && m > 0 ? g(rng) * 1e-6 / (n + 1.0) : 0.0;
    }
  return Harmonics(std::move(C), std::move(S), degree, degree);
}

// The Earth's spectrum, as in the high-degree comparisons: C, S ~ 1e-5 / n^2
// around C(2,0) = -4.84e-4, every order to the degree.
inline Harmonics earth_like_field(int degree) {
  std::mt19937_64 rng(degree);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(degree + 1, degree + 1), S = C;
  for (int m = 0; m <= degree; ++m)
    for (int n = std::max(m, 2); n <= degree; ++n) {
      C(n, m) = g(rng) * 1e-5 / (double(n) * n);
      if (m > 0) S(n, m) = g(rng) * 1e-5 / (double(n) * n);
    }
  C(2, 0) = -4.84e-4;
  return Harmonics(std::move(C), std::move(S), degree, degree);
}

}  // namespace velmora::bench
