#pragma once
// What an evaluation outputs, as one small policy type over which every
// evaluation form, fallback and batched operation is written once.
//
// A kind's output rows are partial derivatives of the potential U: row r is
// d^e U for the exponents e = Kind::row(r). Everything else follows from that
// one choice:
//
//   value[r]               d^e U
//   jacobian(r, j)         d/dx_j of row r                (Kind::kRows x 3)
//   adjoint_gradient[j]    sum_r lambda_r jacobian(r, j)
//   adjoint_hessian(i, j)  sum_r lambda_r d2/dx_i dx_j of row r
//
// A derivative is the Taylor coefficient of its monomial times the factorials
// of the exponents. The adjoint sums start from +0.0 and take one fused
// multiply-add per row, in row order. Kinds:
//
//   Acceleration  3 rows, dU/dx_r       record Harmonics
//   Potential     1 row, U itself       record PotentialHarmonics
//
// A new kind is a type like these, its record, and a line in
// VELMORA_EACH_RECORD.

#include "gravity/harmonics.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora {

// The monomial e times x_axis.
constexpr Exponents raised(Exponents e, int axis) {
  return {e.a + (axis == 0), e.b + (axis == 1), e.c + (axis == 2)};
}

struct Acceleration {
  static constexpr int kRows = 3;
  static constexpr int kRowOrder = 1;  // the derivative order of every row
  static constexpr Exponents row(int r) { return raised({0, 0, 0}, r); }
};

struct Potential {
  static constexpr int kRows = 1;
  static constexpr int kRowOrder = 0;
  static constexpr Exponents row(int) { return {0, 0, 0}; }
};

// Every kind's record, for the explicit instantiations of what is compiled
// out of line.
#define VELMORA_EACH_RECORD(X) X(Harmonics) X(PotentialHarmonics)

template <class Record>
using KindOf = typename Record::Kind;

// The jet degree each evaluation needs: one more per derivative taken off a
// row (a jet has degree 1 at least).
template <class Kind>
constexpr int kValueJet = Kind::kRowOrder > 1 ? Kind::kRowOrder : 1;
template <class Kind>
constexpr int kJacobianJet = Kind::kRowOrder + 1;
template <class Kind>
constexpr int kAdjointJet = Kind::kRowOrder + 2;

// One evaluation's outputs, T double or LanePack; the matrices column-major.
// Each read_* fills its part and leaves the rest alone.
template <class Kind, class T>
struct Readout {
  T value[Kind::kRows];
  T jacobian[Kind::kRows * 3];
  T gradient[3];
  T hessian[9];
};

namespace detail {

constexpr int factorial(int k) { return k < 2 ? 1 : k * factorial(k - 1); }

// d^e U: factor 1 leaves the coefficient as it is.
template <int D, class T>
inline T derivative(const TaylorJet<D, T>& U, Exponents e) {
  const double f = factorial(e.a) * factorial(e.b) * factorial(e.c);
  const T& c = U[monomial_index(e.a, e.b, e.c)];
  return f == 1.0 ? c : f * c;
}

}  // namespace detail

template <class Kind, int D, class T>
void read_value(const TaylorJet<D, T>& U, Readout<Kind, T>& r) {
  for (int row = 0; row < Kind::kRows; ++row) r.value[row] = detail::derivative(U, Kind::row(row));
}

template <class Kind, int D, class T>
void read_jacobian(const TaylorJet<D, T>& U, Readout<Kind, T>& r) {
  static_assert(D >= kJacobianJet<Kind>);
  read_value(U, r);
  for (int row = 0; row < Kind::kRows; ++row)
    for (int j = 0; j < 3; ++j)
      r.jacobian[row + Kind::kRows * j] = detail::derivative(U, raised(Kind::row(row), j));
}

// With the Jacobian: lambda holds one multiplier per row.
template <class Kind, int D, class T>
void read_adjoint(const TaylorJet<D, T>& U, const T* lambda, Readout<Kind, T>& r) {
  static_assert(D >= kAdjointJet<Kind>);
  read_jacobian(U, r);
  for (int i = 0; i < 3; ++i) {
    T g(0.0);
    for (int row = 0; row < Kind::kRows; ++row)
      g = fused_multiply_add(r.jacobian[row + Kind::kRows * i], lambda[row], g);
    r.gradient[i] = g;
    for (int j = 0; j < 3; ++j) {
      T h(0.0);
      for (int row = 0; row < Kind::kRows; ++row) {
        const T t = detail::derivative(U, raised(raised(Kind::row(row), i), j));
        h = fused_multiply_add(t, lambda[row], h);
      }
      r.hessian[i + 3 * j] = h;
    }
  }
}

}  // namespace velmora
