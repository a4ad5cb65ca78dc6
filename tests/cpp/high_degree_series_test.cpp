// High degrees near the reference sphere, where the sectoral start of a high
// order underflows while its column matters, and where the polar columns lose
// precision (gravity/high_degree.hpp):
//   - against an independent recursion in long double (exponent range to
//     1e-4951, its own jets), value, Jacobian and adjoint;
//   - against GeographicLib's SphericalHarmonic (Clenshaw summation with
//     scaling), the acceleration, at every latitude;
//   - the plain series' bits wherever nothing would be lost, and the same
//     bits in every form and jet degree.
// Fields are seeded draws (support/cpp/random_field.hpp): Earth-like
// (1e-5/n^2, C(2,0) = -4.84e-4) and Moon-like (2.5e-4/n^2). Degrees 5400 and
// 10800 (gigabytes of coefficients) run only with VELMORA_HUGE_DEGREES=1
// (make test-huge-degrees).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gravity/evaluation.hpp"
#include "gravity/high_degree.hpp"
#include "gravity/potential_series.hpp"
#include "support/cpp/geographiclib_peer.hpp"
#include "support/cpp/random_field.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::same_bits;

// ---- Fields ----------------------------------------------------------------

struct Spectrum {
  const char* name;
  double scale;  // C, S ~ scale / n^2
};
constexpr Spectrum kEarth{"Earth-like", 1e-5};
constexpr Spectrum kMoon{"Moon-like", 2.5e-4};

// Degrees from zero_from on are zero (their draws still taken).
Harmonics draw_field(int degree, const Spectrum& spectrum, int zero_from = -1) {
  return support::spectral_field(
      degree, degree * 7 + (spectrum.scale > 1e-4), [&](double g, int n) {
        return zero_from >= 0 && n >= zero_from ? 0.0 : g * (spectrum.scale / (double(n) * n));
      });
}

// Fields are large: each is drawn once per test program.
const Harmonics& field(int degree, const Spectrum& spectrum) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Harmonics>> fields;
  auto& f = fields[{degree, spectrum.scale > 1e-4}];
  if (!f) f = std::make_unique<Harmonics>(draw_field(degree, spectrum));
  return *f;
}

std::array<double, 3> position_at(double latitude_degrees, double radius) {
  const double phi = latitude_degrees * M_PI / 180, lambda = 0.7;
  return {radius * std::cos(phi) * std::cos(lambda), radius * std::cos(phi) * std::sin(lambda),
          radius * std::sin(phi)};
}

// ---- The reference: the plain recursion in long double ---------------------
//
// Its own jets of degree D (coefficients in the monomial order of
// taylor/taylor_jet.hpp), each product a plain double loop over the exponents,
// 1/r^2 and 1/r by their binomial series: nothing of the library's arithmetic
// but the order of the coefficients.

template <int D>
struct LongJet {
  static constexpr int size = coefficient_count(D);
  std::array<long double, size> c{};
};

// (i, j, k): monomial i times monomial j is monomial k, within degree D.
template <int D>
const std::vector<std::array<int, 3>>& product_terms() {
  static const std::vector<std::array<int, 3>> terms = [] {
    std::vector<std::array<int, 3>> t;
    for (int i = 0; i < LongJet<D>::size; ++i)
      for (int j = 0; j < LongJet<D>::size; ++j) {
        const Exponents& ei = kMonomialExponents[i];
        const Exponents& ej = kMonomialExponents[j];
        if (ei.a + ej.a + ei.b + ej.b + ei.c + ej.c <= D)
          t.push_back({i, j, monomial_index(ei.a + ej.a, ei.b + ej.b, ei.c + ej.c)});
      }
    return t;
  }();
  return terms;
}

template <int D>
LongJet<D> operator*(const LongJet<D>& a, const LongJet<D>& b) {
  LongJet<D> r;
  for (const auto& [i, j, k] : product_terms<D>()) r.c[k] += a.c[i] * b.c[j];
  return r;
}

template <int D>
LongJet<D> combine(long double x, const LongJet<D>& a, long double y, const LongJet<D>& b) {
  LongJet<D> r;
  for (int k = 0; k < LongJet<D>::size; ++k) r.c[k] = x * a.c[k] + y * b.c[k];
  return r;
}

// (r0^2 + d)^p = r0^(2p) sum_k binom(p, k) (d / r0^2)^k, d of no constant term.
template <int D>
LongJet<D> radius_power(const LongJet<D>& r2, long double p) {
  LongJet<D> t = r2;
  const long double r0 = t.c[0];
  t.c[0] = 0;
  for (long double& v : t.c) v /= r0;
  LongJet<D> sum, power;
  power.c[0] = 1;
  long double binomial = 1;
  for (int k = 0; k <= D; ++k) {
    sum = combine(1.0L, sum, binomial, power);
    power = power * t;
    binomial *= (p - k) / (k + 1);
  }
  for (long double& v : sum.c) v *= std::pow(r0, p);
  return sum;
}

template <int D>
LongJet<D> reference_potential(const Harmonics& h, const std::array<double, 3>& p) {
  using Jet = LongJet<D>;
  Jet X, Y, Z;
  X.c[0] = p[0], X.c[1] = 1;
  Y.c[0] = p[1], Y.c[2] = 1;
  Z.c[0] = p[2], Z.c[3] = 1;
  const Jet R2 = combine(1.0L, combine(1.0L, X * X, 1.0L, Y * Y), 1.0L, Z * Z);
  const Jet Q = radius_power(R2, -1.0L), XQ = X * Q, YQ = Y * Q, ZQ = Z * Q;
  Jet Vs = radius_power(R2, -0.5L), Ws, U;
  for (int m = 0; m <= h.order; ++m) {
    const long double lm = m;
    if (m > 0) {
      const long double c = m == 1 ? std::sqrt(3.0L) : std::sqrt((2 * lm + 1) / (2 * lm));
      const Jet V = combine(c, XQ * Vs, -c, YQ * Ws);
      Ws = combine(c, XQ * Ws, c, YQ * Vs);
      Vs = V;
    }
    Jet V1 = Vs, W1 = Ws, V2, W2;
    if (m >= 2) U = combine(1.0L, combine(1.0L, U, h.C(m, m), Vs), h.S(m, m), Ws);
    for (int n = m + 1; n <= h.degree; ++n) {
      const long double ln = n;
      const long double a = std::sqrt((4 * ln * ln - 1) / (ln * ln - lm * lm));
      const long double b = n == m + 1 ? 0
                                       : std::sqrt((2 * ln + 1) * ((ln - 1) * (ln - 1) - lm * lm) /
                                                   ((2 * ln - 3) * (ln * ln - lm * lm)));
      const Jet V = combine(a, ZQ * V1, -b, Q * V2), W = combine(a, ZQ * W1, -b, Q * W2);
      V2 = V1, W2 = W1, V1 = V, W1 = W;
      if (n >= 2) U = combine(1.0L, combine(1.0L, U, h.C(n, m), V1), h.S(n, m), W1);
    }
  }
  return U;
}

// ---- Differences -----------------------------------------------------------

// max |ours - reference| / max |reference| over a block of values.
template <class Reference>
double relative_difference(const double* ours, const Reference* reference, int count) {
  long double worst = 0, size = 0;
  for (int k = 0; k < count; ++k) {
    worst = std::max(worst, std::fabs(ours[k] - static_cast<long double>(reference[k])));
    size = std::max(size, std::fabs(static_cast<long double>(reference[k])));
  }
  return static_cast<double>(worst / size);
}

// |ours - reference| / |reference| for a vector of three.
template <class Reference>
double relative_distance(const double* ours, const Reference* reference) {
  long double d2 = 0, r2 = 0;
  for (int i = 0; i < 3; ++i) {
    const long double r = reference[i];
    d2 += (ours[i] - r) * (ours[i] - r);
    r2 += r * r;
  }
  return static_cast<double>(std::sqrt(d2 / r2));
}

// Value, Jacobian, adjoint gradient and Hessian against the reference jet of
// degree 3 (or the value alone against one of degree 1).
struct Differences {
  double value = 0, jacobian = 0, gradient = 0, hessian = 0;
};

template <int D>
Differences against_reference(const Harmonics& h, const std::array<double, 3>& p) {
  const LongJet<D> U = reference_potential<D>(h, p);
  long double a[3], J[9], g[3] = {}, H[9] = {};
  const double lambda[3] = {0.3, -0.7, 0.5};
  for (int i = 0; i < 3; ++i) {
    a[i] = U.c[1 + i];
    if constexpr (D == 3) {
      for (int j = 0; j < 3; ++j) {
        const int e[3] = {(i == 0) + (j == 0), (i == 1) + (j == 1), (i == 2) + (j == 2)};
        J[i + 3 * j] = U.c[monomial_index(e[0], e[1], e[2])] * (i == j ? 2 : 1);
        g[i] += J[i + 3 * j] * lambda[j];
        for (int k = 0; k < 3; ++k) {
          const int f[3] = {e[0] + (k == 0), e[1] + (k == 1), e[2] + (k == 2)};
          const long double factorials =
              std::tgamma(f[0] + 1.0L) * std::tgamma(f[1] + 1.0L) * std::tgamma(f[2] + 1.0L);
          H[i + 3 * j] += U.c[monomial_index(f[0], f[1], f[2])] * factorials * lambda[k];
        }
      }
    }
  }
  Differences d;
  double value[3], jacobian[9], gradient[3], hessian[9];
  if constexpr (D == 3) {
    h.evaluate_adjoint(p.data(), value, jacobian, gradient, hessian, lambda);
    d.jacobian = relative_difference(jacobian, J, 9);
    d.gradient = relative_difference(gradient, g, 3);
    d.hessian = relative_difference(hessian, H, 9);
  } else {
    h.evaluate(p.data(), value);
  }
  d.value = relative_difference(value, a, 3);
  return d;
}

// ---- Against the long-double reference -------------------------------------

struct ReferenceCase {
  int degree;
  double latitude, radius;
};

void expect_reference_agrees(const ReferenceCase& c, const Spectrum& spectrum, bool adjoint) {
  const Harmonics& h = field(c.degree, spectrum);
  const auto p = position_at(c.latitude, c.radius);
  const Differences d = adjoint ? against_reference<3>(h, p) : against_reference<1>(h, p);
  const std::string where = std::string(spectrum.name) + " N=" + std::to_string(c.degree) +
                            " latitude " + std::to_string(c.latitude) + " r " +
                            std::to_string(c.radius);
  std::printf("%s: value %.2g, Jacobian %.2g, adjoint gradient %.2g, adjoint Hessian %.2g\n",
              where.c_str(), d.value, d.jacobian, d.gradient, d.hessian);
  EXPECT_LE(d.value, 1e-10) << where;
  EXPECT_LE(d.jacobian, 1e-10) << where;
  EXPECT_LE(d.gradient, 1e-10) << where;
  EXPECT_LE(d.hessian, 1e-10) << where;
}

TEST(HighDegreeSeries, AgreesWithLongDoubleAtDegree2700) {
  // Where whole orders were lost (55-75 degrees near the sphere), where
  // nothing is (the equator, the pole), and a little way up; the value
  // alone at most points (the reference's jets of degree 3 take seconds).
  const ReferenceCase values[] = {
      {2700, 55.0, 1.0003}, {2700, 80.0, 0.9966},  {2700, 0.0, 1.0003},
      {2700, -65.0, 1.002}, {2700, -90.0, 1.0003},
  };
  for (const ReferenceCase& c : values) expect_reference_agrees(c, kEarth, false);
  for (const ReferenceCase& c : {ReferenceCase{2700, 60.0, 1.0003}, ReferenceCase{2700, 73.5, 1.0},
                                 ReferenceCase{2700, 89.9, 1.0003}})
    expect_reference_agrees(c, kEarth, true);
  expect_reference_agrees({2700, 72.8, 1.002}, kMoon, true);
}

bool huge_degrees() {
  const char* v = std::getenv("VELMORA_HUGE_DEGREES");
  return v && std::string(v) == "1";
}

TEST(HighDegreeSeries, AgreesWithLongDoubleAtDegrees5400And10800) {
  if (!huge_degrees()) GTEST_SKIP() << "VELMORA_HUGE_DEGREES=1 runs it (make test-huge-degrees)";
  for (int degree : {5400, 10800}) {
    for (double latitude : {30.0, 60.0, 70.0, 80.0, 89.9, 90.0})
      expect_reference_agrees({degree, latitude, 1.0003}, kEarth, false);
    // One point with the Jacobian and adjoint (a minute or more in long double).
    expect_reference_agrees({degree, 65.0, 1.0003}, kEarth, true);
  }
}

// ---- Against GeographicLib ----------------------------------------------------

// Every 2.5 degrees from pole to pole, and the last degree before each pole
// more finely.
const std::vector<double> kLatitudes = [] {
  std::vector<double> l;
  for (double latitude = -90; latitude <= 90; latitude += 2.5) l.push_back(latitude);
  for (double latitude : {89.0, 89.5, 89.9, 89.99, 89.999, 90.0}) {
    l.push_back(latitude);
    l.push_back(-latitude);
  }
  return l;
}();

TEST(HighDegreeSeries, AgreesWithGeographicLibAtEveryLatitude) {
  for (int degree : {360, 900, 1200, 2190}) {
    for (const Spectrum& spectrum : {kEarth, kMoon}) {
      const Harmonics& h = field(degree, spectrum);
      const support::PeerField peer(h);
      double worst = 0, worst_latitude = 0, worst_radius = 0;
      for (double radius : {1.0003, 1.002, 1.05}) {
        for (double latitude : kLatitudes) {
          const auto p = position_at(latitude, radius);
          double ours[3], theirs[3];
          h.evaluate(p.data(), ours);
          // GeographicLib's sum holds the n = 0 and 1 terms, which are zero here.
          peer.harmonic(p[0], p[1], p[2], theirs[0], theirs[1], theirs[2]);
          double d = relative_distance(ours, theirs);
          if (d > 1e-11) {
            // Close to the poles GeographicLib's own rounding can pass 1e-11: there
            // the long-double reference decides, and must find us the closer.
            const LongJet<1> U = reference_potential<1>(h, p);
            const double ours_off = relative_distance(ours, &U.c[1]);
            const double theirs_off = relative_distance(theirs, &U.c[1]);
            std::printf(
                "%s N=%d latitude %g r %g: %.2g from GeographicLib, which is %.2g from "
                "the long-double reference; we are %.2g from it\n",
                spectrum.name, degree, latitude, radius, d, theirs_off, ours_off);
            EXPECT_LT(ours_off, theirs_off);
            d = ours_off;
          }
          if (!(d <= worst)) worst = d, worst_latitude = latitude, worst_radius = radius;
        }
      }
      EXPECT_LE(worst, 1e-11) << spectrum.name << " N=" << degree << ": worst at latitude "
                              << worst_latitude << ", r " << worst_radius;
      std::printf("%s N=%d: worst %.2g at latitude %g, r %g\n", spectrum.name, degree, worst,
                  worst_latitude, worst_radius);
    }
  }
}

// ---- The plain bits, and the same bits in every form -------------------------

// A degree-1500 field whose degree 1500 is all zero runs the high-degree
// series; the same field cut at 1499 runs the plain one. Where no order is
// lost (N = 1500 loses none that matters) and outside the polar cap, the two
// agree to the bit, in every jet degree, at every latitude.
TEST(HighDegreeSeries, KeepsThePlainBitsWhereNothingIsLost) {
  const int degree = high_degree::kMinDegree;
  const Harmonics extended = draw_field(degree, kEarth, degree);
  const Harmonics plain(extended.C.topLeftCorner(degree, degree),
                        extended.S.topLeftCorner(degree, degree), degree - 1, degree - 1);
  const double lambda[3] = {0.3, -0.7, 0.5};
  for (double radius : {0.9966, 1.0003, 1.3}) {
    for (double latitude : {0.0, 30.0, 60.0, 70.0, 80.0, 89.0}) {
      const auto p = position_at(latitude, radius);
      ASSERT_TRUE(high_degree::applies(extended, radius * radius));
      double v[2][3], J[2][9], g[2][3], H[2][9], v1[2][3];
      const Harmonics* records[2] = {&extended, &plain};
      for (int k = 0; k < 2; ++k) {
        records[k]->evaluate(p.data(), v1[k]);
        records[k]->evaluate_adjoint(p.data(), v[k], J[k], g[k], H[k], lambda);
      }
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(same_bits(v1[0][i], v1[1][i])) << "latitude " << latitude << " r " << radius;
        ASSERT_TRUE(same_bits(v[0][i], v[1][i])) << "latitude " << latitude;
        ASSERT_TRUE(same_bits(g[0][i], g[1][i])) << "latitude " << latitude;
      }
      for (int k = 0; k < 9; ++k) {
        ASSERT_TRUE(same_bits(J[0][k], J[1][k])) << "latitude " << latitude << " r " << radius;
        ASSERT_TRUE(same_bits(H[0][k], H[1][k])) << "latitude " << latitude << " r " << radius;
      }
    }
  }
}

// Where orders are lost in plain doubles, and in the polar cap, every form and
// jet degree still gives the scalar bits: the lane forms (four and eight lanes,
// every instruction set here), the reference products, and the value that each
// jet degree carries. Lanes mix positions that need the high-degree series with
// ones that do not (far out), and the axis itself.
TEST(HighDegreeSeries, EveryFormGivesTheSameBits) {
  const Harmonics& h = field(2190, kEarth);
  const std::array<double, 3> points[8] = {position_at(60, 1.0003), position_at(70, 1.0),
                                           position_at(0, 1.0003),  position_at(65, 3.0),
                                           position_at(75, 0.9966), {0.0, 1e-30, 1.0},
                                           position_at(-62, 1.002), position_at(89.99, 1.0003)};
  const double lambda[3] = {0.3, -0.7, 0.5};
  for (const SimdLevel level : testing::available_simd_levels()) {
    LanePack eight[6];
    for (int group = 0; group < 2; ++group) {
      Lanes position[3], multipliers[3], value[3], value2[3], gradient[3], jacobian[9],
          jacobian2[9], hessian[9];
      for (int l = 0; l < 4; ++l)
        for (int r = 0; r < 3; ++r) {
          position[r][l] = points[4 * group + l][r];
          multipliers[r][l] = lambda[r];
        }
      for (int r = 0; r < 3; ++r) eight[3 * group + r] = LanePack::load(position[r].data());
      evaluate(h, position, value, level);
      evaluate_jacobian(h, position, value2, ColumnMajorView<Lanes>{jacobian2, 3}, level);
      evaluate_adjoint(h, position, value, ColumnMajorView<Lanes>{jacobian, 3}, gradient,
                       ColumnMajorView<Lanes>{hessian, 3}, multipliers, level);
      for (int l = 0; l < 4; ++l) {
        const double* p = points[4 * group + l].data();
        double v1[3], v2[3], J2[9], v[3], J[9], g[3], H[9];
        h.evaluate(p, v1);
        h.evaluate_jacobian(p, v2, J2);
        h.evaluate_adjoint(p, v, J, g, H, lambda);
        const TaylorJet3 reference = expand_potential_reference<3>(h, p);
        for (int i = 0; i < 3; ++i) {
          ASSERT_TRUE(same_bits(v1[i], v[i])) << "point " << 4 * group + l;
          ASSERT_TRUE(same_bits(v2[i], v[i])) << "point " << 4 * group + l;
          ASSERT_TRUE(same_bits(reference[1 + i], v[i])) << "point " << 4 * group + l;
          ASSERT_TRUE(same_bits(value[i][l], v[i]));
          ASSERT_TRUE(same_bits(value2[i][l], v[i]));
          ASSERT_TRUE(same_bits(gradient[i][l], g[i]));
        }
        for (int k = 0; k < 9; ++k) {
          ASSERT_TRUE(same_bits(J2[k], J[k])) << "point " << 4 * group + l;
          ASSERT_TRUE(same_bits(jacobian[k][l], J[k]));
          ASSERT_TRUE(same_bits(jacobian2[k][l], J[k]));
          ASSERT_TRUE(same_bits(hessian[k][l], H[k]));
        }
      }
    }
    TaylorJet<1, LanePack> U[2];
    ASSERT_FALSE(expand_potential_eight_lanes(h, eight, U, level))
        << "lanes that need the high-degree series go one by one";
  }
}

}  // namespace
}  // namespace velmora
