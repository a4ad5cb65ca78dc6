#pragma once
// Which products a step of the series' column recursion may leave out: the
// one rule by which every backend (series_driver.hpp) skips work.

#include <type_traits>

namespace velmora::series {

// The products a step may leave out because they are +0.0 to the bit, which
// holds only where kernels::zero_products_known (ZQ and Q finite, so that
// their products with a +0.0 member are +0.0):
// - opening, a column's first step: the older member is +0.0 and b = 0, so
//   b (Q older) is +0.0, and subtracting +0.0 changes no bit;
// - order 0: W stays +0.0 down the column, and s W adds nothing to U, which
//   is never -0.0 (it starts at +0.0, and a sum is -0.0 only when both its
//   terms are); W of the older pair is left alone.
// A backend may still form what its shape allows it to leave out (the 512-bit
// column of jet degrees 2 and 3 carries W beside V at no cost).
enum class StepShape { kFull, kOpening, kOrderZero, kOrderZeroOpening };

constexpr bool opens_column(StepShape s) {
  return s == StepShape::kOpening || s == StepShape::kOrderZeroOpening;
}
constexpr bool advances_w(StepShape s) { return s == StepShape::kFull || s == StepShape::kOpening; }

}  // namespace velmora::series
