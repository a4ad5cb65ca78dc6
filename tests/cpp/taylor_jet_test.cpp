// The jets of degree 1-3: the monomial order and product table, the product
// (operand order, fused multiply-adds, every degree), powers, inverse and
// root with pow's bits, and the coefficientwise operations.

#include "taylor/taylor_jet.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "test_support.hpp"

namespace velmora {
namespace {

using testing::same_bits;

// clang-format off
struct IndexCase { int a, b, c, index; };
constexpr IndexCase kIndexCases[] = {
  {0, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3},
  {2, 0, 0, 4}, {1, 1, 0, 5}, {1, 0, 1, 6}, {0, 2, 0, 7}, {0, 1, 1, 8}, {0, 0, 2, 9},
  {3, 0, 0, 10}, {2, 1, 0, 11}, {2, 0, 1, 12}, {1, 2, 0, 13}, {1, 1, 1, 14},
  {1, 0, 2, 15}, {0, 3, 0, 16}, {0, 2, 1, 17}, {0, 1, 2, 18}, {0, 0, 3, 19},
  // above degree 3 or negative
  {4, 0, 0, -1}, {2, 1, 1, -1}, {0, 0, 4, -1}, {-1, 0, 0, -1}, {0, -1, 2, -1}, {0, 0, -1, -1},
  {INT_MAX, INT_MAX, INT_MAX, -1}, {INT_MIN, 1, 1, -1}, {1, INT_MAX, INT_MIN, -1},
};

// Rows 0-9, columns 0-9 of the monomial product table (-1: above degree 3).
constexpr int kProductBlock[10][10] = {
  {0,  1,  2,  3,  4,  5,  6,  7,  8,  9},
  {1,  4,  5,  6, 10, 11, 12, 13, 14, 15},
  {2,  5,  7,  8, 11, 13, 14, 16, 17, 18},
  {3,  6,  8,  9, 12, 14, 15, 17, 18, 19},
  {4, 10, 11, 12, -1, -1, -1, -1, -1, -1},
  {5, 11, 13, 14, -1, -1, -1, -1, -1, -1},
  {6, 12, 14, 15, -1, -1, -1, -1, -1, -1},
  {7, 13, 16, 17, -1, -1, -1, -1, -1, -1},
  {8, 14, 17, 18, -1, -1, -1, -1, -1, -1},
  {9, 15, 18, 19, -1, -1, -1, -1, -1, -1},
};
// clang-format on

TEST(MonomialIndex, PositionsAndRejections) {
  for (const IndexCase& c : kIndexCases) {
    EXPECT_EQ(monomial_index(c.a, c.b, c.c), c.index) << c.a << "," << c.b << "," << c.c;
  }
}

TEST(MonomialIndex, IsTheInverseOfTheExponentTable) {
  for (int k = 0; k < kMaxCoefficients; ++k) {
    const Exponents& e = kMonomialExponents[static_cast<std::size_t>(k)];
    EXPECT_EQ(monomial_index(e.a, e.b, e.c), k);
  }
}

TEST(MonomialProductTable, MatchesTheWrittenBlockAndTheExponentRule) {
  static_assert(monomial_product_table[5][2] == 13, "xy * y = xy^2");
  for (int i = 0; i < kMaxCoefficients; ++i) {
    for (int j = 0; j < kMaxCoefficients; ++j) {
      const int entry = monomial_product_table[i][j];
      const Exponents& p = kMonomialExponents[i];
      const Exponents& q = kMonomialExponents[j];
      EXPECT_EQ(entry, monomial_index(p.a + q.a, p.b + q.b, p.c + q.c)) << i << "," << j;
      EXPECT_EQ(entry, monomial_product_table[j][i]) << i << "," << j;
      if (i < 10 && j < 10) {
        EXPECT_EQ(entry, kProductBlock[i][j]) << i << "," << j;
      } else if (i == 0 || j == 0) {
        EXPECT_EQ(entry, i + j);
      } else {
        EXPECT_EQ(entry, -1) << i << "," << j;
      }
    }
  }
}

TEST(JetProduct, FusedMultiplyAddCounts) {
  EXPECT_EQ(kProductTerms<1>.size(), 7u);
  EXPECT_EQ(kProductTerms<2>.size(), 28u);
  EXPECT_EQ(kProductTerms<3>.size(), 84u);
}

TEST(SpecialJets, CoordinateJetsArePrefixesOfEachOther) {
  const TaylorJet2 X2 = coordinate_jet<2>(0, 3.5);
  const double expected[10] = {3.5, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 10; ++k) EXPECT_TRUE(same_bits(X2[k], expected[k])) << k;
  const TaylorJet1 X1 = coordinate_jet<1>(0, 3.5);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(X1[k], X2[k]));
  const TaylorJet3 Z3 = coordinate_jet<3>(2, -1.25);
  for (int k = 0; k < 20; ++k) EXPECT_TRUE(same_bits(Z3[k], k == 0 ? -1.25 : k == 3 ? 1.0 : 0.0));
  const TaylorJet3 e = unit_jet<3>();
  for (int k = 0; k < 20; ++k) EXPECT_TRUE(same_bits(e[k], k == 0 ? 1.0 : 0.0));
}

TEST(JetProduct, SquareOfCoordinateTruncatesByDegree) {
  const TaylorJet2 X2 = coordinate_jet<2>(0, 3.0);
  const TaylorJet2 sq2 = jet_product(X2, X2);
  const double expected[10] = {9, 6, 0, 0, 1, 0, 0, 0, 0, 0};
  for (int k = 0; k < 10; ++k) EXPECT_TRUE(same_bits(sq2[k], expected[k])) << k;
  const TaylorJet1 X1 = coordinate_jet<1>(0, 3.0);
  const TaylorJet1 sq1 = jet_product(X1, X1);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(sq1[k], expected[k])) << k;
}

TEST(JetProduct, UnitTimesJetGivesTheJetWithNegativeZerosMadePositive) {
  TaylorJet3 h{};
  for (int k = 1; k < 20; ++k) h[k] = (k % 3 == 0) ? -0.0 : 0.1 * k - 1.0;
  const TaylorJet3 r = jet_product(unit_jet<3>(), h);
  for (int k = 0; k < 20; ++k) EXPECT_TRUE(same_bits(r[k], h[k] == 0.0 ? 0.0 : h[k])) << k;
}

TEST(JetProduct, OperandOrderChangesTheLastBitSomewhere) {
  std::mt19937_64 rng(7);
  bool differs = false;
  for (int trial = 0; trial < 1000 && !differs; ++trial) {
    const TaylorJet3 a = testing::random_jet<3>(rng), b = testing::random_jet<3>(rng);
    const TaylorJet3 ab = jet_product(a, b), ba = jet_product(b, a);
    for (int k = 0; k < 20; ++k) {
      EXPECT_NEAR(ab[k], ba[k], 1e-14 * (1 + std::fabs(ab[k])));
      differs = differs || testing::bits(ab[k]) != testing::bits(ba[k]);
    }
  }
  EXPECT_TRUE(differs) << "a*b and b*a never differed: the product is not order-sensitive";
}

// A product accumulated in the opposite loop order (j outer) must differ
// from ours somewhere: shows that the first operand really is the outer loop.
TEST(JetProduct, FirstOperandIsTheOuterLoop) {
  std::mt19937_64 rng(11);
  int matches_swapped = 0;
  for (int trial = 0; trial < 500; ++trial) {
    const TaylorJet3 a = testing::random_jet<3>(rng), b = testing::random_jet<3>(rng);
    const TaylorJet3 r = jet_product(a, b);
    const TaylorJet3 s = jet_product_reference(b, a);  // b outer
    bool all_same = true;
    for (int k = 0; k < 20; ++k) all_same = all_same && testing::bits(r[k]) == testing::bits(s[k]);
    matches_swapped += all_same;
    EXPECT_TRUE(same_bits(r, jet_product_reference(a, b)));
  }
  EXPECT_LT(matches_swapped, 500);
}

template <class Jet>
class JetDegrees : public ::testing::Test {};
TYPED_TEST_SUITE(JetDegrees, testing::AllDegrees);

TYPED_TEST(JetDegrees, ExpandedProductEqualsTableProductBitForBit) {
  constexpr int D = TypeParam::degree;
  std::mt19937_64 rng(42 + D);
  std::uniform_int_distribution<int> exponent(-1030, 1000);
  for (int trial = 0; trial < 5000; ++trial) {
    TypeParam a = testing::random_jet<D>(rng), b = testing::random_jet<D>(rng);
    if (trial % 5 == 0) {  // wide magnitudes, subnormals and signed zeros too
      for (int k = 0; k < TypeParam::size; ++k) {
        a[k] = std::ldexp(a[k], exponent(rng));
        b[k] = (k % 4 == 1) ? -0.0 : std::ldexp(b[k], exponent(rng) / 2);
      }
    }
    ASSERT_TRUE(same_bits(jet_product(a, b), jet_product_reference(a, b))) << "trial " << trial;
  }
}

// Lower-degree coefficients do not see higher-degree ones: a jet's prefix
// computes exactly as the lower-degree jet.
TYPED_TEST(JetDegrees, PrefixOfTheNextDegreeIsBitIdentical) {
  constexpr int D = TypeParam::degree;
  if constexpr (D < 3) {
    using Next = TaylorJet<D + 1>;
    std::mt19937_64 rng(5 + D);
    for (int trial = 0; trial < 2000; ++trial) {
      Next a = testing::random_jet<D + 1>(rng), b = testing::random_jet<D + 1>(rng);
      a[0] = std::fabs(a[0]) + 0.5;
      TypeParam a_low, b_low;
      for (int k = 0; k < TypeParam::size; ++k) {
        a_low[k] = a[k];
        b_low[k] = b[k];
      }
      const Next product = jet_product(a, b);
      const Next inverse = jet_power(a, -1.0), root = jet_power(a, 0.5);
      const TypeParam product_low = jet_product(a_low, b_low);
      const TypeParam inverse_low = jet_power(a_low, -1.0), root_low = jet_power(a_low, 0.5);
      for (int k = 0; k < TypeParam::size; ++k) {
        ASSERT_TRUE(same_bits(product[k], product_low[k])) << k;
        ASSERT_TRUE(same_bits(inverse[k], inverse_low[k])) << k;
        ASSERT_TRUE(same_bits(root[k], root_low[k])) << k;
      }
    }
  }
}

TYPED_TEST(JetDegrees, PowerOfZeroIsUnitAndPowerOfOneIsIdentity) {
  constexpr int D = TypeParam::degree;
  std::mt19937_64 rng(9 + D);
  for (int trial = 0; trial < 200; ++trial) {
    TypeParam f = testing::random_jet<D>(rng);
    f[0] = std::fabs(f[0]) + 0.25;
    const TypeParam zero_power = jet_power(f, 0.0);
    const TypeParam one_power = jet_power(f, 1.0);
    for (int k = 0; k < TypeParam::size; ++k) {
      EXPECT_TRUE(same_bits(zero_power[k], k == 0 ? 1.0 : 0.0)) << k;
      EXPECT_NEAR(one_power[k], f[k], 4e-16 * (std::fabs(f[k]) + std::fabs(f[0]) * 8));
    }
  }
}

// The inverse and the root really are the inverse and the root: f * f^-1 = 1
// and (f^0.5)^2 = f to rounding, in every degree.
TYPED_TEST(JetDegrees, InverseAndRootToRounding) {
  constexpr int D = TypeParam::degree;
  std::mt19937_64 rng(13 + D);
  for (int trial = 0; trial < 200; ++trial) {
    TypeParam f = testing::random_jet<D>(rng);
    f[0] = std::fabs(f[0]) + 1.0;
    const TypeParam one = jet_product(f, jet_power(f, -1.0));
    const TypeParam root = jet_power(f, 0.5);
    const TypeParam square = jet_product(root, root);
    for (int k = 0; k < TypeParam::size; ++k) {
      EXPECT_NEAR(one[k], k == 0 ? 1.0 : 0.0, 1e-13);
      EXPECT_NEAR(square[k], f[k], 1e-13);
    }
  }
}

// r^2 around (1, 0, 0) = 1 + 2dx + dx^2 + dy^2 + dz^2.
TEST(JetPower, InverseAndRootOfRadiusSquaredAroundUnitX) {
  // clang-format off
  const TaylorJet3 R2{{1, 2, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  const double inverse[20] = {1, -2, 0, 0, 3, 0, 0, -1, 0, -1,
                              -4, 0, 0, 4, 0, 4, 0, 0, 0, 0};
  const double root_of_inverse[20] = {1, -1, 0, 0, 1, 0, 0, -0.5, 0, -0.5,
                                      -1, 0, 0, 1.5, 0, 1.5, 0, 0, 0, 0};
  // clang-format on
  const TaylorJet3 Q = jet_power(R2, -1.0);
  const TaylorJet3 V = jet_power(Q, 0.5);
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(Q[k], inverse[k]) << k;
    EXPECT_EQ(V[k], root_of_inverse[k]) << k;
  }
  TaylorJet2 R2_low;
  for (int k = 0; k < 10; ++k) R2_low[k] = R2[k];
  const TaylorJet2 Q_low = jet_power(R2_low, -1.0);
  const TaylorJet2 V_low = jet_power(Q_low, 0.5);
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(Q_low[k], inverse[k]) << k;
    EXPECT_EQ(V_low[k], root_of_inverse[k]) << k;
  }
}

TEST(JetPower, SquareThroughTheSeriesDiffersFromTheProductInTheLastBit) {
  const TaylorJet2 f{{2, 1, 0.5, 0.25, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6}};
  const double series = jet_power(f, 2.0)[5];
  const double product = jet_product(f, f)[5];
  EXPECT_EQ(std::set<double>({series, product}), std::set<double>({1.8, 1.7999999999999998}));
}

// The factor f0^-1 is the rounded quotient, never pow: pow(x, -1) and 1/x
// differ in the last bit for some x, and all three degrees must agree.
TEST(JetPower, InverseUsesTheRoundedQuotient) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.5, 4.0);
  for (int trial = 0; trial < 20000; ++trial) {
    const double x = u(rng);
    TaylorJet1 f{};
    f[0] = x;
    ASSERT_TRUE(same_bits(jet_power(f, -1.0)[0], 1.0 / x)) << testing::describe(x);
  }
}

// root_power gives pow(x, 0.5) to the bit, alone and four lanes at a time.
// Random x cover the whole range of doubles; about 0.085% of them have an
// exact root so close to halfway between two doubles that pow and sqrt part,
// and the test insists on meeting some. The edges are the ends of the range
// where the root is taken as sqrt, roots that are powers of two, and inputs
// pow handles specially.
TEST(RootPower, HasTheBitsOfPow) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> edges = {0.0,
                               -0.0,
                               1.0,
                               4.0,
                               0.25,
                               2.0,
                               0x1p-960,
                               0x1p960,
                               0x1p-1074,
                               0x1p-1022,
                               std::numeric_limits<double>::max(),
                               inf,
                               -inf,
                               nan,
                               -nan,
                               -1.0,
                               -0x1p-1074};
  for (const double edge : {1.0, 4.0, 0x1p-960, 0x1p960, 0x1p-1022})
    for (const double toward : {0.0, inf}) edges.push_back(std::nextafter(edge, toward));
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-1074, 1023);
  const auto random_x = [&] { return std::ldexp(mantissa(rng), exponent(rng)); };
  // Groups of four: the edges together, each edge in each lane among random
  // inputs, then random inputs.
  std::vector<double> xs = edges;
  while (xs.size() % 4 != 0) xs.push_back(random_x());
  for (const double edge : edges)
    for (int lane = 0; lane < 4; ++lane)
      for (int l = 0; l < 4; ++l) xs.push_back(l == lane ? edge : random_x());
  for (int k = 0; k < 1 << 21; ++k) xs.push_back(random_x());

  int sqrt_is_not_pow = 0;
  for (std::size_t k = 0; k + 4 <= xs.size(); k += 4) {
    const LanePack roots = root_power(LanePack::load(&xs[k]));
    for (int l = 0; l < 4; ++l) {
      const double x = xs[k + l], expected = std::pow(x, 0.5);
      ASSERT_TRUE(same_bits(root_power(x), expected)) << testing::describe(x);
      ASSERT_TRUE(same_bits(roots.lane(l), expected)) << testing::describe(x) << " lane " << l;
      sqrt_is_not_pow += !same_bits(std::sqrt(x), expected);
    }
  }
  EXPECT_GT(sqrt_is_not_pow, 500);
}

TEST(JetLinear, SumDifferenceScaleAreCoefficientwise) {
  const TaylorJet1 a{{1.5, -2.0, 0.25, 3.0}}, b{{0.5, 2.0, -0.25, 1e-20}};
  const TaylorJet1 sum = a + b, difference = a - b, scaled = -2.0 * a;
  for (int k = 0; k < 4; ++k) {
    EXPECT_TRUE(same_bits(sum[k], a[k] + b[k]));
    EXPECT_TRUE(same_bits(difference[k], a[k] - b[k]));
    EXPECT_TRUE(same_bits(scaled[k], -2.0 * a[k]));
  }
}

}  // namespace
}  // namespace velmora
