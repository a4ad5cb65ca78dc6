#pragma once
// The field in inertial axes: a function of the inertial position x and the
// time t, both in the caller's units, whose body-fixed field is a Harmonics
// record and whose body turns by a RotationTable:
//
//   f(x, t) = s_a R(T t)^T g(y) + central(x),    y = s_p R(T t) x,
//
// g the record's acceleration (units of R and GM/R^2), s_p the caller's length
// in reference radii, s_a GM/R^2 in the caller's acceleration unit, T the
// caller's time unit in seconds, central(x) = -mu x / |x|^3 or nothing. With
// Rd, Rdd the derivatives of R(T t) by t, G = dg/dy, and for multipliers
// lambda: mu = R lambda, H = sum_r mu_r d2 g_r / dy2 (one body-fixed adjoint
// evaluation gives g, G and H), y' = s_p Rd x, y'' = s_p Rdd x:
//
//   df/dx       = s_a s_p R^T G R
//   df/dt       = s_a (Rd^T g + R^T G y')
//   d2/dx2      = s_a s_p^2 R^T H R
//   d2/dx dt    = s_a s_p (Rd^T G mu + R^T G Rd lambda + R^T H y')
//   d2/dt2      = s_a ((Rdd lambda).g + 2 (Rd lambda).G y' + y'.H y' + mu.G y'')
//
// of lambda . f, plus the central term's x derivatives. The inputs are
// (x, y, z, t), so the Jacobian is 3 x 4 and the adjoint Hessian 4 x 4.
// Every result is a fixed sequence of roundings over the body-fixed
// evaluation's bits, which are the same in every form and at every
// instruction set; the four-lane form gives each lane the bits of the
// one-position form.

#include "frames/rotation_table.hpp"
#include "gravity/harmonics.hpp"
#include "gravity/output_kinds.hpp"
#include "gravity/simd_level.hpp"
#include "taylor/lane_pack.hpp"

namespace velmora::frames {

inline constexpr const char* kInvalidUnitsMessage = "Invalid units for a field in a frame";
inline constexpr int kFrameInputs = 4;  // x, y, z, t

struct FrameUnits {
  double position;      // s_p: the caller's length unit in reference radii
  double acceleration;  // s_a: GM/R^2 in the caller's length per time unit squared
  double time;          // T: the caller's time unit in TT seconds
  double central;       // mu in the caller's units; 0: no central term
};

struct FieldInFrame {
  using Kind = Acceleration;

  // Takes both over. Throws std::invalid_argument(kInvalidUnitsMessage) when
  // a scale is not finite and positive (central: finite, positive or zero).
  FieldInFrame(Harmonics harmonics, RotationTable rotation, FrameUnits units);

  bool host_flag = false;  // set only by the host; read by nothing here
  Harmonics harmonics;
  RotationTable rotation;
  FrameUnits units;
};

// What an evaluation of order 0 (value), 1 (with the Jacobian) or 2 (with
// the adjoint gradient and Hessian) gives; matrices column-major.
struct FrameReadout {
  double value[3];
  double jacobian[3 * kFrameInputs];
  double gradient[kFrameInputs];
  double hessian[kFrameInputs * kFrameInputs];
};

// At input (x, y, z, t); lambda (3) for order 2. Throws
// std::invalid_argument with kTimeOutsideSpanMessage for a time outside the
// rotation's span (NaN included), or with kInvalidRadiusMessage for a
// position the body-fixed field rejects, before writing anything. Allocates
// nothing.
template <int Order>
void evaluate_in_frame(const FieldInFrame& field, const double* input, const double* lambda,
                       FrameReadout& out);

// Four applications side by side: input[r][l] is input r of lane l, lambda
// likewise. Returns false, having written nothing, when any lane would throw
// or runs the body-fixed high-degree series; the caller then goes lane by
// lane, which fails at the right lane. The body-fixed series runs at the
// process's instruction set, or at `level`; every level gives the same bits.
template <int Order>
bool evaluate_in_frame_lanes(const FieldInFrame& field, const double (*input)[kLaneCount],
                             const double (*lambda)[kLaneCount], FrameReadout* out,
                             ProcessSimdLevel = {});
template <int Order>
bool evaluate_in_frame_lanes(const FieldInFrame& field, const double (*input)[kLaneCount],
                             const double (*lambda)[kLaneCount], FrameReadout* out,
                             SimdLevel level);

}  // namespace velmora::frames
