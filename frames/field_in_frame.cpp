#include "frames/field_in_frame.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "gravity/potential_series.hpp"

namespace velmora::frames {
namespace {

constexpr int kJet[3] = {1, 2, 3};
using BodyReadout = Readout<Acceleration, double>;

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// One application's rotation, body-fixed position and rotated multipliers.
struct Prepared {
  double R[3][9];  // R, Rd, Rdd: by the caller's time unit, row-major
  double y[3];     // s_p R x
  double mu[3];    // R lambda
};

// R^T v, and M v, for row-major M.
void transposed_times(const double* M, const double* v, double* out) {
  for (int j = 0; j < 3; ++j) out[j] = M[j] * v[0] + M[3 + j] * v[1] + M[6 + j] * v[2];
}
void times(const double* M, const double* v, double* out) {
  for (int i = 0; i < 3; ++i) out[i] = M[3 * i] * v[0] + M[3 * i + 1] * v[1] + M[3 * i + 2] * v[2];
}
// Column-major symmetric 3 x 3 (the body-fixed G and H) times v.
void symmetric_times(const double* S, const double* v, double* out) {
  for (int i = 0; i < 3; ++i) out[i] = S[i] * v[0] + S[i + 3] * v[1] + S[i + 6] * v[2];
}
double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// scale R^T S R into the top-left 3 x 3 of the column-major 4 x 4 (or 3 x 4) `out`.
void congruence(const double* R, const double* S, double scale, double* out, int rows) {
  double SR[9];  // column-major (S R)
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i)
      SR[i + 3 * k] = S[i] * R[k] + S[i + 3] * R[3 + k] + S[i + 6] * R[6 + k];
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      out[j + rows * k] =
          scale * (R[j] * SR[3 * k] + R[3 + j] * SR[1 + 3 * k] + R[6 + j] * SR[2 + 3 * k]);
}

template <int Order>
bool prepare(const FieldInFrame& f, const double* input, const double* lambda, Prepared& p) {
  const double t = input[3] * f.units.time;
  if (!within_span(f.rotation, t)) return false;
  RotationAt at;
  rotation_at(f.rotation, t, Order, at);
  const double T = f.units.time;
  for (int e = 0; e < 9; ++e) {
    p.R[0][e] = at.matrix[0][e];
    if (Order >= 1) p.R[1][e] = at.matrix[1][e] * T;
    if (Order >= 2) p.R[2][e] = at.matrix[2][e] * (T * T);
  }
  double Rx[3];
  times(p.R[0], input, Rx);
  for (int i = 0; i < 3; ++i) p.y[i] = f.units.position * Rx[i];
  if (Order == 2) times(p.R[0], lambda, p.mu);
  return true;
}

// The central term's value, Jacobian and adjoint Hessian, added into `out`.
template <int Order>
void add_central(double mu, const double* x, const double* lambda, FrameReadout& out) {
  const double r2 = dot(x, x);
  const double inv_r2 = 1.0 / r2;
  const double a = -mu * (inv_r2 / std::sqrt(r2));  // -mu / r^3
  for (int i = 0; i < 3; ++i) out.value[i] = out.value[i] + a * x[i];
  if (Order == 0) return;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      const double J = a * ((i == j ? 1.0 : 0.0) - 3.0 * (x[i] * x[j]) * inv_r2);
      out.jacobian[i + 3 * j] = out.jacobian[i + 3 * j] + J;
    }
  if (Order == 1) return;
  const double lx = dot(lambda, x);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      const double sym = (lambda[i] * x[j] + x[i] * lambda[j]) + (i == j ? lx : 0.0);
      const double H = a * (-3.0 * sym * inv_r2 + 15.0 * lx * (x[i] * x[j]) * (inv_r2 * inv_r2));
      out.hessian[i + 4 * j] = out.hessian[i + 4 * j] + H;
    }
}

template <int Order>
void compose(const FieldInFrame& f, const double* x, const double* lambda, const Prepared& p,
             const BodyReadout& body, FrameReadout& out) {
  const double sa = f.units.acceleration, sp = f.units.position;
  const double* R = p.R[0];
  double v[3];
  transposed_times(R, body.value, v);
  for (int i = 0; i < 3; ++i) out.value[i] = sa * v[i];
  if constexpr (Order >= 1) {
    const double* G = body.jacobian;
    const double* Rd = p.R[1];
    congruence(R, G, sa * sp, out.jacobian, 3);
    // df/dt = s_a (Rd^T g + R^T G y')
    double Rdx[3], yd[3], Gyd[3], a1[3], a2[3];
    times(Rd, x, Rdx);
    for (int i = 0; i < 3; ++i) yd[i] = sp * Rdx[i];
    symmetric_times(G, yd, Gyd);
    transposed_times(Rd, body.value, a1);
    transposed_times(R, Gyd, a2);
    for (int i = 0; i < 3; ++i) out.jacobian[i + 9] = sa * (a1[i] + a2[i]);
    if constexpr (Order == 2) {
      const double* H = body.hessian;
      const double* Rdd = p.R[2];
      congruence(R, H, sa * (sp * sp), out.hessian, 4);
      double Gmu[3], mud[3], Gmud[3], Hyd[3], b1[3], b2[3], b3[3];
      symmetric_times(G, p.mu, Gmu);
      times(Rd, lambda, mud);
      symmetric_times(G, mud, Gmud);
      symmetric_times(H, yd, Hyd);
      transposed_times(Rd, Gmu, b1);
      transposed_times(R, Gmud, b2);
      transposed_times(R, Hyd, b3);
      for (int i = 0; i < 3; ++i) {
        const double h = (sa * sp) * ((b1[i] + b2[i]) + b3[i]);
        out.hessian[i + 12] = h;
        out.hessian[3 + 4 * i] = h;
      }
      double Rddx[3], ydd[3], Gydd[3], mudd[3];
      times(Rdd, x, Rddx);
      for (int i = 0; i < 3; ++i) ydd[i] = sp * Rddx[i];
      symmetric_times(G, ydd, Gydd);
      times(Rdd, lambda, mudd);
      out.hessian[15] =
          sa * (((dot(mudd, body.value) + 2.0 * dot(mud, Gyd)) + dot(yd, Hyd)) + dot(p.mu, Gydd));
    }
  }
  if (f.units.central > 0.0) add_central<Order>(f.units.central, x, lambda, out);
  if constexpr (Order == 2) {
    // lambda^T J, one fused multiply-add per row from +0.0, as the body-fixed readout.
    for (int c = 0; c < kFrameInputs; ++c) {
      double g = 0.0;
      for (int r = 0; r < 3; ++r) g = fused_multiply_add(out.jacobian[r + 3 * c], lambda[r], g);
      out.gradient[c] = g;
    }
  }
}

template <int Order>
void read_body(const TaylorJet<kJet[Order], double>& U, const double* mu, BodyReadout& body) {
  if constexpr (Order == 0) {
    read_value(U, body);
  } else if constexpr (Order == 1) {
    read_jacobian(U, body);
  } else {
    read_adjoint(U, mu, body);
  }
}

}  // namespace

FieldInFrame::FieldInFrame(Harmonics harmonics_in, RotationTable rotation_in, FrameUnits units_in)
    : harmonics(std::move(harmonics_in)), rotation(std::move(rotation_in)), units(units_in) {
  if (!positive_finite(units.position) || !positive_finite(units.acceleration) ||
      !positive_finite(units.time) || !(std::isfinite(units.central) && units.central >= 0.0)) {
    throw std::invalid_argument(kInvalidUnitsMessage);
  }
}

template <int Order>
void evaluate_in_frame(const FieldInFrame& f, const double* input, const double* lambda,
                       FrameReadout& out) {
  Prepared p;
  if (!prepare<Order>(f, input, lambda, p)) throw std::invalid_argument(kTimeOutsideSpanMessage);
  BodyReadout body;
  read_body<Order>(expand_potential<kJet[Order]>(f.harmonics, p.y), p.mu, body);
  compose<Order>(f, input, lambda, p, body, out);
}

template <int Order, class Simd>
bool lanes(const FieldInFrame& f, const double (*input)[kLaneCount],
           const double (*lambda)[kLaneCount], FrameReadout* out, Simd simd) {
  constexpr int D = kJet[Order];
  Prepared p[kLaneCount];
  double x[kLaneCount][kFrameInputs], l[kLaneCount][3] = {};
  for (int lane = 0; lane < kLaneCount; ++lane) {
    for (int r = 0; r < kFrameInputs; ++r) x[lane][r] = input[r][lane];
    if (Order == 2)
      for (int r = 0; r < 3; ++r) l[lane][r] = lambda[r][lane];
    if (!prepare<Order>(f, x[lane], l[lane], p[lane])) return false;
  }
  LanePack y[3], mu[3];
  for (int r = 0; r < 3; ++r) {
    alignas(32) double ys[kLaneCount], mus[kLaneCount];
    for (int lane = 0; lane < kLaneCount; ++lane) {
      ys[lane] = p[lane].y[r];
      mus[lane] = p[lane].mu[r];
    }
    y[r] = LanePack::load(ys);
    mu[r] = LanePack::load(mus);
  }
  TaylorJet<D, LanePack> U;
  if (!expand_potential_lanes(f.harmonics, y, U, simd)) return false;
  Readout<Acceleration, LanePack> packed;
  if constexpr (Order == 0) {
    read_value(U, packed);
  } else if constexpr (Order == 1) {
    read_jacobian(U, packed);
  } else {
    read_adjoint(U, mu, packed);
  }
  BodyReadout body[kLaneCount];
  const auto split = [&](const LanePack* from, int count, auto member) {
    for (int k = 0; k < count; ++k) {
      alignas(32) double lanes[kLaneCount];
      from[k].store(lanes);
      for (int lane = 0; lane < kLaneCount; ++lane) (body[lane].*member)[k] = lanes[lane];
    }
  };
  split(packed.value, 3, &BodyReadout::value);
  if (Order >= 1) split(packed.jacobian, 9, &BodyReadout::jacobian);
  if (Order == 2) split(packed.hessian, 9, &BodyReadout::hessian);
  for (int lane = 0; lane < kLaneCount; ++lane)
    compose<Order>(f, x[lane], l[lane], p[lane], body[lane], out[lane]);
  return true;
}

template <int Order>
bool evaluate_in_frame_lanes(const FieldInFrame& f, const double (*input)[kLaneCount],
                             const double (*lambda)[kLaneCount], FrameReadout* out,
                             ProcessSimdLevel simd) {
  return lanes<Order>(f, input, lambda, out, simd);
}

template <int Order>
bool evaluate_in_frame_lanes(const FieldInFrame& f, const double (*input)[kLaneCount],
                             const double (*lambda)[kLaneCount], FrameReadout* out,
                             SimdLevel level) {
  return lanes<Order>(f, input, lambda, out, level);
}

#define VELMORA_FRAME_ORDER(Order)                                                               \
  template void evaluate_in_frame<Order>(const FieldInFrame&, const double*, const double*,      \
                                         FrameReadout&);                                         \
  template bool evaluate_in_frame_lanes<Order>(const FieldInFrame&, const double(*)[kLaneCount], \
                                               const double(*)[kLaneCount], FrameReadout*,       \
                                               ProcessSimdLevel);                                \
  template bool evaluate_in_frame_lanes<Order>(const FieldInFrame&, const double(*)[kLaneCount], \
                                               const double(*)[kLaneCount], FrameReadout*,       \
                                               SimdLevel);
VELMORA_FRAME_ORDER(0)
VELMORA_FRAME_ORDER(1)
VELMORA_FRAME_ORDER(2)
#undef VELMORA_FRAME_ORDER

}  // namespace velmora::frames
