// The batched solver operations against the scalar evaluation they are built
// on, at degree = order = 20, 70, 360: 64 applications over scattered
// variables with a lock on every column, as a solver lays them out.
// items_per_second counts applications (scalar rows: evaluations), so the two
// compare directly; `min` is the fastest repetition.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "gravity/evaluation.hpp"
#include "support/cpp/batch_harness.hpp"
#include "support/cpp/random_field.hpp"

namespace {

using velmora::Harmonics;
using velmora::support::Application;
using velmora::support::Operation;
using velmora::support::Solver;

constexpr int kApplications = 64;

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Applications on their own variables, half of them flagged contiguous.
Solver make_batch() {
  std::vector<Application> apps;
  for (int i = 0; i < kApplications; ++i) {
    const bool contiguous = i % 2 == 0;
    Application a{
        {3 * i, 3 * i + 1, 3 * i + 2}, {3 * i, 3 * i + 1, 3 * i + 2}, contiguous, contiguous};
    apps.push_back(a);
  }
  Solver s = velmora::support::make_solver(apps, 3 * kApplications, 3 * kApplications);
  velmora::support::lock_every_column(s);
  return s;
}

template <Operation Op>
void BM_Batch(benchmark::State& state) {
  const Harmonics h = velmora::support::random_field(static_cast<int>(state.range(0)));
  Solver s = make_batch();
  for (auto _ : state) {
    velmora::support::run(h, s, Op);
    benchmark::DoNotOptimize(s.values.data());
  }
  state.SetItemsProcessed(state.iterations() * kApplications);
}

// The scalar evaluation a batched operation repeats, one application's worth.
template <int D>
void BM_Scalar(benchmark::State& state) {
  const Harmonics h = velmora::support::random_field(static_cast<int>(state.range(0)));
  const Solver s = make_batch();
  int i = 0;
  for (auto _ : state) {
    const double* p = s.X.data() + 3 * i;
    i = (i + 1) % kApplications;
    const velmora::TaylorJet<D> U = velmora::expand_potential<D>(h, p);
    benchmark::DoNotOptimize(U);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

#define VELMORA_DEGREES ->Arg(20)->Arg(70)->Arg(360)->ComputeStatistics("min", minimum)
BENCHMARK(BM_Batch<Operation::kValue>)->Name("batch_value") VELMORA_DEGREES;
BENCHMARK(BM_Scalar<1>)->Name("evaluate") VELMORA_DEGREES;
BENCHMARK(BM_Batch<Operation::kValueJacobian>)->Name("batch_value_jacobian") VELMORA_DEGREES;
BENCHMARK(BM_Batch<Operation::kValueJacobianGradient>)
    ->Name("batch_value_jacobian_gradient") VELMORA_DEGREES;
BENCHMARK(BM_Scalar<2>)->Name("evaluate_jacobian") VELMORA_DEGREES;
BENCHMARK(BM_Batch<Operation::kSecondOrder>)->Name("batch_second_order") VELMORA_DEGREES;
BENCHMARK(BM_Scalar<3>)->Name("evaluate_adjoint") VELMORA_DEGREES;

BENCHMARK_MAIN();
