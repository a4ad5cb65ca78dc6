// The three evaluations at degree = order = 8, 20, 70, 360, measured side by
// side in one run against
//  - the generic algorithm (every jet product read straight off the monomial
//    table): what the specialised kernels must beat with the same bits;
//  - the four-lane form, per evaluation, and for the acceleration the
//    eight-lane one (two groups of four, at the process's instruction set);
//  - GeographicLib's SphericalHarmonic (value and gradient; FULL
//    normalisation at radius 1 is our convention), and for the Jacobian a
//    central difference of its gradient (six gradient calls);
//  - the arithmetic lower bound: the fused multiply-adds of the jet products
//    at the scalar peak of 2 per cycle, at the clock measured in this run.
// Prints Google Benchmark's lines, then the tables.
//
// Two more uses, for bench/heyoka_peer.py: --peer_field=N writes the field of
// degree N, the benchmark positions and our acceleration and Jacobian there
// (JSON, every double exact); --timings_only runs the benchmarks selected by
// --benchmark_filter and leaves out the GeographicLib check and the tables.

#include <benchmark/benchmark.h>
#include <GeographicLib/SphericalHarmonic.hpp>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/fastest_run_reporter.hpp"
#include "bench/random_field.hpp"
#include "gravity/evaluation.hpp"
#include "gravity/simd_level.hpp"
#include "tests/cpp/cof_file.hpp"

namespace {

using velmora::Harmonics;
using velmora::LanePack;
using velmora::TaylorJet;

constexpr int kDegrees[] = {8, 20, 70, 360};
constexpr int kPositionCount = 64;

// GeographicLib's layout: column by column of the lower triangle; S without
// its m = 0 column.
struct PeerField {
  std::vector<double> C, S;
  GeographicLib::SphericalHarmonic harmonic;

  explicit PeerField(const Harmonics& h) {
    const int N = h.degree;
    for (int m = 0; m <= N; ++m)
      for (int n = m; n <= N; ++n) {
        C.push_back(h.C(n, m));
        if (m > 0) S.push_back(h.S(n, m));
      }
    harmonic =
        GeographicLib::SphericalHarmonic(C, S, N, 1.0, GeographicLib::SphericalHarmonic::FULL);
  }
};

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

std::vector<LanePack> pack_positions(const std::vector<double>& positions) {
  std::vector<LanePack> packed;
  for (int k = 0; k + 4 <= kPositionCount; k += 4)
    for (int r = 0; r < 3; ++r) {
      const double lanes[4] = {positions[3 * k + r], positions[3 * (k + 1) + r],
                               positions[3 * (k + 2) + r], positions[3 * (k + 3) + r]};
      packed.push_back(LanePack::load(lanes));
    }
  return packed;
}

// Cycles per nanosecond, measured: a chain of dependent register additions
// retires one addition per cycle.
double measured_ghz() {
  constexpr long kAdditions = 400'000'000;
  long x = 1;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < kAdditions; i += 4) {
    asm volatile("add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0" : "+r"(x));
  }
  const auto stop = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(x);
  return kAdditions / std::chrono::duration<double, std::nano>(stop - start).count();
}

// Fused multiply-adds per ns in a loop of nothing else: twelve independent
// chains, enough to cover the latency, so the loop runs at the processor's
// sustained rate (which may sit below 2 per cycle of the scalar clock when
// wide vector work lowers the clock). `chains(rounds)` runs the loop in
// registers of one width. The fastest of five runs: another guest on the
// machine only slows a run.
template <class Chains>
double fastest_fma_rate(Chains chains) {
  constexpr long kRounds = 10'000'000;
  double fastest = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    chains(kRounds);
    const auto stop = std::chrono::steady_clock::now();
    fastest = std::max(
        fastest, 12.0 * kRounds / std::chrono::duration<double, std::nano>(stop - start).count());
  }
  return fastest;
}

void fma_chains_256(long rounds) {
  __m256d a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_pd(1e-3 * i);
  const __m256d b = _mm256_set1_pd(0.999999), c = _mm256_set1_pd(1e-9);
  for (long k = 0; k < rounds; ++k) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_pd(a[i], b, c);
  }
  for (int i = 1; i < 12; ++i) a[0] = _mm256_add_pd(a[0], a[i]);
  benchmark::DoNotOptimize(a[0]);
}

// The 512-bit registers of the eight-lane series and the four-lane Jacobian
// where the processor has AVX-512. This machine's Xeon runs them at fewer
// instructions a cycle than 256-bit ones (1.3-1.4 against 1.5-1.8 on
// 2026-12-16), so their bound is lower than two a cycle.
__attribute__((target("avx512f"))) void fma_chains_512(long rounds) {
  __m512d a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_pd(1e-3 * i);
  const __m512d b = _mm512_set1_pd(0.999999), c = _mm512_set1_pd(1e-9);
  for (long k = 0; k < rounds; ++k) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_pd(a[i], b, c);
  }
  for (int i = 1; i < 12; ++i) a[0] = _mm512_add_pd(a[0], a[i]);
  benchmark::DoNotOptimize(a[0]);
}

// Jet products in one series: four per order m > 0, four per column member.
double products_per_evaluation(int N, int M) {
  double count = 4.0 * M;
  for (int m = 0; m <= M; ++m) count += 4.0 * (N - m);
  return count;
}

template <int D, bool Generic>
void BM_Series(benchmark::State& state) {
  const Harmonics h = velmora::bench::random_field(static_cast<int>(state.range(0)));
  const std::vector<double> positions = make_positions();
  int k = 0;
  for (auto _ : state) {
    const double* p = &positions[3 * k];
    k = (k + 1) % kPositionCount;
    TaylorJet<D> U =
        Generic ? velmora::expand_potential_reference<D>(h, p) : velmora::expand_potential<D>(h, p);
    benchmark::DoNotOptimize(U);
  }
}

// Wide: the column in 512-bit registers where the processor has them;
// otherwise the 256-bit column, for comparison in the same run.
template <int D, bool Wide>
void BM_Lanes(benchmark::State& state) {
  const velmora::SimdLevel level = Wide && velmora::processor_has_avx512()
                                       ? velmora::SimdLevel::kAvx512
                                       : velmora::SimdLevel::kAvx2;
  const Harmonics h = velmora::bench::random_field(static_cast<int>(state.range(0)));
  const std::vector<LanePack> packed = pack_positions(make_positions());
  std::size_t k = 0;
  TaylorJet<D, LanePack> U;
  for (auto _ : state) {
    const bool accepted = velmora::expand_potential_lanes<D>(h, &packed[k], U, level);
    k = (k + 3) % packed.size();
    benchmark::DoNotOptimize(accepted);
    benchmark::DoNotOptimize(U);
  }
}

// Eight positions per call, as the batched values run where the processor has
// AVX-512 (two groups of four lanes).
void BM_EightLanes(benchmark::State& state) {
  const Harmonics h = velmora::bench::random_field(static_cast<int>(state.range(0)));
  const std::vector<LanePack> packed = pack_positions(make_positions());
  std::size_t k = 0;
  TaylorJet<1, LanePack> U[2];
  for (auto _ : state) {
    const bool accepted = velmora::expand_potential_eight_lanes(h, &packed[k], U);
    k = (k + 6) % packed.size();
    benchmark::DoNotOptimize(accepted);
    benchmark::DoNotOptimize(U);
  }
}

void BM_Peer(benchmark::State& state) {
  const Harmonics h = velmora::bench::random_field(static_cast<int>(state.range(0)));
  const PeerField peer(h);
  const std::vector<double> positions = make_positions();
  int k = 0;
  for (auto _ : state) {
    const double* p = &positions[3 * k];
    k = (k + 1) % kPositionCount;
    double gx, gy, gz;
    const double v = peer.harmonic(p[0], p[1], p[2], gx, gy, gz);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(gx);
    benchmark::DoNotOptimize(gy);
    benchmark::DoNotOptimize(gz);
  }
}

// The Jacobian a peer user would build: central differences of the gradient.
void BM_PeerDifferences(benchmark::State& state) {
  const Harmonics h = velmora::bench::random_field(static_cast<int>(state.range(0)));
  const PeerField peer(h);
  const std::vector<double> positions = make_positions();
  int k = 0;
  const double step = 1e-6;
  for (auto _ : state) {
    const double* p = &positions[3 * k];
    k = (k + 1) % kPositionCount;
    double J[9];
    for (int j = 0; j < 3; ++j) {
      double plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
      plus[j] += step;
      minus[j] -= step;
      double gp[3], gm[3];
      peer.harmonic(plus[0], plus[1], plus[2], gp[0], gp[1], gp[2]);
      peer.harmonic(minus[0], minus[1], minus[2], gm[0], gm[1], gm[2]);
      for (int i = 0; i < 3; ++i) J[i + 3 * j] = (gp[i] - gm[i]) / (2 * step);
    }
    benchmark::DoNotOptimize(J);
  }
}

// EGM96 at full degree 360, at r = 1.05: near the equator, and within half a
// degree of the pole, where the sectoral terms pass through the subnormal
// range (slow on most processors, but part of the fixed arithmetic).
const Harmonics& egm96() {
  static const Harmonics field = [] {
    Eigen::MatrixXd C, S;
    velmora::testing::read_cof(velmora::testing::gravity_data_directory() + "/EGM96.cof", 360, C,
                               S);
    return Harmonics(std::move(C), std::move(S), 360, 360);
  }();
  return field;
}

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
  const Harmonics& h = egm96();
  int k = 0;
  for (auto _ : state) {
    TaylorJet<D> U = velmora::expand_potential<D>(h, &positions[3 * k]);
    k = (k + 1) % 8;
    benchmark::DoNotOptimize(U);
  }
}

std::string name(const std::string& kind, int degree) {
  return kind + "/" + std::to_string(degree);
}

// Agreement with the peer on the acceleration, once, before timing.
void check_agreement_with_peer() {
  for (int degree : {70, 360}) {
    const Harmonics h = velmora::bench::random_field(degree);
    const PeerField peer(h);
    const std::vector<double> positions = make_positions();
    double worst = 0;
    for (int k = 0; k < kPositionCount; ++k) {
      const double* p = &positions[3 * k];
      double ours[3], theirs[3];
      h.evaluate(p, ours);
      peer.harmonic(p[0], p[1], p[2], theirs[0], theirs[1], theirs[2]);
      const double scale =
          std::sqrt(theirs[0] * theirs[0] + theirs[1] * theirs[1] + theirs[2] * theirs[2]);
      for (int i = 0; i < 3; ++i) worst = std::max(worst, std::fabs(ours[i] - theirs[i]) / scale);
    }
    std::printf("agreement with GeographicLib at N = M = %d: worst relative difference %.2e\n",
                degree, worst);
  }
}

void print_doubles(const char* key, const double* values, std::size_t count, bool last = false) {
  std::printf("  \"%s\": [", key);
  for (std::size_t i = 0; i < count; ++i) std::printf(i ? ", %.17g" : "%.17g", values[i]);
  std::printf("]%s\n", last ? "" : ",");
}

// The field of degree N (C and S row by row, (N+1) x (N+1)), the benchmark
// positions (x, y, z each) and our acceleration and Jacobian there (3 and 9
// per position, the Jacobian column-major), for a peer to be checked against.
void write_peer_field(int degree) {
  const Harmonics h = velmora::bench::random_field(degree);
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
  print_doubles("C", C.data(), C.size());
  print_doubles("S", S.data(), S.size());
  print_doubles("positions", positions.data(), positions.size());
  print_doubles("acceleration", value.data(), value.size());
  print_doubles("jacobian", jacobian.data(), jacobian.size(), true);
  std::printf("}\n");
}

// Takes `flag` out of argv; true when it was there.
bool take_flag(int& argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) {
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return true;
    }
  return false;
}

}  // namespace

#define VELMORA_DEGREES ->Arg(8)->Arg(20)->Arg(70)->Arg(360)
BENCHMARK(BM_Series<1, false>)->Name("scalar<1>") VELMORA_DEGREES;
BENCHMARK(BM_Series<1, true>)->Name("generic<1>") VELMORA_DEGREES;
BENCHMARK(BM_Lanes<1, true>)->Name("lanes<1>") VELMORA_DEGREES;
BENCHMARK(BM_Lanes<1, false>)->Name("lanes256<1>") VELMORA_DEGREES;
BENCHMARK(BM_EightLanes)->Name("eight_lanes<1>") VELMORA_DEGREES;
BENCHMARK(BM_Peer)->Name("geographiclib") VELMORA_DEGREES;
BENCHMARK(BM_Series<2, false>)->Name("scalar<2>") VELMORA_DEGREES;
BENCHMARK(BM_Series<2, true>)->Name("generic<2>") VELMORA_DEGREES;
BENCHMARK(BM_Lanes<2, true>)->Name("lanes<2>") VELMORA_DEGREES;
BENCHMARK(BM_Lanes<2, false>)->Name("lanes256<2>") VELMORA_DEGREES;
BENCHMARK(BM_PeerDifferences)->Name("geographiclib_differences") VELMORA_DEGREES;
BENCHMARK(BM_Series<3, false>)->Name("scalar<3>") VELMORA_DEGREES;
BENCHMARK(BM_Series<3, true>)->Name("generic<3>") VELMORA_DEGREES;
BENCHMARK(BM_Lanes<3, true>)->Name("lanes<3>") VELMORA_DEGREES;
BENCHMARK(BM_Lanes<3, false>)->Name("lanes256<3>") VELMORA_DEGREES;
// Latitude in tenths of a degree.
BENCHMARK(BM_Latitude<1>)->Name("egm96<1>")->Arg(50)->Arg(895)->Arg(899);
BENCHMARK(BM_Latitude<2>)->Name("egm96<2>")->Arg(50)->Arg(895)->Arg(899);
BENCHMARK(BM_Latitude<3>)->Name("egm96<3>")->Arg(50)->Arg(895)->Arg(899);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--peer_field=", 13) == 0) {
      write_peer_field(std::atoi(argv[i] + 13));
      return 0;
    }
  const bool timings_only = take_flag(argc, argv, "--timings_only");
  benchmark::Initialize(&argc, argv);
  if (timings_only) {
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  check_agreement_with_peer();
  velmora::bench::FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ghz = measured_ghz();
  const double fma_rate = fastest_fma_rate(fma_chains_256);

  std::printf("\nmeasured clock %.2f GHz. Times in ns per evaluation (four-lane: per lane).\n",
              ghz);
  std::printf(
      "bound: the jet products' fused multiply-adds at 2 per cycle; peak%%: scalar FMA rate / "
      "peak;\n4ln%%, 256%%: the four-lane forms per lane against a quarter of the bound.\n");
  std::printf(
      "a loop of nothing but independent fused multiply-adds runs %.2f per cycle here (%.0f%% of "
      "the bound's 2).\n",
      fma_rate / ghz, 50 * fma_rate / ghz);
  if (velmora::processor_has_avx512()) {
    const double rate_512 = fastest_fma_rate(fma_chains_512);
    std::printf("the same loop in 512-bit registers: %.2f per cycle (%.0f%%).\n", rate_512 / ghz,
                50 * rate_512 / ghz);
  }
  std::printf(
      "peer: GeographicLib value+gradient (jet degree 1), its central-difference Jacobian (jet "
      "degree 2).\n\n");
  std::printf("four-lane: the 512-bit series (%s on this processor); 4ln-256: the 256-bit one.\n\n",
              velmora::processor_has_avx512() ? "available" : "not available, so the same");
  std::printf("%-18s %4s %10s %11s %10s %10s %10s %10s | %7s %7s %7s %8s %8s %7s %6s %6s %6s\n",
              "evaluation", "N=M", "bound", "generic", "scalar", "4-lane", "4ln-256", "peer",
              "gen/sca", "sca/4ln", "sca/256", "peer/sca", "peer/4ln", "sca/bnd", "peak%", "4ln%",
              "256%");
  const char* evaluation[] = {"", "evaluate", "evaluate_jacobian", "evaluate_adjoint"};
  const int fmas_per_product[] = {0, 7, 28, 84};
  for (int D = 1; D <= 3; ++D) {
    const std::string d = "<" + std::to_string(D) + ">";
    for (int degree : kDegrees) {
      const double generic = reporter.time(name("generic" + d, degree));
      const double scalar = reporter.time(name("scalar" + d, degree));
      const double lanes = reporter.time(name("lanes" + d, degree)) / 4;
      const double lanes256 = reporter.time(name("lanes256" + d, degree)) / 4;
      const double peer = D == 1   ? reporter.time(name("geographiclib", degree))
                          : D == 2 ? reporter.time(name("geographiclib_differences", degree))
                                   : NAN;
      const double bound = products_per_evaluation(degree, degree) * fmas_per_product[D] / 2 / ghz;
      std::printf(
          "%-18s %4d %10.0f %11.0f %10.0f %10.0f %10.0f %10.0f | %7.2f %7.2f %7.2f %8.2f %8.2f "
          "%7.2f %6.1f %6.1f %6.1f\n",
          evaluation[D], degree, bound, generic, scalar, lanes, lanes256, peer, generic / scalar,
          scalar / lanes, scalar / lanes256, peer / scalar, peer / lanes, scalar / bound,
          100 * bound / scalar, 25 * bound / lanes, 25 * bound / lanes256);
    }
  }

  std::printf(
      "\nevaluate in eight lanes (%s): ns per lane, and the four-lane form's time over it\n",
      velmora::simd_level_name(velmora::process_simd_level()));
  std::printf("%-18s %4s %10s %10s\n", "evaluation", "N=M", "8-lane", "4ln/8ln");
  for (int degree : kDegrees) {
    const double eight = reporter.time(name("eight_lanes<1>", degree)) / 8;
    const double four = reporter.time(name("lanes<1>", degree)) / 4;
    std::printf("%-18s %4d %10.0f %10.2f\n", "evaluate", degree, eight, four / eight);
  }

  std::printf("\nEGM96, N = M = 360, r = 1.05: ns per scalar evaluation by latitude\n");
  std::printf("%-18s %12s %12s %12s %14s\n", "evaluation", "5 deg", "89.5 deg", "89.9 deg",
              "89.9 / 5 deg");
  for (int D = 1; D <= 3; ++D) {
    const std::string d = "egm96<" + std::to_string(D) + ">";
    const double equator = reporter.time(name(d, 50));
    const double near = reporter.time(name(d, 895)), nearer = reporter.time(name(d, 899));
    std::printf("%-18s %12.0f %12.0f %12.0f %14.2f\n", evaluation[D], equator, near, nearer,
                nearer / equator);
  }
  return 0;
}
