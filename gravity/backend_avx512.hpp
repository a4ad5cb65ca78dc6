#pragma once
// The AVX-512 backend: the four- and eight-lane series in 512-bit registers,
// for processors with AVX-512F, run where potential.cpp's dispatch table says
// (the process's or the caller's level, simd_level.hpp). Each gives every
// lane the bits of the AVX2 backend.
//
// Jet degrees 2 and 3: a column's two members V and W go through the same
// operations with the same factors, so one 512-bit register holds both, V of
// the four lanes in its low half and W in its high half. Jet degree 1, whose
// jets are short, instead holds two coefficients of one member per register,
// so that adding a term into U needs no shuffle. Two degree-1 series of four
// lanes also run as one of eight lanes, with a register per coefficient.

#include "gravity/harmonics.hpp"
#include "gravity/series_start.hpp"
#include "taylor/lane_pack.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora::avx512 {

// The series of four lanes from its set-up; D = 1, 2 or 3.
template <int D>
TaylorJet<D, LanePack> four_lane_series(const Harmonics& h,
                                        const series::SeriesStart<D, LanePack>& start);

// Two degree-1 series of four lanes each, side by side as eight lanes: U_low
// and U_high are what four_lane_series<1> gives for `low` and `high`.
void eight_lane_series(const Harmonics& h, const series::SeriesStart<1, LanePack>& low,
                       const series::SeriesStart<1, LanePack>& high, TaylorJet<1, LanePack>& U_low,
                       TaylorJet<1, LanePack>& U_high);

}  // namespace velmora::avx512
