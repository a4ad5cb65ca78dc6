// The AVX2 backend's layouts (series_driver.hpp says what a backend provides)
// and its entry points, declared in backend_avx2.hpp. Every one gives the bits
// of the table-driven series (potential_series.cpp).

#include <immintrin.h>

#include <type_traits>
#include <utility>

#include "gravity/backend_avx2.hpp"
#include "gravity/high_degree_driver.hpp"
#include "gravity/series_driver.hpp"

namespace velmora::avx2 {
namespace {

// Jets of LanePack (four lanes, AVX2) with the expanded steps of
// backend_avx2.hpp.
template <int D, class T>
struct LaneJetBackend : ExpandedSectoralSteps<D, T> {
  using Jet = TaylorJet<D, T>;
  using Sectoral = typename ExpandedSectoralSteps<D, T>::Sectoral;
  using Pair = Sectoral;
  using Sum = Jet;
  static constexpr int kLockstepDegree = 0;
  // Measured at N = 8-70 against the other choice: jet degree 3 runs 5-20%
  // more instructions unrolled (callgrind); jet degree 2 unrolled, 7% more
  // cycles a step (llvm-mca, skylake-avx512) and 4-10% slower at N = 20-70
  // (2-core Xeon); both run more with the sectoral pair ahead.
  static constexpr bool kSwapByIndex = D >= 2;
  static constexpr bool kSectoralAhead = false;

  Pair column_start(const Sectoral& s) const { return s; }
  template <series::StepShape Shape>
  __attribute__((always_inline)) void step(const Pair& newer, Pair& older, Sum& U, double a,
                                           double b, double c, double s, bool accumulate) const {
    const ExpandedColumnStep<D, T> step{
        this->start.ZQ, this->start.Q, newer.V, newer.W, older.V, older.W, U, a, b, c, s};
    expanded_column_step<Shape>(step, accumulate);
  }
};

// Jets of doubles of degree 2 and 3 with a column's members stacked
// (stacked_members, backend_avx2.hpp): a Pair is the state of both members,
// and a step reads it from `newer` and writes the next one to `older`. W is
// formed in order 0 as well, where it stays +0.0 at no cost; the shapes only
// decide whether s W enters U.
template <int D>
struct StackedMemberBackend {
  using Jet = TaylorJet<D>;
  using Stack = stacked_members::Stack<D>;
  struct Sectoral {
    Stack pair;  // (V, W, W, V)
  };
  struct Pair {
    Stack members;  // (V_n-1, W_n-1, V_n-2, W_n-2)
  };
  using Sum = stacked_members::Sum<D>;
  static constexpr int kLockstepDegree = 0;
  static constexpr bool kSwapByIndex = D == 3;
  static constexpr bool kSectoralAhead = D < 3;

  Stack factors;           // (ZQ, ZQ, Q, Q)
  Stack sectoral_factors;  // (XQ, XQ, YQ, YQ)
  Sectoral first;          // (V_00, 0, 0, V_00)

  explicit StackedMemberBackend(const series::SeriesStart<D, double>& start) {
    for (int k = 0; k < Jet::size; ++k) {
      factors[k] = _mm256_setr_pd(start.ZQ[k], start.ZQ[k], start.Q[k], start.Q[k]);
      sectoral_factors[k] = _mm256_setr_pd(start.XQ[k], start.XQ[k], start.YQ[k], start.YQ[k]);
      first.pair[k] = _mm256_setr_pd(start.V00[k], 0.0, 0.0, start.V00[k]);
    }
  }

  Sectoral first_sectoral() const { return first; }
  void next_sectoral(const Sectoral& s, double c, Sectoral& next) const {
    if (&next != &s) next = s;
    stacked_members::sectoral_step<D>(sectoral_factors, next.pair, c,
                                      std::make_index_sequence<Jet::size>{});
  }
  void add_sectoral_term(Sum& U, const Sectoral& s, double c, double w) const {
    stacked_members::add_sectoral_terms<D>(U, s.pair, c, w,
                                           std::make_index_sequence<Sum::kGroups>{});
  }
  Pair column_start(const Sectoral& s) const {
    Pair p;
    for (int k = 0; k < Jet::size; ++k)
      p.members[k] = _mm256_blend_pd(s.pair[k], _mm256_setzero_pd(), 0b1100);
    return p;
  }
  // For series::run_high_degree: the sectoral pair from jets, and the size
  // (coefficients of degree 0 and 1) and scaling of a column's state, which
  // `current` holds whole.
  Sectoral sectoral_from(const Jet& V, const Jet& W) const {
    Sectoral s;
    for (int k = 0; k < Jet::size; ++k) s.pair[k] = _mm256_setr_pd(V[k], W[k], W[k], V[k]);
    return s;
  }
  static double low_size(const Pair& current, const Pair&) {
    const __m256d magnitude_bits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    __m256d size = _mm256_setzero_pd();
    for (int k = 0; k < 4; ++k)
      size = _mm256_max_pd(size, _mm256_and_pd(current.members[k], magnitude_bits));
    return series::largest_lane(size);
  }
  static void scale(Pair& current, Pair&, double first, double second) {
    const __m256d f = _mm256_set1_pd(first), g = _mm256_set1_pd(second);
    for (int k = 0; k < Jet::size; ++k)
      current.members[k] = _mm256_mul_pd(_mm256_mul_pd(current.members[k], f), g);
  }
  template <series::StepShape Shape>
  __attribute__((always_inline)) void step(const Pair& newer, Pair& older, Sum& U, double a,
                                           double b, double c, double s, bool accumulate) const {
    stacked_members::step<D, series::advances_w(Shape)>(factors, newer.members, older.members, U, a,
                                                        b, c, s, accumulate,
                                                        std::make_index_sequence<Sum::kGroups>{});
  }
};

// Four lanes of jet degree 1: the step written out for the four coefficients
// (1, x, y, z) on values, so that no member has its address taken and the
// compiler keeps them in registers. Through LaneJetBackend<1, LanePack> the
// same series runs 13-19% more instructions (callgrind, N = 8-70).
struct DegreeOneLaneBackend : LaneJetBackend<1, LanePack> {
  // (L * R)[0] = L0 R0; (L * R)[k] = L0 Rk, then Lk R0.
  static LanePack product_coefficient(const Jet& L, const Jet& R, int k) {
    const LanePack first = fused_multiply_add(L[0], R[k], LanePack(0.0));
    return k == 0 ? first : fused_multiply_add(L[k], R[0], first);
  }
  template <series::StepShape Shape>
  __attribute__((always_inline)) void step(const Pair& newer, Pair& older, Sum& U, double a,
                                           double b, double c, double s, bool accumulate) const {
    constexpr bool opening = series::opens_column(Shape), with_w = series::advances_w(Shape);
    const auto member = [&](const Jet& n, const Jet& o, int k) {
      const LanePack first = a * product_coefficient(start.ZQ, n, k);
      return opening ? first : first - b * product_coefficient(start.Q, o, k);
    };
    Jet V, W;
    for (int k = 0; k < 4; ++k) {
      V[k] = member(newer.V, older.V, k);
      if (with_w) W[k] = member(newer.W, older.W, k);
    }
    if (accumulate) {
      for (int k = 0; k < 4; ++k) U[k] = with_w ? (U[k] + c * V[k]) + s * W[k] : U[k] + c * V[k];
    }
    older.V = V;
    if (with_w) older.W = W;
  }
};

// A degree-1 jet of doubles held whole in one AVX register (the four
// coefficients 1, x, y, z), with its factors' first coefficients broadcast.
struct PackedDegreeOneBackend {
  struct Pair {
    __m256d V, W;
  };
  using Sectoral = Pair;
  using Sum = __m256d;
  static constexpr int kLockstepDegree = 0;
  static constexpr bool kSwapByIndex = false;
  static constexpr bool kSectoralAhead = true;

  struct Factor {
    __m256d first, all;
  };
  Factor XQ, YQ, ZQ, Q;
  __m256d V00;

  explicit PackedDegreeOneBackend(const series::SeriesStart<1, double>& start)
      : XQ(factor(start.XQ)),
        YQ(factor(start.YQ)),
        ZQ(factor(start.ZQ)),
        Q(factor(start.Q)),
        V00(packed_degree_one::load(start.V00)) {}

  static Factor factor(const TaylorJet1& j) {
    const __m256d all = packed_degree_one::load(j);
    return {packed_degree_one::broadcast_first(all), all};
  }
  static __m256d product(const Factor& f, __m256d v) {
    return packed_degree_one::product(f.first, f.all, v);
  }
  static __m256d scaled(double s, __m256d v) { return packed_degree_one::scaled(s, v); }

  Sectoral first_sectoral() const { return {V00, _mm256_setzero_pd()}; }
  void next_sectoral(const Sectoral& s, double c, Sectoral& next) const {
    const __m256d xv = product(XQ, s.V), yw = product(YQ, s.W);
    const __m256d xw = product(XQ, s.W), yv = product(YQ, s.V);
    next = {scaled(c, _mm256_sub_pd(xv, yw)), scaled(c, _mm256_add_pd(xw, yv))};
  }
  void add_sectoral_term(Sum& U, const Sectoral& s, double c, double w) const {
    add_term(U, term(s, c, w));
  }
  Pair column_start(const Sectoral& s) const { return s; }
  // For series::run_high_degree: `current` is member n-1, `previous` n-2.
  static Sectoral sectoral_from(const TaylorJet1& V, const TaylorJet1& W) {
    return {packed_degree_one::load(V), packed_degree_one::load(W)};
  }
  static double low_size(const Pair& current, const Pair& previous) {
    const __m256d magnitude_bits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d a = _mm256_max_pd(_mm256_and_pd(current.V, magnitude_bits),
                                    _mm256_and_pd(current.W, magnitude_bits));
    const __m256d b = _mm256_max_pd(_mm256_and_pd(previous.V, magnitude_bits),
                                    _mm256_and_pd(previous.W, magnitude_bits));
    return series::largest_lane(_mm256_max_pd(a, b));
  }
  static void scale(Pair& current, Pair& previous, double first, double second) {
    const __m256d f = _mm256_set1_pd(first), g = _mm256_set1_pd(second);
    for (__m256d* v : {&current.V, &current.W, &previous.V, &previous.W})
      *v = _mm256_mul_pd(_mm256_mul_pd(*v, f), g);
  }
  // For series::run_two_orders_at_once.
  struct Term {
    __m256d cV, sW;
  };
  static Term term(const Pair& p, double c, double s) { return {scaled(c, p.V), scaled(s, p.W)}; }
  static void add_term(Sum& U, const Term& t) { U = _mm256_add_pd(_mm256_add_pd(U, t.cV), t.sW); }
  template <series::StepShape Shape>
  __attribute__((always_inline)) void step(const Pair& newer, Pair& older, Sum& U, double a,
                                           double b, double c, double s, bool accumulate) const {
    constexpr bool opening = series::opens_column(Shape), with_w = series::advances_w(Shape);
    const auto member = [&](__m256d n, __m256d o) {
      const __m256d first = scaled(a, product(ZQ, n));
      return opening ? first : _mm256_sub_pd(first, scaled(b, product(Q, o)));
    };
    older.V = member(newer.V, older.V);
    if constexpr (with_w) {
      older.W = member(newer.W, older.W);
      if (accumulate) U = _mm256_add_pd(_mm256_add_pd(U, scaled(c, older.V)), scaled(s, older.W));
    } else {
      if (accumulate) U = _mm256_add_pd(U, scaled(c, older.V));
    }
  }
};

}  // namespace

template <int D>
TaylorJet<D> scalar_series(const Harmonics& h, const series::SeriesStart<D, double>& start) {
  if constexpr (D == 1) {
    TaylorJet1 U;
    _mm256_storeu_pd(U.coefficients.data(),
                     series::run(h, PackedDegreeOneBackend(start), start.zeros_known));
    return U;
  } else {
    return series::run(h, StackedMemberBackend<D>(start), start.zeros_known).jet();
  }
}

template <int D>
TaylorJet<D> high_degree_series(const Harmonics& h, const series::SeriesStart<D, double>& start,
                                const series::HighDegreeRun& run) {
  if constexpr (D == 1) {
    TaylorJet1 U;
    _mm256_storeu_pd(U.coefficients.data(),
                     series::run_high_degree(h, PackedDegreeOneBackend(start), start, run));
    return U;
  } else {
    return series::run_high_degree(h, StackedMemberBackend<D>(start), start, run).jet();
  }
}

TaylorJet1 scalar_series_two_orders(const Harmonics& h,
                                    const series::SeriesStart<1, double>& start) {
  TaylorJet1 U;
  _mm256_storeu_pd(U.coefficients.data(),
                   series::run_two_orders_at_once(h, PackedDegreeOneBackend(start)));
  return U;
}

// gcc's predictive commoning carries each U[k] that one AVX2 column step of
// jet degree 2 or 3 stores into the next step in a register, which the step
// has none to spare for: U then went to memory twice a step, to its own place
// and to a spill slot. Without the pass callgrind counts 3.1% fewer
// instructions per lane for jet degree 2 at N = 20 (18,135 against 18,704;
// 2026-12-17). The time gain is below what a 2-core Xeon resolved: three
// alternating A/B runs at N = 20 gave 0.96, 1.07, 0.97. clang has neither the
// pass nor the attribute.
#if defined(__GNUC__) && !defined(__clang__)
#define VELMORA_NO_PREDICTIVE_COMMONING __attribute__((optimize("no-predictive-commoning")))
#else
#define VELMORA_NO_PREDICTIVE_COMMONING
#endif

// Declared without the attribute in backend_avx2.hpp, where gcc would ignore
// it on the definition: the series is this function, which the entry calls.
template <int D>
VELMORA_NO_PREDICTIVE_COMMONING TaylorJet<D, LanePack> lane_series(
    const Harmonics& h, const series::SeriesStart<D, LanePack>& start) {
  if constexpr (D == 1) {
    return start.zeros_known ? series::run(h, DegreeOneLaneBackend{{{start}}}, std::true_type{})
                             : series::run(h, DegreeOneLaneBackend{{{start}}}, std::false_type{});
  } else {
    return series::run(h, LaneJetBackend<D, LanePack>{{start}}, start.zeros_known);
  }
}

template <int D>
TaylorJet<D, LanePack> four_lane_series(const Harmonics& h,
                                        const series::SeriesStart<D, LanePack>& start) {
  return lane_series<D>(h, start);
}

template TaylorJet<1> scalar_series<1>(const Harmonics&, const series::SeriesStart<1, double>&);
template TaylorJet<2> scalar_series<2>(const Harmonics&, const series::SeriesStart<2, double>&);
template TaylorJet<3> scalar_series<3>(const Harmonics&, const series::SeriesStart<3, double>&);
template TaylorJet<1> high_degree_series<1>(const Harmonics&, const series::SeriesStart<1, double>&,
                                            const series::HighDegreeRun&);
template TaylorJet<2> high_degree_series<2>(const Harmonics&, const series::SeriesStart<2, double>&,
                                            const series::HighDegreeRun&);
template TaylorJet<3> high_degree_series<3>(const Harmonics&, const series::SeriesStart<3, double>&,
                                            const series::HighDegreeRun&);
template TaylorJet<1, LanePack> four_lane_series<1>(const Harmonics&,
                                                    const series::SeriesStart<1, LanePack>&);
template TaylorJet<2, LanePack> four_lane_series<2>(const Harmonics&,
                                                    const series::SeriesStart<2, LanePack>&);
template TaylorJet<3, LanePack> four_lane_series<3>(const Harmonics&,
                                                    const series::SeriesStart<3, LanePack>&);

}  // namespace velmora::avx2
