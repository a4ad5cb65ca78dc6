// Random fields and positions through every evaluation and argument form:
// coefficients from subnormal to near the largest double, signed zeros,
// positions at the edges of the radius check (squares that underflow to
// subnormal or zero, sums that overflow), NaN and infinite coordinates.
//
// For every position: a rejected one throws the radius message and leaves
// every output untouched (in four lanes: the lanes before it written, the
// rest untouched); an accepted one gives the same bits in every form (any NaN
// for any NaN). The sanitizer builds of `make sanitize` run this loop for
// undefined behaviour; VELMORA_FUZZ_CASES and VELMORA_FUZZ_SEED set the run
// (`make fuzz` runs many more cases than the default).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gravity/evaluation.hpp"
#include "host/operations.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using testing::bits;
using testing::describe;
using testing::sentinel;

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

long environment_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtol(text, nullptr, 10) : fallback;
}

// Bits equal, or both NaN (which NaN comes out is the compiler's choice of
// operand order once a NaN is in play).
bool same_result(double a, double b) {
  return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// A draw from a menu of magnitudes that stress the arithmetic.
double extreme_number(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-1074, 1023);
  const double sign = (rng() & 1) ? -1.0 : 1.0;
  switch (pick(rng)) {
    case 0:
      return sign * 0.0;
    case 1:
      return sign * kTiny * static_cast<double>(1 + rng() % 1000);  // subnormal
    case 2:
      return sign * kMax * (0.5 + 0.5 * std::fabs(unit(rng)));  // near the largest
    case 3:
      return sign * std::ldexp(1.0 + std::fabs(unit(rng)), exponent(rng));  // any scale
    case 4:
      return sign * std::numeric_limits<double>::min();
    default:
      return unit(rng);  // the ordinary case, most of the time
  }
}

// Coordinates around the edges of the radius check: r^2 = (x^2 + y^2) + z^2
// must be finite and above zero (subnormal passes).
double edge_coordinate(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 13);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> around(0.5, 2.0);
  const double sign = (rng() & 1) ? -1.0 : 1.0;
  switch (pick(rng)) {
    case 0:
      return sign * 0.0;
    case 1:
      return sign * 1.4916681462400413e-154 * around(rng);  // x^2 near the smallest normal
    case 2:
      return sign * 2.2227587494850775e-162 * around(rng);  // x^2 near the smallest subnormal
    case 3:
      return sign * 1e-170 * around(rng);  // x^2 underflows to zero
    case 4:
      return sign * 1.3407807929942596e154 * around(rng);  // x^2 near the overflow limit
    case 5:
      return sign * 7.7e153 * around(rng);  // the sum may overflow
    case 6:
      return sign * kTiny;
    case 7:
      return (rng() % 8 == 0) ? kNaN : sign * kInf;
    case 8:
      return sign * std::ldexp(1.0, static_cast<int>(rng() % 1000) - 500);
    default:
      return unit(rng) * 3.0;
  }
}

bool radius_accepted(const double* p) {
  const double r2 = (p[0] * p[0] + p[1] * p[1]) + p[2] * p[2];
  return r2 > 0.0 && r2 <= kMax;
}

struct Field {
  Eigen::MatrixXd C, S;
  int degree, order;
};

Field random_field(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> degree_pick(2, 14);
  Field f;
  f.degree = (rng() % 16 == 0) ? 40 : degree_pick(rng);
  f.order = static_cast<int>(rng() % (f.degree + 1));
  const int size = f.degree + 1 + static_cast<int>(rng() % 3);
  f.C.resize(size, size);
  f.S.resize(size, size);
  const bool wild = rng() % 2 == 0;  // half the fields draw every coefficient from the menu
  std::normal_distribution<double> g(0.0, 1.0);
  for (int n = 0; n < size; ++n)
    for (int m = 0; m < size; ++m) {
      f.C(n, m) = wild ? extreme_number(rng) : g(rng) / ((n + 1.0) * (n + 1.0));
      f.S(n, m) = wild ? extreme_number(rng) : g(rng) / ((n + 1.0) * (n + 1.0));
    }
  return f;
}

// Every output of the three evaluations in one block, so that "untouched"
// and "the same bits" are loops over one array.
struct Outputs {
  double value[3];
  double jvalue[3], jacobian[9];
  double avalue[3], ajacobian[9], gradient[3], hessian[9];
  static constexpr int kCount = 39;
  double* all() { return value; }
  const double* all() const { return value; }
};
static_assert(sizeof(Outputs) == Outputs::kCount * sizeof(double));

// The result of one form: its outputs and whether it threw the radius message.
struct FormResult {
  Outputs out;
  bool rejected = false;
};

template <class Call>
bool throws_radius(Call call, const std::string& where) {
  try {
    call();
    return false;
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kInvalidRadiusMessage) << where;
    return true;
  }
}

void fill_sentinel(Outputs& o) {
  for (int k = 0; k < Outputs::kCount; ++k) o.all()[k] = sentinel();
}

// The all-contiguous form: the record's own members.
FormResult contiguous(const Harmonics& h, const double* p, const double* lambda,
                      const std::string& where) {
  FormResult r;
  Outputs& o = r.out;
  fill_sentinel(o);
  const bool a = throws_radius([&] { h.evaluate(p, o.value); }, where);
  const bool b = throws_radius([&] { h.evaluate_jacobian(p, o.jvalue, o.jacobian); }, where);
  const bool c = throws_radius(
      [&] { h.evaluate_adjoint(p, o.avalue, o.ajacobian, o.gradient, o.hessian, lambda); }, where);
  EXPECT_TRUE(a == b && b == c) << where << ": the three evaluations disagree on the radius";
  r.rejected = a;
  return r;
}

// The host's view form: Eigen Refs, matrices as blocks of larger padded
// matrices (column strides 5 and 7). Padding must stay untouched.
FormResult views(const Harmonics& h, const double* p, const double* lambda,
                 const std::string& where) {
  FormResult r;
  Outputs& o = r.out;
  fill_sentinel(o);
  ASSET::VectorD position = Eigen::Map<const Eigen::Vector3d>(p);
  ASSET::VectorD multipliers = Eigen::Map<const Eigen::Vector3d>(lambda);
  ASSET::VectorD value = ASSET::VectorD::Constant(3, sentinel());
  ASSET::VectorD jvalue = value, avalue = value, gradient = value;
  ASSET::MatrixD big_j = ASSET::MatrixD::Constant(5, 3, sentinel());
  ASSET::MatrixD big_aj = ASSET::MatrixD::Constant(5, 3, sentinel());
  ASSET::MatrixD big_h = ASSET::MatrixD::Constant(7, 3, sentinel());
  host::InVector x(position), lam(multipliers);
  host::OutVector fx(value), jfx(jvalue), afx(avalue), gx(gradient);
  host::OutMatrix jx(big_j.topRows(3)), ajx(big_aj.bottomRows(3)), hx(big_h.block(2, 0, 3, 3));
  const bool a = throws_radius([&] { velmora::evaluate(h, x, fx); }, where);
  const bool b = throws_radius([&] { velmora::evaluate_jacobian(h, x, jfx, jx); }, where);
  const bool c =
      throws_radius([&] { velmora::evaluate_adjoint(h, x, afx, ajx, gx, hx, lam); }, where);
  EXPECT_TRUE(a == b && b == c) << where << ": the three evaluations disagree on the radius";
  r.rejected = a;
  for (int i = 0; i < 3; ++i) {
    o.value[i] = value[i];
    o.jvalue[i] = jvalue[i];
    o.avalue[i] = avalue[i];
    o.gradient[i] = gradient[i];
    for (int j = 0; j < 3; ++j) {
      o.jacobian[i + 3 * j] = jx(i, j);
      o.ajacobian[i + 3 * j] = ajx(i, j);
      o.hessian[i + 3 * j] = hx(i, j);
    }
  }
  for (int j = 0; j < 3; ++j) {
    for (int pad : {3, 4})
      EXPECT_EQ(bits(big_j(pad, j)), bits(sentinel())) << where << ": padding written";
    for (int pad : {0, 1})
      EXPECT_EQ(bits(big_aj(pad, j)), bits(sentinel())) << where << ": padding written";
    for (int pad : {0, 1, 5, 6})
      EXPECT_EQ(bits(big_h(pad, j)), bits(sentinel())) << where << ": padding written";
  }
  return r;
}

// Four positions in the lanes of the host's packets; lane l of the result is
// position l. `rejected_lane` is the first lane that threw (4: none).
struct LaneResult {
  Outputs lane[4];
  int rejected_lane[3] = {4, 4, 4};  // per evaluation
};

LaneResult four_lanes(const Harmonics& h, const double (*p)[3], const double (*lambda)[3],
                      const std::string& where) {
  ASSET::Vector4 position(3), multipliers(3);
  for (int r = 0; r < 3; ++r)
    for (int l = 0; l < 4; ++l) {
      position[r][l] = p[l][r];
      multipliers[r][l] = lambda[l][r];
    }
  const Lanes filler = Lanes::Constant(sentinel());
  ASSET::Vector4 value = ASSET::Vector4::Constant(3, filler), jvalue = value, avalue = value,
                 gradient = value;
  ASSET::Matrix4 jacobian = ASSET::Matrix4::Constant(4, 3, filler), ajacobian = jacobian;
  ASSET::Matrix4 hessian = ASSET::Matrix4::Constant(6, 3, filler);
  host::InLanes x(position), lam(multipliers);
  host::OutLanes fx(value), jfx(jvalue), afx(avalue), gx(gradient);
  host::OutLaneMatrix jx(jacobian.topRows(3)), ajx(ajacobian.bottomRows(3)),
      hx(hessian.middleRows(2, 3));

  // Which lane threw: the first lane that was not written (value packet 0 keeps the sentinel).
  auto first_unwritten = [&](const ASSET::Vector4& v) {
    for (int l = 0; l < 4; ++l)
      if (bits(v[0][l]) == bits(sentinel())) return l;
    return 4;
  };
  LaneResult result;
  if (throws_radius([&] { velmora::evaluate(h, x, fx); }, where))
    result.rejected_lane[0] = first_unwritten(value);
  if (throws_radius([&] { velmora::evaluate_jacobian(h, x, jfx, jx); }, where))
    result.rejected_lane[1] = first_unwritten(jvalue);
  if (throws_radius([&] { velmora::evaluate_adjoint(h, x, afx, ajx, gx, hx, lam); }, where))
    result.rejected_lane[2] = first_unwritten(avalue);
  for (int l = 0; l < 4; ++l) {
    Outputs& o = result.lane[l];
    for (int i = 0; i < 3; ++i) {
      o.value[i] = value[i][l];
      o.jvalue[i] = jvalue[i][l];
      o.avalue[i] = avalue[i][l];
      o.gradient[i] = gradient[i][l];
      for (int j = 0; j < 3; ++j) {
        o.jacobian[i + 3 * j] = jx(i, j)[l];
        o.ajacobian[i + 3 * j] = ajx(i, j)[l];
        o.hessian[i + 3 * j] = hx(i, j)[l];
      }
    }
  }
  for (int j = 0; j < 3; ++j)
    for (int l = 0; l < 4; ++l) {
      EXPECT_EQ(bits(jacobian(3, j)[l]), bits(sentinel())) << where << ": padding written";
      EXPECT_EQ(bits(ajacobian(0, j)[l]), bits(sentinel())) << where << ": padding written";
      for (int pad : {0, 1, 5})
        EXPECT_EQ(bits(hessian(pad, j)[l]), bits(sentinel())) << where << ": padding written";
    }
  return result;
}

// Within one group of outputs, `got` matches `want` element by element.
::testing::AssertionResult same_outputs(const double* got, const double* want, int count) {
  for (int k = 0; k < count; ++k)
    if (!same_result(got[k], want[k]))
      return ::testing::AssertionFailure()
             << "output " << k << ": " << describe(got[k]) << " != " << describe(want[k]);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult untouched(const double* got, int count) {
  for (int k = 0; k < count; ++k)
    if (bits(got[k]) != bits(sentinel()))
      return ::testing::AssertionFailure() << "output " << k << " written";
  return ::testing::AssertionSuccess();
}

// The three groups of outputs, evaluation by evaluation: value; value and
// Jacobian; the adjoint's four.
constexpr int kGroupStart[3] = {0, 3, 15};
constexpr int kGroupCount[3] = {3, 12, 24};

struct Tally {
  long fields = 0, rejected_fields = 0, positions = 0, rejected_positions = 0, packed_groups = 0;
};

void check_position_group(const Harmonics& h, const double (*p)[3], const double (*lambda)[3],
                          const std::string& where, Tally& tally) {
  const LaneResult lanes = four_lanes(h, p, lambda, where);
  int first_rejected = 4;
  for (int l = 0; l < 4; ++l) {
    const std::string at = where + " lane " + std::to_string(l) + " at (" + describe(p[l][0]) +
                           ", " + describe(p[l][1]) + ", " + describe(p[l][2]) + ")";
    const FormResult c = contiguous(h, p[l], lambda[l], at);
    const FormResult v = views(h, p[l], lambda[l], at);
    ++tally.positions;
    ASSERT_EQ(c.rejected, !radius_accepted(p[l])) << at;
    ASSERT_EQ(v.rejected, c.rejected) << at;
    if (c.rejected) {
      ++tally.rejected_positions;
      if (first_rejected == 4) first_rejected = l;
      ASSERT_TRUE(untouched(c.out.all(), Outputs::kCount)) << at;
      ASSERT_TRUE(untouched(v.out.all(), Outputs::kCount)) << at;
    } else {
      ASSERT_TRUE(same_outputs(v.out.all(), c.out.all(), Outputs::kCount)) << at;
      // The value part is the same whichever jet degree carried it.
      ASSERT_TRUE(same_outputs(c.out.jvalue, c.out.value, 3)) << at;
      ASSERT_TRUE(same_outputs(c.out.avalue, c.out.value, 3)) << at;
      ASSERT_TRUE(same_outputs(c.out.ajacobian, c.out.jacobian, 9)) << at;
    }
    // Four lanes: lanes before the first rejected one hold the contiguous
    // bits; that lane and the later ones are untouched.
    for (int e = 0; e < 3; ++e) {
      const double* got = lanes.lane[l].all() + kGroupStart[e];
      if (l < first_rejected) {
        ASSERT_TRUE(same_outputs(got, c.out.all() + kGroupStart[e], kGroupCount[e]))
            << at << " evaluation " << e;
      } else {
        ASSERT_TRUE(untouched(got, kGroupCount[e])) << at << " evaluation " << e;
      }
    }
  }
  for (int e = 0; e < 3; ++e) ASSERT_EQ(lanes.rejected_lane[e], first_rejected) << where;
  if (first_rejected == 4) ++tally.packed_groups;
}

TEST(CoreFuzz, EveryFormGivesTheSameBitsAndRejectsWithoutWriting) {
  const long cases = environment_number("VELMORA_FUZZ_CASES", 150);
  const unsigned long seed =
      static_cast<unsigned long>(environment_number("VELMORA_FUZZ_SEED", 20240601));
  std::mt19937_64 rng(seed);
  Tally tally;
  for (long k = 0; k < cases; ++k) {
    Field f = random_field(rng);
    const std::string where = "seed " + std::to_string(seed) + " case " + std::to_string(k);
    // One field in sixteen gets a non-finite coefficient somewhere: rejected
    // with the record's message, whatever the element.
    const bool poisoned = rng() % 16 == 0;
    if (poisoned) {
      Eigen::MatrixXd& target = (rng() & 1) ? f.C : f.S;
      target(static_cast<Eigen::Index>(rng() % target.rows()),
             static_cast<Eigen::Index>(rng() % target.cols())) = (rng() & 1) ? kNaN : -kInf;
    }
    ++tally.fields;
    try {
      const Harmonics h(f.C, f.S, f.degree, f.order);
      ASSERT_FALSE(poisoned) << where << ": a non-finite coefficient was accepted";
      for (int group = 0; group < 3; ++group) {
        double p[4][3], lambda[4][3];
        // Half the groups hold only ordinary positions, so the packed path runs.
        const bool ordinary = group == 0;
        std::uniform_real_distribution<double> unit(-2.0, 2.0);
        for (int l = 0; l < 4; ++l)
          for (int r = 0; r < 3; ++r) {
            p[l][r] = ordinary ? unit(rng) + (r == 2 ? 2.5 : 0.0) : edge_coordinate(rng);
            lambda[l][r] = extreme_number(rng);
          }
        check_position_group(h, p, lambda, where + " group " + std::to_string(group), tally);
        if (::testing::Test::HasFatalFailure()) return;
      }
    } catch (const std::invalid_argument& e) {
      ASSERT_TRUE(poisoned) << where << ": a finite field was rejected";
      ASSERT_STREQ(e.what(), kInvalidHarmonicsMessage) << where;
      ++tally.rejected_fields;
    }
  }
  std::printf(
      "core fuzz: seed %lu, %ld fields (%ld rejected), %ld positions (%ld rejected), "
      "%ld four-lane groups on the packed path\n",
      seed, tally.fields, tally.rejected_fields, tally.positions, tally.rejected_positions,
      tally.packed_groups);
}

}  // namespace
}  // namespace velmora
