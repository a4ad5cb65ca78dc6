// The high-degree series: which parts run where (the doubles in
// high_degree_driver.hpp over the AVX2 scalar backends), and the polar orders
// in long double. Local names as in potential_series.cpp: Q = 1/r^2, XQ/YQ/ZQ =
// x/r^2, y/r^2, z/r^2, (Vs, Ws) the sectoral pair, (V1, W1) and (V2, W2) the
// members n-1 and n-2 of a column.

#include "gravity/high_degree.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "gravity/backend_scalar.hpp"
#include "gravity/column_factors.hpp"
#include "gravity/high_degree_driver.hpp"

namespace velmora::high_degree {
namespace {

constexpr int kPolarOrders = 8;            // orders 0 .. 8 in long double near the poles
constexpr double kPolarCap = 0x1p-12;      // cos(phi)^2 below this: the polar cap
constexpr double kScalingAxis = 0x1p-128;  // cos(phi)^2 below this: nothing scaled

// ---- The polar orders in long double ----------------------------------------

// A jet of long doubles. Its product visits the terms of each output in the
// same order whatever the degree, so that the coefficients of degree 0 and 1
// come out the same for every jet degree.
template <int D>
struct WideJet {
  static constexpr int size = coefficient_count(D);
  std::array<long double, size> c{};
};

struct WideTerm {
  int i, j, k;  // monomial i times monomial j is monomial k
};

template <int D>
constexpr int wide_term_count() {
  int count = 0;
  for (int i = 0; i < coefficient_count(D); ++i)
    for (int j = 0; j < coefficient_count(D); ++j) {
      const Exponents ei = kMonomialExponents[i], ej = kMonomialExponents[j];
      const int k = monomial_index(ei.a + ej.a, ei.b + ej.b, ei.c + ej.c);
      count += k >= 0 && k < coefficient_count(D);
    }
  return count;
}

template <int D>
constexpr std::array<WideTerm, wide_term_count<D>()> make_wide_terms() {
  std::array<WideTerm, wide_term_count<D>()> terms{};
  int count = 0;
  for (int i = 0; i < coefficient_count(D); ++i)
    for (int j = 0; j < coefficient_count(D); ++j) {
      const Exponents ei = kMonomialExponents[i], ej = kMonomialExponents[j];
      const int k = monomial_index(ei.a + ej.a, ei.b + ej.b, ei.c + ej.c);
      if (k >= 0 && k < coefficient_count(D)) terms[count++] = {i, j, k};
    }
  return terms;
}

template <int D>
constexpr auto kWideTerms = make_wide_terms<D>();

template <int D>
WideJet<D> operator*(const WideJet<D>& a, const WideJet<D>& b) {
  WideJet<D> r;
  for (const WideTerm& t : kWideTerms<D>) r.c[t.k] += a.c[t.i] * b.c[t.j];
  return r;
}

// x A + y B.
template <int D>
WideJet<D> combine(long double x, const WideJet<D>& a, long double y, const WideJet<D>& b) {
  WideJet<D> r;
  for (int k = 0; k < WideJet<D>::size; ++k) r.c[k] = x * a.c[k] + y * b.c[k];
  return r;
}

// R2^p = r0^p sum_k binom(p, k) t^k with t = (R2 - r0) / r0, r0 = R2's value:
// t has no constant term, so the sum ends at k = D.
template <int D>
WideJet<D> wide_power(const WideJet<D>& R2, long double p) {
  WideJet<D> t = R2;
  const long double r0 = t.c[0];
  t.c[0] = 0;
  for (long double& v : t.c) v /= r0;
  WideJet<D> sum, power;
  power.c[0] = 1;
  long double binomial = 1;
  for (int k = 0; k <= D; ++k) {
    sum = combine(1.0L, sum, binomial, power);
    power = power * t;
    binomial *= (p - k) / (k + 1);
  }
  const long double scale = std::pow(r0, p);
  for (long double& v : sum.c) v *= scale;
  return sum;
}

// The terms of orders 0 .. last (sectoral and columns) in long double. The
// factors are column_factors.hpp's, formed in long double here: made generic
// there, its double functions changed the AVX-512 backend's object code.
template <int D>
WideJet<D> polar_orders(const Harmonics& h, const double* position, int last) {
  using Jet = WideJet<D>;
  Jet X, Y, Z;
  X.c[0] = position[0], X.c[1] = 1;
  Y.c[0] = position[1], Y.c[2] = 1;
  Z.c[0] = position[2], Z.c[3] = 1;
  const Jet R2 = combine(1.0L, combine(1.0L, X * X, 1.0L, Y * Y), 1.0L, Z * Z);
  const Jet Q = wide_power(R2, -1.0L), XQ = X * Q, YQ = Y * Q, ZQ = Z * Q;
  Jet Vs = wide_power(R2, -0.5L), Ws, U;
  for (int m = 0; m <= last; ++m) {
    const long double lm = m;
    if (m > 0) {
      const long double c = m == 1 ? std::sqrt(3.0L) : std::sqrt((2 * lm + 1) / (2 * lm));
      const Jet V = combine(c, XQ * Vs, -c, YQ * Ws);
      Ws = combine(c, XQ * Ws, c, YQ * Vs);
      Vs = V;
    }
    const OrderColumns column = order_columns(h, m);
    if (m >= 2) U = combine(1.0L, combine(1.0L, U, column.C[m], Vs), column.S[m], Ws);
    Jet V1 = Vs, W1 = Ws, V2, W2;
    for (int n = m + 1; n <= h.degree; ++n) {
      const long double ln = n;
      const long double a = std::sqrt((4 * ln * ln - 1) / (ln * ln - lm * lm));
      const long double b = n == m + 1 ? 0
                                       : std::sqrt((2 * ln + 1) * ((ln - 1) * (ln - 1) - lm * lm) /
                                                   ((2 * ln - 3) * (ln * ln - lm * lm)));
      const Jet V = combine(a, ZQ * V1, -b, Q * V2), W = combine(a, ZQ * W1, -b, Q * W2);
      V2 = V1, W2 = W1, V1 = V, W1 = W;
      if (n >= 2) U = combine(1.0L, combine(1.0L, U, column.C[n], V1), column.S[n], W1);
    }
  }
  return U;
}

}  // namespace

template <int D>
TaylorJet<D> series(const Harmonics& h, const double* position,
                    const ::velmora::series::SeriesStart<D, double>& start) {
  const double x = position[0], y = position[1], z = position[2];
  const double axis2 = (x * x + y * y) / ((x * x + y * y) + z * z);
  const bool polar = axis2 < kPolarCap;
  const ::velmora::series::HighDegreeRun run{polar ? std::min(kPolarOrders, h.order) : -1,
                                             axis2 >= kScalingAxis};
  TaylorJet<D> U = scalar::high_degree_series<D>(h, start, run);
  if (polar) {
    const WideJet<D> polar_terms = polar_orders<D>(h, position, run.polar_last);
    for (int k = 0; k < TaylorJet<D>::size; ++k)
      U[k] = static_cast<double>(static_cast<long double>(U[k]) + polar_terms.c[k]);
  }
  return U;
}

template TaylorJet<1> series<1>(const Harmonics&, const double*,
                                const ::velmora::series::SeriesStart<1, double>&);
template TaylorJet<2> series<2>(const Harmonics&, const double*,
                                const ::velmora::series::SeriesStart<2, double>&);
template TaylorJet<3> series<3>(const Harmonics&, const double*,
                                const ::velmora::series::SeriesStart<3, double>&);

}  // namespace velmora::high_degree
