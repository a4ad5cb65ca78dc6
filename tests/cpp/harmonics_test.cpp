// The coefficient record Harmonics: which inputs its validation accepts and
// refuses, and how construction, copy and move treat its storage.

#include "gravity/harmonics.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "test_support.hpp"

namespace velmora {
namespace {

// Each element is 0.125, finite and nonzero, so a record built from these matrices can be refused
// only for its shape, degree or order, or for an element the test overwrites.
Eigen::MatrixXd filled(Eigen::Index rows, Eigen::Index cols) {
  return Eigen::MatrixXd::Constant(rows, cols, 0.125);
}

// Takes both matrices by value, so a caller that passes named matrices keeps them, while the
// constructor gets the parameters to move from. A refusal with different wording fails the test
// but still returns false; an exception of another type is not caught here.
bool accepted(Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order) {
  try {
    Harmonics h(std::move(C), std::move(S), degree, order);
    return true;
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid spherical-harmonic coefficients or degree/order");
    return false;
  }
}

// C and S have separate dimensions so that a row can make them disagree. Dimensions are counts and
// degree is an index from 0: 3 rows hold degrees 0 to 2, so degree 2 passes with 3 rows and degree
// 3 does not.
struct ShapeCase {
  const char* name;
  Eigen::Index c_rows, c_cols, s_rows, s_cols;
  int degree, order;
  bool valid;
};

// clang-format off
const ShapeCase kShapeCases[] = {
  {"smallest record",            3, 3, 3, 3,   2,  0, true},
  {"full order at degree 2",     3, 3, 3, 3,   2,  2, true},
  {"extra rows and columns",    10,10,10,10,   3,  3, true},
  {"degree 360",               361,361,361,361,360,360, true},
  {"rows must exceed degree",    3, 3, 3, 3,   3,  0, false},
  {"order above degree",         5, 5, 5, 5,   3,  4, false},
  {"negative order",             5, 5, 5, 5,   3, -1, false},
  {"degree 1",                   5, 5, 5, 5,   1,  0, false},
  {"degree 0",                   5, 5, 5, 5,   0,  0, false},
  {"negative degree",            5, 5, 5, 5,  -3, -4, false},
  {"huge degree",                5, 5, 5, 5, std::numeric_limits<int>::max(), 0, false},
  {"S has an extra column",      4, 4, 4, 5,   2,  0, false},
  {"S is larger",                4, 4, 5, 5,   2,  0, false},
  {"S is smaller",               4, 4, 3, 3,   2,  0, false},
  {"C not square",               4, 5, 4, 5,   2,  0, false},
  {"C one column",               4, 1, 4, 1,   2,  0, false},
  {"empty",                      0, 0, 0, 0,   2,  0, false},
};
// clang-format on

TEST(HarmonicsValidation, ShapesDegreesAndOrders) {
  for (const ShapeCase& c : kShapeCases) {
    EXPECT_EQ(accepted(filled(c.c_rows, c.c_cols), filled(c.s_rows, c.s_cols), c.degree, c.order),
              c.valid)
        << c.name;
  }
}

// Five values at eight places in two matrices make 80 records, all to be refused. With degree 3
// and order 2 in 6 by 6 storage, (5,5) lies past both limits and (0,3) past the order alone.
TEST(HarmonicsValidation, EveryNonFiniteElementIsRejectedEvenWhereNothingReadsIt) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        -std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), testing::sentinel()};
  // (row, column) places: unread ones included (degree 0, order above
  // degree, beyond N and M, S(n, 0)).
  const int places[][2] = {{0, 0}, {0, 3}, {1, 1}, {2, 0}, {3, 2}, {5, 5}, {4, 0}, {5, 1}};
  for (double v : bad) {
    for (const auto& at : places) {
      for (int which = 0; which < 2; ++which) {
        // Fresh matrices each time, so exactly one element of one matrix is bad and a refusal can
        // be traced to it.
        Eigen::MatrixXd C = filled(6, 6), S = filled(6, 6);
        (which == 0 ? C : S)(at[0], at[1]) = v;
        EXPECT_FALSE(accepted(C, S, 3, 2)) << testing::describe(v) << " at " << at[0] << ","
                                           << at[1] << (which ? " in S" : " in C");
      }
    }
  }
}

// Guards against a finiteness check that is too strict: one asking for normal numbers would refuse
// zeros and subnormals, and one summing squares would overflow on the largest double.
TEST(HarmonicsValidation, SignedZerosSubnormalsAndExtremesPass) {
  Eigen::MatrixXd C = filled(4, 4), S = filled(4, 4);
  C(2, 0) = -0.0;
  C(3, 1) = std::numeric_limits<double>::denorm_min();
  S(2, 2) = -std::numeric_limits<double>::denorm_min();
  S(3, 3) = std::numeric_limits<double>::max();
  C(0, 0) = -std::numeric_limits<double>::max();
  EXPECT_TRUE(accepted(C, S, 3, 3));
}

TEST(Harmonics, ConstructionTakesOverTheStorageAndStoresTheLimits) {
  Eigen::MatrixXd C = filled(5, 5), S = filled(5, 5);
  // The addresses are taken before the move; finding them again in the record proves that no
  // element was copied.
  const double* c_storage = C.data();
  const double* s_storage = S.data();
  const Harmonics h(std::move(C), std::move(S), 4, 3);
  EXPECT_EQ(h.C.data(), c_storage);
  EXPECT_EQ(h.S.data(), s_storage);
  EXPECT_EQ(C.size(), 0);
  EXPECT_EQ(S.size(), 0);
  // The constructor is not given this flag, so false is its starting value.
  EXPECT_FALSE(h.host_flag);
  EXPECT_EQ(h.degree, 4);
  EXPECT_EQ(h.order, 3);
}

TEST(Harmonics, CopyDuplicatesTheStorageAndMoveHandsItOver) {
  Harmonics original(filled(5, 5), filled(5, 5), 4, 4);
  // Set away from its starting value, so that the check on the copy cannot pass by default.
  original.host_flag = true;
  const Harmonics copy(original);
  // Different addresses with equal elements mean a deep copy: changing one record leaves the other
  // alone.
  EXPECT_NE(copy.C.data(), original.C.data());
  EXPECT_NE(copy.S.data(), original.S.data());
  EXPECT_EQ(copy.C, original.C);
  EXPECT_EQ(copy.S, original.S);
  EXPECT_TRUE(copy.host_flag);
  EXPECT_EQ(copy.degree, 4);

  const double* storage = original.C.data();
  const Harmonics moved(std::move(original));
  EXPECT_EQ(moved.C.data(), storage);
}

// A rejected input leaves nothing behind: the caller's moved matrices are
// empty and the heap is back where it was.
TEST(Harmonics, NothingOfARejectedInputSurvives) {
  // Adds the bytes in use inside malloc's arenas to those in separately mapped blocks. Both are
  // needed because glibc can serve a large matrix from either, and its threshold shifts as mapped
  // blocks are freed.
  const auto heap_in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  // The process's first exception makes one-time allocations of the C++
  // runtime (about 160 bytes) that stay; one small rejected input first, so
  // that the count below holds whichever tests ran before, or none.
  {
    Eigen::MatrixXd C = filled(3, 3), S = filled(3, 3);
    C(2, 2) = std::numeric_limits<double>::infinity();
    EXPECT_THROW(Harmonics(std::move(C), std::move(S), 2, 2), std::invalid_argument);
  }
  const std::size_t before = heap_in_use();
  for (int round = 0; round < 3; ++round) {
    Eigen::MatrixXd C = filled(1500, 1500), S = filled(1500, 1500);
    // Row and column 1499 lie beyond degree 1000, so the shape is acceptable and this one element
    // causes the refusal. Each matrix takes 1500 * 1500 * 8 = 18,000,000 bytes, so a leaked one
    // would be plain in the count.
    C(1499, 1499) = std::numeric_limits<double>::infinity();
    EXPECT_THROW(Harmonics(std::move(C), std::move(S), 1000, 1000), std::invalid_argument);
    // The matrices are gone although the constructor threw: a caller who moves them in cannot get
    // them back after a refusal.
    EXPECT_EQ(C.size(), 0);
    EXPECT_EQ(S.size(), 0);
  }
  // An exact comparison works because C and S of each round are destroyed at the end of its block.
  EXPECT_EQ(heap_in_use(), before);
}

}  // namespace
}  // namespace velmora
