// The high-degree series: what the header says, step by step. Local names as
// in potential.cpp: Q = 1/r^2, XQ/YQ/ZQ = x/r^2, y/r^2, z/r^2, (Vs, Ws) the
// sectoral pair, (V1, W1) and (V2, W2) the members n-1 and n-2 of a column.

#include "gravity/high_degree.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "gravity/column_factors.hpp"

namespace velmora::high_degree {
namespace {

constexpr int kPlainFrom = -958;           // 2^-958: 64 binary orders above the subnormals
constexpr int kStoredRange = 400;          // stored sizes stay within 2^+-400
constexpr int kPolarOrders = 8;            // orders 0 .. 8 in long double near the poles
constexpr double kPolarCap = 0x1p-12;      // cos(phi)^2 below this: the polar cap
constexpr double kScalingAxis = 0x1p-128;  // cos(phi)^2 below this: nothing scaled

// ---- The members in doubles, scaled by powers of two ------------------------

// The largest |coefficient| of degree 0 and 1.
template <int D>
double low_size(const TaylorJet<D>& j) {
  return std::max(std::max(std::fabs(j[0]), std::fabs(j[1])),
                  std::max(std::fabs(j[2]), std::fabs(j[3])));
}

template <int D>
void scale_by_power_of_two(TaylorJet<D>& j, int power) {
  for (int k = 0; k < TaylorJet<D>::size; ++k) j[k] = std::ldexp(j[k], power);
}

// Brings jets stored as (jets * 2^exponent) to the exponent the rules give
// them, all by one power of two; `size` is their largest low_size.
template <int D, class... Jets>
void rescale(int& exponent, double size, Jets&... jets) {
  if (size == 0.0) return;  // zero members stay as they are
  const int stored = std::ilogb(size);
  int shift;
  if (exponent == 0) {
    if (stored >= kPlainFrom) return;
    shift = -stored;  // scale up
  } else if (stored + exponent >= kPlainFrom) {
    shift = exponent;  // plain again
  } else if (stored < -kStoredRange || stored > kStoredRange) {
    shift = -stored;
  } else {
    return;
  }
  (scale_by_power_of_two(jets, shift), ...);
  exponent -= shift;
}

template <int D>
void add_term(TaylorJet<D>& U, double c, const TaylorJet<D>& V, double s, const TaylorJet<D>& W) {
  for (int k = 0; k < TaylorJet<D>::size; ++k) U[k] = (U[k] + c * V[k]) + s * W[k];
}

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

// The terms of orders 0 .. last (sectoral and columns) in long double.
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
TaylorJet<D> series(const Harmonics& h, const double* position, const TaylorJet<D>& R2) {
  using Jet = TaylorJet<D>;
  const double axis2 = (position[0] * position[0] + position[1] * position[1]) / R2[0];
  const bool polar = axis2 < kPolarCap, scaling = axis2 >= kScalingAxis;
  const int polar_last = polar ? std::min(kPolarOrders, h.order) : -1;

  const Jet X = coordinate_jet<D, double>(0, position[0]);
  const Jet Y = coordinate_jet<D, double>(1, position[1]);
  const Jet Z = coordinate_jet<D, double>(2, position[2]);
  const Jet Q = jet_power(R2, -1.0);
  const Jet XQ = jet_product(X, Q);
  const Jet YQ = jet_product(Y, Q);
  const Jet ZQ = jet_product(Z, Q);
  Jet Vs = jet_power(Q, 0.5);  // V_00 = 1/r
  Jet Ws = zero_jet<D, double>();
  int sectoral_exponent = 0;
  Jet U = zero_jet<D, double>();

  for (int m = 0; m <= h.order; ++m) {
    if (m > 0) {
      const double c = sectoral_factor(m);
      const Jet xv = jet_product(XQ, Vs);
      const Jet yw = jet_product(YQ, Ws);
      const Jet xw = jet_product(XQ, Ws);
      const Jet yv = jet_product(YQ, Vs);
      Vs = c * (xv - yw);
      Ws = c * (xw + yv);
      if (scaling) rescale<D>(sectoral_exponent, std::max(low_size(Vs), low_size(Ws)), Vs, Ws);
    }
    if (m <= polar_last) continue;  // in long double below
    const OrderColumns column = order_columns(h, m);
    if (m >= 2 && sectoral_exponent == 0) add_term(U, column.C[m], Vs, column.S[m], Ws);
    Jet V1 = Vs, W1 = Ws;
    Jet V2 = zero_jet<D, double>(), W2 = zero_jet<D, double>();
    int exponent = sectoral_exponent;
    for (int n = m + 1; n <= h.degree; ++n) {
      const double a = column.a[n], b = column.b[n];
      const Jet zv = jet_product(ZQ, V1), qv = jet_product(Q, V2);
      const Jet zw = jet_product(ZQ, W1), qw = jet_product(Q, W2);
      Jet V, W;
      for (int k = 0; k < Jet::size; ++k) {
        V[k] = a * zv[k] - b * qv[k];
        W[k] = a * zw[k] - b * qw[k];
      }
      V2 = V1;
      W2 = W1;
      V1 = V;
      W1 = W;
      if (exponent != 0) {
        const double size =
            std::max(std::max(low_size(V1), low_size(W1)), std::max(low_size(V2), low_size(W2)));
        rescale<D>(exponent, size, V1, W1, V2, W2);
      }
      if (n >= 2 && exponent == 0) add_term(U, column.C[n], V1, column.S[n], W1);
    }
  }
  if (polar_last >= 0) {
    const WideJet<D> polar_terms = polar_orders<D>(h, position, polar_last);
    for (int k = 0; k < Jet::size; ++k)
      U[k] = static_cast<double>(static_cast<long double>(U[k]) + polar_terms.c[k]);
  }
  return U;
}

template TaylorJet<1> series<1>(const Harmonics&, const double*, const TaylorJet<1>&);
template TaylorJet<2> series<2>(const Harmonics&, const double*, const TaylorJet<2>&);
template TaylorJet<3> series<3>(const Harmonics&, const double*, const TaylorJet<3>&);

}  // namespace velmora::high_degree
