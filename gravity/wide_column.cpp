// Only the functions marked VELMORA_WIDE contain 512-bit instructions; the
// rest of the library stays AVX2, and `available` decides at run time.

// gcc 12's avx512fintrin.h leaves the undefined upper half of a widened
// register deliberately uninitialised and then warns about it at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "gravity/wide_column.hpp"

#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "gravity/column_factors.hpp"
#include "gravity/series_kernels.hpp"

#define VELMORA_WIDE __attribute__((target("avx512f")))
#define VELMORA_WIDE_INLINE __attribute__((target("avx512f"), always_inline)) inline
#define VELMORA_WIDE_INLINE_LAMBDA __attribute__((target("avx512f"), always_inline))

namespace velmora::wide_column {
namespace {

std::atomic<bool> wide_in_use{available()};

// One column step over packed (V | W) coefficients: the new member is written
// over the older one, output by output from the last coefficient down (output
// K reads the older member only at j <= K). Each output K adds its terms
// (i, j) in the product's order, both products starting from +0.0, then
// forms a (ZQ V1) - b (Q V2) and, when `Accumulate`, U <- (U + c V) + s W.
// `Opening`: the column's first step, with kernels::zero_products_known: the
// older member is +0.0 and b = 0, so b (Q older) is +0.0 and is not formed
// (subtracting +0.0 changes no bit).
template <int D, bool Accumulate, bool Opening, int K, std::size_t... I>
VELMORA_WIDE_INLINE void step_output(const __m512d* ZQ, const __m512d* Q, const __m512d* newer,
                                     __m512d* older, __m256d* U, __m512d a, __m512d b,
                                     __m512d c_and_s, std::index_sequence<I...>) {
  constexpr auto& terms = kernels::kOutputTerms<D, K>;
  __m512d zq_newer = _mm512_setzero_pd(), q_older = _mm512_setzero_pd();
  ((zq_newer = _mm512_fmadd_pd(ZQ[terms[I].i], newer[terms[I].j], zq_newer),
    q_older = Opening ? q_older : _mm512_fmadd_pd(Q[terms[I].i], older[terms[I].j], q_older)),
   ...);
  const __m512d member =
      Opening ? _mm512_mul_pd(a, zq_newer)
              : _mm512_sub_pd(_mm512_mul_pd(a, zq_newer), _mm512_mul_pd(b, q_older));
  older[K] = member;
  if constexpr (Accumulate) {
    const __m512d scaled = _mm512_mul_pd(c_and_s, member);  // (c V | s W)
    const __m256d with_v = _mm256_add_pd(U[K], _mm512_castpd512_pd256(scaled));
    U[K] = _mm256_add_pd(with_v, _mm512_extractf64x4_pd(scaled, 1));
  }
}

template <int D, bool Accumulate, bool Opening, std::size_t... K>
VELMORA_WIDE_INLINE void step(const __m512d* ZQ, const __m512d* Q, const __m512d* newer,
                              __m512d* older, __m256d* U, double a, double b, double c,
                              double s, std::index_sequence<K...>) {
  constexpr int last = coefficient_count(D) - 1;
  // c in the low half, s in the high half.
  const __m512d c_and_s = _mm512_insertf64x4(_mm512_set1_pd(c), _mm256_set1_pd(s), 1);
  (step_output<D, Accumulate, Opening, last - static_cast<int>(K)>(
       ZQ, Q, newer, older, U, _mm512_set1_pd(a), _mm512_set1_pd(b), c_and_s,
       std::make_index_sequence<kernels::kOutputTerms<D, last - static_cast<int>(K)>.size()>{}),
   ...);
}

// Steps n = first_n ... N; the two members swap roles every step, unrolled by
// two so that neither is copied.
template <int D>
VELMORA_WIDE_INLINE void column_steps(const __m512d* ZQ, const __m512d* Q, __m512d* newer,
                                      __m512d* older, __m256d* U, const double* a,
                                      const double* b, const double* Cm, const double* Sm,
                                      int first_n, int N) {
  constexpr auto outputs = std::make_index_sequence<coefficient_count(D)>{};
  for (int n = first_n; n <= N; n += 2) {
    step<D, true, false>(ZQ, Q, newer, older, U, a[n], b[n], Cm[n], Sm[n], outputs);
    if (n + 1 > N) break;
    step<D, true, false>(ZQ, Q, older, newer, U, a[n + 1], b[n + 1], Cm[n + 1], Sm[n + 1],
                         outputs);
  }
}

template <int D>
VELMORA_WIDE void wide_run(const TaylorJet<D, LanePack>& ZQ, const TaylorJet<D, LanePack>& Q,
                           const TaylorJet<D, LanePack>& Vs, const TaylorJet<D, LanePack>& Ws,
                           const OrderColumns& column, int m, int N, bool zeros_known,
                           TaylorJet<D, LanePack>& U) {
  const double *a = column.a, *b = column.b, *Cm = column.C, *Sm = column.S;
  constexpr int size = coefficient_count(D);
  __m512d zq[size], q[size], first[size], second[size];
  __m256d u[size];
  for (int k = 0; k < size; ++k) {
    zq[k] = _mm512_broadcast_f64x4(ZQ[k].v);
    q[k] = _mm512_broadcast_f64x4(Q[k].v);
    first[k] = _mm512_insertf64x4(_mm512_castpd256_pd512(Vs[k].v), Ws[k].v, 1);
    second[k] = _mm512_setzero_pd();
    u[k] = U[k].v;
  }
  // The first step n = m + 1 writes over `second`, which becomes the newer
  // member. V_10 and W_10 are members of the column but not terms of the
  // series.
  const int n = m + 1;
  const auto outputs = std::make_index_sequence<size>{};
  if (n <= N) {
    if (m == 0 && zeros_known) {
      step<D, false, true>(zq, q, first, second, u, a[n], b[n], Cm[n], Sm[n], outputs);
    } else if (m == 0) {
      step<D, false, false>(zq, q, first, second, u, a[n], b[n], Cm[n], Sm[n], outputs);
    } else if (zeros_known) {
      step<D, true, true>(zq, q, first, second, u, a[n], b[n], Cm[n], Sm[n], outputs);
    } else {
      step<D, true, false>(zq, q, first, second, u, a[n], b[n], Cm[n], Sm[n], outputs);
    }
    column_steps<D>(zq, q, second, first, u, a, b, Cm, Sm, n + 1, N);
  }
  for (int k = 0; k < size; ++k) U[k].v = u[k];
}

// Degree 1, four lanes. Packing V with W makes every step move W's half
// across the register to add it into U; instead each member keeps two
// coefficients per register, (0 | 3) and (1 | 2), and U is packed alike, so
// U <- (U + c V) + s W needs no shuffle. A degree-1 product gives
// coefficient 0 the one term L0 R0 and coefficient k the terms L0 Rk, then
// Lk R0: the second term is added under a mask that leaves coefficient 0 out,
// with R0 broadcast to both halves (the member's `first`).
struct PairedJet {
  __m512d low;   // coefficients (0 | 3)
  __m512d high;  // coefficients (1 | 2)
};

struct PairedMember {
  PairedJet jet;
  __m512d first;  // (R0 | R0)
};

// (R0 | R0) from (R0 | R3).
VELMORA_WIDE_INLINE __m512d first_coefficient(const PairedJet& j) {
  return _mm512_shuffle_f64x2(j.low, j.low, 0x44);
}

// The same, through memory: a store and a broadcast load, which leave the
// shuffle port (one of the two that do the arithmetic) free, for a longer
// latency. The asm keeps the compiler from turning the round trip back into a
// shuffle.
VELMORA_WIDE_INLINE __m512d first_coefficient_through_memory(const PairedJet& j) {
  alignas(32) double first[4];
  _mm256_store_pd(first, _mm512_castpd512_pd256(j.low));
  __m512d broadcast;
  asm("vbroadcastf64x4 %1, %0" : "=v"(broadcast) : "m"(first));
  return broadcast;
}

VELMORA_WIDE_INLINE PairedMember paired_member(const TaylorJet<1, LanePack>& j) {
  const PairedJet jet{_mm512_insertf64x4(_mm512_castpd256_pd512(j[0].v), j[3].v, 1),
                      _mm512_insertf64x4(_mm512_castpd256_pd512(j[1].v), j[2].v, 1)};
  return {jet, first_coefficient(jet)};
}

struct PairedFactor {
  __m512d first;  // (L0 | L0)
  __m512d low;    // (- | L3), used under the mask
  __m512d high;   // (L1 | L2)
};

VELMORA_WIDE_INLINE PairedFactor paired_factor(const TaylorJet<1, LanePack>& L) {
  return {_mm512_broadcast_f64x4(L[0].v), _mm512_broadcast_f64x4(L[3].v),
          _mm512_insertf64x4(_mm512_castpd256_pd512(L[1].v), L[2].v, 1)};
}

// L * R, each output starting from +0.0.
VELMORA_WIDE_INLINE PairedJet product(const PairedFactor& L, const PairedMember& R) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512d low = _mm512_fmadd_pd(L.first, R.jet.low, zero);
  const __m512d high = _mm512_fmadd_pd(L.first, R.jet.high, zero);
  return {_mm512_mask3_fmadd_pd(L.low, R.first, low, 0xF0),
          _mm512_fmadd_pd(L.high, R.first, high)};
}

// The new member a (ZQ newer) - b (Q older), written over the older one. A
// step forms two members and so two broadcasts: `ThroughMemory` sends one of
// them through memory, so that the shuffle port serves the arithmetic (the
// bound of the step) and only one member's chain waits on the longer path.
template <bool ThroughMemory>
VELMORA_WIDE_INLINE void new_member(const PairedFactor& ZQ, const PairedFactor& Q,
                                    const PairedMember& newer, PairedMember& older, __m512d a,
                                    __m512d b) {
  const PairedJet zn = product(ZQ, newer), qo = product(Q, older);
  older.jet.low = _mm512_sub_pd(_mm512_mul_pd(a, zn.low), _mm512_mul_pd(b, qo.low));
  older.jet.high = _mm512_sub_pd(_mm512_mul_pd(a, zn.high), _mm512_mul_pd(b, qo.high));
  older.first = ThroughMemory ? first_coefficient_through_memory(older.jet)
                              : first_coefficient(older.jet);
}

// The new member a (ZQ newer) when the older member is zero and b = 0 (the
// first step of a column): b (Q 0) is +0.0 when Q is finite, and subtracting
// +0.0 changes no bit, so both are left out.
VELMORA_WIDE_INLINE void opening_member(const PairedFactor& ZQ, const PairedMember& newer,
                                        PairedMember& older, __m512d a) {
  const PairedJet zn = product(ZQ, newer);
  older.jet.low = _mm512_mul_pd(a, zn.low);
  older.jet.high = _mm512_mul_pd(a, zn.high);
  older.first = first_coefficient(older.jet);
}

VELMORA_WIDE_INLINE void add_term(PairedJet& U, const PairedJet& V, const PairedJet& W, double c,
                                  double s) {
  const __m512d cc = _mm512_set1_pd(c), ss = _mm512_set1_pd(s);
  U.low = _mm512_add_pd(_mm512_add_pd(U.low, _mm512_mul_pd(cc, V.low)), _mm512_mul_pd(ss, W.low));
  U.high =
      _mm512_add_pd(_mm512_add_pd(U.high, _mm512_mul_pd(cc, V.high)), _mm512_mul_pd(ss, W.high));
}

VELMORA_WIDE_INLINE void add_term(PairedJet& U, const PairedMember& V, const PairedMember& W,
                                  double c, double s) {
  add_term(U, V.jet, W.jet, c, s);
}

// U <- (U + c V) + s W with W = +0.0. U starts at +0.0 and a sum is -0.0
// only when both its terms are, so U is never -0.0, and adding s W (+-0.0)
// to it changes no bit: U <- U + c V.
VELMORA_WIDE_INLINE void add_term_without_w(PairedJet& U, const PairedMember& V, double c) {
  const __m512d cc = _mm512_set1_pd(c);
  U.low = _mm512_add_pd(U.low, _mm512_mul_pd(cc, V.jet.low));
  U.high = _mm512_add_pd(U.high, _mm512_mul_pd(cc, V.jet.high));
}

// The next sectoral pair, V <- c ((XQ V) - (YQ W)) and W <- c ((XQ W) + (YQ V)).
VELMORA_WIDE_INLINE void next_sectoral(const PairedFactor& XQ, const PairedFactor& YQ,
                                       const PairedMember& V, const PairedMember& W, double c,
                                       PairedMember& V_next, PairedMember& W_next) {
  const __m512d cc = _mm512_set1_pd(c);
  const PairedJet xv = product(XQ, V), yw = product(YQ, W);
  const PairedJet xw = product(XQ, W), yv = product(YQ, V);
  V_next.jet = {_mm512_mul_pd(cc, _mm512_sub_pd(xv.low, yw.low)),
                _mm512_mul_pd(cc, _mm512_sub_pd(xv.high, yw.high))};
  W_next.jet = {_mm512_mul_pd(cc, _mm512_add_pd(xw.low, yv.low)),
                _mm512_mul_pd(cc, _mm512_add_pd(xw.high, yv.high))};
  // Formed an order ahead of its use, so the longer path through memory
  // costs no time and frees the shuffle port.
  V_next.first = first_coefficient_through_memory(V_next.jet);
  W_next.first = first_coefficient_through_memory(W_next.jet);
}

// Orders 0 and 1 in lockstep, for the paired layout with
// kernels::zero_products_known. Order 0 advances V alone, and its chain of
// dependent operations (two products, a scaling, a difference: 16 cycles a
// step) is about twice as long as the arithmetic it issues, so run alone it
// leaves the units half idle; stepping order 1 beside it fills them. Order
// 1's terms must still enter U after all of order 0's, so its members wait in
// a buffer on the stack until order 0 is done (10 KB at kLockstepDegree).
// Higher degrees go the plain way: order 0 is too small a share of them for
// a larger buffer to pay.
// Leaves (Vs, Ws) at order 2's sectoral pair.
constexpr int kLockstepDegree = 40;

VELMORA_WIDE_INLINE void orders_zero_and_one(const Harmonics& h, const PairedFactor& XQ,
                                             const PairedFactor& YQ, const PairedFactor& ZQ,
                                             const PairedFactor& Q, PairedMember& Vs,
                                             PairedMember& Ws, PairedJet& U) {
  const int N = h.degree;
  const int M = h.order;
  const OrderColumns zero = order_columns(h, 0), one = order_columns(h, 1);
  PairedMember V1s{}, W1s{}, V2s{}, W2s{};
  next_sectoral(XQ, YQ, Vs, Ws, sectoral_factor(1), V1s, W1s);
  if (M >= 2) next_sectoral(XQ, YQ, V1s, W1s, sectoral_factor(2), V2s, W2s);

  // Order 0's members are A (V alone); order 1's are B (V) and C (W).
  PairedMember A1 = Vs, A2{}, B1 = V1s, B2{}, C1 = W1s, C2{};
  opening_member(ZQ, A1, A2, _mm512_set1_pd(zero.a[1]));
  const __m512d a_one = _mm512_set1_pd(one.a[2]);
  opening_member(ZQ, B1, B2, a_one);
  opening_member(ZQ, C1, C2, a_one);
  PairedJet order_one_V[kLockstepDegree + 1], order_one_W[kLockstepDegree + 1];
  order_one_V[2] = B2.jet;
  order_one_W[2] = C2.jet;
  // Order 0's member n and order 1's member n + 1, each over its older one;
  // unrolled by two so that the roles swap without copies.
  const auto step = [&](PairedMember& An, PairedMember& Ao, PairedMember& Bn, PairedMember& Bo,
                        PairedMember& Cn, PairedMember& Co, int n) VELMORA_WIDE_INLINE_LAMBDA {
    new_member<false>(ZQ, Q, An, Ao, _mm512_set1_pd(zero.a[n]), _mm512_set1_pd(zero.b[n]));
    add_term_without_w(U, Ao, zero.C[n]);
    if (n + 1 > N) return;
    const __m512d a = _mm512_set1_pd(one.a[n + 1]), b = _mm512_set1_pd(one.b[n + 1]);
    new_member<false>(ZQ, Q, Bn, Bo, a, b);
    new_member<true>(ZQ, Q, Cn, Co, a, b);
    order_one_V[n + 1] = Bo.jet;
    order_one_W[n + 1] = Co.jet;
  };
  for (int n = 2; n <= N; n += 2) {
    step(A2, A1, B2, B1, C2, C1, n);
    if (n + 1 > N) break;
    step(A1, A2, B1, B2, C1, C2, n + 1);
  }
  for (int n = 2; n <= N; ++n) add_term(U, order_one_V[n], order_one_W[n], one.C[n], one.S[n]);
  Vs = V2s;
  Ws = W2s;
}

// Degree 1, eight lanes (two groups of four positions): one register per
// coefficient, a lane per position, so that no operation mixes members or
// coefficients and nothing moves across a register. Factors are jets alike.
struct EightJet {
  __m512d k[4];
};

VELMORA_WIDE_INLINE EightJet join(const TaylorJet<1, LanePack>& low,
                                  const TaylorJet<1, LanePack>& high) {
  EightJet j;
  for (int i = 0; i < 4; ++i) j.k[i] = _mm512_insertf64x4(_mm512_castpd256_pd512(low[i].v), high[i].v, 1);
  return j;
}

VELMORA_WIDE_INLINE void split(const EightJet& j, TaylorJet<1, LanePack>& low,
                               TaylorJet<1, LanePack>& high) {
  for (int i = 0; i < 4; ++i) {
    low[i].v = _mm512_castpd512_pd256(j.k[i]);
    high[i].v = _mm512_extractf64x4_pd(j.k[i], 1);
  }
}

// L * R, each output starting from +0.0: coefficient 0 gets L0 R0,
// coefficient k gets L0 Rk, then Lk R0.
VELMORA_WIDE_INLINE EightJet product(const EightJet& L, const EightJet& R) {
  const __m512d zero = _mm512_setzero_pd();
  EightJet out;
  out.k[0] = _mm512_fmadd_pd(L.k[0], R.k[0], zero);
  for (int i = 1; i < 4; ++i)
    out.k[i] = _mm512_fmadd_pd(L.k[i], R.k[0], _mm512_fmadd_pd(L.k[0], R.k[i], zero));
  return out;
}

template <bool ThroughMemory>
VELMORA_WIDE_INLINE void new_member(const EightJet& ZQ, const EightJet& Q, const EightJet& newer,
                                    EightJet& older, __m512d a, __m512d b) {
  const EightJet zn = product(ZQ, newer), qo = product(Q, older);
  for (int i = 0; i < 4; ++i)
    older.k[i] = _mm512_sub_pd(_mm512_mul_pd(a, zn.k[i]), _mm512_mul_pd(b, qo.k[i]));
}

VELMORA_WIDE_INLINE void opening_member(const EightJet& ZQ, const EightJet& newer, EightJet& older,
                                        __m512d a) {
  const EightJet zn = product(ZQ, newer);
  for (int i = 0; i < 4; ++i) older.k[i] = _mm512_mul_pd(a, zn.k[i]);
}

VELMORA_WIDE_INLINE void add_term(EightJet& U, const EightJet& V, const EightJet& W, double c,
                                  double s) {
  const __m512d cc = _mm512_set1_pd(c), ss = _mm512_set1_pd(s);
  for (int i = 0; i < 4; ++i)
    U.k[i] = _mm512_add_pd(_mm512_add_pd(U.k[i], _mm512_mul_pd(cc, V.k[i])),
                           _mm512_mul_pd(ss, W.k[i]));
}

VELMORA_WIDE_INLINE void add_term_without_w(EightJet& U, const EightJet& V, double c) {
  const __m512d cc = _mm512_set1_pd(c);
  for (int i = 0; i < 4; ++i) U.k[i] = _mm512_add_pd(U.k[i], _mm512_mul_pd(cc, V.k[i]));
}

VELMORA_WIDE_INLINE void next_sectoral(const EightJet& XQ, const EightJet& YQ, const EightJet& V,
                                       const EightJet& W, double c, EightJet& V_next,
                                       EightJet& W_next) {
  const __m512d cc = _mm512_set1_pd(c);
  const EightJet xv = product(XQ, V), yw = product(YQ, W);
  const EightJet xw = product(XQ, W), yv = product(YQ, V);
  for (int i = 0; i < 4; ++i) {
    V_next.k[i] = _mm512_mul_pd(cc, _mm512_sub_pd(xv.k[i], yw.k[i]));
    W_next.k[i] = _mm512_mul_pd(cc, _mm512_add_pd(xw.k[i], yv.k[i]));
  }
}

// The whole degree-1 series after its set-up, for either layout: every
// order's first term, its sectoral step and its column, in the order of the
// 256-bit series. With `ZerosKnown` (kernels::zero_products_known) products
// known to be +0.0 are not formed: the order-0 column of W, which stays +0.0
// throughout, and the Q term of each column's first step.
template <bool ZerosKnown, class Factor, class Member, class Sum>
VELMORA_WIDE_INLINE void degree_one_series(const Harmonics& h, const Factor& XQ, const Factor& YQ,
                                           const Factor& ZQ, const Factor& Q, Member Vs,
                                           Sum& U) {
  Member Ws{};
  const int N = h.degree;
  const int M = h.order;
  int first_order = 0;
  if constexpr (ZerosKnown && std::is_same_v<Member, PairedMember>) {
    if (M >= 1 && N >= 2 && N <= kLockstepDegree) {
      orders_zero_and_one(h, XQ, YQ, ZQ, Q, Vs, Ws, U);
      first_order = 2;
    }
  }
  for (int m = first_order; m <= M; ++m) {
    const OrderColumns column = order_columns(h, m);
    if (m >= 2) add_term(U, Vs, Ws, column.C[m], column.S[m]);
    // The next order's sectoral pair is formed before this order's column:
    // it depends on nothing in the column, and issued here it overlaps with
    // it instead of holding up the next column's start.
    Member Vs_next{}, Ws_next{};
    if (m < M) next_sectoral(XQ, YQ, Vs, Ws, sectoral_factor(m + 1), Vs_next, Ws_next);

    Member V1 = Vs, W1 = Ws, V2{}, W2{};
    // One step: member n from n-1 and n-2, over the older pair, which becomes
    // the newer; unrolled by two so that the roles swap without copies.
    const auto step = [&](Member& Vn, Member& Wn, Member& Vo, Member& Wo,
                          int n) VELMORA_WIDE_INLINE_LAMBDA {
      const __m512d an = _mm512_set1_pd(column.a[n]), bn = _mm512_set1_pd(column.b[n]);
      new_member<false>(ZQ, Q, Vn, Vo, an, bn);
      new_member<true>(ZQ, Q, Wn, Wo, an, bn);
      if (n >= 2) add_term(U, Vo, Wo, column.C[n], column.S[n]);
    };
    if constexpr (ZerosKnown) {
      if (m == 0) {
        const auto v_step = [&](Member& Vn, Member& Vo, int n) VELMORA_WIDE_INLINE_LAMBDA {
          const __m512d an = _mm512_set1_pd(column.a[n]), bn = _mm512_set1_pd(column.b[n]);
          new_member<false>(ZQ, Q, Vn, Vo, an, bn);
          if (n >= 2) add_term_without_w(U, Vo, column.C[n]);
        };
        opening_member(ZQ, V1, V2, _mm512_set1_pd(column.a[1]));
        for (int n = 2; n <= N; n += 2) {
          v_step(V2, V1, n);
          if (n + 1 > N) break;
          v_step(V1, V2, n + 1);
        }
      } else if (m < N) {
        const int n = m + 1;
        const __m512d an = _mm512_set1_pd(column.a[n]);
        opening_member(ZQ, V1, V2, an);
        opening_member(ZQ, W1, W2, an);
        add_term(U, V2, W2, column.C[n], column.S[n]);
        for (int k = n + 1; k <= N; k += 2) {
          step(V2, W2, V1, W1, k);
          if (k + 1 > N) break;
          step(V1, W1, V2, W2, k + 1);
        }
      }
    } else {
      for (int n = m + 1; n <= N; n += 2) {
        step(V1, W1, V2, W2, n);
        if (n + 1 > N) break;
        step(V2, W2, V1, W1, n + 1);
      }
    }
    Vs = Vs_next;
    Ws = Ws_next;
  }
}

template <bool ZerosKnown>
VELMORA_WIDE void paired_series(const Harmonics& h, const DegreeOneStart& s,
                                TaylorJet<1, LanePack>& U_jet) {
  PairedJet U{};
  degree_one_series<ZerosKnown>(h, paired_factor(s.XQ), paired_factor(s.YQ), paired_factor(s.ZQ),
                                paired_factor(s.Q), paired_member(s.V00), U);
  U_jet[0].v = _mm512_castpd512_pd256(U.low);
  U_jet[3].v = _mm512_extractf64x4_pd(U.low, 1);
  U_jet[1].v = _mm512_castpd512_pd256(U.high);
  U_jet[2].v = _mm512_extractf64x4_pd(U.high, 1);
}

template <bool ZerosKnown>
VELMORA_WIDE void eight_lane_series(const Harmonics& h, const DegreeOneStart& low,
                                    const DegreeOneStart& high, TaylorJet<1, LanePack>& U_low,
                                    TaylorJet<1, LanePack>& U_high) {
  EightJet U{};
  degree_one_series<ZerosKnown>(h, join(low.XQ, high.XQ), join(low.YQ, high.YQ),
                                join(low.ZQ, high.ZQ), join(low.Q, high.Q),
                                join(low.V00, high.V00), U);
  split(U, U_low, U_high);
}

}  // namespace

bool available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

bool in_use() { return wide_in_use.load(std::memory_order_relaxed); }

bool use(bool wide) {
  wide_in_use.store(wide && available(), std::memory_order_relaxed);
  return in_use();
}

TaylorJet<1, LanePack> series_degree_one(const Harmonics& h, const DegreeOneStart& start) {
  TaylorJet<1, LanePack> U;
  if (start.zeros_known) {
    paired_series<true>(h, start, U);
  } else {
    paired_series<false>(h, start, U);
  }
  return U;
}

void series_degree_one_eight(const Harmonics& h, const DegreeOneStart& low,
                             const DegreeOneStart& high, TaylorJet<1, LanePack>& U_low,
                             TaylorJet<1, LanePack>& U_high) {
  if (low.zeros_known && high.zeros_known) {
    eight_lane_series<true>(h, low, high, U_low, U_high);
  } else {
    eight_lane_series<false>(h, low, high, U_low, U_high);
  }
}

template <int D>
void run(const TaylorJet<D, LanePack>& ZQ, const TaylorJet<D, LanePack>& Q,
         const TaylorJet<D, LanePack>& Vs, const TaylorJet<D, LanePack>& Ws,
         const OrderColumns& column, int m, int N, bool zeros_known, TaylorJet<D, LanePack>& U) {
  wide_run<D>(ZQ, Q, Vs, Ws, column, m, N, zeros_known, U);
}

template void run<2>(const TaylorJet<2, LanePack>&, const TaylorJet<2, LanePack>&,
                     const TaylorJet<2, LanePack>&, const TaylorJet<2, LanePack>&,
                     const OrderColumns&, int, int, bool, TaylorJet<2, LanePack>&);
template void run<3>(const TaylorJet<3, LanePack>&, const TaylorJet<3, LanePack>&,
                     const TaylorJet<3, LanePack>&, const TaylorJet<3, LanePack>&,
                     const OrderColumns&, int, int, bool, TaylorJet<3, LanePack>&);

}  // namespace velmora::wide_column
