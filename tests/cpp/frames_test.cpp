// The rotating frame: the fixed-rounding sin and cos, the rotation table
// against closed forms, and the field in inertial axes against the
// body-fixed field, its own four-lane form and central differences.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames/field_in_frame.hpp"
#include "frames/rotation_table.hpp"
#include "frames/sin_cos.hpp"
#include "test_support.hpp"

namespace velmora::frames {
namespace {

using testing::same_bits;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance in units in the last place of `exact`.
double ulps(double value, long double exact) {
  const double e = static_cast<double>(exact);
  const double ulp = std::nextafter(std::fabs(e), kInf) - std::fabs(e);
  return static_cast<double>(std::fabs(static_cast<long double>(value) - exact) / ulp);
}

TEST(SinCos, WithinOneUlpOfLongDoubleOverTheAngleRange) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> wide(-kSinCosLimit, kSinCosLimit), narrow(-4.0, 4.0);
  std::uniform_real_distribution<double> exponent(-30.0, 0.0);
  double worst = 0.0;
  for (int i = 0; i < 300000; ++i) {
    const double x = i % 3 == 0 ? wide(rng) : i % 3 == 1 ? narrow(rng) : std::exp2(exponent(rng));
    double s, c;
    sin_cos(x, s, c);
    worst = std::max({worst, ulps(s, sinl(static_cast<long double>(x))),
                      ulps(c, cosl(static_cast<long double>(x)))});
  }
  EXPECT_LT(worst, 1.0);
}

TEST(SinCos, QuadrantsSignsAndRefusals) {
  double s, c;
  sin_cos(0.0, s, c);
  EXPECT_TRUE(same_bits(s, 0.0));
  EXPECT_TRUE(same_bits(c, 1.0));
  sin_cos(-0.0, s, c);
  EXPECT_TRUE(same_bits(s, -0.0));
  for (const double bad : {kNaN, kInf, -kInf, 2.0 * kSinCosLimit}) {
    sin_cos(bad, s, c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c)) << bad;
  }
}

// theta0 + rate t about the pole of `inner`, in `pieces` pieces of degree 3
// whose angle residual is `wobble` tau^3 (so the pieces are not trivial).
RotationTable uniform_table(double span, int pieces, double theta0, double rate,
                            const double* inner, const double* outer, double wobble = 0.0) {
  std::vector<double> edges(pieces + 1);
  for (int p = 0; p <= pieces; ++p) edges[p] = span * p / pieces;
  const int n = 4;
  std::vector<double> O(pieces * 9 * n, 0.0), I(pieces * 9 * n, 0.0), c(pieces * n, 0.0);
  for (int p = 0; p < pieces; ++p) {
    for (int e = 0; e < 9; ++e) {
      O[(p * 9 + e) * n] = outer[e];
      I[(p * 9 + e) * n] = inner[e];
    }
    // tau^3 = (3 T1 + T3) / 4
    c[p * n + 1] = 0.75 * wobble;
    c[p * n + 3] = 0.25 * wobble;
  }
  return RotationTable(edges, theta0, rate, 3, O, c, I);
}

constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

void r1(double a, double* M) {
  const double c = std::cos(a), s = std::sin(a);
  const double m[9] = {1, 0, 0, 0, c, s, 0, -s, c};
  std::memcpy(M, m, sizeof m);
}

void multiply(const double* A, const double* B, double* out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
}

TEST(RotationTable, UniformRotationAndItsDerivativesMatchTheClosedForm) {
  double inner[9], outer[9];
  r1(0.4, inner);
  r1(-1e-3, outer);
  const double rate = 7.292115e-5, theta0 = 1.25, span = 3 * 86400.0;
  const RotationTable table = uniform_table(span, 5, theta0, rate, inner, outer);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, span);
  for (int i = 0; i < 200; ++i) {
    const double t = i == 0 ? 0.0 : i == 1 ? span : u(rng);
    RotationAt at;
    rotation_at(table, t, 2, at);
    const double th = theta0 + rate * t, c = std::cos(th), s = std::sin(th);
    const double R3[3][9] = {
        {c, s, 0, -s, c, 0, 0, 0, 1},
        {-s * rate, c * rate, 0, -c * rate, -s * rate, 0, 0, 0, 0},
        {-c * rate * rate, -s * rate * rate, 0, s * rate * rate, -c * rate * rate, 0, 0, 0, 0}};
    for (int k = 0; k < 3; ++k) {
      double OR[9], expected[9];
      multiply(outer, R3[k], OR);
      multiply(OR, inner, expected);
      const double scale = std::pow(rate, k);
      for (int e = 0; e < 9; ++e)
        EXPECT_NEAR(at.matrix[k][e], expected[e], 4e-15 * scale) << "t " << t << " k " << k;
    }
  }
}

TEST(RotationTable, DerivativesOfTheAngleResidualMatchCentralDifferences) {
  const RotationTable table = uniform_table(1000.0, 3, 0.5, 1e-3, kIdentity, kIdentity, 2e-3);
  for (const double t : {10.0, 333.0, 500.0, 990.0}) {
    RotationAt at, plus, minus;
    const double h = 1e-2;
    rotation_at(table, t, 2, at);
    rotation_at(table, t + h, 1, plus);
    rotation_at(table, t - h, 1, minus);
    for (int e = 0; e < 9; ++e) {
      EXPECT_NEAR(at.matrix[1][e], (plus.matrix[0][e] - minus.matrix[0][e]) / (2 * h), 1e-9);
      EXPECT_NEAR(at.matrix[2][e], (plus.matrix[1][e] - minus.matrix[1][e]) / (2 * h), 1e-9);
    }
  }
}

TEST(RotationTable, RefusesTablesThatDoNotFitAndTimesOutsideTheSpan) {
  const std::vector<double> O(9 * 2, 0.0), c(2, 0.0);
  struct Case {
    const char* what;
    std::vector<double> edges;
    double theta0, rate;
    int degree;
    std::vector<double> outer, angle;
  };
  // clang-format off
  const Case cases[] = {
      {"one edge",           {0.0},            0, 0, 1, O, c},
      {"not from zero",      {1.0, 2.0},       0, 0, 1, O, c},
      {"not increasing",     {0.0, 0.0},       0, 0, 1, O, c},
      {"NaN edge",           {0.0, kNaN},       0, 0, 1, O, c},
      {"sizes",              {0.0, 1.0},       0, 0, 2, O, c},
      {"negative degree",    {0.0, 1.0},       0, 0, -1, O, c},
      {"non-finite rate",    {0.0, 1.0},       0, kInf, 1, O, c},
      {"NaN coefficient",    {0.0, 1.0},       0, 0, 1, std::vector<double>(18, kNaN), c},
      {"angle out of range", {0.0, 1e12},      0, 1.0, 1, O, c},
  };
  // clang-format on
  for (const Case& k : cases) {
    try {
      RotationTable(k.edges, k.theta0, k.rate, k.degree, k.outer, k.angle, O);
      ADD_FAILURE() << k.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), kInvalidRotationMessage) << k.what;
    }
  }
  const RotationTable table = uniform_table(10.0, 2, 0.0, 0.1, kIdentity, kIdentity);
  RotationAt at;
  for (const double t : {-1e-300, 10.0 * (1 + 1e-12), kNaN, kInf, -kInf}) {
    try {
      rotation_at(table, t, 0, at);
      ADD_FAILURE() << t << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), kTimeOutsideSpanMessage) << t;
    }
  }
  EXPECT_NO_THROW(rotation_at(table, std::nextafter(10.0, 11.0), 0, at));
}

FieldInFrame field_in_frame(RotationTable table, FrameUnits units, int degree = 12) {
  return FieldInFrame(testing::random_harmonics(11, degree + 1, degree, degree), std::move(table),
                      units);
}

TEST(FieldInFrame, WithoutRotationItIsTheBodyFixedFieldBitForBit) {
  const FieldInFrame f =
      field_in_frame(uniform_table(100.0, 1, 0.0, 0.0, kIdentity, kIdentity), {1.0, 1.0, 1.0, 0.0});
  const double x[4] = {1.1, -0.4, 0.3, 12.0}, lambda[3] = {0.3, -1.2, 0.7};
  FrameReadout r;
  evaluate_in_frame<2>(f, x, lambda, r);
  double v[3], J[9], G[3], H[9];
  f.harmonics.evaluate_adjoint(x, v, J, G, H, lambda);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(same_bits(r.value[i], v[i])) << i;
    EXPECT_TRUE(same_bits(r.gradient[i], G[i])) << i;
    EXPECT_TRUE(same_bits(r.jacobian[9 + i], 0.0)) << "time column " << i;
    for (int j = 0; j < 3; ++j) {
      EXPECT_TRUE(same_bits(r.jacobian[i + 3 * j], J[i + 3 * j])) << i << j;
      EXPECT_TRUE(same_bits(r.hessian[i + 4 * j], H[i + 3 * j])) << i << j;
    }
  }
}

// A turning body with every factor of the function in play.
FieldInFrame turning_field(double central) {
  double inner[9], outer[9];
  r1(0.4, inner);
  r1(2e-3, outer);
  return field_in_frame(uniform_table(5000.0, 4, 0.7, 7.292115e-5 * 50, inner, outer, 1e-3),
                        {0.9, 1.7, 3.0, central});
}

TEST(FieldInFrame, DerivativesMatchCentralDifferences) {
  for (const double central : {0.0, 2.5}) {
    const FieldInFrame f = turning_field(central);
    const double x[4] = {1.05, -0.5, 0.45, 700.0}, lambda[3] = {0.4, -0.9, 1.3};
    FrameReadout r;
    evaluate_in_frame<2>(f, x, lambda, r);
    const double steps[4] = {1e-6, 1e-6, 1e-6, 1e-4};
    for (int c = 0; c < 4; ++c) {
      double xp[4], xm[4];
      std::memcpy(xp, x, sizeof x);
      std::memcpy(xm, x, sizeof x);
      xp[c] += steps[c];
      xm[c] -= steps[c];
      FrameReadout p, m;
      evaluate_in_frame<1>(f, xp, lambda, p);
      evaluate_in_frame<1>(f, xm, lambda, m);
      for (int row = 0; row < 3; ++row) {
        const double d = (p.value[row] - m.value[row]) / (2 * steps[c]);
        EXPECT_NEAR(r.jacobian[row + 3 * c], d, 1e-6 * (1 + std::fabs(d))) << row << c;
      }
      for (int k = 0; k < 4; ++k) {
        double gp = 0, gm = 0;
        for (int row = 0; row < 3; ++row) {
          gp += lambda[row] * p.jacobian[row + 3 * k];
          gm += lambda[row] * m.jacobian[row + 3 * k];
        }
        const double d = (gp - gm) / (2 * steps[c]);
        EXPECT_NEAR(r.hessian[k + 4 * c], d, 1e-6 * (1 + std::fabs(d)))
            << "H(" << k << "," << c << ") central " << central;
      }
    }
    for (int c = 0; c < 4; ++c) {
      double g = 0;
      for (int row = 0; row < 3; ++row) g = std::fma(r.jacobian[row + 3 * c], lambda[row], g);
      EXPECT_TRUE(same_bits(r.gradient[c], g)) << c;
    }
  }
}

class FrameLanes : public testing::EachSimdLevel {};

TEST_P(FrameLanes, FourLanesGiveEachLaneTheOnePositionBits) {
  const FieldInFrame f = turning_field(1.5);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.5, 1.5), t(0.0, 5000.0 / 3.0);
  for (int trial = 0; trial < 50; ++trial) {
    double input[4][kLaneCount], lambda[3][kLaneCount];
    for (int l = 0; l < kLaneCount; ++l) {
      for (int r = 0; r < 3; ++r) {
        input[r][l] = u(rng) + (r == 0 ? 2.0 : 0.0);
        lambda[r][l] = u(rng);
      }
      input[3][l] = t(rng);
    }
    FrameReadout four[kLaneCount];
    ASSERT_TRUE(evaluate_in_frame_lanes<2>(f, input, lambda, four, GetParam()));
    for (int l = 0; l < kLaneCount; ++l) {
      const double x[4] = {input[0][l], input[1][l], input[2][l], input[3][l]};
      const double lam[3] = {lambda[0][l], lambda[1][l], lambda[2][l]};
      FrameReadout one;
      evaluate_in_frame<2>(f, x, lam, one);
      EXPECT_EQ(std::memcmp(&one, &four[l], sizeof one), 0) << "lane " << l;
    }
  }
}

TEST_P(FrameLanes, ALaneThatWouldThrowSendsTheGroupOneByOne) {
  const FieldInFrame f = turning_field(0.0);
  double input[4][kLaneCount] = {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 3, 4}};
  FrameReadout four[kLaneCount];
  input[3][2] = 1e9;  // past the span
  EXPECT_FALSE(evaluate_in_frame_lanes<0>(f, input, nullptr, four, GetParam()));
  input[3][2] = kNaN;
  EXPECT_FALSE(evaluate_in_frame_lanes<1>(f, input, nullptr, four, GetParam()));
  input[3][2] = 3.0;
  input[0][1] = 0.0;  // the origin
  EXPECT_FALSE(evaluate_in_frame_lanes<0>(f, input, nullptr, four, GetParam()));
  const double origin[4] = {0, 0, 0, 1}, late[4] = {1, 0, 0, 1e9};
  FrameReadout r;
  try {
    evaluate_in_frame<0>(f, origin, nullptr, r);
    ADD_FAILURE() << "origin accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kInvalidRadiusMessage);
  }
  try {
    evaluate_in_frame<0>(f, late, nullptr, r);
    ADD_FAILURE() << "late time accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kTimeOutsideSpanMessage);
  }
}

VELMORA_INSTANTIATE_FOR_EACH_SIMD_LEVEL(FrameLanes);

TEST(FieldInFrame, RefusesUnitsThatAreNotPositiveAndFinite) {
  for (const FrameUnits units :
       {FrameUnits{0.0, 1, 1, 0}, FrameUnits{1, kNaN, 1, 0}, FrameUnits{1, 1, kInf, 0},
        FrameUnits{1, 1, 1, -1.0}, FrameUnits{1, 1, 1, kNaN}}) {
    try {
      field_in_frame(uniform_table(1.0, 1, 0, 0, kIdentity, kIdentity), units);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), kInvalidUnitsMessage);
    }
  }
}

}  // namespace
}  // namespace velmora::frames
