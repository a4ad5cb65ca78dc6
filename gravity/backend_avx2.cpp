// The four-lane AVX2 backend's layouts (series_driver.hpp says what a backend
// provides) and its entry point, declared in backend_avx2.hpp. It gives the
// bits of the table-driven series (potential_series.cpp).

#include <type_traits>
#include <utility>

#include "gravity/attributes.hpp"
#include "gravity/backend_avx2.hpp"
#include "gravity/expanded_steps.hpp"
#include "gravity/series_driver.hpp"

namespace velmora::avx2 {
namespace {

using series::expanded_column_step;
using series::ExpandedColumnStep;
using series::ExpandedSectoralSteps;

// Jets of LanePack (four lanes, AVX2) with the expanded steps of
// expanded_steps.hpp.
template <int D, class T>
struct LaneJetBackend : ExpandedSectoralSteps<D, T> {
  using Jet = TaylorJet<D, T>;
  using Sectoral = typename ExpandedSectoralSteps<D, T>::Sectoral;
  using Pair = Sectoral;
  using Sum = Jet;
  static constexpr int kLockstepDegree = 0;
  // Jets of degree 2 and 3 live in memory anyway, and their step is too long
  // to repeat: unrolled, or with the sectoral pair ahead, they ran more
  // (bench/design_measurements.md).
  static constexpr bool kSwapByIndex = D >= 2;
  static constexpr bool kSectoralAhead = false;

  Pair column_start(const Sectoral& s) const { return s; }
  template <series::StepShape Shape>
  VELMORA_ALWAYS_INLINE void step(const Pair& newer, Pair& older, Sum& U, double a, double b,
                                  double c, double s, bool accumulate) const {
    const ExpandedColumnStep<D, T> step{
        this->start.ZQ, this->start.Q, newer.V, newer.W, older.V, older.W, U, a, b, c, s};
    expanded_column_step<Shape>(step, accumulate);
  }
};

// Four lanes of jet degree 1: the step written out for the four coefficients
// (1, x, y, z) on values, so that no member has its address taken and the
// compiler keeps them in registers, which it does not through
// LaneJetBackend<1, LanePack> (bench/design_measurements.md).
struct DegreeOneLaneBackend : LaneJetBackend<1, LanePack> {
  // (L * R)[0] = L0 R0; (L * R)[k] = L0 Rk, then Lk R0.
  static LanePack product_coefficient(const Jet& L, const Jet& R, int k) {
    const LanePack first = fused_multiply_add(L[0], R[k], LanePack(0.0));
    return k == 0 ? first : fused_multiply_add(L[k], R[0], first);
  }
  template <series::StepShape Shape>
  VELMORA_ALWAYS_INLINE void step(const Pair& newer, Pair& older, Sum& U, double a, double b,
                                  double c, double s, bool accumulate) const {
    constexpr bool opening = series::opens_column(Shape), with_w = series::advances_w(Shape);
    const auto member = [&](const Jet& n, const Jet& o, int k) {
      const LanePack first = a * product_coefficient(start.ZQ, n, k);
      return opening ? first : first - b * product_coefficient(start.Q, o, k);
    };
    Jet V, W;
    for (int k = 0; k < 4; ++k) {
      V[k] = member(newer.V, older.V, k);
      if (with_w) W[k] = member(newer.W, older.W, k);
    }
    if (accumulate) {
      for (int k = 0; k < 4; ++k) U[k] = with_w ? (U[k] + c * V[k]) + s * W[k] : U[k] + c * V[k];
    }
    older.V = V;
    if (with_w) older.W = W;
  }
};

}  // namespace

// gcc's predictive commoning would carry each U[k] that one column step of
// jet degree 2 or 3 stores into the next step in a register, which the step
// has none to spare for: U would go to memory twice a step, to its own place
// and to a spill slot (bench/design_measurements.md).
// The entry point is declared in backend_avx2.hpp without the attribute,
// which gcc would ignore on its definition: the series is this function,
// which the entry calls.
template <int D>
VELMORA_NO_PREDICTIVE_COMMONING TaylorJet<D, LanePack> lane_series(
    const Harmonics& h, const series::SeriesStart<D, LanePack>& start) {
  if constexpr (D == 1) {
    return start.zeros_known ? series::run(h, DegreeOneLaneBackend{{{start}}}, std::true_type{})
                             : series::run(h, DegreeOneLaneBackend{{{start}}}, std::false_type{});
  } else {
    return series::run(h, LaneJetBackend<D, LanePack>{{start}}, start.zeros_known);
  }
}

template <int D>
TaylorJet<D, LanePack> four_lane_series(const Harmonics& h,
                                        const series::SeriesStart<D, LanePack>& start) {
  return lane_series<D>(h, start);
}

template TaylorJet<1, LanePack> four_lane_series<1>(const Harmonics&,
                                                    const series::SeriesStart<1, LanePack>&);
template TaylorJet<2, LanePack> four_lane_series<2>(const Harmonics&,
                                                    const series::SeriesStart<2, LanePack>&);
template TaylorJet<3, LanePack> four_lane_series<3>(const Harmonics&,
                                                    const series::SeriesStart<3, LanePack>&);

}  // namespace velmora::avx2
