#include "frames/sin_cos.hpp"

#include <cmath>
#include <limits>

namespace velmora::frames {
namespace {

// 2/pi, and pi/2 = p1 + p2 + p3 + p3t with p1..p3 of 33 significant bits;
// p1t and p2t are the tails after one and two parts.
constexpr double kTwoOverPi = 6.36619772367581382433e-01;
constexpr double kPio2_1 = 1.57079632673412561417e+00;
constexpr double kPio2_1t = 6.07710050650619224932e-11;
constexpr double kPio2_2 = 6.07710050630396597660e-11;
constexpr double kPio2_2t = 2.02226624879595063154e-21;
constexpr double kPio2_3 = 2.02226624871116645580e-21;
constexpr double kPio2_3t = 8.47842766036889956997e-32;

// sin(x + y) for |x| <= pi/4, y the tail of x: x + x^3 (S1 + x^2 r(x^2)).
double kernel_sin(double x, double y) {
  constexpr double S1 = -1.66666666666666324348e-01;
  constexpr double S2 = 8.33333333332248946124e-03;
  constexpr double S3 = -1.98412698298579493134e-04;
  constexpr double S4 = 2.75573137070700676789e-06;
  constexpr double S5 = -2.50507602534068634195e-08;
  constexpr double S6 = 1.58969099521155010221e-10;
  const double z = x * x;
  const double v = z * x;
  const double r = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
  return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

// cos(x + y) for |x| <= pi/4: 1 - x^2/2 + x^4 r(x^2), the 1 - x^2/2 part
// carried with its rounding error.
double kernel_cos(double x, double y) {
  constexpr double C1 = 4.16666666666666019037e-02;
  constexpr double C2 = -1.38888888888741095749e-03;
  constexpr double C3 = 2.48015872894767294178e-05;
  constexpr double C4 = -2.75573143513906633035e-07;
  constexpr double C5 = 2.08757232129817482790e-09;
  constexpr double C6 = -1.13596475577881948265e-11;
  const double z = x * x;
  const double w = z * z;
  const double r = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
  const double hz = 0.5 * z;
  const double one_minus_hz = 1.0 - hz;
  return one_minus_hz + (((1.0 - one_minus_hz) - hz) + (z * r - x * y));
}

}  // namespace

void sin_cos(double x, double& s, double& c) {
  if (!(std::fabs(x) <= kSinCosLimit)) {
    s = c = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  if (std::fabs(x) <= 0.7853981633974483) {  // pi/4: no reduction (and -0.0 kept)
    s = kernel_sin(x, 0.0);
    c = kernel_cos(x, 0.0);
    return;
  }
  const double k = std::nearbyint(x * kTwoOverPi);
  // Cody and Waite's reduction, each product k p_i exact; a second and third
  // part only where x - k p1 cancels that many bits (as fdlibm decides it).
  const int exponent = std::ilogb(x);
  double r = x - k * kPio2_1;
  double w = k * kPio2_1t;
  double y0 = r - w;
  if (exponent - std::ilogb(y0) > 16) {
    double t = r;
    w = k * kPio2_2;
    r = t - w;
    w = k * kPio2_2t - ((t - r) - w);
    y0 = r - w;
    if (exponent - std::ilogb(y0) > 49) {
      t = r;
      w = k * kPio2_3;
      r = t - w;
      w = k * kPio2_3t - ((t - r) - w);
      y0 = r - w;
    }
  }
  const double y1 = (r - y0) - w;
  const double sr = kernel_sin(y0, y1);
  const double cr = kernel_cos(y0, y1);
  switch (static_cast<long>(k) & 3) {
    case 0:
      s = sr;
      c = cr;
      break;
    case 1:
      s = cr;
      c = -sr;
      break;
    case 2:
      s = -sr;
      c = -cr;
      break;
    default:
      s = -cr;
      c = sr;
      break;
  }
}

}  // namespace velmora::frames
