#pragma once
// The field in a frame's three evaluations in the argument forms of
// gravity/evaluation.hpp (vectors indexable as v[i], column-major matrices as
// m(i, j), or the same with four-lane elements), so that the host's models
// call them as they call a body-fixed record's. The input is (x, y, z, t):
// the Jacobian is 3 x 4, the adjoint gradient 4 and the Hessian 4 x 4.
//
// Every form gives the bits of the one-position form. Each throws before
// writing any output when its input is rejected (field_in_frame.hpp); a
// four-lane form has then written the lanes before the failing one.

#include <type_traits>

#include "frames/field_in_frame.hpp"
#include "gravity/evaluation.hpp"

namespace velmora {
namespace frames::detail {

template <int Order, class Input, class Lambda, class Write>
void run(const FieldInFrame& f, const Input& input, const Lambda* lambda, Write write) {
  if constexpr (velmora::detail::kLanePositions<Input>) {
    double in[kFrameInputs][kLaneCount], lam[3][kLaneCount] = {};
    for (int r = 0; r < kFrameInputs; ++r)
      for (int l = 0; l < kLaneCount; ++l) in[r][l] = input[r][l];
    if constexpr (Order == 2)
      for (int r = 0; r < 3; ++r)
        for (int l = 0; l < kLaneCount; ++l) lam[r][l] = (*lambda)[r][l];
    FrameReadout out[kLaneCount];
    if (evaluate_in_frame_lanes<Order>(f, in, lam, out)) {
      for (int l = 0; l < kLaneCount; ++l) write(out[l], l);
      return;
    }
    for (int l = 0; l < kLaneCount; ++l) {
      const double x[kFrameInputs] = {in[0][l], in[1][l], in[2][l], in[3][l]};
      const double m[3] = {lam[0][l], lam[1][l], lam[2][l]};
      FrameReadout one;
      evaluate_in_frame<Order>(f, x, m, one);
      write(one, l);
    }
  } else {
    const double x[kFrameInputs] = {input[0], input[1], input[2], input[3]};
    double m[3] = {};
    if constexpr (Order == 2)
      for (int r = 0; r < 3; ++r) m[r] = (*lambda)[r];
    FrameReadout one;
    evaluate_in_frame<Order>(f, x, m, one);
    write(one, -1);
  }
}

// to = from, or lane l of to = from.
template <class To>
void put(To& to, double from, int lane) {
  if constexpr (std::is_same_v<std::decay_t<To>, double>) {
    to = from;
  } else {
    to[lane] = from;
  }
}

}  // namespace frames::detail

template <class Input, class Value>
void evaluate(const frames::FieldInFrame& f, const Input& input, Value&& value) {
  frames::detail::run<0>(f, input, static_cast<const Input*>(nullptr),
                         [&](const frames::FrameReadout& r, int l) {
                           for (int i = 0; i < 3; ++i) frames::detail::put(value[i], r.value[i], l);
                         });
}

template <class Input, class Value, class Jacobian>
void evaluate_jacobian(const frames::FieldInFrame& f, const Input& input, Value&& value,
                       Jacobian&& jacobian) {
  frames::detail::run<1>(f, input, static_cast<const Input*>(nullptr),
                         [&](const frames::FrameReadout& r, int l) {
                           for (int i = 0; i < 3; ++i) {
                             frames::detail::put(value[i], r.value[i], l);
                             for (int j = 0; j < frames::kFrameInputs; ++j)
                               frames::detail::put(jacobian(i, j), r.jacobian[i + 3 * j], l);
                           }
                         });
}

template <class Input, class Value, class Jacobian, class Gradient, class Hessian,
          class Multipliers>
void evaluate_adjoint(const frames::FieldInFrame& f, const Input& input, Value&& value,
                      Jacobian&& jacobian, Gradient&& adjoint_gradient, Hessian&& adjoint_hessian,
                      const Multipliers& multipliers) {
  constexpr int N = frames::kFrameInputs;
  frames::detail::run<2>(f, input, &multipliers, [&](const frames::FrameReadout& r, int l) {
    for (int i = 0; i < 3; ++i) {
      frames::detail::put(value[i], r.value[i], l);
      for (int j = 0; j < N; ++j) frames::detail::put(jacobian(i, j), r.jacobian[i + 3 * j], l);
    }
    for (int i = 0; i < N; ++i) {
      frames::detail::put(adjoint_gradient[i], r.gradient[i], l);
      for (int j = 0; j < N; ++j)
        frames::detail::put(adjoint_hessian(i, j), r.hessian[i + N * j], l);
    }
  });
}

}  // namespace velmora
