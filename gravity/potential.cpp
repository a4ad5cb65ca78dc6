// The gravitational potential series in truncated Taylor arithmetic.
//
//   U = sum_{n=2..N} sum_{m=0..min(n,M)} C(n,m) V_nm + S(n,m) W_nm,
//   V_nm = Pbar_nm(sin phi) cos(m lambda) / r^(n+1),
//   W_nm = Pbar_nm(sin phi) sin(m lambda) / r^(n+1),
//
// with Pbar_nm the fully normalised associated Legendre functions (geodesy
// normalisation, no Condon-Shortley phase). V and W are solid harmonics and obey
// recursions in x/r^2, y/r^2, z/r^2 and 1/r^2 alone (Cunningham's form):
//
//   sectoral:  V_mm = c_m (x/r^2 V_m-1,m-1 - y/r^2 W_m-1,m-1)
//              W_mm = c_m (x/r^2 W_m-1,m-1 + y/r^2 V_m-1,m-1)
//              c_1 = sqrt(3), c_m = sqrt((2m+1)/(2m))
//   column:    V_nm = a_nm z/r^2 V_n-1,m - b_nm 1/r^2 V_n-2,m   (W alike)
//              a_nm = sqrt((4n^2-1)/(n^2-m^2))
//              b_nm = sqrt((2n+1)((n-1)^2-m^2) / ((2n-3)(n^2-m^2))), 0 for n = m+1
//
// starting from V_00 = 1/r, W_00 = 0. Evaluated on jets, the series carries its
// own derivatives. Local names: R2 = r^2, Q = 1/r^2, XQ/YQ/ZQ = x/r^2, y/r^2,
// z/r^2; (Vs, Ws) the sectoral pair of the current order; (V1, W1) and
// (V2, W2) the members n-1 and n-2 of the current column.
//
// Every step is fixed in its operands, their order and its roundings: the
// bits of every result depend on it. The fast paths leave out only what is
// +0.0 to the bit (series::StepShape): b (Q V2) in a column's first step,
// where V2 = 0 and b = 0, and the whole of W in order 0.
//
// Which code runs for a call: the recursion over orders and columns is
// series::run (series_driver.hpp) for every form, or its schedule of two
// orders at a time; the backend gives the layout and the steps. zeros_known
// (ZQ and Q finite; false only within about 1e-103 of the origin) decides
// whether steps leave out the +0.0 products.
//
//   jet degree  lanes  instruction set  backend (steps)
//   1           1      any              PackedDegreeOneSteps: a jet in one AVX register;
//                                       two orders at a time (run_two_orders_at_once)
//                                       when zeros_known and 24 <= N <= 128
//   2, 3        1      any              StackedMemberSteps<D>: a column's four members
//                                       in one AVX register
//   1           4      avx2             DegreeOneLaneSteps: written out on values
//   2, 3        4      avx2             ExpandedJetSteps<D, LanePack>
//   1           8      avx2             DegreeOneLaneSteps, once per group of four
//   1           4      avx512           avx512::PairedSteps: coefficients (0|3), (1|2);
//                                       orders 0 and 1 in lockstep when zeros_known
//                                       and N <= 40
//   2, 3        4      avx512           avx512::VWColumnSteps: V | W in one register
//   1           8      avx512           avx512::EightLaneSteps: a register per coefficient
//   any         1      (reference)      reference_series: the table-driven products
//
// Order 0 (m = 0) with zeros_known advances V alone (StepShape::kOrderZero),
// except in VWColumnSteps, which carries W beside V at no cost.
//
// The instruction set is the process's (simd_level.hpp), looked up once in
// the table of lane_series below, or the level a caller names.

#include "gravity/potential.hpp"

#include "gravity/avx512_series.hpp"
#include "gravity/column_factors.hpp"
#include "gravity/series_driver.hpp"
#include "gravity/series_steps.hpp"
#include "gravity/simd_level.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace velmora {
namespace {

struct ExpandedProduct {
  template <int D, class T>
  static TaylorJet<D, T> apply(const TaylorJet<D, T>& a, const TaylorJet<D, T>& b) {
    return jet_product(a, b);
  }
};

struct TableProduct {
  template <int D>
  static TaylorJet<D> apply(const TaylorJet<D>& a, const TaylorJet<D>& b) {
    return jet_product_reference(a, b);
  }
};

template <int D, class T>
inline void add_term(TaylorJet<D, T>& U, double c, const TaylorJet<D, T>& V, double s,
                     const TaylorJet<D, T>& W) {
  for (int k = 0; k < TaylorJet<D, T>::size; ++k) {
    const T partial = U[k] + c * V[k];
    U[k] = partial + s * W[k];
  }
}

// a (ZQ * V1) - b (Q * V2), coefficient by coefficient.
template <class Product, int D, class T>
inline TaylorJet<D, T> reference_column_step(double a, const TaylorJet<D, T>& ZQ,
                                             const TaylorJet<D, T>& V1, double b,
                                             const TaylorJet<D, T>& Q, const TaylorJet<D, T>& V2) {
  const TaylorJet<D, T> first = Product::apply(ZQ, V1);
  const TaylorJet<D, T> second = Product::apply(Q, V2);
  TaylorJet<D, T> r;
  for (int k = 0; k < TaylorJet<D, T>::size; ++k) r[k] = a * first[k] - b * second[k];
  return r;
}

// r^2 = (x*x + y*y) + z*z as a jet, from the coordinate jets.
template <int D, class Product, class T>
TaylorJet<D, T> radius_squared(const T* position) {
  const TaylorJet<D, T> X = coordinate_jet<D, T>(0, position[0]);
  const TaylorJet<D, T> Y = coordinate_jet<D, T>(1, position[1]);
  const TaylorJet<D, T> Z = coordinate_jet<D, T>(2, position[2]);
  return (Product::apply(X, X) + Product::apply(Y, Y)) + Product::apply(Z, Z);
}

// Subnormal r^2 passes; zero, negative zero, overflow and NaN do not.
inline bool radius_accepted(double r2) {
  return r2 > 0.0 && r2 <= std::numeric_limits<double>::max();
}

inline bool radius_accepted(LanePack r2) {
  const __m256d above_zero = _mm256_cmp_pd(r2.v, _mm256_setzero_pd(), _CMP_GT_OQ);
  const __m256d finite =
      _mm256_cmp_pd(r2.v, _mm256_set1_pd(std::numeric_limits<double>::max()), _CMP_LE_OQ);
  return _mm256_movemask_pd(_mm256_and_pd(above_zero, finite)) == 0xF;
}

// The table-driven series, once r^2 has passed the check: the reference that
// every other form reproduces bit for bit.
template <int D, class Product, class T>
TaylorJet<D, T> reference_series(const Harmonics& h, const T* position, const TaylorJet<D, T>& R2) {
  using Jet = TaylorJet<D, T>;
  const Jet X = coordinate_jet<D, T>(0, position[0]);
  const Jet Y = coordinate_jet<D, T>(1, position[1]);
  const Jet Z = coordinate_jet<D, T>(2, position[2]);

  const Jet Q = jet_power(R2, -1.0);
  const Jet XQ = Product::apply(X, Q);
  const Jet YQ = Product::apply(Y, Q);
  const Jet ZQ = Product::apply(Z, Q);
  Jet Vs = jet_power(Q, 0.5);  // V_00 = 1/r
  Jet Ws = zero_jet<D, T>();
  Jet U = zero_jet<D, T>();

  const int N = h.degree;
  const int M = h.order;
  const double* C = h.C.data();
  const double* S = h.S.data();
  const Eigen::Index rows = h.C.rows();

  for (int m = 0; m <= M; ++m) {
    if (m > 0) {
      const double c = sectoral_factor(m);
      const Jet xv = Product::apply(XQ, Vs);
      const Jet yw = Product::apply(YQ, Ws);
      const Jet xw = Product::apply(XQ, Ws);
      const Jet yv = Product::apply(YQ, Vs);
      Vs = c * (xv - yw);
      Ws = c * (xw + yv);
    }
    Jet V1 = Vs, W1 = Ws;
    Jet V2 = zero_jet<D, T>(), W2 = zero_jet<D, T>();
    const double* Cm = C + rows * m;
    const double* Sm = S + rows * m;
    for (int n = m; n <= N; ++n) {
      if (n > m) {
        const double a = column_factor_a(n, m);
        const double b = column_factor_b(n, m);
        const Jet V = reference_column_step<Product>(a, ZQ, V1, b, Q, V2);
        const Jet W = reference_column_step<Product>(a, ZQ, W1, b, Q, W2);
        V2 = V1;
        W2 = W1;
        V1 = V;
        W1 = W;
      }
      if (n >= 2) add_term(U, Cm[n], V1, Sm[n], W1);
    }
  }
  return U;
}

// Jets of LanePack (four lanes, AVX2) with the expanded steps of
// series_steps.hpp.
template <int D, class T>
struct ExpandedJetSteps : kernels::ExpandedSectoralSteps<D, T> {
  using Jet = TaylorJet<D, T>;
  using Sectoral = typename kernels::ExpandedSectoralSteps<D, T>::Sectoral;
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
    const kernels::ExpandedColumnStep<D, T> step{
        this->start.ZQ, this->start.Q, newer.V, newer.W, older.V, older.W, U, a, b, c, s};
    kernels::expanded_column_step<Shape>(step, accumulate);
  }
};

// Jets of doubles of degree 2 and 3 with a column's members stacked
// (series_steps.hpp, stacked_members): a Pair is the state of both members,
// and a step reads it from `newer` and writes the next one to `older`. W is
// formed in order 0 as well, where it stays +0.0 at no cost; the shapes only
// decide whether s W enters U.
template <int D>
struct StackedMemberSteps {
  using Jet = TaylorJet<D>;
  using Stack = kernels::stacked_members::Stack<D>;
  struct Sectoral {
    Stack pair;  // (V, W, W, V)
  };
  struct Pair {
    Stack members;  // (V_n-1, W_n-1, V_n-2, W_n-2)
  };
  using Sum = kernels::stacked_members::Sum<D>;
  static constexpr int kLockstepDegree = 0;
  static constexpr bool kSwapByIndex = D == 3;
  static constexpr bool kSectoralAhead = D < 3;

  Stack factors;           // (ZQ, ZQ, Q, Q)
  Stack sectoral_factors;  // (XQ, XQ, YQ, YQ)
  Sectoral first;          // (V_00, 0, 0, V_00)

  explicit StackedMemberSteps(const kernels::SeriesStart<D, double>& start) {
    for (int k = 0; k < Jet::size; ++k) {
      factors[k] = _mm256_setr_pd(start.ZQ[k], start.ZQ[k], start.Q[k], start.Q[k]);
      sectoral_factors[k] = _mm256_setr_pd(start.XQ[k], start.XQ[k], start.YQ[k], start.YQ[k]);
      first.pair[k] = _mm256_setr_pd(start.V00[k], 0.0, 0.0, start.V00[k]);
    }
  }

  Sectoral first_sectoral() const { return first; }
  void next_sectoral(const Sectoral& s, double c, Sectoral& next) const {
    if (&next != &s) next = s;
    kernels::stacked_members::sectoral_step<D>(sectoral_factors, next.pair, c,
                                               std::make_index_sequence<Jet::size>{});
  }
  void add_sectoral_term(Sum& U, const Sectoral& s, double c, double w) const {
    kernels::stacked_members::add_sectoral_terms<D>(U, s.pair, c, w,
                                                    std::make_index_sequence<Sum::kGroups>{});
  }
  Pair column_start(const Sectoral& s) const {
    Pair p;
    for (int k = 0; k < Jet::size; ++k)
      p.members[k] = _mm256_blend_pd(s.pair[k], _mm256_setzero_pd(), 0b1100);
    return p;
  }
  template <series::StepShape Shape>
  __attribute__((always_inline)) void step(const Pair& newer, Pair& older, Sum& U, double a,
                                           double b, double c, double s, bool accumulate) const {
    kernels::stacked_members::step<D, series::advances_w(Shape)>(
        factors, newer.members, older.members, U, a, b, c, s, accumulate,
        std::make_index_sequence<Sum::kGroups>{});
  }
};

// Four lanes of jet degree 1: the step written out for the four coefficients
// (1, x, y, z) on values, so that no member has its address taken and the
// compiler keeps them in registers. Through ExpandedJetSteps<1, LanePack> the
// same series runs 13-19% more instructions (callgrind, N = 8-70).
struct DegreeOneLaneSteps : ExpandedJetSteps<1, LanePack> {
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
struct PackedDegreeOneSteps {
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

  explicit PackedDegreeOneSteps(const kernels::SeriesStart<1, double>& start)
      : XQ(factor(start.XQ)),
        YQ(factor(start.YQ)),
        ZQ(factor(start.ZQ)),
        Q(factor(start.Q)),
        V00(kernels::packed_degree_one::load(start.V00)) {}

  static Factor factor(const TaylorJet1& j) {
    const __m256d all = kernels::packed_degree_one::load(j);
    return {kernels::packed_degree_one::broadcast_first(all), all};
  }
  static __m256d product(const Factor& f, __m256d v) {
    return kernels::packed_degree_one::product(f.first, f.all, v);
  }
  static __m256d scaled(double s, __m256d v) { return kernels::packed_degree_one::scaled(s, v); }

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

// The scalar degree-1 series runs two orders at a time from this degree on
// (series::run_two_orders_at_once). In one binary, switching between the two
// schedules, it took 0.96, 0.91, 0.85 and 0.82 of the time of one order at a
// time at N = 28, 40, 70 and 128, and 1.03 to 1.21 at N = 20 down to 8,
// where setting up each pair of orders costs more than the overlap gains.
// Against the build before it, gravity_benchmark measured 0.95 to 1.00 at
// N = 70: the schedule runs 40% more instructions a step for half the
// latency, and this shared host's cores seldom issue more than about two
// instructions a cycle (2-core Xeon with AVX-512, 2026-12).
constexpr int kTwoOrdersMinDegree = 24;

template <int D>
TaylorJet<D> scalar_series(const Harmonics& h, const double* position, const TaylorJet<D>& R2) {
  const kernels::SeriesStart<D, double> start = kernels::series_start<D>(position, R2);
  if constexpr (D == 1) {
    const PackedDegreeOneSteps steps(start);
    const bool two_orders = start.zeros_known && h.degree >= kTwoOrdersMinDegree &&
                            h.degree <= series::kTwoOrdersMaxDegree;
    const __m256d U = two_orders ? series::run_two_orders_at_once(h, steps)
                                 : series::run(h, steps, start.zeros_known);
    TaylorJet1 result;
    _mm256_storeu_pd(result.coefficients.data(), U);
    return result;
  } else {
    return series::run(h, StackedMemberSteps<D>(start), start.zeros_known).jet();
  }
}

// gcc's predictive commoning carries each U[k] that one AVX2 column step of
// jet degree 2 or 3 stores into the next step in a register, which the step
// has none to spare for: U then went to memory twice a step, to its own place
// and to a spill slot. Without it, a degree-2 step is 318 instructions, not
// 328, and callgrind counts 3.0% (degree 2) and 2.3% (degree 3) fewer
// instructions per lane at N = 20. The time gain is below what this 2-core
// Xeon resolves: three alternating A/B runs at N = 20 gave 0.96, 1.07, 0.97.
// clang has neither the pass nor the attribute.
#if defined(__GNUC__) && !defined(__clang__)
#define VELMORA_NO_PREDICTIVE_COMMONING __attribute__((optimize("no-predictive-commoning")))
#else
#define VELMORA_NO_PREDICTIVE_COMMONING
#endif

template <int D, SimdLevel Level>
VELMORA_NO_PREDICTIVE_COMMONING TaylorJet<D, LanePack> four_lane_series(
    const Harmonics& h, const LanePack* position, const TaylorJet<D, LanePack>& R2) {
  const kernels::SeriesStart<D, LanePack> start = kernels::series_start<D>(position, R2);
  if constexpr (Level == SimdLevel::kAvx512) {
    return avx512::four_lane_series<D>(h, start);
  } else if constexpr (D == 1) {
    return start.zeros_known ? series::run(h, DegreeOneLaneSteps{{{start}}}, std::true_type{})
                             : series::run(h, DegreeOneLaneSteps{{{start}}}, std::false_type{});
  } else {
    return series::run(h, ExpandedJetSteps<D, LanePack>{{start}}, start.zeros_known);
  }
}

template <SimdLevel Level>
void eight_lane_series(const Harmonics& h, const LanePack* position,
                       const TaylorJet<1, LanePack>* R2, TaylorJet<1, LanePack>* potential) {
  if constexpr (Level == SimdLevel::kAvx512) {
    const kernels::SeriesStart<1, LanePack> low = kernels::series_start<1>(position, R2[0]);
    const kernels::SeriesStart<1, LanePack> high = kernels::series_start<1>(position + 3, R2[1]);
    avx512::eight_lane_series(h, low, high, potential[0], potential[1]);
  } else {
    potential[0] = four_lane_series<1, Level>(h, position, R2[0]);
    potential[1] = four_lane_series<1, Level>(h, position + 3, R2[1]);
  }
}

template <int D, class Product>
TaylorJet<D> expand(const Harmonics& h, const double* position) {
  const TaylorJet<D> R2 = radius_squared<D, Product>(position);
  if (!radius_accepted(R2[0])) throw std::invalid_argument(kInvalidRadiusMessage);
  if constexpr (std::is_same_v<Product, ExpandedProduct>) {
    return scalar_series<D>(h, position, R2);
  } else {
    return reference_series<D, Product>(h, position, R2);
  }
}

// The lane series of one instruction set, one entry per call shape.
struct LaneSeriesTable {
  TaylorJet<1, LanePack> (*four_lanes_1)(const Harmonics&, const LanePack*,
                                         const TaylorJet<1, LanePack>&);
  TaylorJet<2, LanePack> (*four_lanes_2)(const Harmonics&, const LanePack*,
                                         const TaylorJet<2, LanePack>&);
  TaylorJet<3, LanePack> (*four_lanes_3)(const Harmonics&, const LanePack*,
                                         const TaylorJet<3, LanePack>&);
  void (*eight_lanes_1)(const Harmonics&, const LanePack*, const TaylorJet<1, LanePack>*,
                        TaylorJet<1, LanePack>*);
};

template <SimdLevel Level>
constexpr LaneSeriesTable kLaneSeries = {&four_lane_series<1, Level>, &four_lane_series<2, Level>,
                                         &four_lane_series<3, Level>, &eight_lane_series<Level>};

const LaneSeriesTable& lane_series(SimdLevel level) {
  return level == SimdLevel::kAvx512 ? kLaneSeries<SimdLevel::kAvx512>
                                     : kLaneSeries<SimdLevel::kAvx2>;
}

// The one dispatch point: the table of the process's instruction set, chosen
// on the first lane evaluation (or at import, by the module).
const LaneSeriesTable& process_lane_series() {
  static const LaneSeriesTable& table = lane_series(process_simd_level());
  return table;
}

template <int D>
bool expand_lanes(const Harmonics& h, const LanePack* position, TaylorJet<D, LanePack>& potential,
                  const LaneSeriesTable& series) {
  const TaylorJet<D, LanePack> R2 = radius_squared<D, ExpandedProduct>(position);
  if (!radius_accepted(R2[0])) return false;
  if constexpr (D == 1) potential = series.four_lanes_1(h, position, R2);
  if constexpr (D == 2) potential = series.four_lanes_2(h, position, R2);
  if constexpr (D == 3) potential = series.four_lanes_3(h, position, R2);
  return true;
}

bool expand_eight_lanes(const Harmonics& h, const LanePack* position,
                        TaylorJet<1, LanePack>* potential, const LaneSeriesTable& series) {
  const TaylorJet<1, LanePack> R2[2] = {radius_squared<1, ExpandedProduct>(position),
                                        radius_squared<1, ExpandedProduct>(position + 3)};
  if (!radius_accepted(R2[0][0]) || !radius_accepted(R2[1][0])) return false;
  series.eight_lanes_1(h, position, R2, potential);
  return true;
}

}  // namespace

template <int D>
TaylorJet<D> expand_potential(const Harmonics& harmonics, const double* position) {
  return expand<D, ExpandedProduct>(harmonics, position);
}

template <int D>
TaylorJet<D> expand_potential_reference(const Harmonics& harmonics, const double* position) {
  return expand<D, TableProduct>(harmonics, position);
}

template <int D>
bool expand_potential_lanes(const Harmonics& harmonics, const LanePack* position,
                            TaylorJet<D, LanePack>& potential) {
  return expand_lanes<D>(harmonics, position, potential, process_lane_series());
}

template <int D>
bool expand_potential_lanes(const Harmonics& harmonics, const LanePack* position,
                            TaylorJet<D, LanePack>& potential, SimdLevel level) {
  return expand_lanes<D>(harmonics, position, potential, lane_series(level));
}

bool expand_potential_eight_lanes(const Harmonics& harmonics, const LanePack* position,
                                  TaylorJet<1, LanePack>* potential) {
  return expand_eight_lanes(harmonics, position, potential, process_lane_series());
}

bool expand_potential_eight_lanes(const Harmonics& harmonics, const LanePack* position,
                                  TaylorJet<1, LanePack>* potential, SimdLevel level) {
  return expand_eight_lanes(harmonics, position, potential, lane_series(level));
}

template TaylorJet<1> expand_potential<1>(const Harmonics&, const double*);
template TaylorJet<2> expand_potential<2>(const Harmonics&, const double*);
template TaylorJet<3> expand_potential<3>(const Harmonics&, const double*);
template TaylorJet<1> expand_potential_reference<1>(const Harmonics&, const double*);
template TaylorJet<2> expand_potential_reference<2>(const Harmonics&, const double*);
template TaylorJet<3> expand_potential_reference<3>(const Harmonics&, const double*);
template bool expand_potential_lanes<1>(const Harmonics&, const LanePack*, TaylorJet<1, LanePack>&);
template bool expand_potential_lanes<2>(const Harmonics&, const LanePack*, TaylorJet<2, LanePack>&);
template bool expand_potential_lanes<3>(const Harmonics&, const LanePack*, TaylorJet<3, LanePack>&);
template bool expand_potential_lanes<1>(const Harmonics&, const LanePack*, TaylorJet<1, LanePack>&,
                                        SimdLevel);
template bool expand_potential_lanes<2>(const Harmonics&, const LanePack*, TaylorJet<2, LanePack>&,
                                        SimdLevel);
template bool expand_potential_lanes<3>(const Harmonics&, const LanePack*, TaylorJet<3, LanePack>&,
                                        SimdLevel);

}  // namespace velmora
