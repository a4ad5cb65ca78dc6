#pragma once
// The four-lane series in 512-bit registers, where the processor has them.
//
// Degrees 2 and 3: a column's two members V and W go through the same
// operations with the same factors, so one 512-bit register holds both, V of
// the four lanes in its low half and W in its high half. Degree 1 (whose
// jets are short) instead holds two coefficients of one member per register,
// so that adding a term into U needs no shuffle. Either way every lane of
// every coefficient receives exactly the operations of the 256-bit series,
// in the same order: the bits are the same, with about half the instructions.
// Two degree-1 series of four lanes can also run as one of eight lanes, with
// a register per coefficient and nothing to shuffle.

#include "gravity/harmonics.hpp"
#include "taylor/lane_pack.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora::wide_column {

// True when the processor has AVX-512F and the system saves its registers.
bool available();

// Whether the four-lane series uses the 512-bit column; on by default where
// available. `use` sets it (it stays off where unavailable) and returns the
// setting in effect, so that tests and benchmarks can run both columns.
bool in_use();
bool use(bool wide);

// The set-up of a degree-1 series of four lanes: x/r^2, y/r^2, z/r^2, 1/r^2,
// V_00 = 1/r, and kernels::zero_products_known(ZQ, Q), under which the steps
// may leave out the products that are +0.0.
struct DegreeOneStart {
  TaylorJet<1, LanePack> XQ, YQ, ZQ, Q, V00;
  bool zeros_known;
};

// The degree-1 series from its set-up: every order, every column. Call only
// while in_use().
TaylorJet<1, LanePack> series_degree_one(const Harmonics& h, const DegreeOneStart& start);

// Two degree-1 series of four lanes each, side by side as eight lanes: U_low
// and U_high are what series_degree_one gives for `low` and `high`, bit for
// bit. Call only while in_use().
void series_degree_one_eight(const Harmonics& h, const DegreeOneStart& low,
                             const DegreeOneStart& high, TaylorJet<1, LanePack>& U_low,
                             TaylorJet<1, LanePack>& U_high);

// Runs the column of order m (its coefficients and factors in `column`) from
// n = m + 1 to N, starting from the sectoral pair (Vs, Ws), adding
// C(n,m) V_nm + S(n,m) W_nm into U for n >= 2. `zeros_known`:
// kernels::zero_products_known(ZQ, Q), so that the first step need not form
// Q times the zero member. Call only while in_use(); D = 2 or 3.
template <int D>
void run(const TaylorJet<D, LanePack>& ZQ, const TaylorJet<D, LanePack>& Q,
         const TaylorJet<D, LanePack>& Vs, const TaylorJet<D, LanePack>& Ws,
         const OrderColumns& column, int m, int N, bool zeros_known, TaylorJet<D, LanePack>& U);

}  // namespace velmora::wide_column
