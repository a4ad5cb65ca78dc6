#pragma once
// The potential itself as a function of the position: one output, U in units
// of GM/R over degrees 2..N, read off the same jets as the acceleration.
//
//   evaluate           U = c[0] of the degree-1 jet
//   evaluate_jacobian  U, and the 1 x 3 row dU/dx_j = c[1 + j] of the degree-1
//                      jet: the bits of the acceleration's evaluate
//   evaluate_adjoint   U and the row from the degree-2 jet, adjoint gradient
//                      lambda dU/dx_j, adjoint Hessian lambda d2U/dx_i dx_j:
//                      with lambda = 1 the bits of the acceleration's Jacobian
//
// A jet's coefficients of degree at most 1 are the same whichever jet degree
// carries them, so U and the row agree across the three. The adjoint sums
// start from +0.0 and take one fused multiply-add, as the acceleration's do.
// Argument forms and failures are those of gravity/evaluation.hpp.

#include <utility>

#include "gravity/evaluation.hpp"

namespace velmora {

// The record behind potential_function: the coefficient set and the host's
// flag. Valid whenever its Harmonics is.
struct PotentialField {
  explicit PotentialField(Harmonics h) : harmonics(std::move(h)) {}

  bool host_flag = false;  // set only by the host; read by nothing here
  Harmonics harmonics;
};

namespace detail {

template <class T>
struct PotentialReadout {
  T value, row[3], gradient[3], hessian[9];  // hessian column-major
};

template <class T>
PotentialReadout<T> read_potential_adjoint(const TaylorJet<2, T>& U, T lambda) {
  PotentialReadout<T> r;
  r.value = U[0];
  for (int i = 0; i < 3; ++i) {
    r.row[i] = U[monomial_of(i)];
    r.gradient[i] = fused_multiply_add(r.row[i], lambda, T(0.0));
    for (int j = 0; j < 3; ++j) {
      const T hij = factorial_factor(i, j) * U[monomial_of(i, j)];
      r.hessian[i + 3 * j] = fused_multiply_add(hij, lambda, T(0.0));
    }
  }
  return r;
}

}  // namespace detail

template <class Position, class Value>
void evaluate(const PotentialField& f, const Position& position, Value&& value) {
  double p[3];
  detail::gather_position(position, p);
  value[0] = expand_potential<1>(f.harmonics, p)[0];
}

template <class Position, class Value, class Row>
void evaluate_jacobian(const PotentialField& f, const Position& position, Value&& value,
                       Row&& row) {
  double p[3];
  detail::gather_position(position, p);
  const TaylorJet1 U = expand_potential<1>(f.harmonics, p);
  value[0] = U[0];
  for (int j = 0; j < 3; ++j) row(0, j) = U[1 + j];
}

template <class Position, class Value, class Row, class Gradient, class Hessian, class Multipliers>
void evaluate_adjoint(const PotentialField& f, const Position& position, Value&& value, Row&& row,
                      Gradient&& adjoint_gradient, Hessian&& adjoint_hessian,
                      const Multipliers& multipliers) {
  double p[3];
  detail::gather_position(position, p);
  const TaylorJet2 U = expand_potential<2>(f.harmonics, p);
  const auto r = detail::read_potential_adjoint(U, double(multipliers[0]));
  value[0] = r.value;
  for (int j = 0; j < 3; ++j) {
    row(0, j) = r.row[j];
    adjoint_gradient[j] = r.gradient[j];
    for (int i = 0; i < 3; ++i) adjoint_hessian(i, j) = r.hessian[i + 3 * j];
  }
}

// Four lanes: packed while every lane's position passes, otherwise lane by
// lane through the forms above (which then fail at the right lane).
template <class Position, class Value>
void evaluate_lanes(const PotentialField& f, const Position& position, Value&& value) {
  LanePack p[3];
  detail::gather_lanes(position, p);
  TaylorJet<1, LanePack> U;
  if (expand_potential_lanes<1>(f.harmonics, p, U)) {
    detail::store(U[0], value[0]);
    return;
  }
  for (int l = 0; l < kLaneCount; ++l) {
    const double q[3] = {position[0][l], position[1][l], position[2][l]};
    double v[1];
    evaluate(f, q, v);
    value[0][l] = v[0];
  }
}

template <class Position, class Value, class Row>
void evaluate_jacobian_lanes(const PotentialField& f, const Position& position, Value&& value,
                             Row&& row) {
  LanePack p[3];
  detail::gather_lanes(position, p);
  TaylorJet<1, LanePack> U;
  if (expand_potential_lanes<1>(f.harmonics, p, U)) {
    detail::store(U[0], value[0]);
    for (int j = 0; j < 3; ++j) detail::store(U[1 + j], row(0, j));
    return;
  }
  for (int l = 0; l < kLaneCount; ++l) {
    const double q[3] = {position[0][l], position[1][l], position[2][l]};
    double v[1], J[3];
    evaluate_jacobian(f, q, v, ColumnMajorView<double>{J, 1});
    value[0][l] = v[0];
    for (int j = 0; j < 3; ++j) row(0, j)[l] = J[j];
  }
}

template <class Position, class Value, class Row, class Gradient, class Hessian, class Multipliers>
void evaluate_adjoint_lanes(const PotentialField& f, const Position& position, Value&& value,
                            Row&& row, Gradient&& adjoint_gradient, Hessian&& adjoint_hessian,
                            const Multipliers& multipliers) {
  LanePack p[3];
  detail::gather_lanes(position, p);
  TaylorJet<2, LanePack> U;
  if (expand_potential_lanes<2>(f.harmonics, p, U)) {
    const auto r = detail::read_potential_adjoint(U, detail::load(multipliers[0]));
    detail::store(r.value, value[0]);
    for (int j = 0; j < 3; ++j) {
      detail::store(r.row[j], row(0, j));
      detail::store(r.gradient[j], adjoint_gradient[j]);
      for (int i = 0; i < 3; ++i) detail::store(r.hessian[i + 3 * j], adjoint_hessian(i, j));
    }
    return;
  }
  for (int l = 0; l < kLaneCount; ++l) {
    const double q[3] = {position[0][l], position[1][l], position[2][l]};
    const double lambda[1] = {multipliers[0][l]};
    double v[1], J[3], g[3], H[9];
    evaluate_adjoint(f, q, v, ColumnMajorView<double>{J, 1}, g, ColumnMajorView<double>{H, 3},
                     lambda);
    value[0][l] = v[0];
    for (int j = 0; j < 3; ++j) {
      row(0, j)[l] = J[j];
      adjoint_gradient[j][l] = g[j];
      for (int i = 0; i < 3; ++i) adjoint_hessian(i, j)[l] = H[i + 3 * j];
    }
  }
}

}  // namespace velmora
