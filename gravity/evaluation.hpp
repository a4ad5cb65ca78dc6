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
//
// The four-lane forms evaluate the four lanes side by side in AVX registers
// (LanePack): the same operations in the same order in every lane, so each
// lane's bits are those of the scalar form. When any lane's position is
// rejected they go lane by lane instead, which fails at the right lane. They
// run the series of the process's instruction set, or of the SimdLevel passed
// last (tests and benchmarks); every level gives the same bits.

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

// The instruction set of a four-lane form: the process's, unless named.
struct ProcessSimdLevel {};

template <int D>
inline bool expand_lanes(const Harmonics& h, const LanePack* position,
                         TaylorJet<D, LanePack>& potential, ProcessSimdLevel) {
  return expand_potential_lanes<D>(h, position, potential);
}

template <int D>
inline bool expand_lanes(const Harmonics& h, const LanePack* position,
                         TaylorJet<D, LanePack>& potential, SimdLevel level) {
  return expand_potential_lanes<D>(h, position, potential, level);
}

inline LanePack load(const Lanes& packet) { return LanePack::load(packet.data()); }
inline void store(LanePack v, Lanes& packet) { v.store(packet.data()); }

template <class Vector>
inline void gather_lanes(const Vector& packets, LanePack* out) {
  out[0] = load(packets[0]);
  out[1] = load(packets[1]);
  out[2] = load(packets[2]);
}

}  // namespace detail

// The acceleration and its derivatives read off a potential jet, for callers
// that expand the potential themselves (the host's batched operations): the
// factorial factor and the coefficient are multiplied once; the adjoint sums
// start from +0.0 and take one fused multiply-add per term, so every output
// has the bits of the evaluations below. T is double or LanePack.
template <class T>
struct JacobianReadout {
  T value[3], jacobian[9];  // jacobian column-major
};

template <class T>
struct AdjointReadout {
  T value[3], jacobian[9], gradient[3], hessian[9];
};

template <class T>
JacobianReadout<T> read_jacobian(const TaylorJet<2, T>& U) {
  JacobianReadout<T> r;
  for (int i = 0; i < 3; ++i) {
    r.value[i] = U[detail::monomial_of(i)];
    for (int j = 0; j < 3; ++j)
      r.jacobian[i + 3 * j] = detail::factorial_factor(i, j) * U[detail::monomial_of(i, j)];
  }
  return r;
}

template <class T>
AdjointReadout<T> read_adjoint(const TaylorJet<3, T>& U, const T* lambda) {
  AdjointReadout<T> r;
  for (int i = 0; i < 3; ++i) {
    r.value[i] = U[detail::monomial_of(i)];
    T gi(0.0);
    for (int j = 0; j < 3; ++j) {
      const T jij = detail::factorial_factor(i, j) * U[detail::monomial_of(i, j)];
      r.jacobian[i + 3 * j] = jij;
      gi = fused_multiply_add(jij, lambda[j], gi);
      T hij(0.0);
      for (int k = 0; k < 3; ++k) {
        const T t = detail::factorial_factor(i, j, k) * U[detail::monomial_of(i, j, k)];
        hij = fused_multiply_add(t, lambda[k], hij);
      }
      r.hessian[i + 3 * j] = hij;
    }
    r.gradient[i] = gi;
  }
  return r;
}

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
  const auto r = read_jacobian(expand_potential<2>(h, p));
  for (int i = 0; i < 3; ++i) {
    value[i] = r.value[i];
    for (int j = 0; j < 3; ++j) jacobian(i, j) = r.jacobian[i + 3 * j];
  }
}

// Adds to the Jacobian readout: adjoint_gradient[i] = sum_j J(i, j) lambda_j
// and adjoint_hessian(i, j) = sum_k lambda_k d3U/dx_i dx_j dx_k.
template <class Position, class Value, class Jacobian, class Gradient, class Hessian,
          class Multipliers>
void evaluate_adjoint(const Harmonics& h, const Position& position, Value&& value,
                      Jacobian&& jacobian, Gradient&& adjoint_gradient, Hessian&& adjoint_hessian,
                      const Multipliers& multipliers) {
  double p[3];
  detail::gather_position(position, p);
  const TaylorJet3 U = expand_potential<3>(h, p);
  const double lambda[3] = {multipliers[0], multipliers[1], multipliers[2]};
  const auto r = read_adjoint(U, lambda);
  for (int i = 0; i < 3; ++i) {
    value[i] = r.value[i];
    adjoint_gradient[i] = r.gradient[i];
    for (int j = 0; j < 3; ++j) {
      jacobian(i, j) = r.jacobian[i + 3 * j];
      adjoint_hessian(i, j) = r.hessian[i + 3 * j];
    }
  }
}

// ---------------------------------------------------------------------------
// Four lanes, one at a time: each lane through the all-contiguous form into
// local scratch, then written into its lane before the next lane is
// evaluated. This is what the four-lane forms mean; the packed path below
// reproduces it.

namespace detail {

template <class Position, class Value>
void evaluate_lane_by_lane(const Harmonics& h, const Position& position, Value&& value) {
  for (int l = 0; l < kLaneCount; ++l) {
    const double p[3] = {position[0][l], position[1][l], position[2][l]};
    double v[3];
    velmora::evaluate(h, p, v);
    for (int r = 0; r < 3; ++r) value[r][l] = v[r];
  }
}

template <class Position, class Value, class Jacobian>
void evaluate_jacobian_lane_by_lane(const Harmonics& h, const Position& position, Value&& value,
                                    Jacobian&& jacobian) {
  for (int l = 0; l < kLaneCount; ++l) {
    const double p[3] = {position[0][l], position[1][l], position[2][l]};
    double v[3], J[9];
    velmora::evaluate_jacobian(h, p, v, ColumnMajorView<double>{J, 3});
    for (int i = 0; i < 3; ++i) {
      value[i][l] = v[i];
      for (int j = 0; j < 3; ++j) jacobian(i, j)[l] = J[i + 3 * j];
    }
  }
}

template <class Position, class Value, class Jacobian, class Gradient, class Hessian,
          class Multipliers>
void evaluate_adjoint_lane_by_lane(const Harmonics& h, const Position& position, Value&& value,
                                   Jacobian&& jacobian, Gradient&& adjoint_gradient,
                                   Hessian&& adjoint_hessian, const Multipliers& multipliers) {
  for (int l = 0; l < kLaneCount; ++l) {
    const double p[3] = {position[0][l], position[1][l], position[2][l]};
    const double lambda[3] = {multipliers[0][l], multipliers[1][l], multipliers[2][l]};
    double v[3], J[9], g[3], H[9];
    velmora::evaluate_adjoint(h, p, v, ColumnMajorView<double>{J, 3}, g,
                              ColumnMajorView<double>{H, 3}, lambda);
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

}  // namespace detail

template <class Position, class Value, class Simd = detail::ProcessSimdLevel>
void evaluate_lanes(const Harmonics& h, const Position& position, Value&& value, Simd simd = {}) {
  LanePack p[3];
  detail::gather_lanes(position, p);
  TaylorJet<1, LanePack> U;
  if (!detail::expand_lanes<1>(h, p, U, simd)) {
    detail::evaluate_lane_by_lane(h, position, value);
    return;
  }
  for (int r = 0; r < 3; ++r) detail::store(U[1 + r], value[r]);
}

template <class Position, class Value, class Jacobian, class Simd = detail::ProcessSimdLevel>
void evaluate_jacobian_lanes(const Harmonics& h, const Position& position, Value&& value,
                             Jacobian&& jacobian, Simd simd = {}) {
  LanePack p[3];
  detail::gather_lanes(position, p);
  TaylorJet<2, LanePack> U;
  if (!detail::expand_lanes<2>(h, p, U, simd)) {
    detail::evaluate_jacobian_lane_by_lane(h, position, value, jacobian);
    return;
  }
  const auto r = read_jacobian(U);
  for (int i = 0; i < 3; ++i) {
    detail::store(r.value[i], value[i]);
    for (int j = 0; j < 3; ++j) detail::store(r.jacobian[i + 3 * j], jacobian(i, j));
  }
}

template <class Position, class Value, class Jacobian, class Gradient, class Hessian,
          class Multipliers, class Simd = detail::ProcessSimdLevel>
void evaluate_adjoint_lanes(const Harmonics& h, const Position& position, Value&& value,
                            Jacobian&& jacobian, Gradient&& adjoint_gradient,
                            Hessian&& adjoint_hessian, const Multipliers& multipliers,
                            Simd simd = {}) {
  LanePack p[3];
  detail::gather_lanes(position, p);
  TaylorJet<3, LanePack> U;
  if (!detail::expand_lanes<3>(h, p, U, simd)) {
    detail::evaluate_adjoint_lane_by_lane(h, position, value, jacobian, adjoint_gradient,
                                          adjoint_hessian, multipliers);
    return;
  }
  LanePack lambda[3];
  detail::gather_lanes(multipliers, lambda);
  const auto r = read_adjoint(U, lambda);
  for (int i = 0; i < 3; ++i) {
    detail::store(r.value[i], value[i]);
    detail::store(r.gradient[i], adjoint_gradient[i]);
    for (int j = 0; j < 3; ++j) {
      detail::store(r.jacobian[i + 3 * j], jacobian(i, j));
      detail::store(r.hessian[i + 3 * j], adjoint_hessian(i, j));
    }
  }
}

}  // namespace velmora
