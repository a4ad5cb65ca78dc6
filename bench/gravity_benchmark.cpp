// The series at N = M = 8, 20, 70, 360, every form side by side in one run:
//  - generic: every jet product read straight off the monomial table, the
//    bits that every other form reproduces;
//  - scalar, four-lane (lanes: 512-bit registers where the processor has
//    AVX-512; lanes256: the AVX2 series) and, for the acceleration, eight
//    lanes (two groups of four);
//  - GeographicLib's SphericalHarmonic (FULL normalisation, radius 1) value
//    and gradient, and for the Jacobian central differences of its gradient;
//  - EGM96 at N = 360 by latitude (near the pole the sectoral terms pass
//    through the subnormal range, part of the fixed arithmetic);
//  - fma_chains: twelve independent chains of fused multiply-adds, the rate
//    the processor sustains, against which the `fma` counters are read.
// Google Benchmark keeps the statistics (every row adds its fastest
// repetition, `min`: another guest on the machine only slows a run) and
// writes them with the run's context; make bench adds the commit and command.
// Counters: items_per_second = positions per second; fma = the jet products'
// fused multiply-adds per second (28, 112, 336 per term for jet degree 1-3).
//
//   gravity_benchmark --peer_field=N   the field of degree N, the benchmark
//   positions and our acceleration and Jacobian there, as JSON (every double
//   exact), for bench/heyoka_peer.py.

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gravity/evaluation.hpp"
#include "gravity/simd_level.hpp"
#include "support/cpp/cof_file.hpp"
#include "support/cpp/geographiclib_peer.hpp"
#include "support/cpp/random_field.hpp"

namespace {

using velmora::Harmonics;
using velmora::LanePack;
using velmora::TaylorJet;

constexpr int kPositionCount = 64;

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::vector<double> make_positions() {
  std::mt19937_64 rng(2024);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> radius(1.0, 1.2);
  std::vector<double> p;
  for (int k = 0; k < kPositionCount; ++k) {
    const double x = g(rng), y = g(rng), z = g(rng);
    const double s = radius(rng) / std::sqrt(x * x + y * y + z * z);
    p.insert(p.end(), {x * s, y * s, z * s});
  }
  return p;
}

std::vector<LanePack> pack_positions(const std::vector<double>& p) {
  std::vector<LanePack> packed;
  for (int k = 0; k + 4 <= kPositionCount; k += 4)
    for (int r = 0; r < 3; ++r) {
      const double lanes[4] = {p[3 * k + r], p[3 * k + 3 + r], p[3 * k + 6 + r], p[3 * k + 9 + r]};
      packed.push_back(LanePack::load(lanes));
    }
  return packed;
}

// Positions per iteration, and the jet products' fused multiply-adds: four
// products per order m > 0 and per column member, of 7, 28 or 84 at jet
// degree 1, 2, 3.
void count(benchmark::State& state, int jet_degree, int positions) {
  const double N = static_cast<double>(state.range(0));
  const double products = 4.0 * N + 4.0 * N * (N + 1) / 2;
  const int fmas[] = {0, 7, 28, 84};
  state.SetItemsProcessed(state.iterations() * positions);
  state.counters["fma"] = benchmark::Counter(products * fmas[jet_degree] * positions,
                                             benchmark::Counter::kIsIterationInvariantRate);
}

template <int D, bool Generic>
void BM_Series(benchmark::State& state) {
  const Harmonics h = velmora::support::random_field(static_cast<int>(state.range(0)));
  const std::vector<double> positions = make_positions();
  int k = 0;
  for (auto _ : state) {
    const double* p = &positions[3 * k];
    k = (k + 1) % kPositionCount;
    TaylorJet<D> U =
        Generic ? velmora::expand_potential_reference<D>(h, p) : velmora::expand_potential<D>(h, p);
    benchmark::DoNotOptimize(U);
  }
  count(state, D, 1);
}

// Wide: the process's instruction set; otherwise the 256-bit series.
template <int D, bool Wide>
void BM_Lanes(benchmark::State& state) {
  const velmora::SimdLevel level = Wide ? velmora::process_simd_level() : velmora::SimdLevel::kAvx2;
  const Harmonics h = velmora::support::random_field(static_cast<int>(state.range(0)));
  const std::vector<LanePack> packed = pack_positions(make_positions());
  std::size_t k = 0;
  TaylorJet<D, LanePack> U;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::expand_potential_lanes<D>(h, &packed[k], U, level));
    k = (k + 3) % packed.size();
    benchmark::DoNotOptimize(U);
  }
  count(state, D, 4);
}

void BM_EightLanes(benchmark::State& state) {
  const Harmonics h = velmora::support::random_field(static_cast<int>(state.range(0)));
  const std::vector<LanePack> packed = pack_positions(make_positions());
  std::size_t k = 0;
  TaylorJet<1, LanePack> U[2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::expand_potential_eight_lanes(h, &packed[k], U));
    k = (k + 6) % packed.size();
    benchmark::DoNotOptimize(U);
  }
  count(state, 1, 8);
}

// Central differences of the gradient (six calls) when Differences.
template <bool Differences>
void BM_Peer(benchmark::State& state) {
  const Harmonics h = velmora::support::random_field(static_cast<int>(state.range(0)));
  const velmora::support::PeerField field(h);
  const GeographicLib::SphericalHarmonic& peer = field.harmonic;
  const std::vector<double> positions = make_positions();
  // The two sides compute the same field: the worst difference in the
  // acceleration, relative to its size.
  double worst = 0;
  for (int k = 0; k < kPositionCount; ++k) {
    const double* p = &positions[3 * k];
    double ours[3], theirs[3];
    h.evaluate(p, ours);
    peer(p[0], p[1], p[2], theirs[0], theirs[1], theirs[2]);
    const double size = std::hypot(theirs[0], theirs[1], theirs[2]);
    for (int i = 0; i < 3; ++i) worst = std::max(worst, std::fabs(ours[i] - theirs[i]) / size);
  }
  int k = 0;
  const double step = 1e-6;
  for (auto _ : state) {
    const double* p = &positions[3 * k];
    k = (k + 1) % kPositionCount;
    double g[3][2][3];
    for (int j = 0; j < (Differences ? 3 : 1); ++j)
      for (int side = 0; side < (Differences ? 2 : 1); ++side) {
        double q[3] = {p[0], p[1], p[2]};
        if (Differences) q[j] += side ? -step : step;
        benchmark::DoNotOptimize(
            peer(q[0], q[1], q[2], g[j][side][0], g[j][side][1], g[j][side][2]));
      }
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["worst_relative_difference"] = worst;
}

const Harmonics& egm96() {
  static const Harmonics field = [] {
    Eigen::MatrixXd C, S;
    velmora::support::read_cof(velmora::support::gravity_data_directory() + "/EGM96.cof", 360, C,
                               S);
    return Harmonics(std::move(C), std::move(S), 360, 360);
  }();
  return field;
}

// EGM96 at N = 360, r = 1.05, latitude in tenths of a degree.
template <int D>
void BM_Latitude(benchmark::State& state) {
  const double latitude = static_cast<double>(state.range(0)) / 10 * M_PI / 180;
  std::vector<double> positions;
  for (int k = 0; k < 8; ++k) {
    const double longitude = 0.7 * k, r = 1.05;
    positions.insert(positions.end(),
                     {r * std::cos(latitude) * std::cos(longitude),
                      r * std::cos(latitude) * std::sin(longitude), r * std::sin(latitude)});
  }
  int k = 0;
  for (auto _ : state) {
    TaylorJet<D> U = velmora::expand_potential<D>(egm96(), &positions[3 * k]);
    k = (k + 1) % 8;
    benchmark::DoNotOptimize(U);
  }
}

// Twelve independent chains, enough to cover the latency: the rate of fused
// multiply-adds the processor sustains in registers of one width.
void BM_FmaChains256(benchmark::State& state) {
  __m256d a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_pd(1e-3 * i);
  const __m256d b = _mm256_set1_pd(0.999999), c = _mm256_set1_pd(1e-9);
  for (auto _ : state) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_pd(a[i], b, c);
  }
  for (int i = 1; i < 12; ++i) a[0] = _mm256_add_pd(a[0], a[i]);
  benchmark::DoNotOptimize(a[0]);
  state.counters["fma"] = benchmark::Counter(12, benchmark::Counter::kIsIterationInvariantRate);
}

__attribute__((target("avx512f"))) void BM_FmaChains512(benchmark::State& state) {
  __m512d a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_pd(1e-3 * i);
  const __m512d b = _mm512_set1_pd(0.999999), c = _mm512_set1_pd(1e-9);
  for (auto _ : state) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_pd(a[i], b, c);
  }
  for (int i = 1; i < 12; ++i) a[0] = _mm512_add_pd(a[0], a[i]);
  benchmark::DoNotOptimize(a[0]);
  state.counters["fma"] = benchmark::Counter(12, benchmark::Counter::kIsIterationInvariantRate);
}

// The arithmetic of one four-lane step of each shape (series_driver.hpp), on
// fourteen independent registers (two left for the operands): how near this
// processor comes to its pipes' bound for that mix when no dependency or
// memory access is in the way. write_results.py reads the counts of each
// shape (counters fma, mul, add) for the operation-mix bound of the AVX2 lane
// forms. A jet product of degree D is P fused multiply-adds (7, 28, 84) on
// jets of C coefficients (4, 10, 20); per step:
//   full                4P FMA, 6C mul, 4C add   (two members, U += c V + s W)
//   opening             2P FMA, 4C mul, 2C add   (no b (Q older))
//   order_zero          2P FMA, 3C mul, 2C add   (V alone)
//   order_zero_opening   P FMA,  C mul           (V_10: no term)
//   sectoral_step       4P FMA, 2C mul, 2C add
//   sectoral_term               2C mul, 2C add
constexpr int kMixChains = 14;

// Operation i of a step of F FMAs, M multiplications and A additions: each
// kind spread evenly over the step, the chains taking turns.
constexpr int mix_kind(int i, int F, int M, int A) {
  const int total = F + M + A;
  const int fmas_before = i * F / total, fmas_after = (i + 1) * F / total;
  if (fmas_after > fmas_before) return 0;
  const int muls_before = i * (F + M) / total - fmas_before;
  return (i + 1) * (F + M) / total - fmas_after > muls_before ? 1 : 2;
}

template <int F, int M, int A, std::size_t... I>
__attribute__((always_inline)) inline void mix_step(__m256d* a, __m256d b, __m256d c,
                                                    std::index_sequence<I...>) {
  const auto operation = [&](auto i) {
    __m256d& x = a[i % kMixChains];
    constexpr int kind = mix_kind(i, F, M, A);
    if constexpr (kind == 0) x = _mm256_fmadd_pd(x, b, c);
    if constexpr (kind == 1) x = _mm256_mul_pd(x, b);
    if constexpr (kind == 2) x = _mm256_add_pd(x, c);
  };
  (operation(std::integral_constant<int, static_cast<int>(I)>{}), ...);
}

template <int F, int M, int A>
void BM_OperationMix(benchmark::State& state) {
  __m256d a[kMixChains];
  for (int i = 0; i < kMixChains; ++i) a[i] = _mm256_set1_pd(1.0 + 1e-3 * i);
  // Above 1, so that no value turns subnormal; infinity costs nothing.
  __m256d b = _mm256_set1_pd(1.000001), c = _mm256_set1_pd(1e-9);
  benchmark::DoNotOptimize(b);
  benchmark::DoNotOptimize(c);
  for (auto _ : state) mix_step<F, M, A>(a, b, c, std::make_index_sequence<F + M + A>{});
  for (int i = 1; i < kMixChains; ++i) a[0] = _mm256_add_pd(a[0], a[i]);
  benchmark::DoNotOptimize(a[0]);
  using benchmark::Counter;
  state.counters["fma"] = Counter(F, Counter::kIsIterationInvariantRate);
  state.counters["mul"] = Counter(M, Counter::kIsIterationInvariantRate);
  state.counters["add"] = Counter(A, Counter::kIsIterationInvariantRate);
}

template <int P, int C>
void register_operation_mixes(int jet_degree) {
  const auto add = [&](const char* shape, auto function) {
    const std::string name = "operation_mix<" + std::to_string(jet_degree) + ">/" + shape;
    benchmark::RegisterBenchmark(name.c_str(), function)->ComputeStatistics("min", minimum);
  };
  add("full", BM_OperationMix<4 * P, 6 * C, 4 * C>);
  add("opening", BM_OperationMix<2 * P, 4 * C, 2 * C>);
  add("order_zero", BM_OperationMix<2 * P, 3 * C, 2 * C>);
  add("order_zero_opening", BM_OperationMix<P, C, 0>);
  add("sectoral_step", BM_OperationMix<4 * P, 2 * C, 2 * C>);
  add("sectoral_term", BM_OperationMix<0, 2 * C, 2 * C>);
}

void print_doubles(const char* key, const std::vector<double>& values, const char* end = ",") {
  std::printf("  \"%s\": [", key);
  for (std::size_t i = 0; i < values.size(); ++i) std::printf(i ? ", %.17g" : "%.17g", values[i]);
  std::printf("]%s\n", end);
}

// The field of degree N (C and S row by row), the positions and our
// acceleration and Jacobian there (3 and 9 per position, column-major).
void write_peer_field(int degree) {
  const Harmonics h = velmora::support::random_field(degree);
  const std::vector<double> positions = make_positions();
  std::vector<double> C, S, value(3 * kPositionCount), jacobian(9 * kPositionCount);
  for (int n = 0; n <= degree; ++n)
    for (int m = 0; m <= degree; ++m) {
      C.push_back(h.C(n, m));
      S.push_back(h.S(n, m));
    }
  for (int k = 0; k < kPositionCount; ++k)
    h.evaluate_jacobian(&positions[3 * k], &value[3 * k], &jacobian[9 * k]);
  std::printf("{\n  \"degree\": %d,\n", degree);
  print_doubles("C", C);
  print_doubles("S", S);
  print_doubles("positions", positions);
  print_doubles("acceleration", value);
  print_doubles("jacobian", jacobian, "");
  std::printf("}\n");
}

}  // namespace

#define VELMORA_ROWS(...) \
  BENCHMARK(__VA_ARGS__)->Arg(8)->Arg(20)->Arg(70)->Arg(360)->ComputeStatistics("min", minimum)
VELMORA_ROWS(BM_Series<1, false>)->Name("scalar<1>");
VELMORA_ROWS(BM_Series<1, true>)->Name("generic<1>");
VELMORA_ROWS(BM_Lanes<1, true>)->Name("lanes<1>");
VELMORA_ROWS(BM_Lanes<1, false>)->Name("lanes256<1>");
VELMORA_ROWS(BM_EightLanes)->Name("eight_lanes<1>");
VELMORA_ROWS(BM_Peer<false>)->Name("geographiclib");
VELMORA_ROWS(BM_Series<2, false>)->Name("scalar<2>");
VELMORA_ROWS(BM_Series<2, true>)->Name("generic<2>");
VELMORA_ROWS(BM_Lanes<2, true>)->Name("lanes<2>");
VELMORA_ROWS(BM_Lanes<2, false>)->Name("lanes256<2>");
VELMORA_ROWS(BM_Peer<true>)->Name("geographiclib_differences");
VELMORA_ROWS(BM_Series<3, false>)->Name("scalar<3>");
VELMORA_ROWS(BM_Series<3, true>)->Name("generic<3>");
VELMORA_ROWS(BM_Lanes<3, true>)->Name("lanes<3>");
VELMORA_ROWS(BM_Lanes<3, false>)->Name("lanes256<3>");
#define VELMORA_LATITUDES(D)  \
  BENCHMARK(BM_Latitude<D>)   \
      ->Name("egm96<" #D ">") \
      ->Arg(50)               \
      ->Arg(895)              \
      ->Arg(899)              \
      ->ComputeStatistics("min", minimum)
VELMORA_LATITUDES(1);
VELMORA_LATITUDES(2);
VELMORA_LATITUDES(3);
BENCHMARK(BM_FmaChains256)->Name("fma_chains_256")->ComputeStatistics("min", minimum);

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--peer_field=", 13) == 0) {
    write_peer_field(std::atoi(argv[1] + 13));
    return 0;
  }
  register_operation_mixes<7, 4>(1);
  register_operation_mixes<28, 10>(2);
  register_operation_mixes<84, 20>(3);
  if (velmora::processor_has_avx512())
    benchmark::RegisterBenchmark("fma_chains_512", BM_FmaChains512)
        ->ComputeStatistics("min", minimum);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("lane_series",
                              velmora::simd_level_name(velmora::process_simd_level()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
