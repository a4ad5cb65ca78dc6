// Only this file contains 512-bit instructions: its steps are marked
// VELMORA_WIDE_INLINE, and the series driver and the backends are compiled for
// AVX-512F in the region at the end. The rest of the library stays AVX2, and
// simd_level.hpp decides at run time which runs.

// gcc 12's avx512fintrin.h leaves the undefined upper half of a widened
// register deliberately uninitialised and then warns about it at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "gravity/backend_avx512.hpp"

// The test build compiles this file a second time with VELMORA_AVX512_EMULATED,
// its intrinsics then coming from SIMDe in AVX2 registers
// (tests/cpp/avx512_emulation/), so that every machine checks its bits.
#if defined(VELMORA_AVX512_EMULATED)
#include "avx512_emulation.hpp"
#else
#include <immintrin.h>
#endif

#include <cstddef>
#include <type_traits>
#include <utility>

#include "gravity/column_factors.hpp"
#include "gravity/expanded_steps.hpp"
#include "gravity/harmonics.hpp"
#include "gravity/series_start.hpp"

#if defined(VELMORA_AVX512_EMULATED)
#define VELMORA_WIDE_INLINE __attribute__((always_inline)) inline
#define VELMORA_WIDE_INLINE_LAMBDA __attribute__((always_inline))
#else
#define VELMORA_WIDE_INLINE __attribute__((target("avx512f"), always_inline)) inline
#define VELMORA_WIDE_INLINE_LAMBDA __attribute__((target("avx512f"), always_inline))
#endif

namespace velmora::avx512 {
namespace {

// One column step over packed (V | W) coefficients: the new member is written
// over the older one, output by output from the last coefficient down (output
// K reads the older member only at j <= K). Each output K adds its terms
// (i, j) in the product's order, both products starting from +0.0, then
// forms a (ZQ V1) - b (Q V2) and, when `accumulate`, U <- (U + c V) + s W.
// `Opening`: the column's first step, with zeros_known: the
// older member is +0.0 and b = 0, so b (Q older) is +0.0 and is not formed
// (subtracting +0.0 changes no bit).
template <int D, bool Opening, int K, std::size_t... I>
VELMORA_WIDE_INLINE void vw_step_output(const __m512d* ZQ, const __m512d* Q, const __m512d* newer,
                                        __m512d* older, __m256d* U, __m512d a, __m512d b,
                                        __m512d c_and_s, bool accumulate,
                                        std::index_sequence<I...>) {
  constexpr auto& terms = series::kOutputTerms<D, K>;
  __m512d zq_newer = _mm512_setzero_pd(), q_older = _mm512_setzero_pd();
  ((zq_newer = _mm512_fmadd_pd(ZQ[terms[I].i], newer[terms[I].j], zq_newer),
    q_older = Opening ? q_older : _mm512_fmadd_pd(Q[terms[I].i], older[terms[I].j], q_older)),
   ...);
  const __m512d member = Opening
                             ? _mm512_mul_pd(a, zq_newer)
                             : _mm512_sub_pd(_mm512_mul_pd(a, zq_newer), _mm512_mul_pd(b, q_older));
  older[K] = member;
  if (accumulate) {
    const __m512d scaled = _mm512_mul_pd(c_and_s, member);  // (c V | s W)
    const __m256d with_v = _mm256_add_pd(U[K], _mm512_castpd512_pd256(scaled));
    U[K] = _mm256_add_pd(with_v, _mm512_extractf64x4_pd(scaled, 1));
  }
}

template <int D, bool Opening, std::size_t... K>
VELMORA_WIDE_INLINE void vw_step(const __m512d* ZQ, const __m512d* Q, const __m512d* newer,
                                 __m512d* older, __m256d* U, double a, double b, double c, double s,
                                 bool accumulate, std::index_sequence<K...>) {
  constexpr int last = coefficient_count(D) - 1;
  // c in the low half, s in the high half.
  const __m512d c_and_s = _mm512_insertf64x4(_mm512_set1_pd(c), _mm256_set1_pd(s), 1);
  (vw_step_output<D, Opening, last - static_cast<int>(K)>(
       ZQ, Q, newer, older, U, _mm512_set1_pd(a), _mm512_set1_pd(b), c_and_s, accumulate,
       std::make_index_sequence<series::kOutputTerms<D, last - static_cast<int>(K)>.size()>{}),
   ...);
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
// shuffle unit to the arithmetic, for a longer latency: for W's and the next
// sectoral pair's broadcasts, which are off the critical path
// (bench/design_measurements.md). The asm keeps the compiler from turning the
// round trip back into a shuffle.
VELMORA_WIDE_INLINE __m512d first_coefficient_through_memory(const PairedJet& j) {
  alignas(32) double first[4];
  _mm256_store_pd(first, _mm512_castpd512_pd256(j.low));
#if defined(VELMORA_AVX512_EMULATED)
  // The same bits: the asm names a 512-bit register, which the emulation has not.
  return _mm512_broadcast_f64x4(_mm256_load_pd(first));
#else
  __m512d broadcast;
  asm("vbroadcastf64x4 %1, %0" : "=v"(broadcast) : "m"(first));
  return broadcast;
#endif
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
  return {_mm512_mask3_fmadd_pd(L.low, R.first, low, 0xF0), _mm512_fmadd_pd(L.high, R.first, high)};
}

// The new member a (ZQ newer) - b (Q older), written over the older one. A
// step forms two members and so two broadcasts: `ThroughMemory` sends one of
// them through memory (see first_coefficient_through_memory for the gain),
// and only one member's chain waits on the longer path.
template <bool ThroughMemory>
VELMORA_WIDE_INLINE void new_member(const PairedFactor& ZQ, const PairedFactor& Q,
                                    const PairedMember& newer, PairedMember& older, __m512d a,
                                    __m512d b) {
  const PairedJet zn = product(ZQ, newer), qo = product(Q, older);
  older.jet.low = _mm512_sub_pd(_mm512_mul_pd(a, zn.low), _mm512_mul_pd(b, qo.low));
  older.jet.high = _mm512_sub_pd(_mm512_mul_pd(a, zn.high), _mm512_mul_pd(b, qo.high));
  older.first =
      ThroughMemory ? first_coefficient_through_memory(older.jet) : first_coefficient(older.jet);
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

VELMORA_WIDE_INLINE void add_term(PairedJet& U, const PairedJet& V, const PairedJet& W, __m512d cc,
                                  __m512d ss) {
  U.low = _mm512_add_pd(_mm512_add_pd(U.low, _mm512_mul_pd(cc, V.low)), _mm512_mul_pd(ss, W.low));
  U.high =
      _mm512_add_pd(_mm512_add_pd(U.high, _mm512_mul_pd(cc, V.high)), _mm512_mul_pd(ss, W.high));
}

VELMORA_WIDE_INLINE void add_term(PairedJet& U, const PairedJet& V, const PairedJet& W, double c,
                                  double s) {
  add_term(U, V, W, _mm512_set1_pd(c), _mm512_set1_pd(s));
}

VELMORA_WIDE_INLINE void add_term(PairedJet& U, const PairedMember& V, const PairedMember& W,
                                  __m512d c, __m512d s) {
  add_term(U, V.jet, W.jet, c, s);
}

// U <- (U + c V) + s W with W = +0.0. U starts at +0.0 and a sum is -0.0
// only when both its terms are, so U is never -0.0, and adding s W (+-0.0)
// to it changes no bit: U <- U + c V.
VELMORA_WIDE_INLINE void add_term_without_w(PairedJet& U, const PairedMember& V, __m512d cc) {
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
  // costs no time (see first_coefficient_through_memory).
  V_next.first = first_coefficient_through_memory(V_next.jet);
  W_next.first = first_coefficient_through_memory(W_next.jet);
}

// Orders 0 and 1 in lockstep, for the paired layout with
// zeros_known. Order 0 advances V alone, along one chain of
// dependent operations (two products, a scaling, a difference) that leaves
// most units idle, and nearly as long as a full V and W step
// (bench/design_measurements.md), so stepping order 1 beside it fills the
// idle units. Order
// 1's terms must still enter U after all of order 0's, so its members wait in
// a buffer on the stack until order 0 is done (10 KB at kLockstepDegree).
// Higher degrees go the plain way: order 0 is too small a share of them for
// a larger buffer to pay.
// Leaves (Vs, Ws) at order 2's sectoral pair.
constexpr int kLockstepDegree = 40;

VELMORA_WIDE_INLINE void lockstep_orders_zero_and_one(const Harmonics& h, const PairedFactor& XQ,
                                                      const PairedFactor& YQ,
                                                      const PairedFactor& ZQ, const PairedFactor& Q,
                                                      PairedMember& Vs, PairedMember& Ws,
                                                      PairedJet& U) {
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
    add_term_without_w(U, Ao, _mm512_set1_pd(zero.C[n]));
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
  for (int i = 0; i < 4; ++i)
    j.k[i] = _mm512_insertf64x4(_mm512_castpd256_pd512(low[i].v), high[i].v, 1);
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

VELMORA_WIDE_INLINE void add_term(EightJet& U, const EightJet& V, const EightJet& W, __m512d cc,
                                  __m512d ss) {
  for (int i = 0; i < 4; ++i)
    U.k[i] =
        _mm512_add_pd(_mm512_add_pd(U.k[i], _mm512_mul_pd(cc, V.k[i])), _mm512_mul_pd(ss, W.k[i]));
}

VELMORA_WIDE_INLINE void add_term_without_w(EightJet& U, const EightJet& V, __m512d cc) {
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

}  // namespace
}  // namespace velmora::avx512

// The driver and the backends, compiled for AVX-512F so that the steps above
// inline into them. Everything included before this point keeps the
// library's own instruction set; the driver is included here first, and its
// instantiations with these backends exist only in this file.
#if defined(VELMORA_AVX512_EMULATED)
// Emulated: the library's own instruction set throughout.
#elif defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

#include "gravity/series_driver.hpp"

namespace velmora::avx512 {
namespace {

// Jet degrees 2 and 3: the sectoral pair as jets of LanePack (its steps are
// the AVX2 ones), the column's members as (V | W) coefficient by coefficient.
template <int D>
struct VWColumnBackend : series::ExpandedSectoralSteps<D, LanePack> {
  static constexpr int kSize = coefficient_count(D);
  using Jet = TaylorJet<D, LanePack>;
  using Sectoral = typename series::ExpandedSectoralSteps<D, LanePack>::Sectoral;
  struct Pair {
    __m512d k[kSize];
  };
  using Sum = Jet;
  static constexpr int kLockstepDegree = 0;
  static constexpr bool kSwapByIndex = false;
  static constexpr bool kSectoralAhead = false;

  __m512d zq[kSize], q[kSize];  // (ZQ | ZQ), (Q | Q)

  explicit VWColumnBackend(const series::SeriesStart<D, LanePack>& s)
      : series::ExpandedSectoralSteps<D, LanePack>{s} {
    for (int k = 0; k < kSize; ++k) {
      zq[k] = _mm512_broadcast_f64x4(s.ZQ[k].v);
      q[k] = _mm512_broadcast_f64x4(s.Q[k].v);
    }
  }

  Pair column_start(const Sectoral& s) const {
    Pair p;
    for (int k = 0; k < kSize; ++k) {
      p.k[k] = _mm512_insertf64x4(_mm512_castpd256_pd512(s.V[k].v), s.W[k].v, 1);
    }
    return p;
  }
  // Order 0 carries W (+0.0) in the high half at no cost: only the opening
  // leaves anything out.
  template <series::StepShape Shape>
  VELMORA_ALWAYS_INLINE void step(const Pair& newer, Pair& older, Sum& U, double a, double b,
                                  double c, double s, bool accumulate) const {
    vw_step<D, series::opens_column(Shape)>(zq, q, newer.k, older.k,
                                            reinterpret_cast<__m256d*>(U.coefficients.data()), a, b,
                                            c, s, accumulate, std::make_index_sequence<kSize>{});
  }
};

// Jet degree 1: a member and its factors in the paired layout (four lanes) or
// with a register per coefficient (eight lanes); the primitives above are
// overloaded for both.
template <class Factor, class Member, class Jet, int Lockstep>
struct DegreeOneBackend {
  struct Pair {
    Member V, W;
  };
  using Sectoral = Pair;
  using Sum = Jet;
  static constexpr int kLockstepDegree = Lockstep;
  static constexpr bool kSwapByIndex = false;
  // Ahead, not in place: the next pair's products overlap the column
  // (bench/design_measurements.md).
  static constexpr bool kSectoralAhead = true;

  Factor XQ, YQ, ZQ, Q;
  Member V00;

  Sectoral first_sectoral() const { return {V00, Member{}}; }
  void next_sectoral(const Sectoral& s, double c, Sectoral& next) const {
    avx512::next_sectoral(XQ, YQ, s.V, s.W, c, next.V, next.W);
  }
  void add_sectoral_term(Sum& U, const Sectoral& s, double c, double w) const {
    add_term(U, s.V, s.W, _mm512_set1_pd(c), _mm512_set1_pd(w));
  }
  Pair column_start(const Sectoral& s) const { return s; }
  // Two broadcasts a step: W's goes through memory (new_member; the gain is
  // given at first_coefficient_through_memory).
  template <series::StepShape Shape>
  VELMORA_ALWAYS_INLINE void step(const Pair& newer, Pair& older, Sum& U, double a, double b,
                                  double c, double s, bool accumulate) const {
    constexpr bool with_w = series::advances_w(Shape);
    // Broadcast from memory at the top of the step: left to the end, gcc 12
    // loaded c and s early and broadcast them register to register, two more
    // shuffles a step.
    const __m512d an = _mm512_set1_pd(a), cn = _mm512_set1_pd(c), sn = _mm512_set1_pd(s);
    if constexpr (series::opens_column(Shape)) {
      opening_member(ZQ, newer.V, older.V, an);
      if constexpr (with_w) opening_member(ZQ, newer.W, older.W, an);
    } else {
      const __m512d bn = _mm512_set1_pd(b);
      new_member<false>(ZQ, Q, newer.V, older.V, an, bn);
      if constexpr (with_w) new_member<true>(ZQ, Q, newer.W, older.W, an, bn);
    }
    if (!accumulate) return;
    if constexpr (with_w) {
      add_term(U, older.V, older.W, cn, sn);
    } else {
      add_term_without_w(U, older.V, cn);
    }
  }
  void lockstep_orders_zero_and_one(const Harmonics& h, Sectoral& s, Sum& U) const {
    if constexpr (Lockstep > 0) avx512::lockstep_orders_zero_and_one(h, XQ, YQ, ZQ, Q, s.V, s.W, U);
  }
};

using PairedBackend = DegreeOneBackend<PairedFactor, PairedMember, PairedJet, kLockstepDegree>;
using EightLaneBackend = DegreeOneBackend<EightJet, EightJet, EightJet, 0>;

}  // namespace

template <int D>
TaylorJet<D, LanePack> four_lane_series(const Harmonics& h,
                                        const series::SeriesStart<D, LanePack>& start) {
  if constexpr (D == 1) {
    const PairedBackend steps{paired_factor(start.XQ), paired_factor(start.YQ),
                              paired_factor(start.ZQ), paired_factor(start.Q),
                              paired_member(start.V00)};
    const PairedJet U = start.zeros_known ? series::run(h, steps, std::true_type{})
                                          : series::run(h, steps, std::false_type{});
    TaylorJet<1, LanePack> jet;
    jet[0].v = _mm512_castpd512_pd256(U.low);
    jet[3].v = _mm512_extractf64x4_pd(U.low, 1);
    jet[1].v = _mm512_castpd512_pd256(U.high);
    jet[2].v = _mm512_extractf64x4_pd(U.high, 1);
    return jet;
  } else {
    return series::run(h, VWColumnBackend<D>(start), start.zeros_known);
  }
}

void eight_lane_series(const Harmonics& h, const series::SeriesStart<1, LanePack>& low,
                       const series::SeriesStart<1, LanePack>& high, TaylorJet<1, LanePack>& U_low,
                       TaylorJet<1, LanePack>& U_high) {
  const EightLaneBackend steps{join(low.XQ, high.XQ), join(low.YQ, high.YQ), join(low.ZQ, high.ZQ),
                               join(low.Q, high.Q), join(low.V00, high.V00)};
  split(low.zeros_known && high.zeros_known ? series::run(h, steps, std::true_type{})
                                            : series::run(h, steps, std::false_type{}),
        U_low, U_high);
}

template TaylorJet<1, LanePack> four_lane_series<1>(const Harmonics&,
                                                    const series::SeriesStart<1, LanePack>&);
template TaylorJet<2, LanePack> four_lane_series<2>(const Harmonics&,
                                                    const series::SeriesStart<2, LanePack>&);
template TaylorJet<3, LanePack> four_lane_series<3>(const Harmonics&,
                                                    const series::SeriesStart<3, LanePack>&);

}  // namespace velmora::avx512

#if defined(VELMORA_AVX512_EMULATED)
#elif defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#undef VELMORA_WIDE_INLINE
#undef VELMORA_WIDE_INLINE_LAMBDA
