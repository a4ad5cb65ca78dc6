// The expanded steps and the packed degree-1 product against the jet
// products they expand, bit for bit.

#include "gravity/expanded_steps.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "gravity/backend_scalar.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::same_bits;

// Random coefficients over many binades, with signed zeros, subnormals and
// now and then an infinity or a NaN: the steps must match the generic
// product in every case, not only for tame numbers. (The series itself never
// sees a NaN input: its coefficients are finite and the only NaNs it makes are
// the processor's default NaN, so there its NaNs agree to the bit too.)
template <int D>
TaylorJet<D> wild_jet(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::uniform_int_distribution<int> kind(0, 39), exponent(-1060, 1020);
  TaylorJet<D> j;
  for (int k = 0; k < TaylorJet<D>::size; ++k) {
    switch (kind(rng)) {
      case 0:
        j[k] = -0.0;
        break;
      case 1:
        j[k] = 0.0;
        break;
      case 2:
        j[k] = std::numeric_limits<double>::denorm_min() * (1 + kind(rng));
        break;
      case 3:
        j[k] = std::numeric_limits<double>::infinity();
        break;
      case 4:
        j[k] = std::numeric_limits<double>::quiet_NaN();
        break;
      case 5:
      case 6:
      case 7:
        j[k] = std::ldexp(u(rng), exponent(rng));
        break;
      default:
        j[k] = u(rng);
    }
  }
  return j;
}

template <class Jet>
class BackendStepDegrees : public ::testing::Test {};
TYPED_TEST_SUITE(BackendStepDegrees, testing::AllDegrees);

TYPED_TEST(BackendStepDegrees, ColumnStepEqualsTheGenericSteps) {
  constexpr int D = TypeParam::degree;
  std::mt19937_64 rng(100 + D);
  std::uniform_real_distribution<double> factor(-3, 3);
  for (int trial = 0; trial < 4000; ++trial) {
    const bool tame = trial % 2 == 0;
    auto jet = [&] { return tame ? testing::random_jet<D>(rng) : wild_jet<D>(rng); };
    const TypeParam ZQ = jet(), Q = jet(), V1 = jet(), W1 = jet();
    TypeParam V2 = jet(), W2 = jet(), U = jet();
    const double a = factor(rng), b = trial % 7 == 0 ? 0.0 : factor(rng);
    const double c = factor(rng), s = factor(rng);
    const bool accumulate = trial % 3 != 0;

    // The generic definition, product by product.
    const TypeParam zv = jet_product_reference(ZQ, V1), qv = jet_product_reference(Q, V2);
    const TypeParam zw = jet_product_reference(ZQ, W1), qw = jet_product_reference(Q, W2);
    const TypeParam V = a * zv - b * qv, W = a * zw - b * qw;
    TypeParam expected_U = U;
    if (accumulate) expected_U = (U + c * V) + s * W;

    series::expanded_column_step(
        series::ExpandedColumnStep<D, double>{ZQ, Q, V1, W1, V2, W2, U, a, b, c, s}, accumulate);
    ASSERT_TRUE(same_bits(V2, V, !tame)) << "trial " << trial;
    ASSERT_TRUE(same_bits(W2, W, !tame)) << "trial " << trial;
    ASSERT_TRUE(same_bits(U, expected_U, !tame)) << "trial " << trial;
  }
}

TYPED_TEST(BackendStepDegrees, SectoralStepEqualsTheGenericSteps) {
  constexpr int D = TypeParam::degree;
  std::mt19937_64 rng(200 + D);
  std::uniform_real_distribution<double> factor(0.5, 2);
  for (int trial = 0; trial < 4000; ++trial) {
    const bool tame = trial % 2 == 0;
    auto jet = [&] { return tame ? testing::random_jet<D>(rng) : wild_jet<D>(rng); };
    const TypeParam XQ = jet(), YQ = jet();
    TypeParam V = jet(), W = jet();
    const double c = factor(rng);
    const TypeParam xv = jet_product_reference(XQ, V), yw = jet_product_reference(YQ, W);
    const TypeParam xw = jet_product_reference(XQ, W), yv = jet_product_reference(YQ, V);
    const TypeParam expected_V = c * (xv - yw), expected_W = c * (xw + yv);
    series::expanded_sectoral_step(series::ExpandedSectoralStep<D, double>{XQ, YQ, V, W, c});
    ASSERT_TRUE(same_bits(V, expected_V, !tame)) << "trial " << trial;
    ASSERT_TRUE(same_bits(W, expected_W, !tame)) << "trial " << trial;
  }
}

TEST(PackedDegreeOne, ProductEqualsTheGenericProduct) {
  namespace p1 = scalar::packed_degree_one;
  std::mt19937_64 rng(300);
  for (int trial = 0; trial < 20000; ++trial) {
    const TaylorJet1 a = trial % 2 ? wild_jet<1>(rng) : testing::random_jet<1>(rng);
    const TaylorJet1 b = trial % 3 ? wild_jet<1>(rng) : testing::random_jet<1>(rng);
    const __m256d pa = p1::load(a);
    TaylorJet1 r;
    _mm256_storeu_pd(r.coefficients.data(), p1::product(p1::broadcast_first(pa), pa, p1::load(b)));
    ASSERT_TRUE(same_bits(r, jet_product_reference(a, b), true)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace velmora
