#pragma once
// The jet products of the series' steps expanded in place, output coefficient
// by output coefficient, on jets of doubles or of LanePack: what the AVX2 and
// the AVX-512 backends (backend_avx2.cpp, backend_avx512.cpp) share.
//
// A jet product may be reordered across output coefficients but not within
// one: each coefficient k still receives its fused multiply-adds a[i]*b[j] in
// ascending i, starting from +0.0, exactly as jet_product gives them. Working
// output by output keeps four accumulators in registers and loads each left
// factor once for two products (V and W share ZQ and Q, or XQ and YQ).

#include <array>
#include <cstddef>
#include <utility>

#include "gravity/attributes.hpp"
#include "gravity/series_start.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora::series {

// The terms (i, j) that a degree-D product adds into output coefficient K, in
// the product's own order.
template <int D, int K>
constexpr int output_term_count() {
  int count = 0;
  for (const ProductTerm& t : kProductTerms<D>) count += t.k == K;
  return count;
}

template <int D, int K>
constexpr std::array<ProductTerm, output_term_count<D, K>()> make_output_terms() {
  std::array<ProductTerm, output_term_count<D, K>()> terms{};
  std::size_t c = 0;
  for (const ProductTerm& t : kProductTerms<D>)
    if (t.k == K) terms[c++] = t;
  return terms;
}

template <int D, int K>
constexpr auto kOutputTerms = make_output_terms<D, K>();

// Both members of one column advance: V = a (ZQ V1) - b (Q V2) and W alike,
// written over (V2, W2): output K reads V2[j] only for j <= K (the factor of a
// monomial never comes after it), so going from the last coefficient down,
// nothing is overwritten before it is read. Then, when `accumulate`,
// U <- (U + c V) + s W. `Shape` leaves out what StepShape allows.
template <int D, class T>
struct ExpandedColumnStep {
  const TaylorJet<D, T>& ZQ;
  const TaylorJet<D, T>& Q;
  const TaylorJet<D, T>& V1;
  const TaylorJet<D, T>& W1;
  TaylorJet<D, T>& V2;  // in: member n-2; out: member n
  TaylorJet<D, T>& W2;
  TaylorJet<D, T>& U;
  double a, b, c, s;

  template <StepShape Shape, int K, std::size_t... I>
  VELMORA_ALWAYS_INLINE void output(bool accumulate, std::index_sequence<I...>) const {
    constexpr bool opening = opens_column(Shape), with_w = advances_w(Shape);
    constexpr auto& terms = kOutputTerms<D, K>;
    T zv(0.0), zw(0.0), qv(0.0), qw(0.0);
    ((zv = fused_multiply_add(ZQ[terms[I].i], V1[terms[I].j], zv),
      zw = with_w ? fused_multiply_add(ZQ[terms[I].i], W1[terms[I].j], zw) : zw,
      qv = opening ? qv : fused_multiply_add(Q[terms[I].i], V2[terms[I].j], qv),
      qw = with_w && !opening ? fused_multiply_add(Q[terms[I].i], W2[terms[I].j], qw) : qw),
     ...);
    const T v = opening ? a * zv : a * zv - b * qv;
    V2[K] = v;
    if constexpr (with_w) {
      const T w = opening ? a * zw : a * zw - b * qw;
      W2[K] = w;
      if (accumulate) U[K] = (U[K] + c * v) + s * w;
    } else {
      if (accumulate) U[K] = U[K] + c * v;
    }
  }

  template <StepShape Shape, std::size_t... K>
  VELMORA_ALWAYS_INLINE void run(bool accumulate, std::index_sequence<K...>) const {
    constexpr int last = TaylorJet<D, T>::size - 1;
    (output<Shape, last - static_cast<int>(K)>(
         accumulate,
         std::make_index_sequence<kOutputTerms<D, last - static_cast<int>(K)>.size()>{}),
     ...);
  }
};

// Always inlined: the series driver calls each shape from two places (its
// column loop is unrolled by two), where a call would cost more than the step's
// own arithmetic at jet degree 1 and 2.
template <StepShape Shape = StepShape::kFull, int D, class T>
VELMORA_ALWAYS_INLINE void expanded_column_step(const ExpandedColumnStep<D, T>& step,
                                                bool accumulate) {
  step.template run<Shape>(accumulate, std::make_index_sequence<TaylorJet<D, T>::size>{});
}

// The sectoral pair advances in place:
// V <- c ((XQ V) - (YQ W)), W <- c ((XQ W) + (YQ V)), both from the old pair.
// Going from the last coefficient down, every output reads only old values.
template <int D, class T>
struct ExpandedSectoralStep {
  const TaylorJet<D, T>& XQ;
  const TaylorJet<D, T>& YQ;
  TaylorJet<D, T>& V;
  TaylorJet<D, T>& W;
  double c;

  template <int K, std::size_t... I>
  inline void output(std::index_sequence<I...>) const {
    constexpr auto& terms = kOutputTerms<D, K>;
    T xv(0.0), yw(0.0), xw(0.0), yv(0.0);
    ((xv = fused_multiply_add(XQ[terms[I].i], V[terms[I].j], xv),
      yw = fused_multiply_add(YQ[terms[I].i], W[terms[I].j], yw),
      xw = fused_multiply_add(XQ[terms[I].i], W[terms[I].j], xw),
      yv = fused_multiply_add(YQ[terms[I].i], V[terms[I].j], yv)),
     ...);
    V[K] = c * (xv - yw);
    W[K] = c * (xw + yv);
  }

  template <std::size_t... K>
  inline void run(std::index_sequence<K...>) const {
    constexpr int last = TaylorJet<D, T>::size - 1;
    (output<last - static_cast<int>(K)>(
         std::make_index_sequence<kOutputTerms<D, last - static_cast<int>(K)>.size()>{}),
     ...);
  }
};

template <int D, class T>
inline void expanded_sectoral_step(const ExpandedSectoralStep<D, T>& step) {
  step.run(std::make_index_sequence<TaylorJet<D, T>::size>{});
}

// The sectoral pair as jets, for the series driver's four-lane AVX2 backends
// and the 512-bit column: (V_00, W_00) = (1/r, 0), the step in place, and the
// term U <- (U + c V) + w W.
template <int D, class T>
struct ExpandedSectoralSteps {
  using Jet = TaylorJet<D, T>;
  struct Sectoral {
    Jet V, W;
  };

  const SeriesStart<D, T>& start;

  Sectoral first_sectoral() const { return {start.V00, Jet{}}; }
  void next_sectoral(const Sectoral& s, double c, Sectoral& next) const {
    if (&next != &s) next = s;
    expanded_sectoral_step(ExpandedSectoralStep<D, T>{start.XQ, start.YQ, next.V, next.W, c});
  }
  void add_sectoral_term(Jet& U, const Sectoral& s, double c, double w) const {
    for (int k = 0; k < Jet::size; ++k) U[k] = (U[k] + c * s.V[k]) + w * s.W[k];
  }
};

}  // namespace velmora::series
