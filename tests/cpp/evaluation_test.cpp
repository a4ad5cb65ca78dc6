// The three evaluations (value, Jacobian, adjoint) and their argument forms:
// the radius check, closed forms, agreement between the evaluations, the
// lane forms and instruction sets, the potential's readouts, and the
// specialised series against the table-driven one, bit for bit.

#include "gravity/evaluation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "examples/earth_egm2008.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::random_harmonics;
using testing::same_bits;
using testing::sentinel;

// Every output of the three evaluations at one position.
struct Outputs {
  // The tests below walk this struct as one array of 39 doubles from value[0], so it must hold
  // nothing but doubles. In that order indices 0-2 come from evaluate, 3-14 from evaluate_jacobian
  // and 15-38 from evaluate_adjoint.
  double value[3];                                          // from evaluate
  double jvalue[3], jacobian[9];                            // from evaluate_jacobian
  double avalue[3], ajacobian[9], gradient[3], hessian[9];  // from evaluate_adjoint
};

// Meant for accepted positions: a rejected one throws out of the first call and no Outputs comes
// back. The three calls write separate fields, so a caller can compare the same quantity as
// computed by different evaluations.
Outputs evaluate_all(const Harmonics& h, const double* p, const double* lambda) {
  Outputs o;
  h.evaluate(p, o.value);
  h.evaluate_jacobian(p, o.jvalue, o.jacobian);
  h.evaluate_adjoint(p, o.avalue, o.ajacobian, o.gradient, o.hessian, lambda);
  return o;
}

// A field with one cosine coefficient and all sine coefficients zero, so that its potential has a
// short closed form. The matrices have degree + 1 rows and columns, so n and m must not exceed
// degree.
Harmonics single_term(int degree, int order, int n, int m, double c) {
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(degree + 1, degree + 1);
  C(n, m) = c;
  return Harmonics(C, Eigen::MatrixXd::Zero(degree + 1, degree + 1), degree, order);
}

// Positions spread over radii 0.8-3 and all directions, plus the axes and
// points within a hair of the poles.
std::vector<std::array<double, 3>> test_positions(unsigned seed, int count) {
  // The generator is seeded from the argument, so one seed gives the same points on each run and a
  // failure can be repeated.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> radius(0.8, 3.0);
  // These seven points are returned whatever the count: a request for 4 yields 7, and one for 12
  // yields these plus 5 random ones.
  std::vector<std::array<double, 3>> points = {{1, 0, 0},      {0, 1, 0},  {0, 0, 1},
                                               {0, 0, -1.3},   {-2, 0, 0}, {1e-9, 2e-9, 1.1},
                                               {0, -1e-12, -1}};
  while (static_cast<int>(points.size()) < count) {
    double x = g(rng), y = g(rng), z = g(rng);
    // Three independent normal draws have no preferred direction. Dividing by their length puts
    // the point on the unit sphere, and the factor then moves it to the drawn radius.
    const double scale = radius(rng) / std::sqrt(x * x + y * y + z * z);
    points.push_back({x * scale, y * scale, z * scale});
  }
  return points;
}

// The largest magnitude, used to scale tolerances. A NaN element does not raise it, because
// std::max keeps m when the comparison with NaN is false; an array of zeros gives 0.
double max_abs(const double* v, int n) {
  double m = 0;
  for (int k = 0; k < n; ++k) m = std::max(m, std::fabs(v[k]));
  return m;
}

// --------------------------------------------------------------------------
// The radius check.

struct RejectedPosition {
  // Labels the row in failure messages.
  const char* name;
  // The magnitudes decide which step of r^2 fails. 1e-170 squares to 1e-340, below the smallest
  // subnormal (about 4.9e-324), and becomes zero. 1e155 squares to 1e310, above the largest double
  // (about 1.8e308). 1e154 squares to a finite 1e308, but three of those add up to 3e308 and
  // overflow.
  double x, y, z;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// clang-format off
const RejectedPosition kRejected[] = {
  {"origin",              0, 0, 0},
  {"negative zeros",     -0.0, -0.0, -0.0},
  {"NaN x",              kNaN, 1, 1},
  {"NaN z",              1, 1, kNaN},
  {"infinite y",         1, kInf, 1},
  {"negative infinity", -kInf, 0, 0},
  {"squares underflow",  1e-170, 0, 0},
  {"all squares underflow", 1e-170, -1e-170, 1e-170},
  {"square overflows",   1e155, 0, 0},
  {"sum overflows",      1e154, 1e154, 1e154},
};
// clang-format on

template <class Call>
void expect_rejected(Call call, const char* name) {
  // ADD_FAILURE records a failure and goes on, so a missing exception does not end the caller's
  // loop over cases. An exception of another type is not caught here and leaves the helper.
  try {
    call();
    ADD_FAILURE() << name << ": no exception";
  } catch (const std::invalid_argument& e) {
    // The text is spelled out here rather than taken from a constant, so a change of wording in
    // the library shows up as a failure.
    EXPECT_STREQ(e.what(), "Non-finite or zero harmonic radius") << name;
  }
}

// Covers each rejected row with the three scalar evaluations. The outputs are prefilled, so a
// write made before the throw can be seen afterwards.
TEST(RadiusCheck, RejectsBeforeWritingAnyOutput) {
  const Harmonics h = egm2008::harmonics();
  const double lambda[3] = {1, 2, 3};
  for (const RejectedPosition& r : kRejected) {
    const double p[3] = {r.x, r.y, r.z};
    Outputs o;
    // Treats the struct as a flat array starting at its first member; the element count comes from
    // sizeof, so added double members are covered too.
    double* all = &o.value[0];
    for (std::size_t k = 0; k < sizeof(Outputs) / sizeof(double); ++k) all[k] = sentinel();
    expect_rejected([&] { h.evaluate(p, o.value); }, r.name);
    expect_rejected([&] { h.evaluate_jacobian(p, o.jvalue, o.jacobian); }, r.name);
    expect_rejected(
        [&] { h.evaluate_adjoint(p, o.avalue, o.ajacobian, o.gradient, o.hessian, lambda); },
        r.name);
    // One pass after the three calls is enough, since they write to separate fields. The reported
    // index tells which evaluation wrote: index 5, for example, lies in evaluate_jacobian's part.
    for (std::size_t k = 0; k < sizeof(Outputs) / sizeof(double); ++k) {
      EXPECT_TRUE(same_bits(all[k], sentinel())) << r.name << ": output " << k << " written";
    }
  }
}

// The lower edge of acceptance: 1e-160 squared is 1e-320, which is subnormal but above zero. Only
// the absence of a throw is checked, because 1/r^2 would be 1e320 and overflows, so the outputs
// have no useful reference value.
TEST(RadiusCheck, SubnormalRadiusSquaredPasses) {
  const Harmonics h = egm2008::harmonics();
  const double p[3] = {1e-160, 0, 0};
  double v[3], J[9], g[3], H[9];
  const double lambda[3] = {1, 0, 0};
  EXPECT_NO_THROW(h.evaluate(p, v));
  EXPECT_NO_THROW(h.evaluate_jacobian(p, v, J));
  EXPECT_NO_THROW(h.evaluate_adjoint(p, v, J, g, H, lambda));
}

// --------------------------------------------------------------------------
// Closed forms.

TEST(ClosedForm, ZonalDegreeTwoOnTheAxis) {
  // On the z axis this term's potential is s5/z^3. At z = 2 that is s5/8, and its successive z
  // derivatives are -3 s5/z^4 = -3 s5/16, 12 s5/z^5 = 3 s5/8 and -60 s5/z^6 = -15 s5/16.
  const Harmonics h = single_term(2, 0, 2, 0, 1.0);
  const double p[3] = {0, 0, 2}, lambda[3] = {0, 0, 1};
  const double s5 = std::sqrt(5.0);
  // Coefficient 0 of the jet is the potential itself; the acceleration's outputs below start from
  // its first derivatives.
  EXPECT_NEAR(expand_potential<3>(h, p)[0], s5 / 8, 1e-16);
  const Outputs o = evaluate_all(h, p, lambda);
  const double value[3] = {0, 0, -3 * s5 / 16};
  // The x and y entries are equal by symmetry about the axis, and the trace is zero, so each is
  // minus half the z entry: 3 s5/8 gives -3 s5/16. The Hessian below follows the same rule, with
  // -15 s5/16 giving 15 s5/32.
  const double jacobian[9] = {-3 * s5 / 16, 0, 0, 0, -3 * s5 / 16, 0, 0, 0, 3 * s5 / 8};
  // The multiplier vector is the unit z vector, so the adjoint gradient is the z column of the
  // Jacobian and the adjoint Hessian holds the second derivatives of the z acceleration.
  const double gradient[3] = {0, 0, 3 * s5 / 8};
  const double hessian[9] = {15 * s5 / 32, 0, 0, 0, 15 * s5 / 32, 0, 0, 0, -15 * s5 / 16};
  // A few units of rounding of each output's scale.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(o.value[i], value[i], 4e-16) << i;
    EXPECT_NEAR(o.gradient[i], gradient[i], 8e-16) << i;
  }
  for (int k = 0; k < 9; ++k) {
    EXPECT_NEAR(o.jacobian[k], jacobian[k], 8e-16) << k;
    EXPECT_NEAR(o.hessian[k], hessian[k], 2e-15) << k;
  }
}

TEST(ClosedForm, SectoralDegreeTwoOnTheXAxis) {
  const Harmonics h = single_term(2, 2, 2, 2, 1.0);
  const double p[3] = {1, 0, 0};
  // The normalisation factor for degree 2, order 2, about 0.6455. The unnormalised function is 3
  // on the equator, so the potential at r = 1 is 3k, about 1.936. It falls off as 1/r^3, so the x
  // acceleration is -3 * 3k = -9k, about -5.809.
  const double k = std::sqrt(5.0 / 12.0);
  EXPECT_NEAR(expand_potential<1>(h, p)[0], 3 * k, 4e-16);
  double v[3];
  h.evaluate(p, v);
  EXPECT_NEAR(v[0], -9 * k, 1e-15);
  // The term is even in y and in z, so these two components vanish on the x axis. They are
  // expected to be exactly zero, though EXPECT_EQ accepts either sign of zero.
  EXPECT_EQ(v[1], 0.0);
  EXPECT_EQ(v[2], 0.0);
}

// --------------------------------------------------------------------------
// Coefficients that take no part in the series change no bit.

TEST(UnusedCoefficients, ChangeNoBit) {
  // The matrices are larger than the series needs: rows 8 and 9 lie above N = 7 and columns 6 to 9
  // above M = 5, which leaves room for coefficients that must be ignored.
  const int size = 10, N = 7, M = 5;
  const Harmonics base = random_harmonics(21, size, N, M);
  struct Place {
    bool in_s;
    int n, m;
  };
  // The list mixes the reasons for being unused: degrees 0 and 1, an order above its degree as in
  // (2, 5), a degree above N as in (8, 2), and an order above M as in (6, 6).
  std::vector<Place> unused = {{false, 0, 0}, {false, 1, 0}, {false, 1, 1}, {true, 1, 1},
                               {true, 0, 0},  {false, 2, 5}, {true, 3, 7},  {false, 8, 2},
                               {true, 9, 9},  {false, 6, 6}, {true, 7, 6}};
  // The sine coefficient of order 0 multiplies sin(0) = 0, so it has no effect at any degree.
  for (int n = 2; n <= N; ++n) unused.push_back({true, n, 0});  // S(n, 0)
  const auto positions = test_positions(4, 12);
  const double lambda[3] = {0.3, -1.1, 0.7};
  for (const Place& place : unused) {
    // Fresh copies for each place, so that the changed field differs from base in one element and
    // changes do not pile up over the loop.
    Eigen::MatrixXd C = base.C, S = base.S;
    (place.in_s ? S : C)(place.n, place.m) = 12345.678;
    const Harmonics changed(std::move(C), std::move(S), N, M);
    for (const auto& p : positions) {
      const Outputs a = evaluate_all(base, p.data(), lambda);
      const Outputs b = evaluate_all(changed, p.data(), lambda);
      const double* x = &a.value[0];
      const double* y = &b.value[0];
      for (std::size_t k = 0; k < sizeof(Outputs) / sizeof(double); ++k) {
        // Bits are compared, not values: a coefficient multiplied by zero and added in could still
        // flip the sign of a zero, which an ordinary comparison would miss.
        ASSERT_TRUE(same_bits(x[k], y[k]))
            << (place.in_s ? "S(" : "C(") << place.n << "," << place.m << ") output " << k;
      }
    }
  }
}

// --------------------------------------------------------------------------
// Agreement between the evaluations, symmetry, harmonicity.

TEST(Consistency, ValuesAndJacobiansAreBitIdenticalAcrossTheThreeEvaluations) {
  // The matrices have 14 rows while the series stops at degree 12 and order 10, so the evaluations
  // also run with spare rows and columns.
  const Harmonics h = random_harmonics(8, 14, 12, 10);
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-2, 2);
  for (const auto& p : test_positions(17, 4000)) {
    const double lambda[3] = {u(rng), u(rng), u(rng)};
    const Outputs o = evaluate_all(h, p.data(), lambda);
    for (int i = 0; i < 3; ++i) {
      // Value is the common reference for the other two. The Jacobian comes from two of the
      // evaluations, so those are compared with each other below.
      ASSERT_TRUE(same_bits(o.jvalue[i], o.value[i])) << i;
      ASSERT_TRUE(same_bits(o.avalue[i], o.value[i])) << i;
    }
    for (int k = 0; k < 9; ++k) ASSERT_TRUE(same_bits(o.ajacobian[k], o.jacobian[k])) << k;
  }
}

TEST(Consistency, SymmetricToTheBitAndTraceFree) {
  const Harmonics h = random_harmonics(5, 9, 8, 8);
  const double lambda[3] = {0.5, -0.25, 2.0};
  for (const auto& p : test_positions(23, 300)) {
    const Outputs o = evaluate_all(h, p.data(), lambda);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // Exact symmetry means that mirrored entries must carry the same bits; computing them
        // separately with a different order of operations could break this by one rounding.
        ASSERT_TRUE(same_bits(o.jacobian[i + 3 * j], o.jacobian[j + 3 * i]));
        ASSERT_TRUE(same_bits(o.hessian[i + 3 * j], o.hessian[j + 3 * i]));
      }
    const double eps = std::numeric_limits<double>::epsilon();
    // Elements 0, 4 and 8 are the diagonal. The potential satisfies Laplace's equation, so the
    // trace is zero up to rounding; the bound is 64 epsilon, about 1.4e-14, times the largest
    // entry, because the diagonal terms cancel.
    EXPECT_LE(std::fabs(o.jacobian[0] + o.jacobian[4] + o.jacobian[8]),
              64 * eps * max_abs(o.jacobian, 9));
    // This Hessian is a weighted sum of second derivatives of the acceleration components. Each
    // component is itself harmonic, so the trace vanishes here as well.
    EXPECT_LE(std::fabs(o.hessian[0] + o.hessian[4] + o.hessian[8]),
              64 * eps * max_abs(o.hessian, 9));
  }
}

TEST(Multipliers, ZeroUnitAndLinear) {
  const Harmonics h = random_harmonics(6, 9, 8, 6);
  for (const auto& p : test_positions(31, 50)) {
    double v[3], J[9], g[3], H[9];
    const double zero[3] = {0, 0, 0};
    h.evaluate_adjoint(p.data(), v, J, g, H, zero);
    // Compared by value, so that a negative zero is accepted too.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(g[k], 0.0);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(H[k], 0.0);

    double hessians[3][9];
    for (int axis = 0; axis < 3; ++axis) {
      // A unit multiplier along one axis isolates that acceleration component: the gradient must
      // equal the matching Jacobian column, and the Hessian is kept as a building block for the
      // linearity check.
      const double e[3] = {axis == 0 ? 1.0 : 0.0, axis == 1 ? 1.0 : 0.0, axis == 2 ? 1.0 : 0.0};
      h.evaluate_adjoint(p.data(), v, J, g, hessians[axis], e);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(g[i], J[i + 3 * axis]);
    }
    const double lambda[3] = {0.75, -1.5, 3.0};
    h.evaluate_adjoint(p.data(), v, J, g, H, lambda);
    // The combined terms may cancel, so the tolerance follows the size of the matrices and not
    // that of the single element, which can be close to zero.
    const double scale = max_abs(H, 9) + max_abs(hessians[0], 9) + max_abs(hessians[2], 9);
    for (int k = 0; k < 9; ++k) {
      const double combined = 0.75 * hessians[0][k] - 1.5 * hessians[1][k] + 3.0 * hessians[2][k];
      EXPECT_NEAR(H[k], combined, 1e-14 * scale);
    }
  }
}

// Loose sanity: the adjoint Hessian is the derivative of the adjoint gradient.
TEST(Multipliers, AdjointHessianMatchesCentralDifferencesOfTheGradient) {
  // A central difference has a truncation error of order step^2 = 1e-10 and a rounding error of
  // order epsilon/step, about 2e-11, both relative. The 1e-7 tolerance leaves room for the field's
  // higher derivatives.
  const Harmonics h = egm2008::harmonics();
  const double lambda[3] = {0.4, -0.8, 1.2};
  for (const auto& p : test_positions(37, 20)) {
    double v[3], J[9], g[3], H[9];
    h.evaluate_adjoint(p.data(), v, J, g, H, lambda);
    const double step = 1e-5;
    for (int j = 0; j < 3; ++j) {
      double plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
      plus[j] += step;
      minus[j] -= step;
      // Room for the outputs that are not needed: value at 0-2, Jacobian at 3-11 and Hessian at
      // 12-20, 21 doubles in total. The gradients go to their own arrays.
      double gp[3], gm[3], scratch[21];
      h.evaluate_adjoint(plus, scratch, scratch + 3, gp, scratch + 12, lambda);
      h.evaluate_adjoint(minus, scratch, scratch + 3, gm, scratch + 12, lambda);
      for (int i = 0; i < 3; ++i) {
        // Column j of the Hessian is the change of the gradient along axis j. The added 1e-3 keeps
        // the tolerance at 1e-10 or more where the Hessian is small.
        EXPECT_NEAR((gp[i] - gm[i]) / (2 * step), H[i + 3 * j], 1e-7 * (max_abs(H, 9) + 1e-3));
      }
    }
  }
}

// --------------------------------------------------------------------------
// Argument forms.

TEST(ArgumentForms, ViewsWithColumnStridesGiveTheContiguousBits) {
  const Harmonics h = random_harmonics(12, 9, 8, 7);
  const double lambda_values[3] = {1.25, -0.5, 0.75};
  for (const auto& p : test_positions(41, 40)) {
    const Outputs o = evaluate_all(h, p.data(), lambda_values);

    // Eigen views: the position and vectors as strided-free Refs, matrices as
    // blocks of larger matrices (column stride 5 and 7); the padding rows must
    // stay untouched.
    Eigen::Vector3d position(p[0], p[1], p[2]), value, gradient, lambda;
    lambda << lambda_values[0], lambda_values[1], lambda_values[2];
    // Three rows of each larger matrix are handed out as the output and the rest act as guard
    // rows, so code that ignored the column stride would write into the sentinel.
    Eigen::MatrixXd big_j = Eigen::MatrixXd::Constant(5, 3, sentinel());
    Eigen::MatrixXd big_h = Eigen::MatrixXd::Constant(7, 3, sentinel());
    using MatrixRef = Eigen::Ref<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
    // These Refs point into the larger matrices, so writes through them land there. jv leaves rows
    // 3 and 4 free; hv covers rows 2 to 4 and leaves 0, 1, 5 and 6.
    MatrixRef jv = big_j.topRows(3), hv = big_h.block(2, 0, 3, 3);
    const Eigen::Ref<const Eigen::VectorXd> position_view = position;

    value.setConstant(sentinel());
    evaluate(h, position_view, value);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(same_bits(value[i], o.value[i]));

    // Refilled between the forms; otherwise the result of the previous call would pass the
    // comparison even if this one wrote nothing.
    value.setConstant(sentinel());
    evaluate_jacobian(h, position_view, value, jv);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(same_bits(value[i], o.value[i]));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) ASSERT_TRUE(same_bits(jv(i, j), o.jacobian[i + 3 * j]));

    // The batch form: contiguous position and Jacobian, value through a view.
    double J[9];
    // The map shares value's storage, so this call writes into the same three doubles through
    // another view type.
    Eigen::Map<Eigen::Vector3d> value_map(value.data());
    evaluate_jacobian(h, p.data(), value_map, ColumnMajorView<double>{J, 3});
    for (int k = 0; k < 9; ++k) ASSERT_TRUE(same_bits(J[k], o.jacobian[k]));

    // The Jacobian block still holds the earlier result and is reset here. The Hessian block has
    // not been passed to a call yet and still holds its initial sentinels.
    big_j.setConstant(sentinel());
    evaluate_adjoint(h, position_view, value, jv, gradient, hv, lambda);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(same_bits(value[i], o.value[i]));
      ASSERT_TRUE(same_bits(gradient[i], o.gradient[i]));
      for (int j = 0; j < 3; ++j) {
        ASSERT_TRUE(same_bits(jv(i, j), o.jacobian[i + 3 * j]));
        ASSERT_TRUE(same_bits(hv(i, j), o.hessian[i + 3 * j]));
      }
    }
    for (int j = 0; j < 3; ++j) {
      for (int pad = 3; pad < 5; ++pad) ASSERT_TRUE(same_bits(big_j(pad, j), sentinel()));
      for (int pad : {0, 1, 5, 6}) ASSERT_TRUE(same_bits(big_h(pad, j), sentinel()));
    }
  }
}

struct LaneOutputs {
  // A packet holds one output element for four positions. The Jacobian has 6 packets per column
  // and the Hessian 4, which leaves 3 and 1 guard packets after the three rows; the adjoint
  // Jacobian is contiguous.
  Lanes value[3], jvalue[3], jacobian[6 * 3], avalue[3], ajacobian[9], gradient[3], hessian[4 * 3];
};

void fill_lanes(LaneOutputs& o) {
  // Walks the struct as an array of packets from its first member, so LaneOutputs may hold nothing
  // but Lanes. The guard packets are filled as well.
  Lanes* all = &o.value[0];
  for (std::size_t k = 0; k < sizeof(LaneOutputs) / sizeof(Lanes); ++k)
    all[k].setConstant(sentinel());
}

// The level is passed on explicitly, so a test can run a chosen instruction set and not the one
// picked for the process. The strides given here must match the array sizes in LaneOutputs.
void evaluate_all_lanes(const Harmonics& h, const Lanes* position, const Lanes* lambda,
                        LaneOutputs& o, SimdLevel level) {
  // Column strides 6 and 4 packets for the Jacobian and the adjoint Hessian.
  evaluate(h, position, o.value, level);
  evaluate_jacobian(h, position, o.jvalue, ColumnMajorView<Lanes>{o.jacobian, 6}, level);
  evaluate_adjoint(h, position, o.avalue, ColumnMajorView<Lanes>{o.ajacobian, 3}, o.gradient,
                   ColumnMajorView<Lanes>{o.hessian, 4}, lambda, level);
}

void expect_lanes_give_contiguous_bits(SimdLevel level) {
  const Harmonics h = random_harmonics(14, 12, 11, 9);
  // The count must stay a multiple of four: the loop below reads positions[first + 3] without a
  // check for a partial last group.
  const auto positions = test_positions(43, 64);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t first = 0; first < positions.size(); first += 4) {
    Lanes position[3], lambda[3];
    for (int l = 0; l < 4; ++l)
      for (int r = 0; r < 3; ++r) {
        position[r][l] = positions[first + l][r];
        lambda[r][l] = u(rng);
      }
    LaneOutputs o;
    fill_lanes(o);
    evaluate_all_lanes(h, position, lambda, o, level);
    for (int l = 0; l < 4; ++l) {
      // Each lane is repeated as a scalar evaluation with that lane's own position and
      // multipliers, which also shows that lanes do not mix.
      const double lam[3] = {lambda[0][l], lambda[1][l], lambda[2][l]};
      const Outputs s = evaluate_all(h, positions[first + l].data(), lam);
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(same_bits(o.value[i][l], s.value[i]));
        ASSERT_TRUE(same_bits(o.jvalue[i][l], s.value[i]));
        ASSERT_TRUE(same_bits(o.avalue[i][l], s.value[i]));
        ASSERT_TRUE(same_bits(o.gradient[i][l], s.gradient[i]));
        for (int j = 0; j < 3; ++j) {
          // The same element has different indices because of the strides: row 2, column 1 is
          // packet 2 + 6 = 8 in this array and double 2 + 3 = 5 in the contiguous one.
          ASSERT_TRUE(same_bits(o.jacobian[i + 6 * j][l], s.jacobian[i + 3 * j]));
          ASSERT_TRUE(same_bits(o.ajacobian[i + 3 * j][l], s.jacobian[i + 3 * j]));
          ASSERT_TRUE(same_bits(o.hessian[i + 4 * j][l], s.hessian[i + 3 * j]));
        }
      }
    }
    // Padding packets between the strided columns stay untouched.
    for (int j = 0; j < 3; ++j) {
      // Guard packets are sampled in one lane each: lane 0 for the Jacobian and lane 2 for the
      // Hessian.
      for (int pad = 3; pad < 6; ++pad)
        ASSERT_TRUE(same_bits(o.jacobian[pad + 6 * j][0], sentinel()));
      ASSERT_TRUE(same_bits(o.hessian[3 + 4 * j][2], sentinel()));
    }
  }
}

// The potential's readouts are the acceleration's bits (value and Jacobian)
// and, in four lanes, each lane's scalar bits.
TEST(PotentialHarmonics, ReadoutsAreTheAccelerationsBitsInEveryForm) {
  const Harmonics h = random_harmonics(15, 12, 11, 9);
  const PotentialHarmonics f(h);
  const auto positions = test_positions(44, 16);
  for (std::size_t first = 0; first < positions.size(); first += 4) {
    // The potential is a single number, so it has one value and one multiplier, and its Jacobian
    // is a 1 x 3 row: the column stride of that view is 1.
    Lanes position[3], lambda[1], value[1], jvalue[1], row[3], avalue[1], arow[3], gradient[3],
        hessian[9];
    for (int l = 0; l < 4; ++l) {
      for (int r = 0; r < 3; ++r) position[r][l] = positions[first + l][r];
      // Gives -0.375, -0.125, 0.125 and 0.375 in the four lanes: distinct, of both signs and not
      // zero, so a multiplier taken from the wrong lane changes the result.
      lambda[0][l] = 0.25 * (l - 1.5);
    }
    evaluate(f, position, value);
    evaluate_jacobian(f, position, jvalue, ColumnMajorView<Lanes>{row, 1});
    evaluate_adjoint(f, position, avalue, ColumnMajorView<Lanes>{arow, 1}, gradient,
                     ColumnMajorView<Lanes>{hessian, 3}, lambda);
    for (int l = 0; l < 4; ++l) {
      const double* p = positions[first + l].data();
      const double lam[1] = {lambda[0][l]};
      double u[1], ju[1], jrow[3], au[1], ajrow[3], g[3], H[9];
      evaluate(f, p, u);
      evaluate_jacobian(f, p, ju, ColumnMajorView<double>{jrow, 1});
      evaluate_adjoint(f, p, au, ColumnMajorView<double>{ajrow, 1}, g,
                       ColumnMajorView<double>{H, 3}, lam);
      // The multipliers affect just the adjoint gradient and Hessian, and neither is read from s.
      // It supplies the acceleration and its Jacobian.
      const double one[3] = {1.0, 1.0, 1.0};
      const Outputs s = evaluate_all(h, p, one);
      ASSERT_TRUE(same_bits(ju[0], u[0]));
      ASSERT_TRUE(same_bits(au[0], u[0]));
      ASSERT_TRUE(same_bits(value[0][l], u[0]));
      ASSERT_TRUE(same_bits(jvalue[0][l], u[0]));
      ASSERT_TRUE(same_bits(avalue[0][l], u[0]));
      for (int j = 0; j < 3; ++j) {
        // The potential's first derivatives are the acceleration, so the row must repeat the
        // acceleration's value bit for bit.
        ASSERT_TRUE(same_bits(jrow[j], s.value[j]));
        ASSERT_TRUE(same_bits(ajrow[j], s.value[j]));
        // The expected gradient is the multiplier times the acceleration, added to +0.0 in one
        // rounding. The addition matters for the bits: a product of exactly -0.0 becomes +0.0,
        // which a plain multiplication would leave negative.
        ASSERT_TRUE(same_bits(g[j], std::fma(s.value[j], lam[0], 0.0)));
        ASSERT_TRUE(same_bits(row[j][l], jrow[j]));
        ASSERT_TRUE(same_bits(arow[j][l], jrow[j]));
        ASSERT_TRUE(same_bits(gradient[j][l], g[j]));
        for (int i = 0; i < 3; ++i) {
          // The second derivatives of the potential are the acceleration's Jacobian, scaled here
          // by the single multiplier with the same fused operation as the gradient.
          ASSERT_TRUE(same_bits(H[i + 3 * j], std::fma(s.jacobian[i + 3 * j], lam[0], 0.0)));
          ASSERT_TRUE(same_bits(hessian[i + 3 * j][l], H[i + 3 * j]));
        }
      }
    }
  }
}

class LaneForms : public testing::EachSimdLevel {};
// A TEST_P suite runs only through an instantiation, so this line is needed for the test below to
// execute; GetParam() then supplies the level.
VELMORA_INSTANTIATE_FOR_EACH_SIMD_LEVEL(LaneForms);

TEST_P(LaneForms, FourLanesGiveEachLaneTheContiguousBits) {
  expect_lanes_give_contiguous_bits(GetParam());
}

// The process-wide forms run the level that VELMORA_SIMD chose.
TEST(ArgumentForms, ProcessLevelIsTheOneTheEnvironmentChose) {
  const SimdLevel chosen = process_simd_level();
  // Repeats the choice from the same two inputs, the environment variable and the processor's
  // support, and expects the level that the process settled on.
  EXPECT_EQ(chosen, choose_simd_level(std::getenv(kSimdVariable), processor_has_avx512()));
  std::printf("lane series: %s (AVX-512 %s on this processor)\n", simd_level_name(chosen),
              processor_has_avx512() ? "available" : "not available");
}

struct LevelCase {
  const char* requested;  // VELMORA_SIMD, null when unset
  bool has_avx512;
  const char* chosen;  // null: refused
};

// An unset variable takes the highest level the processor has. A request has to match a name
// exactly, so upper case, a trailing space and an empty string are refused, and avx512 without
// support is refused as well, with no fallback to avx2.
const LevelCase kLevelCases[] = {
    {nullptr, true, "avx512"},  {nullptr, false, "avx2"},   {"avx2", true, "avx2"},
    {"avx2", false, "avx2"},    {"avx512", true, "avx512"}, {"avx512", false, nullptr},
    {"AVX2", true, nullptr},    {"", true, nullptr},        {"sse2", false, nullptr},
    {"avx512 ", true, nullptr},
};

TEST(ArgumentForms, EnvironmentChoosesTheLevelOrIsRefused) {
  for (const LevelCase& c : kLevelCases) {
    // A null request is replaced by a label first, because building a std::string from a null
    // pointer is undefined.
    const std::string label = std::string(c.requested ? c.requested : "(unset)") +
                              (c.has_avx512 ? " with" : " without") + " AVX-512";
    if (c.chosen) {
      EXPECT_STREQ(simd_level_name(choose_simd_level(c.requested, c.has_avx512)), c.chosen)
          << label;
      // Rows with an expected level end here; the code below is for requests that must throw.
      continue;
    }
    try {
      choose_simd_level(c.requested, c.has_avx512);
      ADD_FAILURE() << label << ": accepted";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // The message has to help the user correct the variable: it names the accepted values, and
      // below also the levels that this processor supports.
      EXPECT_NE(message.find("avx2, avx512"), std::string::npos) << label << ": " << message;
      const std::string supported =
          c.has_avx512 ? "this processor supports avx2, avx512" : "this processor supports avx2";
      EXPECT_NE(message.find(supported), std::string::npos) << label << ": " << message;
    }
  }
}

// A rejected position in lane 2: lanes 0 and 1 are written, lanes 2 and 3
// keep what was there.
TEST(ArgumentForms, FailingLaneStopsTheLanesAfterIt) {
  const Harmonics h = egm2008::harmonics();
  Lanes position[3], lambda[3];
  // Lane 2 is the origin, which the radius check rejects, while lane 3 holds an ordinary position.
  // Lane 3 staying untouched therefore comes from the stop at lane 2 and not from its own
  // coordinates.
  const double points[4][3] = {{1.1, 0.2, 0.3}, {0, -1.2, 0.4}, {0, 0, 0}, {0.5, 0.5, 0.9}};
  for (int l = 0; l < 4; ++l)
    for (int r = 0; r < 3; ++r) {
      position[r][l] = points[l][r];
      lambda[r][l] = 1.0;
    }
  LaneOutputs o;
  fill_lanes(o);
  expect_rejected([&] { evaluate(h, position, o.value); }, "value lanes");
  expect_rejected(
      [&] {
        evaluate_jacobian(h, position, o.jvalue, ColumnMajorView<Lanes>{o.jacobian, 6});
      },
      "jacobian lanes");
  expect_rejected(
      [&] {
        evaluate_adjoint(h, position, o.avalue, ColumnMajorView<Lanes>{o.ajacobian, 3}, o.gradient,
                         ColumnMajorView<Lanes>{o.hessian, 4}, lambda);
      },
      "adjoint lanes");
  const Lanes* groups[] = {o.value, o.jvalue, o.avalue, o.gradient};
  for (const Lanes* group : groups) {
    for (int i = 0; i < 3; ++i) {
      // For lanes 0 and 1 this shows only that something was written; the bits of accepted lanes
      // are compared in the LaneForms test.
      EXPECT_FALSE(same_bits(group[i][0], sentinel()));
      EXPECT_FALSE(same_bits(group[i][1], sentinel()));
      EXPECT_TRUE(same_bits(group[i][2], sentinel()));
      EXPECT_TRUE(same_bits(group[i][3], sentinel()));
    }
  }
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      // The strides 6, 3 and 4 repeat those of the views passed above and must change together
      // with them.
      for (const Lanes& packet :
           {o.jacobian[i + 6 * j], o.ajacobian[i + 3 * j], o.hessian[i + 4 * j]}) {
        EXPECT_FALSE(same_bits(packet[1], sentinel()));
        EXPECT_TRUE(same_bits(packet[2], sentinel()));
        EXPECT_TRUE(same_bits(packet[3], sentinel()));
      }
    }
}

TEST(ArgumentForms, OutputsFilledWithNaNAreFullyOverwritten) {
  const Harmonics h = egm2008::harmonics();
  const double p[3] = {0.9, -0.4, 0.6}, lambda[3] = {1, -1, 0.5};
  double v[3], J[9], g[3], H[9];
  // NaN spreads through arithmetic, so an output that was added to instead of assigned would still
  // be NaN afterwards and fail the finite checks.
  for (double* out : {v, g}) std::fill(out, out + 3, kNaN);
  for (double* out : {J, H}) std::fill(out, out + 9, kNaN);
  h.evaluate_adjoint(p, v, J, g, H, lambda);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(v[k]) && std::isfinite(g[k]));
  for (int k = 0; k < 9; ++k) EXPECT_TRUE(std::isfinite(J[k]) && std::isfinite(H[k]));
}

// --------------------------------------------------------------------------
// The expanded products reproduce the table-driven algorithm exactly.

// The specialised backends (products expanded in place, degree-1 jets held in
// one register, four lanes side by side) against the generic algorithm, at
// the degrees the benchmarks run and at the edges of the degrees where the
// four-lane series steps orders 0 and 1 together (order at least 1, degree 2
// to 40) and the scalar one two orders at a time (degree 24 to 128).
struct DegreeCase {
  // The count goes to test_positions, which returns at least seven points, so a 4 here still gives
  // 7. The degree rows sit on both sides of the limits named above, such as 40 and 41 or 128 and
  // 129.
  int degree, order, positions;
};
// clang-format off
const DegreeCase kDegreeCases[] = {
  {2, 0, 200}, {2, 1, 40}, {3, 1, 40}, {5, 3, 200}, {20, 20, 200}, {24, 0, 8}, {24, 24, 8},
  {25, 1, 8}, {40, 40, 8}, {41, 2, 8},
  {70, 70, 24}, {70, 35, 8}, {128, 127, 4}, {129, 129, 4}, {360, 360, 4},
};
// clang-format on

TEST(Reference, SpecialisedSeriesEqualsTheTableDrivenSeries) {
  for (const DegreeCase& c : kDegreeCases) {
    // The seed depends on the degree, so each degree gets its own coefficients, and the matrices
    // have one row and column more than the series uses.
    const Harmonics h = random_harmonics(3 + c.degree, c.degree + 2, c.degree, c.order);
    for (const auto& p : test_positions(53 + c.degree, c.positions)) {
      // The jet degree selects separate code paths, so degrees 1, 2 and 3 are each compared with
      // the reference; agreement at one says nothing about the others.
      ASSERT_TRUE(
          same_bits(expand_potential<1>(h, p.data()), expand_potential_reference<1>(h, p.data())))
          << "degree " << c.degree;
      ASSERT_TRUE(
          same_bits(expand_potential<2>(h, p.data()), expand_potential_reference<2>(h, p.data())))
          << "degree " << c.degree;
      ASSERT_TRUE(
          same_bits(expand_potential<3>(h, p.data()), expand_potential_reference<3>(h, p.data())))
          << "degree " << c.degree;
    }
  }
}

// Points first .. first + 3 as one group of four lanes.
void pack_four(const std::vector<std::array<double, 3>>& points, std::size_t first,
               LanePack* position) {
  // Turns points stored one after another into one packet per coordinate: lane l of position[r] is
  // coordinate r of point first + l. The caller makes sure that first + 3 is a valid index.
  for (int r = 0; r < 3; ++r) {
    const double lanes[4] = {points[first][r], points[first + 1][r], points[first + 2][r],
                             points[first + 3][r]};
    position[r] = LanePack::load(lanes);
  }
}

// Runs the scalar series once for each lane's point and compares each jet coefficient. The first
// mismatch is returned with its point and coefficient added, so the caller's assertion can name
// the place.
template <int D>
::testing::AssertionResult lanes_equal_scalar(const Harmonics& h,
                                              const TaylorJet<D, LanePack>& packed,
                                              const std::vector<std::array<double, 3>>& points,
                                              std::size_t first) {
  for (int l = 0; l < 4; ++l) {
    const TaylorJet<D> scalar = expand_potential<D>(h, points[first + l].data());
    for (int k = 0; k < TaylorJet<D>::size; ++k) {
      auto same = same_bits(packed[k].lane(l), scalar[k]);
      if (!same) return same << " (point " << first + l << ", coefficient " << k << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

template <int D>
void expect_lanes_match_scalar(const Harmonics& h, const std::vector<std::array<double, 3>>& points,
                               SimdLevel level) {
  // Takes full groups of four and leaves out a remainder: 7 points would give one group and skip
  // three.
  for (std::size_t first = 0; first + 4 <= points.size(); first += 4) {
    LanePack position[3];
    pack_four(points, first, position);
    TaylorJet<D, LanePack> packed;
    // The call reports success through its return value, so this is asserted before the packed jet
    // is read.
    ASSERT_TRUE(expand_potential_lanes<D>(h, position, packed, level));
    ASSERT_TRUE(lanes_equal_scalar<D>(h, packed, points, first)) << "degree " << h.degree;
  }
}

// Eight points at a time, as two groups of four lanes run side by side.
void expect_eight_lanes_match_scalar(const Harmonics& h,
                                     const std::vector<std::array<double, 3>>& points,
                                     SimdLevel level) {
  for (std::size_t first = 0; first + 8 <= points.size(); first += 8) {
    // Two groups in one array: packets 0-2 are the coordinates of the first four points and
    // packets 3-5 those of the next four. The two result jets follow the same order.
    LanePack position[6];
    pack_four(points, first, position);
    pack_four(points, first + 4, position + 3);
    TaylorJet<1, LanePack> packed[2];
    ASSERT_TRUE(expand_potential_eight_lanes(h, position, packed, level));
    ASSERT_TRUE(lanes_equal_scalar<1>(h, packed[0], points, first)) << "degree " << h.degree;
    ASSERT_TRUE(lanes_equal_scalar<1>(h, packed[1], points, first + 4)) << "degree " << h.degree;
  }
}

// Jet degree 1 is run both four and eight lanes at a time, degrees 2 and 3 in fours.
void expect_every_lane_form_matches_scalar(const Harmonics& h,
                                           const std::vector<std::array<double, 3>>& points,
                                           SimdLevel level) {
  expect_lanes_match_scalar<1>(h, points, level);
  expect_eight_lanes_match_scalar(h, points, level);
  expect_lanes_match_scalar<2>(h, points, level);
  expect_lanes_match_scalar<3>(h, points, level);
}

class LaneSeries : public testing::EachSimdLevel {};
VELMORA_INSTANTIATE_FOR_EACH_SIMD_LEVEL(LaneSeries);

TEST_P(LaneSeries, PackedLanesEqualScalarEvaluations) {
  for (const DegreeCase& c : kDegreeCases) {
    const Harmonics h = random_harmonics(7 + c.degree, c.degree + 1, c.degree, c.order);
    // At least eight points, because the eight-lane loop does nothing without a full group: a case
    // with 4 positions would otherwise get 7 points and skip that form.
    const auto points = test_positions(61 + c.degree, std::max(8, c.positions));
    expect_every_lane_form_matches_scalar(h, points, GetParam());
  }
}

// Near the origin 1/r^2 or its derivatives overflow, and products with the
// series' zero members are NaN rather than +0.0: the fast paths must not
// leave those products out there. Each group of four mixes such a position
// with ordinary ones and signed zeros, so that one lane decides for all.
// clang-format off
const std::vector<std::array<double, 3>> kOverflowPoints = {
    {1e-160, 0, 0},       {0.9, -0.0, 0.4},  {-0.0, 0.0, -1.1},  {0.3, 0.5, -0.7},   // 1/r^2 = inf
    {1e-100, 2e-100, -3e-100}, {1.2, 0, 0},  {0, -0.0, 2.0},     {-0.6, 0.6, 0.6},   // its gradient
    {2e-155, 0, 1e-155},  {0, 0, 1e-157},    {1, 1, 1},          {-1.5, 0.2, -0.0},
    {1e150, -1e150, 1e150}, {0, 0, 1},       {0.7, 0.8, 0.0},    {-0.0, -0.0, -1},   // no overflow
};
// clang-format on
const DegreeCase kOverflowCases[] = {{2, 0, 0}, {5, 3, 0}, {20, 20, 0}};

TEST(Reference, OverflowingInverseRadiusGivesTheSameBitsInEveryPath) {
  // The positions member is 0 in these rows and is not read; the points come from kOverflowPoints.
  for (const DegreeCase& c : kOverflowCases) {
    const Harmonics h = random_harmonics(11 + c.degree, c.degree + 1, c.degree, c.order);
    for (const auto& p : kOverflowPoints) {
      ASSERT_TRUE(
          same_bits(expand_potential<1>(h, p.data()), expand_potential_reference<1>(h, p.data())))
          << "degree " << c.degree << " at " << p[0] << ", " << p[1] << ", " << p[2];
      ASSERT_TRUE(
          same_bits(expand_potential<2>(h, p.data()), expand_potential_reference<2>(h, p.data())))
          << "degree " << c.degree << " at " << p[0] << ", " << p[1] << ", " << p[2];
      ASSERT_TRUE(
          same_bits(expand_potential<3>(h, p.data()), expand_potential_reference<3>(h, p.data())))
          << "degree " << c.degree << " at " << p[0] << ", " << p[1] << ", " << p[2];
    }
  }
}

TEST_P(LaneSeries, OverflowingInverseRadiusGivesTheScalarBits) {
  for (const DegreeCase& c : kOverflowCases) {
    // Uses the same seeds and sizes as the scalar test above, hence the same fields. That test
    // ties the scalar series to the reference and this one ties the lanes to the scalar series, so
    // together they link the lanes to the reference.
    const Harmonics h = random_harmonics(11 + c.degree, c.degree + 1, c.degree, c.order);
    // The 16 points form four groups of four and two of eight. The list should stay a multiple of
    // eight, or its last rows would drop out of the eight-lane form.
    expect_every_lane_form_matches_scalar(h, kOverflowPoints, GetParam());
  }
}

}  // namespace
}  // namespace velmora
