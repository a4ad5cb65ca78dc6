#pragma once
// A full coefficient set of the given degree for the benchmarks: seeded
// normal coefficients decaying like 1/n, zero where the series reads nothing.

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

}  // namespace velmora::bench
