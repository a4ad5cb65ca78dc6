#pragma once
// The potential series of a Harmonics record as a Taylor jet around a position.

#include "gravity/harmonics.hpp"
#include "gravity/simd_level.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora {

// U = sum_{n=2..N} sum_{m=0..min(n,M)} C(n,m) V_nm + S(n,m) W_nm as a jet of
// degree D around `position` (3 doubles): coefficient 0 is the potential,
// 1-3 its gradient, the rest its higher Taylor coefficients.
// Throws std::invalid_argument(kInvalidRadiusMessage) when r^2 is not a finite
// positive number. Allocates nothing. Defined for D = 1, 2, 3.
template <int D>
TaylorJet<D> expand_potential(const Harmonics& harmonics, const double* position);

// The same series with every product read straight off the monomial table
// (jet_product_reference): the generic algorithm, kept as the baseline that the
// expanded products must reproduce bit for bit.
template <int D>
TaylorJet<D> expand_potential_reference(const Harmonics& harmonics, const double* position);

// Four positions side by side (lane l of position[0..2] is position l): the
// series of each lane, bit for bit as expand_potential gives it. Returns false
// without evaluating anything when any lane's r^2 is rejected, so that the
// caller can go lane by lane and fail at the right lane, and when any lane
// runs the high-degree series (high_degree.hpp), which only the scalar form
// has. Runs the series of the process's instruction set (process_simd_level),
// or of `level`: every level gives the same bits. The process's level throws
// std::runtime_error when VELMORA_SIMD is refused.
template <int D>
bool expand_potential_lanes(const Harmonics& harmonics, const LanePack* position,
                            TaylorJet<D, LanePack>& potential, ProcessSimdLevel = {});
template <int D>
bool expand_potential_lanes(const Harmonics& harmonics, const LanePack* position,
                            TaylorJet<D, LanePack>& potential, SimdLevel level);

// Eight positions at once, as two groups of four lanes (position[0..2] and
// position[3..5]): potential[0] and potential[1] are what
// expand_potential_lanes<1> gives for each group, bit for bit. Returns false
// without evaluating anything when either group would.
bool expand_potential_eight_lanes(const Harmonics& harmonics, const LanePack* position,
                                  TaylorJet<1, LanePack>* potential, ProcessSimdLevel = {});
bool expand_potential_eight_lanes(const Harmonics& harmonics, const LanePack* position,
                                  TaylorJet<1, LanePack>* potential, SimdLevel level);

}  // namespace velmora
