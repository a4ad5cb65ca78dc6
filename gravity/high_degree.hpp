#pragma once
// The potential series (potential_series.cpp) at high degree near the reference
// sphere, where doubles alone lose whole orders or, at the poles, precision.
//
// Range. At latitude phi the sectoral member V_mm is about cos(phi)^m / r^(m+1),
// below 2^-1022 once m log2(1/cos phi) passes about 1022, while the column it
// starts grows back to order one by n = N for every m up to about N cos phi.
// In plain doubles such an order underflows at its start and drops out of the
// sum whole, without a sign: near the sphere from about N = 1930, where
// N c log10(1/c) > 308 for some c = cos(phi) (the worst is c = 1/e). Here the
// sectoral pair and a column's two members are carried as jets times
// 2^exponent. Multiplying by a power of two is exact, so the stored members
// are the plain ones times 2^-exponent for as long as the plain ones would be
// normal numbers:
//   - a member whose size falls below 2^kPlainFrom is scaled up to a size in
//     [1, 2) (its exponent goes negative), and rescaled to that whenever its
//     stored size leaves [2^-kStoredRange, 2^kStoredRange];
//   - a scaled column goes back to exponent 0 as soon as its true size reaches
//     2^kPlainFrom, and from then on adds its terms to U as the plain series
//     does. While it is scaled its terms (below 2^kPlainFrom) are left out.
// "Size" is the largest magnitude among the coefficients of degree 0 and 1 of
// the members: those are the same bits whatever the jet degree, so every jet
// degree scales at the same steps and gives the same value bits. Within
// cos(phi) < 2^-64 of the axis nothing is scaled: the orders there that
// matter are few and never underflow, and a scale read off the low
// coefficients could overflow the higher ones.
//
// Precision at the poles. At sin(phi) = +-1 the column recursion's two
// solutions meet, and a rounding at step k is carried on to step n multiplied
// by about k log(n/k): the low orders' columns lose about N^1.5 roundings
// (1.6e-11 at N = 2190). Within cos(phi) < 2^-6 of the axis, orders
// 0 .. kPolarOrders therefore run in long double (64-bit significand, its
// own exponent range) and their sum joins U at the end, rounded once.
//
// Where the plain recursion keeps every member above 2^kPlainFrom (or at
// exactly zero) and outside the polar cap, this series has the plain bits; it
// differs only where orders or precision were lost. It runs only where that
// can happen and matters (applies): N >= kMinDegree and 1/4 <= r^2 <= 4. Far
// inside and far outside the sphere the lost terms are negligible, and every
// result keeps its plain bits.

#include "gravity/harmonics.hpp"
#include "gravity/series_start.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora::high_degree {

// Below this degree nothing is lost (orders from about N = 1930, polar
// precision below 1e-11 relative), and every form runs the plain series.
constexpr int kMinDegree = 1500;

// Whether the series at `position`, with r^2 = `r2` already accepted, runs
// here rather than in the plain backends.
inline bool applies(const Harmonics& h, double r2) {
  return h.degree >= kMinDegree && r2 >= 0.25 && r2 <= 4.0;
}

// The series of potential_series.cpp with the range and polar precision above, from
// what every backend starts from (r^2 has passed the radius check). Allocates
// nothing. Defined for D = 1, 2, 3.
template <int D>
TaylorJet<D> series(const Harmonics& h, const double* position,
                    const ::velmora::series::SeriesStart<D, double>& start);

}  // namespace velmora::high_degree
