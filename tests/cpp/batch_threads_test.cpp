// The batched operations run from several threads at once over one KKT
// matrix, the way ASSET splits a function's applications between threads:
// the summed KKT values and every block equal the single-thread result.
// Built twice: plainly, and with ThreadSanitizer (batch_threads_tsan_test),
// which must report nothing.
//
// Why bit-for-bit equality can be asked of a concurrent sum: the KKT values
// start at zero and every position receives at most two contributions, and
// (0 + a) + b == (0 + b) + a exactly. The applications form a ring: thread t's
// application k uses variables (v[t], w[t], v[t + 1]) of its round k, so each
// shared variable (and so its KKT column and its diagonal entry) is used by
// exactly two threads, and each off-diagonal position by at most two.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/cpp/batch_harness.hpp"
#include "test_support.hpp"

namespace {

using namespace velmora::support;
using namespace velmora::testing;
using velmora::Harmonics;

constexpr int kThreads = 4;
constexpr int kApplicationsPerThread = 24;
constexpr int kRounds = 60;

// Variables of round k: v of thread t at 8k + t (shared with thread t - 1),
// w of thread t at 8k + 4 + t (its own). Outputs are all distinct, so
// Jacobian rows never clash.
std::vector<Application> ring_applications() {
  std::vector<Application> apps;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kApplicationsPerThread; ++k) {
      const int v = 8 * k + t, w = 8 * k + 4 + t, v_next = 8 * k + (t + 1) % kThreads;
      const int o = 3 * static_cast<int>(apps.size());
      apps.push_back({{v, w, v_next}, {o, o + 1, o + 2}});
    }
  }
  return apps;
}

enum class LockMap { kEveryColumn, kOneLockForAll, kSharedColumnsOnly };

void apply(LockMap map, bool jacobian_lock_free, Solver& s) {
  s.index_data.jacobian_lock_free = jacobian_lock_free;
  if (map == LockMap::kEveryColumn) {
    lock_every_column(s);
  } else if (map == LockMap::kOneLockForAll) {
    s.column_locks = std::vector<std::mutex>(1);
    s.lock_map.setZero();
  } else {  // the w columns belong to one thread: no lock, as ASSET leaves them
    s.column_locks = std::vector<std::mutex>(kThreads);
    for (int k = 0; k < s.lock_map.size(); ++k) s.lock_map[k] = k % 8 < 4 ? k % 8 : -1;
  }
}

// Thread t's share of the applications, with its part of kkt_start.
std::vector<BatchIndexData> thread_shares(const std::vector<Application>& apps, const Solver& s) {
  std::vector<BatchIndexData> shares(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const int first = t * kApplicationsPerThread;
    fill_index_data(shares[t],
                    std::vector<Application>(apps.begin() + first,
                                             apps.begin() + first + kApplicationsPerThread),
                    first);
    shares[t].jacobian_lock_free = s.index_data.jacobian_lock_free;
    shares[t].kkt_start = s.index_data.kkt_start.segment(first, kApplicationsPerThread);
  }
  return shares;
}

void reset(Solver& s) {
  s.values.setZero();
  s.gradient.setZero();
  s.kkt_values().setZero();
}

void expect_same(const Eigen::VectorXd& actual, const Eigen::VectorXd& expected, const char* what) {
  for (Eigen::Index k = 0; k < actual.size(); ++k) {
    ASSERT_TRUE(same_bits(actual[k], expected[k])) << what << " element " << k;
  }
}

TEST(BatchThreads, ConcurrentSharesSumToTheSingleThreadResult) {
  const Harmonics h = batch_field();
  const std::vector<Application> apps = ring_applications();
  const int variables = 8 * kApplicationsPerThread;
  const int outputs = 3 * static_cast<int>(apps.size());

  for (Operation op : kAllOperations) {
    for (LockMap map :
         {LockMap::kEveryColumn, LockMap::kOneLockForAll, LockMap::kSharedColumnsOnly}) {
      for (bool lock_free : {false, true}) {
        SCOPED_TRACE(::testing::Message() << name_of(op) << ", lock map " << static_cast<int>(map)
                                          << ", jacobian_lock_free " << lock_free);
        Solver s = make_solver(apps, variables, outputs);
        apply(map, lock_free, s);
        reset(s);
        run(h, s, op);
        const Eigen::VectorXd values = s.values, gradient = s.gradient, kkt = s.kkt_values();
        const std::vector<BatchIndexData> shares = thread_shares(apps, s);

        for (int round = 0; round < kRounds; ++round) {
          reset(s);
          std::atomic<int> ready{0};
          std::vector<std::thread> threads;
          for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
              // Start together, so the shares really overlap in time.
              ++ready;
              while (ready.load() < kThreads) std::this_thread::yield();
              run(h, s, op, shares[t]);
            });
          }
          for (std::thread& thread : threads) thread.join();
          expect_same(s.values, values, "values");
          expect_same(s.gradient, gradient, "gradient");
          expect_same(s.kkt_values(), kkt, "KKT values");
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

}  // namespace
