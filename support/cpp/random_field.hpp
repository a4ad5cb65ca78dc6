#pragma once
// Seeded coefficient sets for the benchmarks and the tests. A draw's seed, its
// order and its arithmetic fix the numbers it gives; committed results and
// bit-for-bit checks rest on those numbers, so none of the three changes.

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include "gravity/harmonics.hpp"

namespace velmora::support {

// Full coefficient sets of a given degree: seeded normal coefficients, zero
// where the series reads nothing.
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

// A field of a planet's spectrum, every order to the degree: column by column,
// C(n, m) then S(n, m) from one normal draw g each, as coefficient(g, n) gives
// them; then C(2, 0) = -4.84e-4, the Earth's flattening.
template <class Coefficient>
Harmonics spectral_field(int degree, std::uint64_t seed, Coefficient coefficient) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(degree + 1, degree + 1), S = C;
  for (int m = 0; m <= degree; ++m)
    for (int n = std::max(m, 2); n <= degree; ++n) {
      C(n, m) = coefficient(g(rng), n);
      if (m > 0) S(n, m) = coefficient(g(rng), n);
    }
  C(2, 0) = -4.84e-4;
  return Harmonics(std::move(C), std::move(S), degree, degree);
}

// The Earth's spectrum, C, S ~ 1e-5 / n^2, as the high-degree benchmark draws it.
inline Harmonics earth_like_field(int degree) {
  return spectral_field(degree, degree, [](double g, int n) { return g * 1e-5 / (double(n) * n); });
}

}  // namespace velmora::support
