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

// How an evaluation reads its inputs and writes its outputs: at one position,
// four lanes packed, or lane l of four-lane packets.
struct OnePosition {
  using T = double;
  template <class Vector>
  double get(const Vector& v, int r) const {
    return v[r];
  }
  template <class To>
  void put(To& to, double from) const {
    to = from;
  }
};

struct Packed {
  using T = LanePack;
  template <class Vector>
  LanePack get(const Vector& v, int r) const {
    return LanePack::load(v[r].data());
  }
  void put(Lanes& to, LanePack from) const { from.store(to.data()); }
};

struct OneLane {
  using T = double;
  int l;
  template <class Vector>
  double get(const Vector& v, int r) const {
    return v[r][l];
  }
  void put(Lanes& to, double from) const { to[l] = from; }
};

// The caller's outputs of each evaluation: the jet degree it needs, its
// multipliers (one per output row, adjoint only), its readout, and where the
// readout goes, written row by row.
template <class Value>
struct ValueOutputs {
  template <class Kind>
  static constexpr int kJet = kValueJet<Kind>;
  Value& value;

  template <class Kind, class Form>
  void gather_multipliers(Form, typename Form::T*) const {}
  template <class Kind, int D, class T>
  static void read(const TaylorJet<D, T>& U, const T*, Readout<Kind, T>& r) {
    read_value(U, r);
  }
  template <class Kind, class Form>
  void write(const Readout<Kind, typename Form::T>& r, Form form) const {
    for (int i = 0; i < Kind::kRows; ++i) form.put(value[i], r.value[i]);
  }
};

template <class Value, class Jacobian>
struct JacobianOutputs : ValueOutputs<Value> {
  template <class Kind>
  static constexpr int kJet = kJacobianJet<Kind>;
  Jacobian& jacobian;

  template <class Kind, int D, class T>
  static void read(const TaylorJet<D, T>& U, const T*, Readout<Kind, T>& r) {
    read_jacobian(U, r);
  }
  template <class Kind, class Form>
  void write(const Readout<Kind, typename Form::T>& r, Form form) const {
    for (int i = 0; i < Kind::kRows; ++i) {
      form.put(this->value[i], r.value[i]);
      for (int j = 0; j < 3; ++j) form.put(jacobian(i, j), r.jacobian[i + Kind::kRows * j]);
    }
  }
};

template <class Value, class Jacobian, class Gradient, class Hessian, class Multipliers>
struct AdjointOutputs {
  template <class Kind>
  static constexpr int kJet = kAdjointJet<Kind>;
  Value& value;
  Jacobian& jacobian;
  Gradient& adjoint_gradient;
  Hessian& adjoint_hessian;
  const Multipliers& multipliers;

  template <class Kind, class Form>
  void gather_multipliers(Form form, typename Form::T* lambda) const {
    for (int i = 0; i < Kind::kRows; ++i) lambda[i] = form.get(multipliers, i);
  }
  template <class Kind, int D, class T>
  static void read(const TaylorJet<D, T>& U, const T* lambda, Readout<Kind, T>& r) {
    read_adjoint(U, lambda, r);
  }
  template <class Kind, class Form>
  void write(const Readout<Kind, typename Form::T>& r, Form form) const {
    JacobianOutputs<Value, Jacobian>{{value}, jacobian}.write(r, form);
    for (int i = 0; i < 3; ++i) {
      form.put(adjoint_gradient[i], r.gradient[i]);
      for (int j = 0; j < 3; ++j) form.put(adjoint_hessian(i, j), r.hessian[i + 3 * j]);
    }
  }
};

// The readout of U into `outputs`, in `form`.
template <class Kind, class Outputs, int D, class Form>
void read_into(const TaylorJet<D, typename Form::T>& U, const Outputs& outputs, Form form) {
  typename Form::T lambda[Kind::kRows];
  outputs.template gather_multipliers<Kind>(form, lambda);
  Readout<Kind, typename Form::T> r;
  Outputs::read(U, lambda, r);
  outputs.write(r, form);
}

// One evaluation, written once. A four-lane form that cannot go packed (a
// lane's position is rejected, or runs the high-degree series) goes lane by
// lane, each lane through the one-position series and into its lane before
// the next lane is evaluated: that is what the four-lane forms mean, and the
// packed path reproduces it.
template <class Record, class Position, class Outputs, class Simd>
void run(const Record& record, const Position& position, const Outputs& outputs, Simd simd) {
  using Kind = KindOf<Record>;
  constexpr int D = Outputs::template kJet<Kind>;
  const Harmonics& h = coefficients(record);
  if constexpr (kLanePositions<Position>) {
    const Packed packed;
    const LanePack p[3] = {packed.get(position, 0), packed.get(position, 1),
                           packed.get(position, 2)};
    TaylorJet<D, LanePack> U;
    if (expand_potential_lanes(h, p, U, simd)) {
      read_into<Kind>(U, outputs, packed);
      return;
    }
    for (int l = 0; l < kLaneCount; ++l) {
      const OneLane lane{l};
      const double q[3] = {lane.get(position, 0), lane.get(position, 1), lane.get(position, 2)};
      read_into<Kind>(expand_potential<D>(h, q), outputs, lane);
    }
  } else {
    const double q[3] = {position[0], position[1], position[2]};
    read_into<Kind>(expand_potential<D>(h, q), outputs, OnePosition{});
  }
}

}  // namespace detail

// value[r]: the kind's output rows.
template <class Record, class Position, class Value, class Simd = ProcessSimdLevel>
void evaluate(const Record& record, const Position& position, Value&& value, Simd simd = {}) {
  detail::run(record, position, detail::ValueOutputs<Value>{value}, simd);
}

// With jacobian(r, j) = d/dx_j of row r.
template <class Record, class Position, class Value, class Jacobian, class Simd = ProcessSimdLevel>
void evaluate_jacobian(const Record& record, const Position& position, Value&& value,
                       Jacobian&& jacobian, Simd simd = {}) {
  detail::run(record, position, detail::JacobianOutputs<Value, Jacobian>{{value}, jacobian}, simd);
}

// With the adjoint gradient and Hessian for `multipliers`, one per output row
// (output_kinds.hpp).
template <class Record, class Position, class Value, class Jacobian, class Gradient, class Hessian,
          class Multipliers, class Simd = ProcessSimdLevel>
void evaluate_adjoint(const Record& record, const Position& position, Value&& value,
                      Jacobian&& jacobian, Gradient&& adjoint_gradient, Hessian&& adjoint_hessian,
                      const Multipliers& multipliers, Simd simd = {}) {
  detail::run(record, position,
              detail::AdjointOutputs<Value, Jacobian, Gradient, Hessian, Multipliers>{
                  value, jacobian, adjoint_gradient, adjoint_hessian, multipliers},
              simd);
}

}  // namespace velmora
