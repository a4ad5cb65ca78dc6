// The three evaluations at degree = order = 8, 20, 70, 360, each measured
// against the generic algorithm (every jet product read straight off the
// monomial table) in the same run. Prints Google Benchmark's lines, then one
// table of per-evaluation times and ratios.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gravity/evaluation.hpp"

namespace {

using velmora::Harmonics;
using velmora::TaylorJet;

constexpr int kDegrees[] = {8, 20, 70, 360};
constexpr int kPositionCount = 64;

Harmonics make_field(int degree) {
  std::mt19937_64 rng(degree);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::MatrixXd C(degree + 1, degree + 1), S(degree + 1, degree + 1);
  for (int n = 0; n <= degree; ++n)
    for (int m = 0; m <= degree; ++m) {
      C(n, m) = g(rng) * 1e-6 / (n + 1.0);
      S(n, m) = g(rng) * 1e-6 / (n + 1.0);
    }
  return Harmonics(std::move(C), std::move(S), degree, degree);
}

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

// Cycles per nanosecond, measured: a chain of dependent integer additions
// retires one addition per cycle.
double measured_ghz() {
  constexpr long kAdditions = 400'000'000;
  long x = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < kAdditions; i += 4) {
    asm volatile("add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0" : "+r"(x));
  }
  const auto stop = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(x);
  return kAdditions / std::chrono::duration<double, std::nano>(stop - start).count();
}

// Jet products in one series: four per order m > 0, four per column member.
double products_per_evaluation(int N, int M) {
  double count = 4.0 * M;
  for (int m = 0; m <= M; ++m) count += 4.0 * (N - m);
  return count;
}

template <int D, bool Reference>
void BM_Series(benchmark::State& state) {
  const Harmonics h = make_field(static_cast<int>(state.range(0)));
  const std::vector<double> positions = make_positions();
  int k = 0;
  for (auto _ : state) {
    const double* p = &positions[3 * k];
    k = (k + 1) % kPositionCount;
    TaylorJet<D> U = Reference ? velmora::expand_potential_reference<D>(h, p)
                               : velmora::expand_potential<D>(h, p);
    benchmark::DoNotOptimize(U);
  }
}

// Four positions side by side; the time is divided by four in the table.
template <int D>
void BM_Lanes(benchmark::State& state) {
  const Harmonics h = make_field(static_cast<int>(state.range(0)));
  const std::vector<double> positions = make_positions();
  std::vector<velmora::LanePack> packed;
  for (int k = 0; k + 4 <= kPositionCount; k += 4)
    for (int r = 0; r < 3; ++r) {
      const double lanes[4] = {positions[3 * k + r], positions[3 * (k + 1) + r],
                               positions[3 * (k + 2) + r], positions[3 * (k + 3) + r]};
      packed.push_back(velmora::LanePack::load(lanes));
    }
  std::size_t k = 0;
  TaylorJet<D, velmora::LanePack> U;
  for (auto _ : state) {
    const bool accepted = velmora::expand_potential_lanes<D>(h, &packed[k], U);
    k = (k + 3) % packed.size();
    benchmark::DoNotOptimize(accepted);
    benchmark::DoNotOptimize(U);
  }
}

// Collects the mean time per iteration of every run for the summary table.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // ns per evaluation
};

std::string name(const char* kind, int D, int degree) {
  return std::string(kind) + "<" + std::to_string(D) + ">/" + std::to_string(degree);
}

}  // namespace

#define VELMORA_SERIES_BENCHMARKS(D)                                                         \
  BENCHMARK(BM_Series<D, false>)->Name("ours<" #D ">")->Arg(8)->Arg(20)->Arg(70)->Arg(360);    \
  BENCHMARK(BM_Series<D, true>)->Name("generic<" #D ">")->Arg(8)->Arg(20)->Arg(70)->Arg(360); \
  BENCHMARK(BM_Lanes<D>)->Name("lanes<" #D ">")->Arg(8)->Arg(20)->Arg(70)->Arg(360);

VELMORA_SERIES_BENCHMARKS(1)
VELMORA_SERIES_BENCHMARKS(2)
VELMORA_SERIES_BENCHMARKS(3)

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double ghz = measured_ghz();
  std::printf("\nmeasured clock: %.2f GHz; scalar FMA peak: 2 per cycle\n", ghz);
  const char* evaluation[] = {"", "evaluate", "evaluate_jacobian", "evaluate_adjoint"};
  const int fmas_per_product[] = {0, 7, 28, 84};
  std::printf("\n%-18s %6s %12s %12s %12s %12s %12s %12s\n", "evaluation", "N=M", "ours [ns]",
              "generic [ns]", "4-lane [ns]", "generic/ours", "ours/4-lane", "peak % ours");
  for (int D = 1; D <= 3; ++D) {
    for (int degree : kDegrees) {
      const auto ours = reporter.times.find(name("ours", D, degree));
      const auto generic = reporter.times.find(name("generic", D, degree));
      const auto lanes = reporter.times.find(name("lanes", D, degree));
      if (ours == reporter.times.end() || generic == reporter.times.end() ||
          lanes == reporter.times.end())
        continue;
      const double fmas = products_per_evaluation(degree, degree) * fmas_per_product[D];
      const double per_lane = lanes->second / 4;
      std::printf("%-18s %6d %12.1f %12.1f %12.1f %12.2f %12.2f %12.2f\n", evaluation[D], degree,
                  ours->second, generic->second, per_lane, generic->second / ours->second,
                  ours->second / per_lane, 100 * fmas / ours->second / ghz / 2);
    }
  }
  return 0;
}
