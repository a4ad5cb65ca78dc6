#pragma once
// What every backend of the potential series starts from (potential_series.cpp forms
// it), and the one rule by which backends skip work (series_driver.hpp).

#include "taylor/taylor_jet.hpp"

namespace velmora::series {

// x/r^2, y/r^2, z/r^2, 1/r^2, V_00 = 1/r, and zeros_known: ZQ and Q are
// finite, so that their products with a member known to be +0.0 are +0.0
// (inf * 0 is NaN); false only within about 1e-103 of the origin.
template <int D, class T>
struct SeriesStart {
  TaylorJet<D, T> XQ, YQ, ZQ, Q, V00;
  bool zeros_known;
};

// The products a step may leave out because they are +0.0 to the bit, which
// holds only where zeros_known:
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
