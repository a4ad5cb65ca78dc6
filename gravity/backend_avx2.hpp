#pragma once
// The four-lane AVX2 backend of the potential series: jets of LanePack in
// 256-bit registers, with the expanded steps of expanded_steps.hpp.
// potential_series.cpp's dispatch table says when it runs; backend_avx2.cpp
// defines it.

#include "gravity/harmonics.hpp"
#include "gravity/series_start.hpp"
#include "taylor/lane_pack.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora::avx2 {

// Four lanes: degree 1 written out on values (DegreeOneLaneBackend), degrees
// 2 and 3 on jets of LanePack (LaneJetBackend).
template <int D>
TaylorJet<D, LanePack> four_lane_series(const Harmonics& h,
                                        const series::SeriesStart<D, LanePack>& start);

}  // namespace velmora::avx2
