// One function object evaluated by many threads at once, the way ASSET's
// parallel integrators and solvers use it: through the model's virtual
// operations, with copies of the function made and dropped on every thread.
// Built and run under ThreadSanitizer by `make sanitize`.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "host/generic_function.hpp"
#include "test_support.hpp"

namespace {

using ASSET::GenericFunction;
using velmora::Harmonics;
using velmora::testing::same_bits;

constexpr int kThreads = 6;
constexpr int kPositions = 96;

Harmonics random_field(unsigned seed, int degree) {
  return velmora::testing::random_harmonics(seed, degree + 1, degree, degree);
}

struct Case {
  std::array<double, 3> position, multipliers;
};

std::vector<Case> random_cases(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> radius(1.0, 3.0);
  std::vector<Case> cases(kPositions);
  for (Case& c : cases) {
    const double x = g(rng), y = g(rng), z = g(rng),
                 r = radius(rng) / std::sqrt(x * x + y * y + z * z);
    c.position = {x * r, y * r, z * r};
    c.multipliers = {g(rng), g(rng), g(rng)};
  }
  return cases;
}

// Every output of the adjoint evaluation, as the host would ask for it:
// through the function model's virtual operation on Eigen views.
std::array<double, 24> adjoint_through_the_model(const GenericFunction<-1, -1>& f, const Case& c) {
  Eigen::VectorXd x = Eigen::Map<const Eigen::Vector3d>(c.position.data());
  Eigen::VectorXd lambda = Eigen::Map<const Eigen::Vector3d>(c.multipliers.data());
  Eigen::VectorXd fx(3), gx(3);
  Eigen::MatrixXd jx(3, 3), hx(3, 3);
  Eigen::Ref<const Eigen::VectorXd> x_view(x), lambda_view(lambda);
  Eigen::Ref<Eigen::VectorXd> fx_view(fx), gx_view(gx);
  Eigen::Ref<Eigen::MatrixXd> jx_view(jx), hx_view(hx);
  f.func.model().evaluate_adjoint(x_view, fx_view, jx_view, gx_view, hx_view, lambda_view);
  std::array<double, 24> out;
  std::copy(fx.data(), fx.data() + 3, out.begin());
  std::copy(jx.data(), jx.data() + 9, out.begin() + 3);
  std::copy(gx.data(), gx.data() + 3, out.begin() + 12);
  std::copy(hx.data(), hx.data() + 9, out.begin() + 15);
  return out;
}

TEST(SharedFunction, ManyThreadsGiveTheSingleThreadBits) {
  const GenericFunction<-1, -1> f = velmora::host::make_generic_function(random_field(5, 12));
  const std::vector<Case> cases = random_cases(17);
  std::vector<std::array<double, 24>> expected;
  for (const Case& c : cases) expected.push_back(adjoint_through_the_model(f, c));

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the cases from its own start, so different
      // positions are in flight on the same model at once.
      for (int k = 0; k < kPositions; ++k) {
        const int i = (k + t * 13) % kPositions;
        if (!same_bits(adjoint_through_the_model(f, cases[i]), expected[i])) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Copies share the model through atomic counts; the last copy to go may be
// on any thread, and a model made on one thread may be released on another.
TEST(SharedFunction, CopiesMadeAndDroppedOnEveryThreadWhileOthersEvaluate) {
  const Case c = random_cases(23).front();
  std::vector<std::array<double, 24>> expected;
  std::vector<GenericFunction<-1, -1>> originals;
  for (unsigned seed = 0; seed < 4; ++seed) {
    originals.push_back(velmora::host::make_generic_function(random_field(seed, 6)));
    expected.push_back(adjoint_through_the_model(originals.back(), c));
  }
  std::atomic<int> holding{0}, mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<GenericFunction<-1, -1>> held(originals.begin(), originals.end());
      ++holding;
      for (int k = 0; k < 200; ++k) {
        const std::size_t i = (k + t) % held.size();
        const GenericFunction<-1, -1> copy(held[i]);
        ASSET::detail::GFTE<-1, -1> clone;
        copy.func.model().clone_as_function(clone);  // a deep copy, released below
        const GenericFunction<-1, -1> cloned(std::move(clone));
        if (!same_bits(adjoint_through_the_model(cloned, c), expected[i])) ++mismatches;
        if (!same_bits(adjoint_through_the_model(copy, c), expected[i])) ++mismatches;
      }
    });
  }
  // Once every worker holds its copies, the originals go while the workers
  // evaluate: whichever worker drops the last copy of a model releases it.
  while (holding.load() < kThreads) std::this_thread::yield();
  originals.clear();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
