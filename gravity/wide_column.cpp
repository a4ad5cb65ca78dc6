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
#include <utility>

#include "gravity/series_kernels.hpp"

#define VELMORA_WIDE __attribute__((target("avx512f")))
#define VELMORA_WIDE_INLINE __attribute__((target("avx512f"), always_inline)) inline

namespace velmora::wide_column {
namespace {

std::atomic<bool> wide_in_use{available()};

// One column step over packed (V | W) coefficients: the new member is written
// over the older one, output by output from the last coefficient down (output
// K reads the older member only at j <= K). Each output K adds its terms
// (i, j) in the product's order, both products starting from +0.0, then
// forms a (ZQ V1) - b (Q V2) and, when `accumulate`, U <- (U + c V) + s W.
template <int D, int K, std::size_t... I>
VELMORA_WIDE_INLINE void step_output(const __m512d* ZQ, const __m512d* Q, const __m512d* newer,
                                     __m512d* older, __m256d* U, __m512d a, __m512d b,
                                     __m512d c_and_s, bool accumulate, std::index_sequence<I...>) {
  constexpr auto& terms = kernels::kOutputTerms<D, K>;
  __m512d zq_newer = _mm512_setzero_pd(), q_older = _mm512_setzero_pd();
  ((zq_newer = _mm512_fmadd_pd(ZQ[terms[I].i], newer[terms[I].j], zq_newer),
    q_older = _mm512_fmadd_pd(Q[terms[I].i], older[terms[I].j], q_older)),
   ...);
  const __m512d member = _mm512_sub_pd(_mm512_mul_pd(a, zq_newer), _mm512_mul_pd(b, q_older));
  older[K] = member;
  if (accumulate) {
    const __m512d scaled = _mm512_mul_pd(c_and_s, member);  // (c V | s W)
    const __m256d with_v = _mm256_add_pd(U[K], _mm512_castpd512_pd256(scaled));
    U[K] = _mm256_add_pd(with_v, _mm512_extractf64x4_pd(scaled, 1));
  }
}

template <int D, std::size_t... K>
VELMORA_WIDE_INLINE void step(const __m512d* ZQ, const __m512d* Q, const __m512d* newer,
                              __m512d* older, __m256d* U, double a, double b, double c, double s,
                              bool accumulate, std::index_sequence<K...>) {
  constexpr int last = coefficient_count(D) - 1;
  const __m512d c_and_s = _mm512_insertf64x4(_mm512_set1_pd(c), _mm256_set1_pd(s), 1);
  (step_output<D, last - static_cast<int>(K)>(
       ZQ, Q, newer, older, U, _mm512_set1_pd(a), _mm512_set1_pd(b), c_and_s, accumulate,
       std::make_index_sequence<kernels::kOutputTerms<D, last - static_cast<int>(K)>.size()>{}),
   ...);
}

template <int D>
VELMORA_WIDE void wide_run(const TaylorJet<D, LanePack>& ZQ, const TaylorJet<D, LanePack>& Q,
                           const TaylorJet<D, LanePack>& Vs, const TaylorJet<D, LanePack>& Ws,
                           const double* a, const double* b, const double* Cm, const double* Sm,
                           int m, int N,
                           TaylorJet<D, LanePack>& U) {
  constexpr int size = coefficient_count(D);
  constexpr auto outputs = std::make_index_sequence<size>{};
  __m512d zq[size], q[size], first[size], second[size];
  __m256d u[size];
  for (int k = 0; k < size; ++k) {
    zq[k] = _mm512_broadcast_f64x4(ZQ[k].v);
    q[k] = _mm512_broadcast_f64x4(Q[k].v);
    first[k] = _mm512_insertf64x4(_mm512_castpd256_pd512(Vs[k].v), Ws[k].v, 1);
    second[k] = _mm512_setzero_pd();
    u[k] = U[k].v;
  }
  // The two members swap roles every step; unrolled by two so that neither is
  // copied.
  for (int n = m + 1; n <= N; n += 2) {
    step<D>(zq, q, first, second, u, a[n], b[n], Cm[n], Sm[n], n >= 2, outputs);
    if (n + 1 > N) break;
    step<D>(zq, q, second, first, u, a[n + 1], b[n + 1], Cm[n + 1], Sm[n + 1], n + 1 >= 2, outputs);
  }
  for (int k = 0; k < size; ++k) U[k].v = u[k];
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

template <int D>
void run(const TaylorJet<D, LanePack>& ZQ, const TaylorJet<D, LanePack>& Q,
         const TaylorJet<D, LanePack>& Vs, const TaylorJet<D, LanePack>& Ws, const double* a,
         const double* b, const double* Cm, const double* Sm, int m, int N,
         TaylorJet<D, LanePack>& U) {
  wide_run<D>(ZQ, Q, Vs, Ws, a, b, Cm, Sm, m, N, U);
}

template void run<1>(const TaylorJet<1, LanePack>&, const TaylorJet<1, LanePack>&,
                     const TaylorJet<1, LanePack>&, const TaylorJet<1, LanePack>&, const double*,
                     const double*, const double*, const double*, int, int,
                     TaylorJet<1, LanePack>&);
template void run<2>(const TaylorJet<2, LanePack>&, const TaylorJet<2, LanePack>&,
                     const TaylorJet<2, LanePack>&, const TaylorJet<2, LanePack>&, const double*,
                     const double*, const double*, const double*, int, int,
                     TaylorJet<2, LanePack>&);
template void run<3>(const TaylorJet<3, LanePack>&, const TaylorJet<3, LanePack>&,
                     const TaylorJet<3, LanePack>&, const TaylorJet<3, LanePack>&, const double*,
                     const double*, const double*, const double*, int, int,
                     TaylorJet<3, LanePack>&);

}  // namespace velmora::wide_column
