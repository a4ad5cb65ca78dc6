// The function object's dense block kernels: scaling, block sums and the
// six product forms, on strided views, against the textbook definitions.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "host/operations.hpp"

namespace {

using velmora::host::LeftMatrix;
using velmora::host::OutMatrix;
using Matrix = Eigen::MatrixXd;

constexpr double kSentinel = -12345.0;  // fills the gap rows of a strided view

// A r x c view inside a (r + gap) x c matrix: column stride r + gap.
struct Strided {
  Strided(int r, int c, int gap, std::mt19937& rng) : storage(r + gap, c), rows(r) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (Eigen::Index k = 0; k < storage.size(); ++k) storage.data()[k] = u(rng);
    // An empty matrix has no storage: a block below row 0 of it would offset
    // a null pointer (undefined behaviour), and there is no gap to fill.
    if (storage.size() > 0) storage.bottomRows(gap).setConstant(kSentinel);
  }
  OutMatrix view() { return OutMatrix(storage.topRows(rows)); }
  Matrix values() const { return storage.topRows(rows); }
  bool gap_untouched() const {
    return storage.size() == 0 ||
           (storage.bottomRows(storage.rows() - rows).array() == kSentinel).all();
  }
  Matrix storage;
  int rows;
};

Matrix textbook_product(const Matrix& A, const Matrix& B) {
  Matrix P = Matrix::Zero(A.rows(), B.cols());
  for (int i = 0; i < A.rows(); ++i)
    for (int j = 0; j < B.cols(); ++j)
      for (int l = 0; l < A.cols(); ++l) P(i, j) += A(i, l) * B(l, j);
  return P;
}

void expect_close(const Matrix& got, const Matrix& want) {
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(got.cols(), want.cols());
  for (Eigen::Index k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got.data()[k], want.data()[k], 1e-13 * (1.0 + std::abs(want.data()[k])))
        << "element " << k;
  }
}

struct Shape {
  int r, k, c;
};

// clang-format off
const Shape kShapes[] = {
    {3, 3, 3},    // coefficient-based (k + r + c < 20)
    {3, 6, 6},
    {8, 9, 7},    // blocked product
    {20, 3, 3},
    {2, 0, 3},    // empty inner dimension
    {0, 3, 2},    // empty target
    {3, 2, 0},
};
// clang-format on

enum class Form { kAssign, kAdd, kSubtract };

TEST(BlockKernels, ProductsInAllSixForms) {
  std::mt19937 rng(7);
  for (const Shape& s : kShapes) {
    for (bool buffered : {false, true}) {
      for (Form form : {Form::kAssign, Form::kAdd, Form::kSubtract}) {
        SCOPED_TRACE(::testing::Message()
                     << "r=" << s.r << " k=" << s.k << " c=" << s.c << " buffered=" << buffered
                     << " form=" << static_cast<int>(form));
        Strided M(s.r, s.c, 2, rng), A(s.r, s.k, 1, rng), B(s.k, s.c, 3, rng);
        const Matrix before = M.values();
        const Matrix P = textbook_product(A.values(), B.values());
        OutMatrix m = M.view(), b = B.view();
        const LeftMatrix a(A.view());
        using namespace velmora::host;
        if (buffered) {
          if (form == Form::kAssign) assign_product_buffered(m, a, b);
          if (form == Form::kAdd) add_product_buffered(m, a, b);
          if (form == Form::kSubtract) subtract_product_buffered(m, a, b);
        } else {
          if (form == Form::kAssign) assign_product(m, a, b);
          if (form == Form::kAdd) add_product(m, a, b);
          if (form == Form::kSubtract) subtract_product(m, a, b);
        }
        const Matrix want = form == Form::kAssign ? P
                            : form == Form::kAdd  ? Matrix(before + P)
                                                  : Matrix(before - P);
        expect_close(M.values(), want);
        EXPECT_TRUE(M.gap_untouched());
      }
    }
  }
}

// The target is the left or the right operand itself: every buffered form
// gives the product of the old values, coefficient-based (5) and blocked (8).
TEST(BlockKernels, BufferedProductsMayOverwriteAnOperand) {
  std::mt19937 rng(11);
  for (int n : {5, 8}) {
    for (bool target_is_left : {true, false}) {
      for (Form form : {Form::kAssign, Form::kAdd, Form::kSubtract}) {
        SCOPED_TRACE(::testing::Message()
                     << "n=" << n << " target is " << (target_is_left ? "A" : "B")
                     << " form=" << static_cast<int>(form));
        Strided A(n, n, 2, rng), B(n, n, 1, rng);
        const Matrix old_A = A.values(), old_B = B.values();
        Strided& target = target_is_left ? A : B;
        const Matrix old_M = target.values();
        OutMatrix m = target.view(), b = B.view();
        const LeftMatrix a(A.view());
        using namespace velmora::host;
        if (form == Form::kAssign) assign_product_buffered(m, a, b);
        if (form == Form::kAdd) add_product_buffered(m, a, b);
        if (form == Form::kSubtract) subtract_product_buffered(m, a, b);
        const Matrix P = textbook_product(old_A, old_B);
        const Matrix want = form == Form::kAssign ? P
                            : form == Form::kAdd  ? Matrix(old_M + P)
                                                  : Matrix(old_M - P);
        expect_close(target.values(), want);
        EXPECT_TRUE(target.gap_untouched());
      }
    }
  }
}

// Empty views (r or c zero): the block operations change nothing, not even
// the rows between columns.
TEST(BlockKernels, BlockOperationsOnEmptyViews) {
  std::mt19937 rng(5);
  for (const auto& shape : {std::pair<int, int>{0, 3}, std::pair<int, int>{3, 0}}) {
    Strided M(shape.first, shape.second, 2, rng), N(shape.first, shape.second, 1, rng);
    const Matrix storage = M.storage;
    OutMatrix m = M.view();
    const OutMatrix n = N.view();
    velmora::host::scale_block(m, 0.0);
    velmora::host::add_block(m, n);
    velmora::host::subtract_block(m, n);
    velmora::host::assign_block(m, n);
    EXPECT_TRUE((M.storage.array() == storage.array()).all());
  }
}

TEST(BlockKernels, ScaleAndBlockSums) {
  std::mt19937 rng(3);
  Strided M(4, 3, 2, rng), N(4, 3, 1, rng);
  const Matrix m0 = M.values(), n0 = N.values();
  OutMatrix m = M.view();
  const OutMatrix n = N.view();
  velmora::host::add_block(m, n);
  expect_close(M.values(), m0 + n0);
  velmora::host::subtract_block(m, n);
  velmora::host::subtract_block(m, n);
  expect_close(M.values(), m0 - n0);
  velmora::host::scale_block(m, -2.0);
  expect_close(M.values(), -2.0 * (m0 - n0));
  velmora::host::assign_block(m, n);
  EXPECT_TRUE((M.values().array() == n0.array()).all());
  EXPECT_TRUE(M.gap_untouched());
}

TEST(BlockKernels, ScalingByZeroKeepsNonFiniteEntriesNonFinite) {
  Matrix M(2, 2);
  M << 1.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity();
  OutMatrix m(M);
  velmora::host::scale_block(m, 0.0);
  EXPECT_EQ(M(0, 0), 0.0);
  EXPECT_TRUE(std::isnan(M(1, 0)));  // NaN * 0
  EXPECT_TRUE(std::isnan(M(0, 1)));  // inf * 0
  EXPECT_TRUE(std::isnan(M(1, 1)));  // -inf * 0
}

}  // namespace
