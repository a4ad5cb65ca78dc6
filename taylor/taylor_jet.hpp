#pragma once
// Truncated Taylor arithmetic in three variables (x, y, z), degree 1, 2 or 3.
//
// A jet of degree D holds the Taylor coefficients f(a,b,c) of all monomials
// x^a y^b z^c with a + b + c <= D, i.e. the partial derivative divided by
// a! b! c!. Coefficients are in graded lexicographic order: by total degree,
// then by descending exponent of x, then of y. The ten degree-2 positions:
//
//   0: 1    1: x    2: y    3: z
//   4: x^2  5: xy   6: xz   7: y^2  8: yz   9: z^2
//
// and degree 3 continues with 10: x^3, 11: x^2y, 12: x^2z, 13: xy^2, 14: xyz,
// 15: xz^2, 16: y^3, 17: y^2z, 18: yz^2, 19: z^3.
//
// A worked product-table entry: monomial 5 (xy) times monomial 2 (y) has
// exponents (1,1,0) + (0,1,0) = (1,2,0) = xy^2, position 13; so
// monomial_product_table[5][2] == 13. In a degree-2 product that term is
// truncated (13 >= 10); x^2 * x^2 is degree 4 and is -1 in the table.
//
// Jets are plain fixed arrays; nothing here allocates, tests its operands or
// throws. Every rounding is part of the definition: results are fixed to the
// last bit, so each fused multiply-add is an explicit std::fma and the code is
// compiled with floating-point contraction off.

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "taylor/lane_pack.hpp"

namespace velmora {

constexpr int coefficient_count(int degree) {
  return (degree + 1) * (degree + 2) * (degree + 3) / 6;
}

constexpr int kMaxJetDegree = 3;
constexpr int kMaxCoefficients = coefficient_count(kMaxJetDegree);  // 20

// Coefficients are doubles, or LanePack for four independent jets evaluated
// side by side (each lane rounds exactly as the double jet would).
template <int Degree, class Scalar = double>
struct TaylorJet {
  static_assert(Degree >= 1 && Degree <= kMaxJetDegree, "jets of degree 1 to 3");
  static constexpr int degree = Degree;
  static constexpr int size = coefficient_count(Degree);

  // Zero-initialised: every coefficient +0.0.
  std::array<Scalar, size> coefficients{};

  constexpr Scalar& operator[](int k) { return coefficients[static_cast<std::size_t>(k)]; }
  constexpr const Scalar& operator[](int k) const {
    return coefficients[static_cast<std::size_t>(k)];
  }
  // Deliberately no operator==: compare coefficients explicitly.
};

using TaylorJet1 = TaylorJet<1>;
using TaylorJet2 = TaylorJet<2>;
using TaylorJet3 = TaylorJet<3>;

struct Exponents {
  int a, b, c;  // of x, y, z
};

// Exponents of monomial k, for every position k < 20.
constexpr std::array<Exponents, kMaxCoefficients> kMonomialExponents{{
    {0, 0, 0},                                                         //
    {1, 0, 0}, {0, 1, 0}, {0, 0, 1},                                   //
    {2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2},  //
    {3, 0, 0}, {2, 1, 0}, {2, 0, 1}, {1, 2, 0}, {1, 1, 1}, {1, 0, 2},
    {0, 3, 0}, {0, 2, 1}, {0, 1, 2}, {0, 0, 3},
}};

// Position of x^a y^b z^c: the number of monomials of lower total degree s,
// plus those of degree s with a larger exponent of x, or the same exponent of x
// and a larger exponent of y. -1 for negative exponents or s > 3.
constexpr int monomial_index(int a, int b, int c) {
  if (a < 0 || b < 0 || c < 0 || a > kMaxJetDegree || b > kMaxJetDegree || c > kMaxJetDegree) {
    return -1;
  }
  const int s = a + b + c;
  if (s > kMaxJetDegree) return -1;
  int position = s == 0 ? 0 : coefficient_count(s - 1);
  for (int larger_a = s; larger_a > a; --larger_a) position += s - larger_a + 1;
  return position + (s - a) - b;
}

using ProductTable = std::array<std::array<int, kMaxCoefficients>, kMaxCoefficients>;

constexpr ProductTable make_monomial_product_table() {
  ProductTable table{};
  for (int i = 0; i < kMaxCoefficients; ++i) {
    for (int j = 0; j < kMaxCoefficients; ++j) {
      const Exponents& p = kMonomialExponents[static_cast<std::size_t>(i)];
      const Exponents& q = kMonomialExponents[static_cast<std::size_t>(j)];
      table[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] =
          monomial_index(p.a + q.a, p.b + q.b, p.c + q.c);
    }
  }
  return table;
}

// Entry (i, j): position of monomial i times monomial j, or -1 above degree 3.
constexpr ProductTable monomial_product_table = make_monomial_product_table();

// ---------------------------------------------------------------------------
// Special jets.

template <int D, class T = double>
constexpr TaylorJet<D, T> zero_jet() {
  return TaylorJet<D, T>{};
}

template <int D, class T = double>
constexpr TaylorJet<D, T> unit_jet() {
  TaylorJet<D, T> e{};
  e[0] = T(1.0);
  return e;
}

// The jet of coordinate `axis` (0: x, 1: y, 2: z) around a point whose value
// on that axis is `value`: value + 1 * delta_axis.
template <int D, class T = double>
constexpr TaylorJet<D, T> coordinate_jet(int axis, T value) {
  TaylorJet<D, T> j{};
  j[0] = value;
  j[1 + axis] = T(1.0);
  return j;
}

// ---------------------------------------------------------------------------
// Product.

// The fused multiply-adds of a degree-D product, in execution order: the
// pairs (i, j) of the table with i the outer loop, j the inner one, and the
// truncated pairs left out. 7, 28 and 84 terms for degree 1, 2, 3.
struct ProductTerm {
  int i, j, k;
};

constexpr int product_term_count(int degree) {
  int count = 0;
  const int n = coefficient_count(degree);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int k =
          monomial_product_table[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
      if (k >= 0 && k < n) ++count;
    }
  return count;
}

template <int D>
constexpr std::array<ProductTerm, product_term_count(D)> make_product_terms() {
  std::array<ProductTerm, product_term_count(D)> terms{};
  constexpr int n = coefficient_count(D);
  std::size_t t = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int k =
          monomial_product_table[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
      if (k >= 0 && k < n) terms[t++] = ProductTerm{i, j, k};
    }
  return terms;
}

template <int D>
constexpr auto kProductTerms = make_product_terms<D>();

namespace detail {
template <int D, class S, std::size_t... T>
inline void accumulate_product(const TaylorJet<D, S>& a, const TaylorJet<D, S>& b,
                               TaylorJet<D, S>& r, std::index_sequence<T...>) {
  // A left-to-right fold: the terms run in table order, each one fused.
  ((r[kProductTerms<D>[T].k] = fused_multiply_add(
        a[kProductTerms<D>[T].i], b[kProductTerms<D>[T].j], r[kProductTerms<D>[T].k])),
   ...);
}
}  // namespace detail

// (a*b)[k] = sum over i, j with monomial(i)*monomial(j) = monomial(k) of
// a[i]*b[j], starting from +0.0, one fma per term, in ascending i then j:
// the first operand is the outer loop, so the operands are not interchangeable
// in the last bit. Terms above degree D are dropped.
template <int D, class T>
inline TaylorJet<D, T> jet_product(const TaylorJet<D, T>& a, const TaylorJet<D, T>& b) {
  TaylorJet<D, T> r{};
  detail::accumulate_product(a, b, r, std::make_index_sequence<kProductTerms<D>.size()>{});
  return r;
}

// The same product read straight off the table, pair by pair; the reference
// that the expanded form above must match bit for bit.
template <int D>
TaylorJet<D> jet_product_reference(const TaylorJet<D>& a, const TaylorJet<D>& b) {
  constexpr int n = TaylorJet<D>::size;
  TaylorJet<D> r{};
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int k =
          monomial_product_table[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
      if (k < 0 || k >= n) continue;
      r[k] = std::fma(a[i], b[j], r[k]);
    }
  return r;
}

// ---------------------------------------------------------------------------
// Linear operations: one rounding per coefficient.

template <int D, class T>
inline TaylorJet<D, T> operator+(const TaylorJet<D, T>& a, const TaylorJet<D, T>& b) {
  TaylorJet<D, T> r;
  for (int k = 0; k < TaylorJet<D>::size; ++k) r[k] = a[k] + b[k];
  return r;
}

template <int D, class T>
inline TaylorJet<D, T> operator-(const TaylorJet<D, T>& a, const TaylorJet<D, T>& b) {
  TaylorJet<D, T> r;
  for (int k = 0; k < TaylorJet<D>::size; ++k) r[k] = a[k] - b[k];
  return r;
}

template <int D, class T>
inline TaylorJet<D, T> operator*(double s, const TaylorJet<D, T>& a) {
  TaylorJet<D, T> r;
  for (int k = 0; k < TaylorJet<D>::size; ++k) r[k] = s * a[k];
  return r;
}

// ---------------------------------------------------------------------------
// Power.

// f^p = f0^p (1 + h)^p = f0^p * sum_{k=0..D} binom(p, k) h^k, with h = f/f0 - 1
// (no constant term, so h^k starts at degree k and the sum is exact in
// truncated arithmetic). The reciprocal of f0 is multiplied in, the binomial
// coefficient is built up as c *= ((p - k) + 1) / k, and the series is summed
// with separate roundings. The factor f0^p is the rounded quotient 1/f0 for
// p = -1 (what a correctly rounded pow gives, and the same in every degree so
// that the three evaluations agree bit for bit), the platform's pow otherwise
// (for p = 0.5 by root_power, which has pow's bits and seldom needs to call it).
// Expects f0 > 0; otherwise infinities or NaN propagate.
template <int D, class T>
TaylorJet<D, T> jet_power(const TaylorJet<D, T>& f, double p) {
  constexpr int n = TaylorJet<D, T>::size;
  const T inv = 1.0 / f[0];
  TaylorJet<D, T> h{};
  for (int k = 1; k < n; ++k) h[k] = inv * f[k];

  TaylorJet<D, T> P = unit_jet<D, T>();
  TaylorJet<D, T> R{};
  double c = 1.0;
  for (int k = 1; k <= D; ++k) {
    P = jet_product(P, h);
    const double t = ((p - k) + 1.0) / k;
    c = k == 1 ? t : c * t;
    if (k == 1) {
      const TaylorJet<D, T> e = unit_jet<D, T>();
      for (int i = 0; i < n; ++i) R[i] = c * P[i] + e[i];
    } else {
      for (int i = 0; i < n; ++i) R[i] = c * P[i] + R[i];
    }
  }
  const T w = p == -1.0 ? 1.0 / f[0] : p == 0.5 ? root_power(f[0]) : power(f[0], p);
  for (int i = 0; i < n; ++i) R[i] = w * R[i];
  return R;
}

}  // namespace velmora
