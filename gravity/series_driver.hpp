#pragma once
// The order/column recursion of the potential series (potential_series.cpp), written
// once over a backend: the layout of the members and the steps on them. The
// backends are backend_avx2.cpp and backend_avx512.cpp, one per instruction
// set; which runs for which call is the table at the top of potential_series.cpp.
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
//       (series_start.hpp); then older holds member n, the newer one.
//   kSwapByIndex: how a column's two members swap roles (column_steps)
//   kLockstepDegree, lockstep_orders_zero_and_one(h, s, U): optional (0: none)
//       orders 0 and 1 together, for N <= kLockstepDegree with zeros known;
//       leaves s at order 2's sectoral pair.
//
// Every backend performs the same operations on every lane of every
// coefficient in the same order: the series' bits do not depend on it.

#include "gravity/attributes.hpp"
#include "gravity/column_factors.hpp"
#include "gravity/harmonics.hpp"
#include "gravity/series_start.hpp"

namespace velmora::series {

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

// ---- Two orders at a time -------------------------------------------------
//
// For a backend whose column step is one chain of dependent operations (the
// scalar jet of degree 1, whose step waits on the one before):
// the columns of orders m and m + 1 advance side by side, so that one chain
// runs while the other waits, and U takes the terms in the series' order
// from a queue, two per step, about one order behind the columns. Every
// member, term and sum is the one run() forms, in the same order: only the
// schedule differs. One exception, which changes no bit: order 0's terms
// also add s W, with W = +0.0 (StepShape: U is never -0.0, so adding +-0.0
// leaves it as it is).
//
// With zeros known only. Besides run()'s members the backend provides
//   Term                         a term c V + s W, formed but not yet added
//   Term term(pair, c, s)        (c V, s W) of a pair
//   void add_term(U, term)       U <- (U + c V) + s W
//
// The queue holds the terms not yet added; at most 2N of them are (the
// terms of about two orders ahead of U), so kTwoOrdersQueue bounds N.
constexpr int kTwoOrdersQueue = 256;

template <class B>
struct TermQueue {
  typename B::Term term[kTwoOrdersQueue];
  int taken = 0;  // terms added into U

  VELMORA_ALWAYS_INLINE void put(int index, const typename B::Term& t) {
    term[index & (kTwoOrdersQueue - 1)] = t;
  }
  VELMORA_ALWAYS_INLINE void take(const B& backend, typename B::Sum& U) {
    backend.add_term(U, term[taken++ & (kTwoOrdersQueue - 1)]);
  }
};

// The columns of orders m (members L) and m + 1 (members H, when `pair`) from
// their opening steps on: column m at n and column m + 1 at n + 1, their
// terms going into the queue at low_index and high_index, and kTakes terms
// into U a step. Order 0's column takes one a step, the term it has just
// put; from order 2 on, U takes two, from the queue's backlog of order m - 1
// and then from column m, whose step n has always put its term by then (it
// would run out only some three steps after the column's last).
template <StepShape LowShape, int kTakes, class B>
VELMORA_ALWAYS_INLINE void two_columns(const B& backend, const OrderColumns& low,
                                       const OrderColumns& high, int m, int N, bool pair,
                                       typename B::Pair (&L)[2], typename B::Pair (&H)[2],
                                       int& low_index, int& high_index, TermQueue<B>& queue,
                                       typename B::Sum& U) {
  // Member n of column m is written over L[(n - m) % 2], of column m + 1
  // over H[(n - m - 1) % 2]; unrolled by two so that the roles swap without
  // copies.
  const auto low_step = [&](typename B::Pair& newer, typename B::Pair& older, int n) {
    backend.template step<LowShape>(newer, older, U, low.a[n], low.b[n], low.C[n], low.S[n], false);
    queue.put(low_index++, backend.term(older, low.C[n], low.S[n]));
  };
  const auto high_step = [&](typename B::Pair& newer, typename B::Pair& older, int n) {
    if (!pair || n > N) return;
    backend.template step<StepShape::kFull>(newer, older, U, high.a[n], high.b[n], high.C[n],
                                            high.S[n], false);
    queue.put(high_index++, backend.term(older, high.C[n], high.S[n]));
  };
  const auto take = [&] {
    for (int t = 0; t < kTakes; ++t) queue.take(backend, U);
  };
  for (int n = m + 2; n <= N; n += 2) {
    low_step(L[1], L[0], n);
    high_step(H[1], H[0], n + 1);
    take();
    if (n + 1 > N) break;
    low_step(L[0], L[1], n + 1);
    high_step(H[0], H[1], n + 2);
    take();
  }
}

// U as run(h, backend, std::true_type{}) gives it, for h.degree <=
// kTwoOrdersQueue / 2.
template <class B>
VELMORA_ALWAYS_INLINE typename B::Sum run_two_orders_at_once(const Harmonics& h, const B& backend) {
  using Pair = typename B::Pair;
  const int N = h.degree;
  const int M = h.order;
  typename B::Sum U{};
  TermQueue<B> queue;
  typename B::Sectoral low = backend.first_sectoral(), high{};
  if (M >= 1) backend.next_sectoral(low, sectoral_factor(1), high);
  int base = 0;  // the index of order m's first term
  for (int m = 0; m <= M; m += 2) {
    const bool pair = m + 1 <= M;
    // The next two orders' sectoral pairs, formed while the columns run.
    typename B::Sectoral next_low{}, next_high{};
    if (m + 2 <= M) backend.next_sectoral(high, sectoral_factor(m + 2), next_low);
    if (m + 3 <= M) backend.next_sectoral(next_low, sectoral_factor(m + 3), next_high);

    // Order m's terms: the sectoral one (m >= 2) and n = max(m + 1, 2) .. N;
    // order m + 1's alike.
    const int low_count = m == 0 ? N - 1 : N - m + 1;
    const int high_count = !pair ? 0 : m == 0 ? N - 1 : N - m;
    int low_index = base, high_index = base + low_count;
    const OrderColumns lo = order_columns(h, m), hi = order_columns(h, pair ? m + 1 : m);
    Pair L[2] = {backend.column_start(low), Pair{}};
    Pair H[2] = {backend.column_start(high), Pair{}};
    if (m >= 2) queue.put(low_index++, backend.term(L[0], lo.C[m], lo.S[m]));
    if (pair && m + 1 >= 2) queue.put(high_index++, backend.term(H[0], hi.C[m + 1], hi.S[m + 1]));

    // The opening steps: V_10 is a member of order 0 but not a term.
    if (m == 0) {
      backend.template step<StepShape::kOrderZeroOpening>(L[0], L[1], U, lo.a[1], lo.b[1], lo.C[1],
                                                          lo.S[1], false);
    } else if (m + 1 <= N) {
      backend.template step<StepShape::kOpening>(L[0], L[1], U, lo.a[m + 1], lo.b[m + 1],
                                                 lo.C[m + 1], lo.S[m + 1], false);
      queue.put(low_index++, backend.term(L[1], lo.C[m + 1], lo.S[m + 1]));
    }
    if (pair && m + 2 <= N) {
      backend.template step<StepShape::kOpening>(H[0], H[1], U, hi.a[m + 2], hi.b[m + 2],
                                                 hi.C[m + 2], hi.S[m + 2], false);
      queue.put(high_index++, backend.term(H[1], hi.C[m + 2], hi.S[m + 2]));
    }
    if (m == 0) {
      two_columns<StepShape::kOrderZero, 1>(backend, lo, hi, m, N, pair, L, H, low_index,
                                            high_index, queue, U);
    } else {
      queue.take(backend, U);
      queue.take(backend, U);
      two_columns<StepShape::kFull, 2>(backend, lo, hi, m, N, pair, L, H, low_index, high_index,
                                       queue, U);
    }
    base += low_count + high_count;
    low = next_low;
    high = next_high;
  }
  while (queue.taken < base) queue.take(backend, U);
  return U;
}

}  // namespace velmora::series
