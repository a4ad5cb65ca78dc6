#pragma once
// The series at high degree near the sphere (high_degree.hpp says why and
// when), written once over a scalar backend of series_driver.hpp: the plain
// columns run the backend's own run_column, a column whose start is scaled
// runs the backend's steps on the scaled members until they are plain again.
//
// Besides what series_driver.hpp lists, a backend B provides
//   Sectoral sectoral_from(V, W)            the pair from jets of doubles
//   double low_size(current, previous)      the largest |coefficient| of
//                                           degree 0 and 1 of members n-1
//                                           and n-2 (the column's state)
//   void scale(current, previous, f, g)     multiply that state by f, then g
// where `current` is the pair a step reads as `newer` and `previous` the one
// it writes (which may hold member n-2, or nothing).

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "gravity/column_factors.hpp"
#include "gravity/harmonics.hpp"
#include "gravity/series_driver.hpp"
#include "gravity/series_start.hpp"

namespace velmora::series {

// How one call runs: orders 0 .. polar_last are left to the long-double sum
// (-1: none); `scaling` is false within cos(phi) < 2^-64 of the axis.
struct HighDegreeRun {
  int polar_last;
  bool scaling;
};

constexpr int kPlainFrom = -958;   // 2^-958: 64 binary orders above the subnormals
constexpr int kStoredRange = 400;  // stored sizes stay within 2^+-400
// Scaled columns check their size every kSizeCheckSteps steps; a member grows
// by at most about 2^3 a step, so stored sizes stay far from overflow.
constexpr int kSizeCheckSteps = 4;

inline double largest_lane(__m256d v) {
  const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return std::max(_mm_cvtsd_f64(half), _mm_cvtsd_f64(_mm_unpackhi_pd(half, half)));
}

// The power of two by which members stored as (members * 2^exponent), of
// largest low coefficient `size`, are multiplied now (0: none), and their
// exponent after it:
//   - plain (exponent 0) and below 2^kPlainFrom: scaled up to [1, 2);
//   - scaled and of true size 2^kPlainFrom or more: plain again;
//   - scaled and stored outside 2^+-kStoredRange: back to [1, 2).
// Zero members stay as they are.
inline int scale_shift(int& exponent, double size) {
  if (size == 0.0) return 0;
  const int stored = std::ilogb(size);
  int shift = 0;
  if (exponent == 0) {
    if (stored < kPlainFrom) shift = -stored;
  } else if (stored + exponent >= kPlainFrom) {
    shift = exponent;
  } else if (stored < -kStoredRange || stored > kStoredRange) {
    shift = -stored;
  }
  exponent -= shift;
  return shift;
}

// 2^shift as two factors, each a normal double, so that shifts beyond the
// exponent range of one (down to about -1400) still multiply exactly
// wherever the product is normal.
struct ShiftFactors {
  double first, second;
};
inline ShiftFactors shift_factors(int shift) {
  return {std::ldexp(1.0, shift / 2), std::ldexp(1.0, shift - shift / 2)};
}

template <int D>
void scale_jet(TaylorJet<D>& j, const ShiftFactors& f) {
  for (int k = 0; k < TaylorJet<D>::size; ++k) j[k] = (j[k] * f.first) * f.second;
}

template <int D>
double low_size(const TaylorJet<D>& j) {
  return std::max(std::max(std::fabs(j[0]), std::fabs(j[1])),
                  std::max(std::fabs(j[2]), std::fabs(j[3])));
}

// The column of order m from a sectoral pair stored scaled (exponent < 0):
// the steps leave their terms out until the members are plain again, then
// the backend's column goes on from there with its terms.
template <class B>
VELMORA_ALWAYS_INLINE void run_scaled_column(const B& backend, const OrderColumns& column, int m,
                                             int N, const typename B::Sectoral& sectoral,
                                             int exponent, typename B::Sum& U) {
  if (m + 1 > N) return;
  // As in column_steps, unrolled by two so that the members swap roles
  // without copies: at the top of the loop `current` holds member n - 1.
  typename B::Pair previous = backend.column_start(sectoral), current{};
  backend.template step<StepShape::kOpening>(previous, current, U, column.a[m + 1], column.b[m + 1],
                                             0.0, 0.0, false);
  static_assert(kSizeCheckSteps % 2 == 0, "checked at the top of the unrolled loop");
  for (int n = m + 2; n <= N; n += 2) {
    if ((n - m) % kSizeCheckSteps == 0) {
      const int shift = scale_shift(exponent, backend.low_size(current, previous));
      if (shift != 0) {
        const ShiftFactors f = shift_factors(shift);
        backend.scale(current, previous, f.first, f.second);
      }
      if (exponent == 0) {
        column_steps<StepShape::kFull>(backend, column, n, N, current, previous, U);
        return;
      }
    }
    backend.template step<StepShape::kFull>(current, previous, U, column.a[n], column.b[n], 0.0,
                                            0.0, false);
    if (n + 1 > N) break;
    backend.template step<StepShape::kFull>(previous, current, U, column.a[n + 1], column.b[n + 1],
                                            0.0, 0.0, false);
  }
}

// U over orders polar_last + 1 .. M, the sectoral pair advanced in jets from
// order 0 (the same bits as every backend's) and scaled as above.
template <class B, int D>
VELMORA_ALWAYS_INLINE typename B::Sum run_high_degree(const Harmonics& h, const B& backend,
                                                      const SeriesStart<D, double>& start,
                                                      const HighDegreeRun& run) {
  using Jet = TaylorJet<D>;
  typename B::Sum U{};
  Jet Vs = start.V00, Ws{};
  int exponent = 0;
  for (int m = 0; m <= h.order; ++m) {
    if (m > 0) {
      const double c = sectoral_factor(m);
      const Jet xv = jet_product(start.XQ, Vs);
      const Jet yw = jet_product(start.YQ, Ws);
      const Jet xw = jet_product(start.XQ, Ws);
      const Jet yv = jet_product(start.YQ, Vs);
      Vs = c * (xv - yw);
      Ws = c * (xw + yv);
      if (run.scaling) {
        const int shift = scale_shift(exponent, std::max(low_size(Vs), low_size(Ws)));
        if (shift != 0) {
          const ShiftFactors f = shift_factors(shift);
          scale_jet(Vs, f);
          scale_jet(Ws, f);
        }
      }
    }
    if (m <= run.polar_last) continue;
    const OrderColumns column = order_columns(h, m);
    const typename B::Sectoral sectoral = backend.sectoral_from(Vs, Ws);
    if (exponent == 0) {
      if (m >= 2) backend.add_sectoral_term(U, sectoral, column.C[m], column.S[m]);
      run_column(backend, column, m, h.degree, std::true_type{}, sectoral, U);
    } else {
      run_scaled_column(backend, column, m, h.degree, sectoral, exponent, U);
    }
  }
  return U;
}

}  // namespace velmora::series
