#pragma once
// The potential series (potential.cpp) with an extended exponent range, for
// high degrees near the reference sphere.
//
// At latitude phi the sectoral member V_mm is about cos(phi)^m / r^(m+1), and
// below 2^-1022 once m log2(1/cos phi) passes about 1022, while the column it
// starts grows back to order one by n = N for every m up to about N cos phi.
// In plain doubles such an order underflows at its start and drops out of the
// sum whole, without a sign: near the sphere from about N = 1930, where
// N c log10(1/c) > 308 for some c = cos(phi) (the worst is c = 1/e).
//
// Here the sectoral pair and a column's two members are carried as jets times
// 2^exponent. Multiplying by a power of two is exact, so the stored members are
// the plain ones times 2^-exponent for as long as the plain ones would be
// normal numbers:
//   - a member whose size falls below 2^kPlainFrom is scaled up to a size in
//     [1, 2) (its exponent goes negative), and rescaled to that whenever its
//     stored size leaves [2^-kStoredRange, 2^kStoredRange];
//   - a scaled column goes back to exponent 0 as soon as its true size reaches
//     2^kPlainFrom, and from then on adds its terms to U as the plain series
//     does. While it is scaled its terms (below 2^kPlainFrom) are left out.
// "Size" is the largest magnitude among the coefficients of degree 0 and 1 of
// the members: those are the same bits whatever the jet degree, so every jet
// degree scales at the same steps and gives the same value bits.
//
// Where the plain recursion keeps every member above 2^kPlainFrom (or at
// exactly zero), this series has its bits; it differs only where orders were
// lost. It runs only where that can happen and matters (extended_range_applies):
// N >= kExtendedRangeMinDegree, 1/4 <= r^2 <= 4, and no nearer the polar axis
// than cos(phi) = 2^-64 (the orders there are few and never underflow, and
// scaling by the value alone could overflow the higher coefficients). Far
// inside and far outside the sphere the lost terms are negligible, and every
// result keeps its plain bits.

#include <algorithm>
#include <cmath>

#include "gravity/column_factors.hpp"
#include "gravity/harmonics.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora::extended_range {

// The lowest degree at which the extension runs: orders are lost from about
// N = 1930; below this degree every form runs exactly the plain series.
constexpr int kMinDegree = 1500;
constexpr int kPlainFrom = -958;   // 2^-958: 64 binary orders above the subnormals
constexpr int kStoredRange = 400;  // stored sizes stay within 2^+-400

// Whether the series at `position`, with r^2 = `r2` already accepted, runs
// with the extended range.
inline bool applies(const Harmonics& h, const double* position, double r2) {
  if (h.degree < kMinDegree) return false;
  const double axis_distance2 = position[0] * position[0] + position[1] * position[1];
  return r2 >= 0.25 && r2 <= 4.0 && axis_distance2 >= 0x1p-128 * r2;
}

// The largest |coefficient| of degree 0 and 1.
template <int D>
inline double low_size(const TaylorJet<D>& j) {
  return std::max(std::max(std::fabs(j[0]), std::fabs(j[1])),
                  std::max(std::fabs(j[2]), std::fabs(j[3])));
}

template <int D>
inline void scale_by_power_of_two(TaylorJet<D>& j, int power) {
  for (int k = 0; k < TaylorJet<D>::size; ++k) j[k] = std::ldexp(j[k], power);
}

// Brings jets stored as (jets * 2^exponent) to the exponent the rules above
// give them, all by one power of two; `size` is their largest low_size.
template <int D, class... Jets>
inline void rescale(int& exponent, double size, Jets&... jets) {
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

// The series of potential.cpp's reference_series, with the members carried
// as above; Product is the jet product (expanded or table-driven, the same
// bits). R2 has passed the radius check.
template <int D, class Product>
TaylorJet<D> series(const Harmonics& h, const double* position, const TaylorJet<D>& R2) {
  using Jet = TaylorJet<D>;
  const Jet X = coordinate_jet<D, double>(0, position[0]);
  const Jet Y = coordinate_jet<D, double>(1, position[1]);
  const Jet Z = coordinate_jet<D, double>(2, position[2]);
  const Jet Q = jet_power(R2, -1.0);
  const Jet XQ = Product::apply(X, Q);
  const Jet YQ = Product::apply(Y, Q);
  const Jet ZQ = Product::apply(Z, Q);
  Jet Vs = jet_power(Q, 0.5);  // V_00 = 1/r
  Jet Ws = zero_jet<D, double>();
  int sectoral_exponent = 0;
  Jet U = zero_jet<D, double>();

  const int N = h.degree;
  const int M = h.order;
  const auto add_term = [&U](double c, const Jet& V, double s, const Jet& W) {
    for (int k = 0; k < Jet::size; ++k) U[k] = (U[k] + c * V[k]) + s * W[k];
  };

  for (int m = 0; m <= M; ++m) {
    if (m > 0) {
      const double c = sectoral_factor(m);
      const Jet xv = Product::apply(XQ, Vs);
      const Jet yw = Product::apply(YQ, Ws);
      const Jet xw = Product::apply(XQ, Ws);
      const Jet yv = Product::apply(YQ, Vs);
      Vs = c * (xv - yw);
      Ws = c * (xw + yv);
      rescale<D>(sectoral_exponent, std::max(low_size(Vs), low_size(Ws)), Vs, Ws);
    }
    const OrderColumns column = order_columns(h, m);
    if (m >= 2 && sectoral_exponent == 0) add_term(column.C[m], Vs, column.S[m], Ws);
    Jet V1 = Vs, W1 = Ws;
    Jet V2 = zero_jet<D, double>(), W2 = zero_jet<D, double>();
    int exponent = sectoral_exponent;
    for (int n = m + 1; n <= N; ++n) {
      const double a = column.a[n], b = column.b[n];
      Jet V, W;
      const Jet zv = Product::apply(ZQ, V1), qv = Product::apply(Q, V2);
      const Jet zw = Product::apply(ZQ, W1), qw = Product::apply(Q, W2);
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
      if (n >= 2 && exponent == 0) add_term(column.C[n], V1, column.S[n], W1);
    }
  }
  return U;
}

}  // namespace velmora::extended_range
