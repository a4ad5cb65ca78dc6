#pragma once
// The one-position backend of the potential series (jets of doubles): its
// entry points (potential_series.cpp's dispatch table says which runs when,
// backend_scalar.cpp defines them) and the layouts they are made of, which
// hold a jet, or a column's members, in one AVX register.

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "gravity/attributes.hpp"
#include "gravity/expanded_steps.hpp"
#include "gravity/harmonics.hpp"
#include "gravity/series_start.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora::series {
struct HighDegreeRun;
}

namespace velmora::scalar {

using series::kOutputTerms;

// A column of jets of doubles (jet degrees 2 and 3) with its four members
// stacked coefficient by coefficient in one AVX register,
//   lanes (V_n-1, W_n-1, V_n-2, W_n-2)[k],
// and its factors alike, (ZQ, ZQ, Q, Q)[i]: one packed fused multiply-add then
// forms the four products' terms (i, j) at once, each lane in the scalar
// product's order. A step reads the state of member n-1 and writes that of
// member n, (V_n, W_n, V_n-1, W_n-1).
//
// The sum U is kept four coefficients to a register, so that c V + s W enters
// four coefficients at once: group g holds coefficients 4g + (0, 2, 1, 3), the
// order in which two unpacks of the outputs (V, W, V', W') deliver them (a
// last group of two, at jet degree 2, in its own order).
namespace stacked_members {

template <int D>
struct Stack {
  __m256d coefficients[TaylorJet<D>::size];
  __m256d& operator[](int k) { return coefficients[k]; }
  const __m256d& operator[](int k) const { return coefficients[k]; }
};

template <int D>
struct Sum {
  static constexpr int kGroups = (TaylorJet<D>::size + 3) / 4;
  // Coefficient k's slot; a last group of two keeps its order.
  static constexpr int slot(int k) {
    constexpr int within[4] = {0, 2, 1, 3};
    const int first = 4 * (k / 4);
    return first + (first + 4 <= TaylorJet<D>::size ? within[k % 4] : k % 4);
  }
  alignas(32) double slots[4 * kGroups] = {};

  TaylorJet<D> jet() const {
    TaylorJet<D> U;
    for (int k = 0; k < TaylorJet<D>::size; ++k) U[k] = slots[slot(k)];
    return U;
  }
};

template <int D, int K, std::size_t... I>
VELMORA_ALWAYS_INLINE __m256d output_products(const Stack<D>& factors, const Stack<D>& members,
                                              std::index_sequence<I...>) {
  constexpr auto& terms = kOutputTerms<D, K>;
  __m256d sum = _mm256_setzero_pd();
  ((sum = _mm256_fmadd_pd(factors[terms[I].i], members[terms[I].j], sum)), ...);
  return sum;
}

// (a ZQV, a ZQW, b QV, b QW) of output K.
template <int D, int K>
VELMORA_ALWAYS_INLINE __m256d scaled_products(const Stack<D>& factors, const Stack<D>& newer,
                                              __m256d ab) {
  return _mm256_mul_pd(
      ab,
      output_products<D, K>(factors, newer, std::make_index_sequence<kOutputTerms<D, K>.size()>{}));
}

// Outputs K and K + 1: (v, w, v', w') = (a ZQV - b QV, a ZQW - b QW, ...), and
// their members' next states.
template <int D, int K>
VELMORA_ALWAYS_INLINE __m256d output_pair(const Stack<D>& factors, const Stack<D>& newer,
                                          Stack<D>& next, __m256d ab) {
  const __m256d t0 = scaled_products<D, K>(factors, newer, ab);
  const __m256d t1 = scaled_products<D, K + 1>(factors, newer, ab);
  const __m256d vw =
      _mm256_sub_pd(_mm256_permute2f128_pd(t0, t1, 0x20), _mm256_permute2f128_pd(t0, t1, 0x31));
  next[K] = _mm256_insertf128_pd(vw, _mm256_castpd256_pd128(newer[K]), 1);
  next[K + 1] = _mm256_permute2f128_pd(vw, newer[K + 1], 0x21);
  return vw;
}

// U <- (U + c v) + s w, or U + c v alone where W is known to be +0.0.
template <bool WithW>
VELMORA_ALWAYS_INLINE __m256d add_terms(__m256d U, __m256d c, __m256d v, __m256d s, __m256d w) {
  const __m256d partial = _mm256_add_pd(U, _mm256_mul_pd(c, v));
  return WithW ? _mm256_add_pd(partial, _mm256_mul_pd(s, w)) : partial;
}

// U <- (U + c v) + s w for coefficients 4g .. 4g + 3 from the pairs
// (v, w, v', w') of outputs 4g, 4g + 1 and 4g + 2, 4g + 3; or, for a last
// group of two, from the first pair alone.
template <int D, bool WithW, int G>
VELMORA_ALWAYS_INLINE void add_group_terms(Sum<D>& U, __m256d vw01, __m256d vw23, __m256d c,
                                           __m256d s) {
  double* slots = U.slots + 4 * G;
  if constexpr (4 * G + 2 < TaylorJet<D>::size) {
    const __m256d v = _mm256_unpacklo_pd(vw01, vw23), w = _mm256_unpackhi_pd(vw01, vw23);
    _mm256_store_pd(slots, add_terms<WithW>(_mm256_load_pd(slots), c, v, s, w));
  } else {
    // (v, v', w, w'): slots 4g, 4g + 1 in the low half.
    const __m256d vw = _mm256_permute4x64_pd(vw01, 0b11011000);
    const __m128d partial = _mm_add_pd(
        _mm_load_pd(slots), _mm_mul_pd(_mm256_castpd256_pd128(c), _mm256_castpd256_pd128(vw)));
    _mm_store_pd(slots, WithW ? _mm_add_pd(partial, _mm_mul_pd(_mm256_castpd256_pd128(s),
                                                               _mm256_extractf128_pd(vw, 1)))
                              : partial);
  }
}

// Outputs 4g .. 4g + 3 (or the last two of the jet) and their terms in U.
template <int D, bool WithW, int G>
VELMORA_ALWAYS_INLINE void output_group(const Stack<D>& factors, const Stack<D>& newer,
                                        Stack<D>& next, Sum<D>& U, __m256d ab, __m256d c, __m256d s,
                                        bool accumulate) {
  constexpr int K = 4 * G;
  const __m256d vw01 = output_pair<D, K>(factors, newer, next, ab);
  __m256d vw23 = vw01;
  if constexpr (K + 2 < TaylorJet<D>::size) vw23 = output_pair<D, K + 2>(factors, newer, next, ab);
  if (accumulate) add_group_terms<D, WithW, G>(U, vw01, vw23, c, s);
}

template <int D, bool WithW, std::size_t... G>
VELMORA_ALWAYS_INLINE void step(const Stack<D>& factors, const Stack<D>& newer, Stack<D>& next,
                                Sum<D>& U, double a, double b, double c, double s, bool accumulate,
                                std::index_sequence<G...>) {
  const __m256d ab = _mm256_setr_pd(a, a, b, b);
  const __m256d c4 = _mm256_set1_pd(c), s4 = _mm256_set1_pd(s);
  (output_group<D, WithW, static_cast<int>(G)>(factors, newer, next, U, ab, c4, s4, accumulate),
   ...);
}

// The sectoral pair stacked as (V, W, W, V)[k], with its factors as
// (XQ, XQ, YQ, YQ)[i]: one packed product gives (XQ V, XQ W, YQ W, YQ V), and
// one subtract-add (XQ V - YQ W, XQ W + YQ V). In place from the last
// coefficient down: output K reads coefficients up to K only.
template <int D, int K>
VELMORA_ALWAYS_INLINE void sectoral_output(const Stack<D>& factors, Stack<D>& pair, __m128d c) {
  const __m256d products =
      output_products<D, K>(factors, pair, std::make_index_sequence<kOutputTerms<D, K>.size()>{});
  const __m128d vw = _mm_mul_pd(
      c, _mm_addsub_pd(_mm256_castpd256_pd128(products), _mm256_extractf128_pd(products, 1)));
  pair[K] = _mm256_permute4x64_pd(_mm256_castpd128_pd256(vw), 0b00010100);
}

template <int D, std::size_t... K>
VELMORA_ALWAYS_INLINE void sectoral_step(const Stack<D>& factors, Stack<D>& pair, double c,
                                         std::index_sequence<K...>) {
  constexpr int last = TaylorJet<D>::size - 1;
  const __m128d c2 = _mm_set1_pd(c);
  (sectoral_output<D, last - static_cast<int>(K)>(factors, pair, c2), ...);
}

// U <- (U + c V) + s W for the stacked sectoral pair.
template <int D, std::size_t... G>
VELMORA_ALWAYS_INLINE void add_sectoral_terms(Sum<D>& U, const Stack<D>& pair, double c, double s,
                                              std::index_sequence<G...>) {
  const __m256d c4 = _mm256_set1_pd(c), s4 = _mm256_set1_pd(s);
  // (V, W) of coefficients k and k + 1 (for a last group of two, the
  // second pair repeats the first and goes unused).
  const auto low_halves = [&](int k) {
    const int first = std::min(k, TaylorJet<D>::size - 2);
    return _mm256_permute2f128_pd(pair[first], pair[first + 1], 0x20);
  };
  (add_group_terms<D, true, static_cast<int>(G)>(U, low_halves(4 * static_cast<int>(G)),
                                                 low_halves(4 * static_cast<int>(G) + 2), c4, s4),
   ...);
}

}  // namespace stacked_members

// Degree-1 jets of doubles held whole in one AVX register, lanes = the four
// coefficients (1, x, y, z). A degree-1 product a*b adds into coefficient 0
// the one term a0 b0 and into coefficient k > 0 first a0 bk, then ak b0: two
// packed fused multiply-adds, the second one kept out of lane 0.
namespace packed_degree_one {

inline __m256d load(const TaylorJet1& j) { return _mm256_loadu_pd(j.coefficients.data()); }
inline __m256d broadcast_first(__m256d v) { return _mm256_permute4x64_pd(v, 0); }

inline __m256d product(__m256d a_first, __m256d a, __m256d b) {
  const __m256d first_terms = _mm256_fmadd_pd(a_first, b, _mm256_setzero_pd());
  const __m256d both_terms = _mm256_fmadd_pd(a, broadcast_first(b), first_terms);
  return _mm256_blend_pd(both_terms, first_terms, 0b0001);
}

inline __m256d scaled(double s, __m256d v) { return _mm256_mul_pd(_mm256_set1_pd(s), v); }

}  // namespace packed_degree_one

// ---- Entry points ----------------------------------------------------------

// The scalar series, one order at a time: degree 1 a jet in one AVX register
// (PackedDegreeOneBackend), degrees 2 and 3 a column's four members in one
// (StackedMemberBackend).
template <int D>
TaylorJet<D> series(const Harmonics& h, const series::SeriesStart<D, double>& start);

// The scalar series at high degree near the sphere (high_degree.hpp), with
// the backends of series() and series::run_high_degree.
template <int D>
TaylorJet<D> high_degree_series(const Harmonics& h, const series::SeriesStart<D, double>& start,
                                const series::HighDegreeRun& run);

// The scalar degree-1 series two orders at a time (series_driver.hpp), with
// zeros_known, for N <= series::kTwoOrdersQueue / 2.
TaylorJet1 series_two_orders(const Harmonics& h, const series::SeriesStart<1, double>& start);

}  // namespace velmora::scalar
