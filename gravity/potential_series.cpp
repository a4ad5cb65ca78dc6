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
// +0.0 to the bit (series::StepShape, series_start.hpp): b (Q V2) in a
// column's first step, where V2 = 0 and b = 0, and the whole of W in order 0.
//
// ---- Which code runs for a call -------------------------------------------
//
// This file holds the entry points, the set-up every form shares, the
// table-driven series and the one dispatch table; the recursion over orders
// and columns is written once (series::run, series_driver.hpp) and each
// backend gives only its layout and steps, side by side: backend_scalar.cpp
// (one position), backend_avx2.cpp (four lanes in 256-bit registers) and
// backend_avx512.cpp (four and eight lanes in 512-bit registers). Every row
// gives the bits of the table-driven series.
//
//   call (jet degree, set)    backend: layout               why
//   expand_potential (1)      scalar PackedDegreeOneBackend: the jet fits one AVX register;
//                             one order at a time, or       a step waits on the one before:
//                             series_two_orders             one chain; two columns hide each
//                             when zeros_known and          other's latency where N is large
//                             kTwoOrdersMinDegree <= N      enough to pay for the set-up
//                             <= kTwoOrdersMaxDegree        (bench/design_measurements.md)
//   expand_potential (2, 3)   scalar StackedMemberBackend:  one packed FMA forms the terms of
//                             a column's four members in    four products
//                             one AVX register
//   ..._lanes (1), avx2       avx2 DegreeOneLaneBackend:    on values, the compiler keeps
//                             written out on values         every member in a register
//   ..._lanes (2, 3), avx2    avx2 LaneJetBackend           jets of LanePack, a lane a position
//   ..._lanes (1), avx512     avx512 PairedBackend:         U takes c V + s W with no shuffle;
//                             coefficients (0|3), (1|2);    order 0 alone is one chain, so
//                             orders 0 and 1 in lockstep    order 1 fills the idle units
//                             when zeros_known and N <=     (N bounds a stack buffer)
//                             avx512::kLockstepDegree (40)
//   ..._lanes (2, 3), avx512  avx512 VWColumnBackend:       V and W share every factor
//                             V | W in one register
//   ..._eight_lanes, avx2     the four-lane avx2 row, twice
//   ..._eight_lanes, avx512   avx512 EightLaneBackend:      no operation crosses a register
//                             a register per coefficient
//   ..._reference (any)       reference_series (below)      the definition: the table-driven
//                                                           products, whose bits all give
//   any call, N >= 1500,      high_degree::series           no order lost to underflow, and
//   0.5 <= r <= 2             (high_degree.cpp), scalar;    the low orders in long double at
//                             the lane forms lane by lane   the poles; the plain bits elsewhere
//
// "set" is the instruction set of the lane forms: the process's
// (process_simd_level, read once: VELMORA_SIMD or the best the processor has)
// or the level a caller names; the scalar forms are the same on every set.
// zeros_known (series_start below) lets steps leave out the products that
// are +0.0 (series::StepShape); order 0 then advances V alone, except in
// VWColumnBackend, which carries W beside V at no cost.
// avx512::kLockstepDegree is defined beside the lockstep in
// backend_avx512.cpp, whose code changes only on a machine that runs it.

#include "gravity/potential_series.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "gravity/backend_avx2.hpp"
#include "gravity/backend_avx512.hpp"
#include "gravity/backend_scalar.hpp"
#include "gravity/column_factors.hpp"
#include "gravity/high_degree.hpp"
#include "gravity/series_driver.hpp"
#include "gravity/series_start.hpp"
#include "gravity/simd_level.hpp"

namespace velmora {
namespace {

// The scalar degree-1 series runs two orders at a time from this degree on:
// below it, setting up each pair of orders costs more than the overlap of
// their latencies gains (bench/design_measurements.md).
constexpr int kTwoOrdersMinDegree = 24;
// The highest degree whose pending terms fit the schedule's queue.
constexpr int kTwoOrdersMaxDegree = series::kTwoOrdersQueue / 2;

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

// Whether every coefficient is finite.
template <int D>
bool all_finite(const TaylorJet<D>& j) {
  bool finite = true;
  for (int k = 0; k < TaylorJet<D>::size; ++k) finite &= std::isfinite(j[k]);
  return finite;
}

template <int D>
bool all_finite(const TaylorJet<D, LanePack>& j) {
  const __m256d magnitude_bits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
  int finite_lanes = 0xF;
  for (int k = 0; k < TaylorJet<D, LanePack>::size; ++k) {
    const __m256d magnitude = _mm256_and_pd(j[k].v, magnitude_bits);
    finite_lanes &= _mm256_movemask_pd(_mm256_cmp_pd(magnitude, largest, _CMP_LE_OQ));
  }
  return finite_lanes == 0xF;
}

// What every backend starts from. zeros_known: ZQ and Q are finite, so that
// their products with a member known to be +0.0 are +0.0 (inf * 0 is NaN);
// it fails only within about 1e-103 of the origin, where every step forms
// every product.
template <int D, class T>
series::SeriesStart<D, T> series_start(const T* position, const TaylorJet<D, T>& R2) {
  const TaylorJet<D, T> X = coordinate_jet<D, T>(0, position[0]);
  const TaylorJet<D, T> Y = coordinate_jet<D, T>(1, position[1]);
  const TaylorJet<D, T> Z = coordinate_jet<D, T>(2, position[2]);
  const TaylorJet<D, T> Q = jet_power(R2, -1.0);
  const TaylorJet<D, T> ZQ = jet_product(Z, Q);
  return {jet_product(X, Q),
          jet_product(Y, Q),
          ZQ,
          Q,
          jet_power(Q, 0.5),
          all_finite(ZQ) && all_finite(Q)};
}

template <int D>
TaylorJet<D> one_position_series(const Harmonics& h, const double* position,
                                 const TaylorJet<D>& R2) {
  const series::SeriesStart<D, double> start = series_start<D>(position, R2);
  if constexpr (D == 1) {
    if (start.zeros_known && h.degree >= kTwoOrdersMinDegree && h.degree <= kTwoOrdersMaxDegree)
      return scalar::series_two_orders(h, start);
  }
  return scalar::series<D>(h, start);
}

template <int D, SimdLevel Level>
TaylorJet<D, LanePack> four_lane_series(const Harmonics& h, const LanePack* position,
                                        const TaylorJet<D, LanePack>& R2) {
  const series::SeriesStart<D, LanePack> start = series_start<D>(position, R2);
  if constexpr (Level == SimdLevel::kAvx512) {
    return avx512::four_lane_series<D>(h, start);
  } else {
    return avx2::four_lane_series<D>(h, start);
  }
}

template <SimdLevel Level>
void eight_lane_series(const Harmonics& h, const LanePack* position,
                       const TaylorJet<1, LanePack>* R2, TaylorJet<1, LanePack>* potential) {
  if constexpr (Level == SimdLevel::kAvx512) {
    const series::SeriesStart<1, LanePack> low = series_start<1>(position, R2[0]);
    const series::SeriesStart<1, LanePack> high = series_start<1>(position + 3, R2[1]);
    avx512::eight_lane_series(h, low, high, potential[0], potential[1]);
  } else {
    potential[0] = four_lane_series<1, Level>(h, position, R2[0]);
    potential[1] = four_lane_series<1, Level>(h, position + 3, R2[1]);
  }
}

template <int D, class Product>
TaylorJet<D> plain_series(const Harmonics& h, const double* position, const TaylorJet<D>& R2) {
  if constexpr (std::is_same_v<Product, ExpandedProduct>) {
    return one_position_series<D>(h, position, R2);
  } else {
    return reference_series<D, Product>(h, position, R2);
  }
}

// Out of line, so that the series below kMinDegree pays one comparison.
template <int D, class Product>
__attribute__((noinline)) TaylorJet<D> high_degree_or_plain_series(const Harmonics& h,
                                                                   const double* position,
                                                                   const TaylorJet<D>& R2) {
  if (high_degree::applies(h, R2[0])) {
    return high_degree::series<D>(h, position, series_start<D>(position, R2));
  }
  return plain_series<D, Product>(h, position, R2);
}

template <int D, class Product>
TaylorJet<D> expand(const Harmonics& h, const double* position) {
  const TaylorJet<D> R2 = radius_squared<D, Product>(position);
  if (!radius_accepted(R2[0])) throw std::invalid_argument(kInvalidRadiusMessage);
  if (h.degree >= high_degree::kMinDegree) {
    return high_degree_or_plain_series<D, Product>(h, position, R2);
  }
  return plain_series<D, Product>(h, position, R2);
}

// The dispatch table: the lane series of one instruction set, one entry per
// call shape (the rows of the table at the top).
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

const LaneSeriesTable& lane_series_table(SimdLevel level) {
  return level == SimdLevel::kAvx512 ? kLaneSeries<SimdLevel::kAvx512>
                                     : kLaneSeries<SimdLevel::kAvx2>;
}

// The one dispatch point: the table of the process's instruction set, chosen
// on the first lane evaluation (or at import, by the module).
const LaneSeriesTable& process_lane_series_table() {
  static const LaneSeriesTable& table = lane_series_table(process_simd_level());
  return table;
}

// Whether any lane's series is the high-degree one: such lanes go one by one
// through the scalar series, which every instruction set has.
bool any_lane_high_degree(const Harmonics& h, LanePack r2) {
  if (h.degree < high_degree::kMinDegree) return false;
  for (int l = 0; l < kLaneCount; ++l)
    if (high_degree::applies(h, r2.lane(l))) return true;
  return false;
}

template <int D>
bool expand_lanes_by(const Harmonics& h, const LanePack* position,
                     TaylorJet<D, LanePack>& potential, const LaneSeriesTable& series) {
  const TaylorJet<D, LanePack> R2 = radius_squared<D, ExpandedProduct>(position);
  if (!radius_accepted(R2[0]) || any_lane_high_degree(h, R2[0])) return false;
  if constexpr (D == 1) potential = series.four_lanes_1(h, position, R2);
  if constexpr (D == 2) potential = series.four_lanes_2(h, position, R2);
  if constexpr (D == 3) potential = series.four_lanes_3(h, position, R2);
  return true;
}

bool expand_eight_lanes_by(const Harmonics& h, const LanePack* position,
                           TaylorJet<1, LanePack>* potential, const LaneSeriesTable& series) {
  const TaylorJet<1, LanePack> R2[2] = {radius_squared<1, ExpandedProduct>(position),
                                        radius_squared<1, ExpandedProduct>(position + 3)};
  if (!radius_accepted(R2[0][0]) || !radius_accepted(R2[1][0])) return false;
  if (any_lane_high_degree(h, R2[0][0]) || any_lane_high_degree(h, R2[1][0])) return false;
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
                            TaylorJet<D, LanePack>& potential, ProcessSimdLevel) {
  return expand_lanes_by<D>(harmonics, position, potential, process_lane_series_table());
}

template <int D>
bool expand_potential_lanes(const Harmonics& harmonics, const LanePack* position,
                            TaylorJet<D, LanePack>& potential, SimdLevel level) {
  return expand_lanes_by<D>(harmonics, position, potential, lane_series_table(level));
}

bool expand_potential_eight_lanes(const Harmonics& harmonics, const LanePack* position,
                                  TaylorJet<1, LanePack>* potential, ProcessSimdLevel) {
  return expand_eight_lanes_by(harmonics, position, potential, process_lane_series_table());
}

bool expand_potential_eight_lanes(const Harmonics& harmonics, const LanePack* position,
                                  TaylorJet<1, LanePack>* potential, SimdLevel level) {
  return expand_eight_lanes_by(harmonics, position, potential, lane_series_table(level));
}

template TaylorJet<1> expand_potential<1>(const Harmonics&, const double*);
template TaylorJet<2> expand_potential<2>(const Harmonics&, const double*);
template TaylorJet<3> expand_potential<3>(const Harmonics&, const double*);
template TaylorJet<1> expand_potential_reference<1>(const Harmonics&, const double*);
template TaylorJet<2> expand_potential_reference<2>(const Harmonics&, const double*);
template TaylorJet<3> expand_potential_reference<3>(const Harmonics&, const double*);
template bool expand_potential_lanes<1>(const Harmonics&, const LanePack*, TaylorJet<1, LanePack>&,
                                        ProcessSimdLevel);
template bool expand_potential_lanes<2>(const Harmonics&, const LanePack*, TaylorJet<2, LanePack>&,
                                        ProcessSimdLevel);
template bool expand_potential_lanes<3>(const Harmonics&, const LanePack*, TaylorJet<3, LanePack>&,
                                        ProcessSimdLevel);
template bool expand_potential_lanes<1>(const Harmonics&, const LanePack*, TaylorJet<1, LanePack>&,
                                        SimdLevel);
template bool expand_potential_lanes<2>(const Harmonics&, const LanePack*, TaylorJet<2, LanePack>&,
                                        SimdLevel);
template bool expand_potential_lanes<3>(const Harmonics&, const LanePack*, TaylorJet<3, LanePack>&,
                                        SimdLevel);

}  // namespace velmora
