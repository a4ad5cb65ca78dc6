#pragma once
// The column loop of the four-lane series in 512-bit registers, where the
// processor has them.
//
// A column's two members V and W go through the same operations with the
// same factors, so one 512-bit register holds both: V of the four lanes in
// its low half, W in its high half. Every lane of every coefficient still
// receives exactly the operations of the 256-bit column, in the same order,
// so the bits are the same; only half as many instructions are issued.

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

// Runs the column of order m from n = m + 1 to N, starting from the sectoral
// pair (Vs, Ws), with the factors a[n], b[n] and the coefficients Cm[n],
// Sm[n] of that order, adding C(n,m) V_nm + S(n,m) W_nm into U for n >= 2.
// Call only while in_use().
template <int D>
void run(const TaylorJet<D, LanePack>& ZQ, const TaylorJet<D, LanePack>& Q,
         const TaylorJet<D, LanePack>& Vs, const TaylorJet<D, LanePack>& Ws, const double* a,
         const double* b, const double* Cm, const double* Sm, int m, int N,
         TaylorJet<D, LanePack>& U);

}  // namespace velmora::wide_column
