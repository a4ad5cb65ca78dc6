// The batched solver operations against the gravity core, over index
// records, KKT matrices, location lists, lock maps and column locks built by
// hand (support/cpp/batch_harness.hpp).
//
// This binary also watches two things from below:
//  - every heap allocation (allocation_watch.hpp), to count them and to make
//    one fail;
//  - every column lock, through the linker's --wrap of pthread_mutex_lock and
//    pthread_mutex_unlock (see CMakeLists.txt), to record which lock is held
//    while each KKT entry changes.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/cpp/batch_harness.hpp"
#include "test_support.hpp"

#include "allocation_watch.hpp"

// ---- lock watch ---------------------------------------------------------------

namespace {

struct LockEvent {
  bool locked;          // lock taken (true) or released
  int lock;             // index in the watched array of column locks
  Eigen::VectorXd kkt;  // the KKT values at that moment
};

struct LockWatch {
  const std::vector<std::mutex>* locks = nullptr;  // null: not recording
  const velmora::support::KktMatrix* kkt = nullptr;
  std::vector<LockEvent> events;

  void record(pthread_mutex_t* m, bool locked) {
    if (!locks || locks->empty()) return;
    const auto* first = reinterpret_cast<const char*>(locks->data());
    const auto* at = reinterpret_cast<const char*>(m);
    const std::ptrdiff_t index = (at - first) / static_cast<std::ptrdiff_t>(sizeof(std::mutex));
    if (at < first || index >= static_cast<std::ptrdiff_t>(locks->size())) return;
    events.push_back({locked, static_cast<int>(index),
                      Eigen::Map<const Eigen::VectorXd>(kkt->valuePtr(), kkt->nonZeros())});
  }
};
LockWatch lock_watch;

}  // namespace

extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t*);
int __real_pthread_mutex_unlock(pthread_mutex_t*);
int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  const int result = __real_pthread_mutex_lock(m);
  if (result == 0) lock_watch.record(m, true);
  return result;
}
int __wrap_pthread_mutex_unlock(pthread_mutex_t* m) {
  lock_watch.record(m, false);
  return __real_pthread_mutex_unlock(m);
}
}

namespace {

using namespace velmora::support;
using namespace velmora::testing;
using velmora::Harmonics;

::testing::AssertionResult same_vector(const Eigen::VectorXd& actual,
                                       const Eigen::VectorXd& expected) {
  if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (Eigen::Index k = 0; k < actual.size(); ++k) {
    const auto r = same_bits(actual[k], expected[k]);
    if (!r) return ::testing::AssertionFailure() << "element " << k << ": " << r.message();
  }
  return ::testing::AssertionSuccess();
}

void expect_results(Solver& s, const Expected& e) {
  EXPECT_TRUE(same_vector(s.values, e.values)) << "values";
  EXPECT_TRUE(same_vector(s.gradient, e.gradient)) << "gradient";
  EXPECT_TRUE(same_vector(s.kkt_values(), e.kkt)) << "KKT values";
}

// ---- layouts ------------------------------------------------------------------

struct Layout {
  const char* name;
  std::vector<Application> apps;
  int variables, outputs;
};

// clang-format off
const Layout kLayouts[] = {
    {"contiguous",
     {{{0, 1, 2}, {0, 1, 2}, true, true}, {{3, 4, 5}, {3, 4, 5}, true, true},
      {{6, 7, 8}, {6, 7, 8}, true, true}},
     9, 9},
    {"scattered",
     {{{7, 2, 11}, {5, 0, 8}}, {{4, 9, 0}, {2, 7, 3}}, {{1, 12, 6}, {6, 1, 4}}},
     13, 9},
    // Flags set, but I1, I2 (and O1, O2) are not the neighbours of I0 (O0):
    // values come from I0 .. I0 + 2, locks and pattern from the list as stored.
    {"contiguous flag, other I1 and I2",
     {{{2, 9, 5}, {1, 7, 4}, true, true}, {{6, 0, 11}, {5, 2, 8}, true, false},
      {{10, 3, 1}, {0, 6, 3}, false, true}},
     13, 9},
    // Applications 0 and 2 use the same variables: their Hessian entries share
    // KKT positions and are summed there.
    {"shared KKT positions",
     {{{3, 8, 1}, {0, 1, 2}}, {{0, 5, 6}, {3, 4, 5}, true, true}, {{3, 8, 1}, {6, 7, 8}},
      {{8, 3, 1}, {9, 10, 11}}},
     9, 12},
    // Eleven applications mixing all of the above: eight (values) or two
    // groups of four evaluated side by side, then three one by one.
    {"eleven mixed",
     {{{0, 1, 2}, {0, 1, 2}, true, true}, {{7, 2, 11}, {5, 3, 8}}, {{2, 9, 5}, {9, 7, 4}, true, false},
      {{3, 4, 5}, {10, 11, 12}, false, true}, {{0, 1, 2}, {13, 14, 15}, true, true},
      {{12, 6, 1}, {16, 17, 18}}, {{8, 3, 10}, {19, 20, 21}, true, true}, {{4, 9, 0}, {22, 23, 24}},
      {{6, 7, 8}, {25, 26, 27}, true, true}, {{10, 3, 1}, {28, 29, 30}, false, true},
      {{1, 12, 6}, {31, 32, 33}}},
     13, 34},
};
// clang-format on

enum class Locking { kNone, kEveryColumn, kEveryColumnJacobianLockFree, kSharedAndNone };

constexpr Locking kLockings[] = {Locking::kNone, Locking::kEveryColumn,
                                 Locking::kEveryColumnJacobianLockFree, Locking::kSharedAndNone};

void apply(Locking locking, Solver& s) {
  s.index_data.jacobian_lock_free = locking == Locking::kEveryColumnJacobianLockFree;
  if (locking == Locking::kEveryColumn || locking == Locking::kEveryColumnJacobianLockFree) {
    lock_every_column(s);
  } else if (locking == Locking::kSharedAndNone) {
    // Even columns share lock 1, odd ones have none.
    s.column_locks = std::vector<std::mutex>(2);
    for (int k = 0; k < s.lock_map.size(); ++k) s.lock_map[k] = k % 2 == 0 ? 1 : -1;
  }
}

// Both output kinds: the acceleration's record and the potential's.
template <class Record>
void expect_every_operation_matches_the_core(const Record& record) {
  constexpr int rows = velmora::KindOf<Record>::kRows;
  for (const Layout& layout : kLayouts) {
    for (Operation op : kAllOperations) {
      for (Locking locking : kLockings) {
        SCOPED_TRACE(::testing::Message() << layout.name << ", " << name_of(op) << ", locking "
                                          << static_cast<int>(locking) << ", rows " << rows);
        Solver s = make_solver(layout.apps, layout.variables, layout.outputs, 5, 0.25, rows);
        apply(locking, s);
        const Expected e = expected_after(record, s, op);
        run(record, s, op);
        expect_results(s, e);
      }
    }
  }
}

TEST(BatchOperations, EveryOperationMatchesTheCoreBitForBit) {
  expect_every_operation_matches_the_core(batch_field());
  expect_every_operation_matches_the_core(velmora::PotentialHarmonics(batch_field()));
}

// At high degree: applications 0-3 and 8-11 far out (the lanes' plain
// series), 4-7 and 12 near the sphere (one by one through the high-degree
// series). Still the core's bits, for both output kinds.
template <class Record>
void expect_high_degree_matches_the_core(const Record& record) {
  constexpr int rows = velmora::KindOf<Record>::kRows;
  std::vector<Application> apps;
  for (int i = 0; i < 13; ++i)
    apps.push_back({{3 * i, 3 * i + 1, 3 * i + 2}, {3 * i, 3 * i + 1, 3 * i + 2}});
  for (Operation op : kAllOperations) {
    SCOPED_TRACE(::testing::Message() << name_of(op) << ", rows " << rows);
    Solver s = make_solver(apps, 39, 39, 5, 0.25, rows);
    for (int k = 0; k < 39; ++k) {
      const int i = k / 3;
      const bool far = i < 4 || (i >= 8 && i < 12);
      s.X[k] = far ? 1.5 + 0.1 * k : 0.6 - 0.005 * k;
    }
    const Expected e = expected_after(record, s, op);
    run(record, s, op);
    expect_results(s, e);
  }
}

TEST(BatchOperations, HighDegreeMatchesTheCoreBitForBit) {
  const int degree = 1500;
  std::mt19937_64 rng(degree);
  std::normal_distribution<double> g(0.0, 1e-6);
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(degree + 1, degree + 1), S = C;
  for (int m = 0; m <= degree; ++m)
    for (int n = std::max(m, 2); n <= degree; ++n) C(n, m) = g(rng), S(n, m) = m ? g(rng) : 0.0;
  const Harmonics h(std::move(C), std::move(S), degree, degree);
  expect_high_degree_matches_the_core(h);
  expect_high_degree_matches_the_core(velmora::PotentialHarmonics(h));
}

// Twice over the same solver: everything is added, nothing assigned, in the
// KKT values; blocks are assigned.
TEST(BatchOperations, KktEntriesAccumulateOverCalls) {
  const Harmonics h = batch_field();
  Solver s = make_solver(kLayouts[3].apps, kLayouts[3].variables, kLayouts[3].outputs);
  run(h, s, Operation::kSecondOrder);
  const Expected e = expected_after(h, s, Operation::kSecondOrder);
  run(h, s, Operation::kSecondOrder);
  expect_results(s, e);
}

TEST(BatchOperations, ZeroApplicationsTouchNothing) {
  const Harmonics h = batch_field();
  for (int n : {0, -1}) {
    Solver s = make_solver({}, 4, 3);
    lock_every_column(s);
    s.index_data.application_count = n;
    const Eigen::VectorXd values = s.values, gradient = s.gradient, kkt = s.kkt_values();
    for (Operation op : kAllOperations) run(h, s, op);
    EXPECT_TRUE(same_vector(s.values, values));
    EXPECT_TRUE(same_vector(s.gradient, gradient));
    EXPECT_TRUE(same_vector(s.kkt_values(), kkt));

    // kkt_pattern only empties kkt_start, and emits nothing.
    s.index_data.kkt_start = Eigen::VectorXi::Constant(3, 42);
    Eigen::VectorXi rows = Eigen::VectorXi::Constant(2, -7), cols = rows;
    velmora::host::IndexVector r(rows), c(cols);
    int next = 11;
    velmora::host::kkt_pattern(r, c, next, 5, true, true, s.index_data);
    EXPECT_EQ(s.index_data.kkt_start.size(), 0);
    EXPECT_EQ(s.index_data.kkt_start.data(), nullptr);
    EXPECT_EQ(next, 11);
    EXPECT_TRUE((rows.array() == -7).all() && (cols.array() == -7).all());
  }
}

// ---- the pattern ----------------------------------------------------------------

struct PatternCase {
  bool with_jacobian, with_hessian;
  std::vector<std::pair<int, int>> pairs;  // of the application below, in order
};

// Application with I = (4, 9, 2) flagged contiguous (the pattern uses the list
// as stored), O = (1, 5, 7), row offset a = 100.
// clang-format off
const PatternCase kPatternCases[] = {
    {false, false, {}},
    {true, false, {{101, 4}, {105, 4}, {107, 4}, {101, 9}, {105, 9}, {107, 9}, {101, 2}, {105, 2}, {107, 2}}},
    {false, true, {{4, 4}, {9, 4}, {2, 4}, {9, 9}, {2, 9}, {2, 2}}},
    {true, true, {{4, 4}, {9, 4}, {2, 4}, {101, 4}, {105, 4}, {107, 4},
                  {9, 9}, {2, 9}, {101, 9}, {105, 9}, {107, 9},
                  {2, 2}, {101, 2}, {105, 2}, {107, 2}}},
};
// clang-format on

TEST(KktPattern, EveryFlagPair) {
  for (const PatternCase& pc : kPatternCases) {
    SCOPED_TRACE(::testing::Message()
                 << "with_jacobian " << pc.with_jacobian << ", with_hessian " << pc.with_hessian);
    const int count = static_cast<int>(pc.pairs.size());
    EXPECT_EQ(velmora::host::kkt_entry_count(pc.with_jacobian, pc.with_hessian), count);

    // Two applications; the second one's indices are the first one's plus 20.
    BatchIndexData d;
    fill_index_data(d, {{{4, 9, 2}, {1, 5, 7}, true, true}, {{24, 29, 22}, {21, 25, 27}}});
    d.kkt_start = Eigen::VectorXi::Constant(5, -1);  // the wrong length: resized
    Eigen::VectorXi rows = Eigen::VectorXi::Constant(7 + 2 * count + 1, -1), cols = rows;
    velmora::host::IndexVector r(rows), c(cols);
    int next = 7;
    velmora::host::kkt_pattern(r, c, next, 100, pc.with_jacobian, pc.with_hessian, d);

    EXPECT_EQ(next, 7 + 2 * count);
    ASSERT_EQ(d.kkt_start.size(), 2);
    EXPECT_EQ(d.kkt_start[0], 7);
    EXPECT_EQ(d.kkt_start[1], 7 + count);
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < count; ++k) {
        const int shift = 20 * i;
        EXPECT_EQ(rows[7 + i * count + k], pc.pairs[k].first + shift)
            << "application " << i << ", pair " << k;
        EXPECT_EQ(cols[7 + i * count + k], pc.pairs[k].second + shift)
            << "application " << i << ", pair " << k;
      }
    }
    EXPECT_TRUE((rows.head(7).array() == -1).all() && rows[7 + 2 * count] == -1);

    // Same length again: the storage stays where it is.
    const int* storage = d.kkt_start.data();
    next = 0;
    velmora::host::kkt_pattern(r, c, next, 100, pc.with_jacobian, pc.with_hessian, d);
    EXPECT_EQ(d.kkt_start.data(), storage);
    EXPECT_EQ(d.kkt_start[1], count);
  }
}

// When the new storage cannot be had, kkt_start is empty (not a dangling
// pointer with the old length), std::bad_alloc leaves and nothing is emitted.
TEST(KktPattern, AllocationFailureLeavesKktStartEmpty) {
  if (!velmora::testing::kAllocationWatch) GTEST_SKIP() << "the sanitizer owns malloc";
  BatchIndexData d;
  fill_index_data(d, {{{0, 1, 2}, {0, 1, 2}}, {{3, 4, 5}, {3, 4, 5}}});
  d.kkt_start = Eigen::VectorXi::Constant(5, 9);
  Eigen::VectorXi rows = Eigen::VectorXi::Constant(30, -1), cols = rows;
  velmora::host::IndexVector r(rows), c(cols);
  int next = 3;
  velmora::testing::fail_next_allocation = true;
  EXPECT_THROW(velmora::host::kkt_pattern(r, c, next, 6, true, true, d), std::bad_alloc);
  velmora::testing::fail_next_allocation = false;
  EXPECT_EQ(d.kkt_start.size(), 0);
  EXPECT_EQ(d.kkt_start.data(), nullptr);
  EXPECT_EQ(next, 3);
  EXPECT_TRUE((rows.array() == -1).all() && (cols.array() == -1).all());

  // And the record is usable afterwards.
  velmora::host::kkt_pattern(r, c, next, 6, true, true, d);
  ASSERT_EQ(d.kkt_start.size(), 2);
  EXPECT_EQ(d.kkt_start[1], 18);
}

// ---- a failing application ----------------------------------------------------

// A field in a frame: inputs (x, y, z, t), a 3 x 4 Jacobian and a 4 x 4 adjoint
// Hessian through the same layout and locks. Nine applications (two groups of
// four side by side, one alone), times shared by some and placed in the span.
velmora::frames::FieldInFrame frame_field() {
  std::vector<double> edges = {0.0, 40.0, 100.0};
  const int n = 3;
  std::vector<double> O(2 * 9 * n, 0.0), I(2 * 9 * n, 0.0), c(2 * n, 0.0);
  for (int p = 0; p < 2; ++p) {
    for (int e : {0, 4, 8}) O[(p * 9 + e) * n] = 1.0;
    const double tilt[9] = {1, 0, 0, 0, 0.9, 0.43588989435406733, 0, -0.43588989435406733, 0.9};
    for (int e = 0; e < 9; ++e) I[(p * 9 + e) * n] = tilt[e];
    c[p * n + 2] = 1e-3 * (p + 1);
  }
  return velmora::frames::FieldInFrame(batch_field(),
                                       velmora::frames::RotationTable(edges, 0.4, 0.02, 2, O, c, I),
                                       {1.1, 0.8, 1.5, 0.0});
}

// clang-format off
const std::vector<Application> kFrameApplications = {
    {{0, 1, 2, 3}, {0, 1, 2}, true, true},     {{4, 5, 6, 3}, {3, 4, 5}},
    {{9, 8, 7, 10}, {6, 7, 8}, false, true},   {{11, 12, 13, 14}, {9, 10, 11}, true, false},
    {{0, 5, 13, 15}, {12, 13, 14}},            {{16, 17, 18, 19}, {15, 16, 17}, true, true},
    {{2, 6, 9, 10}, {18, 19, 20}},             {{20, 21, 22, 23}, {21, 22, 23}, true, true},
    {{4, 5, 6, 3}, {24, 25, 26}}};
// clang-format on
constexpr int kFrameTimes[] = {3, 10, 14, 15, 19, 23};

Solver frame_solver() {
  Solver s = make_solver(kFrameApplications, 24, 27, 5, 0.25, 3, 4);
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> within(0.0, 100.0 / 1.5);
  for (const int t : kFrameTimes) s.X[t] = within(rng);
  return s;
}

TEST(BatchOperations, FieldInFrameMatchesItsOwnEvaluationsBitForBit) {
  const velmora::frames::FieldInFrame f = frame_field();
  for (Operation op : kAllOperations) {
    for (Locking locking : kLockings) {
      SCOPED_TRACE(::testing::Message()
                   << name_of(op) << ", locking " << static_cast<int>(locking));
      Solver s = frame_solver();
      apply(locking, s);
      const Expected e = expected_after(f, s, op);
      run(f, s, op);
      expect_results(s, e);
    }
  }
}

TEST(BatchOperations, FieldInFrameStopsAtATimeOutsideTheSpan) {
  const velmora::frames::FieldInFrame f = frame_field();
  // Application 5's time (variable 19) past the span: the first four complete,
  // 5 zero, 6-8 untouched, whether it goes in a group of four or alone.
  for (Operation op : kAllOperations) {
    SCOPED_TRACE(name_of(op));
    Solver s = frame_solver();
    lock_every_column(s);
    s.X[19] = 1e3;
    const Expected e = expected_after(f, s, op, 5);
    try {
      run(f, s, op);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), velmora::frames::kTimeOutsideSpanMessage);
    }
    expect_results(s, e);
  }
}

TEST(BatchOperations, FailingApplicationInTheMiddle) {
  const Harmonics h = batch_field();
  const std::vector<Application> apps = {
      {{0, 1, 2}, {0, 1, 2}, true, true},  {{3, 4, 5}, {3, 4, 5}},
      {{6, 7, 8}, {6, 7, 8}, true, false}, {{9, 10, 11}, {9, 10, 11}},
      {{0, 4, 8}, {12, 13, 14}},           {{12, 13, 14}, {15, 16, 17}, true, true},
      {{15, 16, 17}, {18, 19, 20}},        {{18, 19, 20}, {21, 22, 23}, true, true},
      {{3, 10, 17}, {24, 25, 26}},         {{21, 22, 23}, {27, 28, 29}}};
  struct Bad {
    const char* name;
    double x, y, z;
  };
  const Bad bad_positions[] = {
      {"origin", 0.0, 0.0, 0.0}, {"NaN", 1.0, NAN, 0.0}, {"infinity", INFINITY, 0.5, 0.0}};
  // Applications are evaluated eight at a time (values) or four at a time:
  // application 2 fails in the first four, 5 in the second four and 9 after
  // the first eight.
  struct Failing {
    int application, first_variable;
  };
  const Failing failing_cases[] = {{2, 6}, {5, 12}, {9, 21}};
  for (const Failing& failing : failing_cases)
    for (const Bad& bad : bad_positions) {
      for (Operation op : kAllOperations) {
        for (Locking locking : kLockings) {
          SCOPED_TRACE(::testing::Message()
                       << bad.name << " in application " << failing.application << ", "
                       << name_of(op) << ", locking " << static_cast<int>(locking));
          Solver s = make_solver(apps, 24, 30);
          apply(locking, s);
          s.X.segment<3>(failing.first_variable) << bad.x, bad.y, bad.z;
          const Expected e = expected_after(h, s, op, failing.application);
          try {
            run(h, s, op);
            ADD_FAILURE() << "no exception";
          } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Non-finite or zero harmonic radius");
          }
          expect_results(s, e);
          for (std::mutex& m : s.column_locks) {  // none left held
            EXPECT_TRUE(m.try_lock());
            m.unlock();
          }
        }
      }
    }
}

// ---- the lock discipline --------------------------------------------------------

// Which lock (or none, -1) must be held while each KKT position changes, for
// one operation over applications whose entries all have their own positions.
std::vector<int> required_lock_per_position(Solver& s, Operation op) {
  std::vector<int> required(s.kkt.nonZeros(), -2);  // -2: must not change
  const BatchIndexData& d = s.index_data;
  for (int i = 0; i < d.application_count; ++i) {
    int p = d.kkt_start[i];
    for (int c = 0; c < 3; ++c) {
      const int lock = s.lock_map[d.input_index_lists(c, i)];
      for (int r = c; r < 3; ++r, ++p)
        if (op == Operation::kSecondOrder) required[s.kkt_locations[p]] = lock;
      for (int r = 0; r < 3; ++r, ++p)
        if (adds_jacobian(op)) required[s.kkt_locations[p]] = d.jacobian_lock_free ? -1 : lock;
    }
  }
  return required;
}

TEST(BatchOperations, LockDiscipline) {
  const Harmonics h = batch_field();
  for (Operation op :
       {Operation::kValueJacobian, Operation::kValueJacobianGradient, Operation::kSecondOrder}) {
    for (Locking locking :
         {Locking::kEveryColumn, Locking::kEveryColumnJacobianLockFree, Locking::kSharedAndNone}) {
      SCOPED_TRACE(::testing::Message()
                   << name_of(op) << ", locking " << static_cast<int>(locking));
      Solver s = make_solver(kLayouts[2].apps, kLayouts[2].variables, kLayouts[2].outputs);
      apply(locking, s);
      const std::vector<int> required = required_lock_per_position(s, op);

      lock_watch = LockWatch{&s.column_locks, &s.kkt, {}};
      const Eigen::VectorXd before = s.kkt_values();
      run(h, s, op);
      std::vector<LockEvent> events = std::move(lock_watch.events);
      lock_watch = LockWatch{};
      events.push_back({false, -1, s.kkt_values()});  // the end

      // Walk the events: at most one lock held, released before the next is
      // taken; each change made while exactly the required lock is held.
      int held = -1, locks_taken = 0;
      Eigen::VectorXd last = before;
      std::vector<bool> changed(required.size(), false);
      for (const LockEvent& event : events) {
        for (Eigen::Index k = 0; k < last.size(); ++k) {
          if (velmora::testing::bits(event.kkt[k]) == velmora::testing::bits(last[k])) continue;
          EXPECT_EQ(held, required[k]) << "KKT position " << k;
          changed[k] = true;
        }
        last = event.kkt;
        if (event.lock == -1) break;
        if (event.locked) {
          EXPECT_EQ(held, -1) << "a second lock taken while one is held";
          held = event.lock;
          ++locks_taken;
        } else {
          EXPECT_EQ(held, event.lock) << "released a lock not held";
          held = -1;
        }
      }
      EXPECT_EQ(held, -1);
      for (std::size_t k = 0; k < required.size(); ++k)
        EXPECT_EQ(changed[k], required[k] != -2) << k;
      // Jacobian only and lock-free: no lock at all.
      if (op != Operation::kSecondOrder && locking == Locking::kEveryColumnJacobianLockFree) {
        EXPECT_EQ(locks_taken, 0);
      }
    }
  }
}

// ---- no allocation ----------------------------------------------------------------

TEST(BatchOperations, OperationsOneToFiveAllocateNothing) {
  if (!velmora::testing::kAllocationWatch) GTEST_SKIP() << "the sanitizer owns malloc";
  const Harmonics h = batch_field();
  // Four applications, and eleven: eight side by side, then one by one.
  for (const Layout* layout : {&kLayouts[3], &kLayouts[4]}) {
    Solver batch = make_solver(layout->apps, layout->variables, layout->outputs);
    apply(Locking::kEveryColumn, batch);
    for (Operation op : kAllOperations) {
      const long before = velmora::testing::allocation_count;
      run(h, batch, op);
      EXPECT_EQ(velmora::testing::allocation_count - before, 0)
          << layout->name << ", " << name_of(op);
    }
  }
  Solver s = make_solver(kLayouts[3].apps, kLayouts[3].variables, kLayouts[3].outputs);
  // The watch does see Eigen's allocator: kkt_pattern resizing kkt_start.
  s.index_data.kkt_start.resize(0);
  Eigen::VectorXi rows(60), cols(60);
  velmora::host::IndexVector r(rows), c(cols);
  int next = 0;
  const long before = velmora::testing::allocation_count;
  velmora::host::kkt_pattern(r, c, next, 0, true, true, s.index_data);
  EXPECT_EQ(velmora::testing::allocation_count - before, 1);
}

}  // namespace
