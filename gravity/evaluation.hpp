#pragma once
// The three evaluations of a Harmonics record, written once over their
// argument types:
//
//  - vectors: anything indexable as v[i] (a pointer to 3 doubles, an Eigen
//    vector or Ref);
//  - matrices: anything addressable as m(i, j), column-major (an Eigen Ref
//    with an outer stride, or ColumnMajorView over a pointer and a stride);
//  - four lanes: the same shapes with Lanes (Eigen::Array<double, 4, 1>)
//    elements; lane l of every packet is one independent evaluation.
//
// Every form gives the bits of the all-contiguous form. Each throws
// std::invalid_argument(kInvalidRadiusMessage) before writing any output when
// the position is rejected; a four-lane form has then written the lanes before
// the failing one and not touched the later ones. Nothing allocates.

#include <Eigen/Core>
#include <cmath>
#include <cstddef>

#include "gravity/harmonics.hpp"
#include "gravity/potential.hpp"

namespace velmora {

using Lanes = Eigen::Array<double, 4, 1>;
constexpr int kLaneCount = 4;

// Column-major matrix over caller-owned storage: element (i, j) at
// data[i + column_stride * j].
template <class T>
struct ColumnMajorView {
  T* data;
  std::ptrdiff_t column_stride;
  T& operator()(int i, int j) const { return data[i + column_stride * j]; }
};

namespace detail {

template <class Vector>
inline void gather_position(const Vector& position, double* p) {
  p[0] = position[0];
  p[1] = position[1];
  p[2] = position[2];
}

// Turning a Taylor coefficient into a derivative: the product of the
// factorials of the monomial's exponents.
constexpr double factorial_factor(int i, int j) { return i == j ? 2.0 : 1.0; }

constexpr double factorial_factor(int i, int j, int k) {
  return (i == j && j == k) ? 6.0 : (i == j || j == k || i == k) ? 2.0 : 1.0;
}

constexpr int monomial_of(int i) { return monomial_index(i == 0, i == 1, i == 2); }

constexpr int monomial_of(int i, int j) {
  return monomial_index((i == 0) + (j == 0), (i == 1) + (j == 1), (i == 2) + (j == 2));
}

constexpr int monomial_of(int i, int j, int k) {
  return monomial_index((i == 0) + (j == 0) + (k == 0), (i == 1) + (j == 1) + (k == 1),
                        (i == 2) + (j == 2) + (k == 2));
}

}  // namespace detail

// value[i] = dU/dx_i.
template <class Position, class Value>
void evaluate(const Harmonics& h, const Position& position, Value&& value) {
  double p[3];
  detail::gather_position(position, p);
  const TaylorJet1 U = expand_potential<1>(h, p);
  value[0] = U[1];
  value[1] = U[2];
  value[2] = U[3];
}

// value[i] = dU/dx_i, jacobian(i, j) = d2U/dx_i dx_j; written row by row.
template <class Position, class Value, class Jacobian>
void evaluate_jacobian(const Harmonics& h, const Position& position, Value&& value,
                       Jacobian&& jacobian) {
  double p[3];
  detail::gather_position(position, p);
  const TaylorJet2 U = expand_potential<2>(h, p);
  for (int i = 0; i < 3; ++i) {
    value[i] = U[detail::monomial_of(i)];
    for (int j = 0; j < 3; ++j) {
      jacobian(i, j) = detail::factorial_factor(i, j) * U[detail::monomial_of(i, j)];
    }
  }
}

// Adds to the Jacobian readout: adjoint_gradient[i] = sum_j J(i, j) lambda_j
// (fused, from +0.0) and adjoint_hessian(i, j) = sum_k lambda_k d3U/dx_i dx_j dx_k
// (each term rounded, then fused in, from +0.0).
template <class Position, class Value, class Jacobian, class Gradient, class Hessian,
          class Multipliers>
void evaluate_adjoint(const Harmonics& h, const Position& position, Value&& value,
                      Jacobian&& jacobian, Gradient&& adjoint_gradient, Hessian&& adjoint_hessian,
                      const Multipliers& multipliers) {
  double p[3];
  detail::gather_position(position, p);
  const TaylorJet3 U = expand_potential<3>(h, p);
  const double lambda[3] = {multipliers[0], multipliers[1], multipliers[2]};
  for (int i = 0; i < 3; ++i) {
    value[i] = U[detail::monomial_of(i)];
    double gi = 0.0;
    for (int j = 0; j < 3; ++j) {
      const double jij = detail::factorial_factor(i, j) * U[detail::monomial_of(i, j)];
      jacobian(i, j) = jij;
      gi = std::fma(jij, lambda[j], gi);
      double hij = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double t = detail::factorial_factor(i, j, k) * U[detail::monomial_of(i, j, k)];
        hij = std::fma(t, lambda[k], hij);
      }
      adjoint_hessian(i, j) = hij;
    }
    adjoint_gradient[i] = gi;
  }
}

// ---------------------------------------------------------------------------
// Four lanes: lane by lane, each through the all-contiguous form into local
// scratch, then written into its lane before the next lane is evaluated.

template <class Position, class Value>
void evaluate_lanes(const Harmonics& h, const Position& position, Value&& value) {
  for (int l = 0; l < kLaneCount; ++l) {
    const double p[3] = {position[0][l], position[1][l], position[2][l]};
    double v[3];
    h.evaluate(p, v);
    for (int r = 0; r < 3; ++r) value[r][l] = v[r];
  }
}

template <class Position, class Value, class Jacobian>
void evaluate_jacobian_lanes(const Harmonics& h, const Position& position, Value&& value,
                             Jacobian&& jacobian) {
  for (int l = 0; l < kLaneCount; ++l) {
    const double p[3] = {position[0][l], position[1][l], position[2][l]};
    double v[3], J[9];
    h.evaluate_jacobian(p, v, J);
    for (int i = 0; i < 3; ++i) {
      value[i][l] = v[i];
      for (int j = 0; j < 3; ++j) jacobian(i, j)[l] = J[i + 3 * j];
    }
  }
}

template <class Position, class Value, class Jacobian, class Gradient, class Hessian,
          class Multipliers>
void evaluate_adjoint_lanes(const Harmonics& h, const Position& position, Value&& value,
                            Jacobian&& jacobian, Gradient&& adjoint_gradient,
                            Hessian&& adjoint_hessian, const Multipliers& multipliers) {
  for (int l = 0; l < kLaneCount; ++l) {
    const double p[3] = {position[0][l], position[1][l], position[2][l]};
    const double lambda[3] = {multipliers[0][l], multipliers[1][l], multipliers[2][l]};
    double v[3], J[9], g[3], H[9];
    h.evaluate_adjoint(p, v, J, g, H, lambda);
    for (int i = 0; i < 3; ++i) {
      value[i][l] = v[i];
      adjoint_gradient[i][l] = g[i];
      for (int j = 0; j < 3; ++j) {
        jacobian(i, j)[l] = J[i + 3 * j];
        adjoint_hessian(i, j)[l] = H[i + 3 * j];
      }
    }
  }
}

}  // namespace velmora
