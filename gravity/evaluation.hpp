#pragma once
// The three evaluations of a record, written once over its output kind
// (output_kinds.hpp) and over their argument types:
//
//  - vectors: anything indexable as v[i] (a pointer to 3 doubles, an Eigen
//    vector or Ref);
//  - matrices: anything addressable as m(i, j), column-major (an Eigen Ref
//    with an outer stride, or ColumnMajorView over a pointer and a stride);
//  - four lanes: the same shapes with Lanes (Eigen::Array<double, 4, 1>)
//    elements; lane l of every packet is one independent evaluation. The
//    element type of the position chooses the form.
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
#include <cstddef>
#include <type_traits>
#include <utility>

#include "gravity/harmonics.hpp"
#include "gravity/output_kinds.hpp"
#include "gravity/potential_series.hpp"

namespace velmora {

using Lanes = Eigen::Array<double, kLaneCount, 1>;

// Column-major matrix over caller-owned storage: element (i, j) at
// data[i + column_stride * j].
template <class T>
struct ColumnMajorView {
  T* data;
  std::ptrdiff_t column_stride;
  T& operator()(int i, int j) const { return data[i + column_stride * j]; }
};

namespace detail {

// Whether a position's elements are four-lane packets.
template <class Position>
constexpr bool kLanePositions =
    std::is_same_v<std::decay_t<decltype(std::declval<const Position&>()[0])>, Lanes>;

template <class Vector>
inline void gather_position(const Vector& position, double* p) {
  p[0] = position[0];
  p[1] = position[1];
  p[2] = position[2];
}

template <int Count, class Vector>
inline void load_packets(const Vector& packets, LanePack* out) {
  for (int r = 0; r < Count; ++r) out[r] = LanePack::load(packets[r].data());
}

inline void store(LanePack v, Lanes& packet) { v.store(packet.data()); }

}  // namespace detail

// ---------------------------------------------------------------------------
// One position, or four lanes packed: the jet of the kind's degree, its
// readout, and the outputs written row by row.
//
// A four-lane form that cannot go packed (a lane's position is rejected, or
// runs the high-degree series) goes lane by lane: each lane through the
// one-position form into local scratch, then into its lane before the next
// lane is evaluated. That is what the four-lane forms mean; the packed path
// reproduces it.

template <class Record, class Position, class Value, class Simd = ProcessSimdLevel>
void evaluate(const Record& record, const Position& position, Value&& value, Simd simd = {}) {
  using Kind = KindOf<Record>;
  Readout<Kind, double> one;
  if constexpr (detail::kLanePositions<Position>) {
    LanePack p[3];
    detail::load_packets<3>(position, p);
    TaylorJet<kValueJet<Kind>, LanePack> U;
    if (expand_potential_lanes(coefficients(record), p, U, simd)) {
      Readout<Kind, LanePack> r;
      read_value(U, r);
      for (int i = 0; i < Kind::kRows; ++i) detail::store(r.value[i], value[i]);
      return;
    }
    for (int l = 0; l < kLaneCount; ++l) {
      const double q[3] = {position[0][l], position[1][l], position[2][l]};
      evaluate(record, q, one.value);
      for (int i = 0; i < Kind::kRows; ++i) value[i][l] = one.value[i];
    }
  } else {
    double p[3];
    detail::gather_position(position, p);
    read_value(expand_potential<kValueJet<Kind>>(coefficients(record), p), one);
    for (int i = 0; i < Kind::kRows; ++i) value[i] = one.value[i];
  }
}

template <class Record, class Position, class Value, class Jacobian, class Simd = ProcessSimdLevel>
void evaluate_jacobian(const Record& record, const Position& position, Value&& value,
                       Jacobian&& jacobian, Simd simd = {}) {
  using Kind = KindOf<Record>;
  constexpr int R = Kind::kRows;
  Readout<Kind, double> one;
  if constexpr (detail::kLanePositions<Position>) {
    LanePack p[3];
    detail::load_packets<3>(position, p);
    TaylorJet<kJacobianJet<Kind>, LanePack> U;
    if (expand_potential_lanes(coefficients(record), p, U, simd)) {
      Readout<Kind, LanePack> r;
      read_jacobian(U, r);
      for (int i = 0; i < R; ++i) {
        detail::store(r.value[i], value[i]);
        for (int j = 0; j < 3; ++j) detail::store(r.jacobian[i + R * j], jacobian(i, j));
      }
      return;
    }
    for (int l = 0; l < kLaneCount; ++l) {
      const double q[3] = {position[0][l], position[1][l], position[2][l]};
      evaluate_jacobian(record, q, one.value, ColumnMajorView<double>{one.jacobian, R});
      for (int i = 0; i < R; ++i) {
        value[i][l] = one.value[i];
        for (int j = 0; j < 3; ++j) jacobian(i, j)[l] = one.jacobian[i + R * j];
      }
    }
  } else {
    double p[3];
    detail::gather_position(position, p);
    read_jacobian(expand_potential<kJacobianJet<Kind>>(coefficients(record), p), one);
    for (int i = 0; i < R; ++i) {
      value[i] = one.value[i];
      for (int j = 0; j < 3; ++j) jacobian(i, j) = one.jacobian[i + R * j];
    }
  }
}

// `multipliers` holds one multiplier per output row.
template <class Record, class Position, class Value, class Jacobian, class Gradient, class Hessian,
          class Multipliers, class Simd = ProcessSimdLevel>
void evaluate_adjoint(const Record& record, const Position& position, Value&& value,
                      Jacobian&& jacobian, Gradient&& adjoint_gradient, Hessian&& adjoint_hessian,
                      const Multipliers& multipliers, Simd simd = {}) {
  using Kind = KindOf<Record>;
  constexpr int R = Kind::kRows;
  Readout<Kind, double> one;
  if constexpr (detail::kLanePositions<Position>) {
    LanePack p[3];
    detail::load_packets<3>(position, p);
    TaylorJet<kAdjointJet<Kind>, LanePack> U;
    if (expand_potential_lanes(coefficients(record), p, U, simd)) {
      LanePack lambda[R];
      detail::load_packets<R>(multipliers, lambda);
      Readout<Kind, LanePack> r;
      read_adjoint(U, lambda, r);
      for (int i = 0; i < R; ++i) {
        detail::store(r.value[i], value[i]);
        for (int j = 0; j < 3; ++j) detail::store(r.jacobian[i + R * j], jacobian(i, j));
      }
      for (int i = 0; i < 3; ++i) {
        detail::store(r.gradient[i], adjoint_gradient[i]);
        for (int j = 0; j < 3; ++j) detail::store(r.hessian[i + 3 * j], adjoint_hessian(i, j));
      }
      return;
    }
    for (int l = 0; l < kLaneCount; ++l) {
      const double q[3] = {position[0][l], position[1][l], position[2][l]};
      double lambda[R];
      for (int i = 0; i < R; ++i) lambda[i] = multipliers[i][l];
      evaluate_adjoint(record, q, one.value, ColumnMajorView<double>{one.jacobian, R}, one.gradient,
                       ColumnMajorView<double>{one.hessian, 3}, lambda);
      for (int i = 0; i < R; ++i) {
        value[i][l] = one.value[i];
        for (int j = 0; j < 3; ++j) jacobian(i, j)[l] = one.jacobian[i + R * j];
      }
      for (int i = 0; i < 3; ++i) {
        adjoint_gradient[i][l] = one.gradient[i];
        for (int j = 0; j < 3; ++j) adjoint_hessian(i, j)[l] = one.hessian[i + 3 * j];
      }
    }
  } else {
    double p[3];
    detail::gather_position(position, p);
    double lambda[R];
    for (int i = 0; i < R; ++i) lambda[i] = multipliers[i];
    read_adjoint(expand_potential<kAdjointJet<Kind>>(coefficients(record), p), lambda, one);
    for (int i = 0; i < R; ++i) {
      value[i] = one.value[i];
      for (int j = 0; j < 3; ++j) jacobian(i, j) = one.jacobian[i + R * j];
    }
    for (int i = 0; i < 3; ++i) {
      adjoint_gradient[i] = one.gradient[i];
      for (int j = 0; j < 3; ++j) adjoint_hessian(i, j) = one.hessian[i + 3 * j];
    }
  }
}

}  // namespace velmora
