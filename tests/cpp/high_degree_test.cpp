// Real fields at full degree 360, at radii 1.0-1.1 and right up to the poles,
// where the sectoral terms underflow through the subnormal range to zero:
// every output stays finite, and the four-lane and scalar forms still agree
// bit for bit there (subnormals are part of the arithmetic, never flushed).

#include <gtest/gtest.h>

#include <xmmintrin.h>
#include <array>
#include <cfenv>
#include <cmath>
#include <fstream>
#include <tuple>
#include <vector>

#include "allocation_watch.hpp"
#include "gravity/evaluation.hpp"
#include "support/cpp/cof_file.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::same_bits;

// Builds 3 radii times 9 latitudes, 27 points, with all latitudes of one radius next to each
// other, so a group of four neighbours mixes latitudes.
std::vector<std::array<double, 3>> polar_and_equatorial_points() {
  std::vector<std::array<double, 3>> points;
  const double degrees = M_PI / 180;
  for (double radius : {1.0, 1.05, 1.1}) {
    for (double latitude : {0.0, 45.0, -60.0, 89.0, -89.5, 89.99, 89.9999, 90.0, -90.0}) {
      // The radius is added as an angle in radians, which puts each radius on its own meridian:
      // 1.0 gives 37 + 57.3, about 94.3 degrees.
      const double longitude = 37.0 * degrees + radius;
      // Distance from the polar axis. At latitude 90 the rounded angle leaves a tiny cosine
      // instead of zero, so x and y there are minute but not exactly 0.
      const double rho = radius * std::cos(latitude * degrees);
      points.push_back({rho * std::cos(longitude), rho * std::sin(longitude),
                        radius * std::sin(latitude * degrees)});
    }
  }
  return points;
}

// The scalar adjoint result is the common yardstick: the plain scalar value and each lane are
// compared with it. A failed ASSERT returns from this helper only, not from the test that called
// it.
void expect_finite_and_same_bits(const Harmonics& h,
                                 const std::vector<std::array<double, 3>>& points,
                                 SimdLevel level) {
  // Three different nonzero multipliers, so that swapped components would show in the gradient and
  // Hessian.
  const double lambda[3] = {0.3, -0.2, 0.9};
  for (std::size_t first = 0; first + 4 <= points.size(); first += 4) {
    Lanes position[3], multipliers[3], value[3], gradient[3], jacobian[9], hessian[9];
    for (int l = 0; l < 4; ++l)
      for (int r = 0; r < 3; ++r) {
        // Lanes are stored by component: position[r] holds coordinate r of four points. Point 6,
        // for example, is lane 2 of the group that starts at 4.
        position[r][l] = points[first + l][r];
        multipliers[r][l] = lambda[r];
      }
    evaluate_adjoint(h, position, value, ColumnMajorView<Lanes>{jacobian, 3}, gradient,
                     ColumnMajorView<Lanes>{hessian, 3}, multipliers, level);
    for (int l = 0; l < 4; ++l) {
      const double* p = points[first + l].data();
      double v1[3], v[3], J[9], g[3], H[9];
      h.evaluate(p, v1);
      h.evaluate_adjoint(p, v, J, g, H, lambda);
      for (int k = 0; k < 9; ++k) {
        // Finiteness is checked separately because bit equality alone would let through an
        // infinity that both forms share. Both 3 by 3 blocks are column-major, so one index k
        // serves the scalar and lane results.
        ASSERT_TRUE(std::isfinite(J[k]) && std::isfinite(H[k])) << "point " << first + l;
        ASSERT_TRUE(same_bits(jacobian[k][l], J[k]));
        ASSERT_TRUE(same_bits(hessian[k][l], H[k]));
      }
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(std::isfinite(v[i]) && std::isfinite(g[i])) << "point " << first + l;
        ASSERT_TRUE(same_bits(v1[i], v[i]));
        ASSERT_TRUE(same_bits(value[i][l], v[i]));
        ASSERT_TRUE(same_bits(gradient[i][l], g[i]));
      }
    }
  }
}

class HighDegree : public ::testing::TestWithParam<std::tuple<const char*, SimdLevel>> {};

TEST_P(HighDegree, FiniteToThePolesAndTheSameBitsInEveryForm) {
  const auto [file, level] = GetParam();
  // Skipped before anything is evaluated, since an AVX-512 instruction on a processor without it
  // would end the whole test program.
  if (level == SimdLevel::kAvx512 && !processor_has_avx512()) {
    GTEST_SKIP() << "this processor has no AVX-512";
  }
  const std::string path = support::gravity_data_directory() + "/" + file;
  if (!std::ifstream(path)) GTEST_SKIP() << "no " << path;
  // The arithmetic must run with subnormals honoured.
  ASSERT_EQ(_mm_getcsr() & 0x8040u, 0u) << "flush-to-zero or denormals-are-zero is on";
  Eigen::MatrixXd C, S;
  support::read_cof(path, 360, C, S);
  // The record takes the matrices over, so C and S must not be used afterwards. Degree 360 needs
  // at least 361 rows, as degrees count from 0.
  const Harmonics h(std::move(C), std::move(S), 360, 360);
  const auto points = polar_and_equatorial_points();
  expect_finite_and_same_bits(h, points, level);
}

// Two files times two instruction levels give four tests; the order of the lists must match the
// tuple, file first.
INSTANTIATE_TEST_SUITE_P(RealFields, HighDegree,
                         ::testing::Combine(::testing::Values("EGM96.cof", "grgm900c.cof"),
                                            ::testing::Values(SimdLevel::kAvx2,
                                                              SimdLevel::kAvx512)));

// Every evaluation in every form works in fixed local storage, whatever the
// degree: not one heap allocation (the watch does see Eigen's: the control).
TEST(Evaluations, AllocateNothingAtAnyDegree) {
  if (!velmora::testing::kAllocationWatch) GTEST_SKIP() << "the sanitizer owns malloc";
  const std::vector<SimdLevel> levels = testing::available_simd_levels();
  for (int degree : {2, 20, 70, 360}) {
    // One row more than the degree is the least a record accepts, so the storage grows from 3 by 3
    // to 361 by 361.
    Eigen::MatrixXd C = Eigen::MatrixXd::Constant(degree + 1, degree + 1, 1e-7);
    Eigen::MatrixXd S = C;
    const Harmonics h(std::move(C), std::move(S), degree, degree);
    const double p[3] = {0.3, -0.8, 0.7}, lambda[3] = {1, 2, 3};
    double v[3], J[9], g[3], H[9];
    Lanes lp[3] = {Lanes::Constant(0.3), Lanes::Constant(-0.8), Lanes::Constant(0.7)};
    Lanes lv[3], lJ[9], lg[3], lH[9];
    LanePack eight_positions[6];
    // Six packs are two groups of x, y, z, and r % 3 repeats the same point in both: pack 4 holds
    // p[1], -0.8.
    for (int r = 0; r < 6; ++r) eight_positions[r] = LanePack(p[r % 3]);
    TaylorJet<1, LanePack> eight_potentials[2];
    Eigen::Vector3d position(0.9, 0.1, 0.5), value;
    Eigen::MatrixXd jacobian(5, 3);  // allocated before the watch
    using MatrixRef = Eigen::Ref<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
    // The view covers the top 3 of 5 rows, so its columns are 5 doubles apart. The Ref points into
    // the matrix without copying it.
    MatrixRef view = jacobian.topRows(3);

    // Whatever needs the heap must be set up above this line; from here to the check, a single
    // allocation fails the test.
    const long before = testing::allocation_count;
    h.evaluate(p, v);
    h.evaluate_jacobian(p, v, J);
    h.evaluate_adjoint(p, v, J, g, H, lambda);
    evaluate_jacobian(h, position, value, view);
    // Every level this processor runs (a trace message would allocate, so no
    // helper here).
    for (const SimdLevel level : levels) {
      evaluate(h, lp, lv, level);
      evaluate_jacobian(h, lp, lv, ColumnMajorView<Lanes>{lJ, 3}, level);
      // The position lanes serve as multipliers too, since only the allocation count matters here,
      // not the results.
      evaluate_adjoint(h, lp, lv, ColumnMajorView<Lanes>{lJ, 3}, lg, ColumnMajorView<Lanes>{lH, 3},
                       lp, level);
      EXPECT_TRUE(expand_potential_eight_lanes(h, eight_positions, eight_potentials, level));
    }
    EXPECT_EQ(testing::allocation_count - before, 0) << "degree " << degree;
  }
  // One dynamic matrix must raise the counter by exactly one; with a counter blind to Eigen, the
  // zeros above would prove nothing.
  const long before = testing::allocation_count;
  Eigen::MatrixXd control(4, 4);
  EXPECT_EQ(testing::allocation_count - before, 1);
}

}  // namespace
}  // namespace velmora
