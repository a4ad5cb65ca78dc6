#pragma once
// The order/column recursion of the potential series (potential.cpp), written
// once over a backend: the layout of the members and the steps on them.
//
// A backend B provides
//   Sectoral   the sectoral pair (V_mm, W_mm) of one order
//   Pair       two members (V_nm, W_nm) of one column, in any layout
//   Sum        the series U
//   Sectoral first_sectoral()                     (V_00 = 1/r, W_00 = 0)
//   void next_sectoral(s, c_m, next)              next <- (V_mm, W_mm) from s;
//                                                 next may be s itself
//   kSectoralAhead: when the next sectoral pair is formed (run)
//   void add_sectoral_term(U, s, C, S)            U <- (U + C V_mm) + S W_mm
//   Pair column_start(s)                          the pair n = m
//   void step<Shape>(newer, older, U, a, b, c, s, accumulate)
//       older <- a (ZQ newer) - b (Q older), both members, then when
//       `accumulate` U <- (U + c V) + s W, leaving out what `Shape` allows
//       (step_shape.hpp); then older holds member n, the newer one.
//   kSwapByIndex: how a column's two members swap roles (column_steps)
//   kLockstepDegree, lockstep_orders_zero_and_one(h, s, U): optional (0: none)
//       orders 0 and 1 together, for N <= kLockstepDegree with zeros known;
//       leaves s at order 2's sectoral pair.
//
// Every backend performs the same operations on every lane of every
// coefficient in the same order: the series' bits do not depend on it.

#include "gravity/column_factors.hpp"
#include "gravity/harmonics.hpp"
#include "gravity/step_shape.hpp"

namespace velmora::series {

#define VELMORA_ALWAYS_INLINE __attribute__((always_inline)) inline

// Steps n = first_n .. N of one column with the members in `newer` and
// `older`, which swap roles every step: by unrolling the loop by two, so that
// members held in registers are never copied, or (kSwapByIndex) by an index,
// for jets that live in memory anyway and whose step is too long to repeat.
template <StepShape Shape, class B>
VELMORA_ALWAYS_INLINE void column_steps(const B& backend, const OrderColumns& column, int first_n,
                                        int N, typename B::Pair& newer, typename B::Pair& older,
                                        typename B::Sum& U) {
  if constexpr (B::kSwapByIndex) {
    typename B::Pair* pair[2] = {&newer, &older};
    int k = 0;
    for (int n = first_n; n <= N; ++n, k = 1 - k) {
      backend.template step<Shape>(*pair[k], *pair[1 - k], U, column.a[n], column.b[n], column.C[n],
                                   column.S[n], true);
    }
  } else {
    for (int n = first_n; n <= N; n += 2) {
      backend.template step<Shape>(newer, older, U, column.a[n], column.b[n], column.C[n],
                                   column.S[n], true);
      if (n + 1 > N) break;
      backend.template step<Shape>(older, newer, U, column.a[n + 1], column.b[n + 1],
                                   column.C[n + 1], column.S[n + 1], true);
    }
  }
}

// The column of order m from its sectoral pair: members n = m + 1 .. N, each
// term C(n,m) V_nm + S(n,m) W_nm added into U for n >= 2.
template <class B, class ZerosKnown>
VELMORA_ALWAYS_INLINE void run_column(const B& backend, const OrderColumns& column, int m, int N,
                                      ZerosKnown zeros_known, const typename B::Sectoral& sectoral,
                                      typename B::Sum& U) {
  const int n = m + 1;
  if (n > N) return;
  typename B::Pair first = backend.column_start(sectoral), second{};
  const double a = column.a[n], b = column.b[n], c = column.C[n], s = column.S[n];
  // The first step writes member m + 1 over `second`, the zero pair.
  if (zeros_known && m == 0) {
    backend.template step<StepShape::kOrderZeroOpening>(first, second, U, a, b, c, s, false);
    column_steps<StepShape::kOrderZero>(backend, column, n + 1, N, second, first, U);
    return;
  }
  if (zeros_known) {
    backend.template step<StepShape::kOpening>(first, second, U, a, b, c, s, true);
  } else {
    // V_10 and W_10 are members of the column but not terms of the series.
    backend.template step<StepShape::kFull>(first, second, U, a, b, c, s, n >= 2);
  }
  column_steps<StepShape::kFull>(backend, column, n + 1, N, second, first, U);
}

// U = sum over orders m = 0 .. M of the sectoral term (m >= 2) and the column.
// With kSectoralAhead each order's next sectoral pair is formed before its
// column: it depends on nothing in the column, so the two overlap; otherwise
// it advances in place at the top of the order, which keeps fewer members live
// where registers are few.
//
// `zeros_known` is a bool, or std::true_type / std::false_type for a caller
// that wants one series for each value (its other paths then drop out).
//
// Inlined into its caller, where the backend is a local object: the steps
// then keep the backend's factors in registers, not knowing otherwise that
// the members they write cannot alias them.
template <class B, class ZerosKnown>
VELMORA_ALWAYS_INLINE typename B::Sum run(const Harmonics& h, const B& backend,
                                          ZerosKnown zeros_known) {
  const int N = h.degree;
  const int M = h.order;
  typename B::Sum U{};
  typename B::Sectoral sectoral = backend.first_sectoral();
  int first_order = 0;
  if constexpr (B::kLockstepDegree > 0) {
    if (zeros_known && M >= 1 && N >= 2 && N <= B::kLockstepDegree) {
      backend.lockstep_orders_zero_and_one(h, sectoral, U);
      first_order = 2;
    }
  }
  for (int m = first_order; m <= M; ++m) {
    if constexpr (!B::kSectoralAhead) {
      if (m > first_order) backend.next_sectoral(sectoral, sectoral_factor(m), sectoral);
    }
    const OrderColumns columns = order_columns(h, m);
    if (m >= 2) backend.add_sectoral_term(U, sectoral, columns.C[m], columns.S[m]);
    if constexpr (B::kSectoralAhead) {
      typename B::Sectoral next{};
      if (m < M) backend.next_sectoral(sectoral, sectoral_factor(m + 1), next);
      run_column(backend, columns, m, N, zeros_known, sectoral, U);
      sectoral = next;
    } else {
      run_column(backend, columns, m, N, zeros_known, sectoral, U);
    }
  }
  return U;
}

}  // namespace velmora::series
