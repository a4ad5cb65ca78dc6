// The one-position backend's layouts (series_driver.hpp says what a backend
// provides) and its entry points, declared in backend_scalar.hpp. Every one
// gives the bits of the table-driven series (potential_series.cpp).

#include <immintrin.h>

#include <type_traits>
#include <utility>

#include "gravity/backend_scalar.hpp"
#include "gravity/high_degree_driver.hpp"
#include "gravity/series_driver.hpp"

namespace velmora::scalar {
namespace {

// Jets of doubles of degree 2 and 3 with a column's members stacked
// (stacked_members, backend_scalar.hpp): a Pair is the state of both members,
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
  VELMORA_ALWAYS_INLINE void step(const Pair& newer, Pair& older, Sum& U, double a, double b,
                                  double c, double s, bool accumulate) const {
    stacked_members::step<D, series::advances_w(Shape)>(factors, newer.members, older.members, U, a,
                                                        b, c, s, accumulate,
                                                        std::make_index_sequence<Sum::kGroups>{});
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
  VELMORA_ALWAYS_INLINE void step(const Pair& newer, Pair& older, Sum& U, double a, double b,
                                  double c, double s, bool accumulate) const {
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
TaylorJet<D> series(const Harmonics& h, const series::SeriesStart<D, double>& start) {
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

TaylorJet1 series_two_orders(const Harmonics& h, const series::SeriesStart<1, double>& start) {
  TaylorJet1 U;
  _mm256_storeu_pd(U.coefficients.data(),
                   series::run_two_orders_at_once(h, PackedDegreeOneBackend(start)));
  return U;
}

template TaylorJet<1> series<1>(const Harmonics&, const series::SeriesStart<1, double>&);
template TaylorJet<2> series<2>(const Harmonics&, const series::SeriesStart<2, double>&);
template TaylorJet<3> series<3>(const Harmonics&, const series::SeriesStart<3, double>&);
template TaylorJet<1> high_degree_series<1>(const Harmonics&, const series::SeriesStart<1, double>&,
                                            const series::HighDegreeRun&);
template TaylorJet<2> high_degree_series<2>(const Harmonics&, const series::SeriesStart<2, double>&,
                                            const series::HighDegreeRun&);
template TaylorJet<3> high_degree_series<3>(const Harmonics&, const series::SeriesStart<3, double>&,
                                            const series::HighDegreeRun&);

}  // namespace velmora::scalar
