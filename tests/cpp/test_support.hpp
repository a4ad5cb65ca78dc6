#pragma once
// Helpers shared by the C++ suites: bit-exact comparison, seeded fields and
// data, and the instruction sets to run the lane series under.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gravity/harmonics.hpp"
#include "gravity/simd_level.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora::testing {

// Every jet degree, for the suites typed over them.
using AllDegrees = ::testing::Types<TaylorJet1, TaylorJet2, TaylorJet3>;

inline std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline double from_bits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

inline std::string describe(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a (0x%016llx)", v, static_cast<unsigned long long>(bits(v)));
  return text;
}

// Bit-for-bit equality with both patterns in the failure message.
inline ::testing::AssertionResult same_bits(double actual, double expected) {
  if (bits(actual) == bits(expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << describe(actual) << " != " << describe(expected);
}

// Where an input is already NaN, which NaN comes out of a commutative
// operation is the compiler's choice of operand order: `nan_is_nan` accepts
// any NaN for any NaN, and nothing else.
template <int D>
::testing::AssertionResult same_bits(const TaylorJet<D>& actual, const TaylorJet<D>& expected,
                                     bool nan_is_nan = false) {
  for (int k = 0; k < TaylorJet<D>::size; ++k) {
    if (nan_is_nan && std::isnan(actual[k]) && std::isnan(expected[k])) continue;
    if (bits(actual[k]) != bits(expected[k])) {
      return ::testing::AssertionFailure() << "coefficient " << k << ": " << describe(actual[k])
                                           << " != " << describe(expected[k]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Element by element, with the first difference in the failure message.
template <std::size_t N>
::testing::AssertionResult same_bits(const std::array<double, N>& actual,
                                     const std::array<double, N>& expected) {
  for (std::size_t k = 0; k < N; ++k) {
    if (bits(actual[k]) != bits(expected[k])) {
      return ::testing::AssertionFailure()
             << "element " << k << ": " << describe(actual[k]) << " != " << describe(expected[k]);
    }
  }
  return ::testing::AssertionSuccess();
}

// A signalling pattern that no evaluation produces: outputs that still hold it
// were not written.
inline double sentinel() { return from_bits(0x7ff4dead0000beefULL); }

template <int D>
TaylorJet<D> random_jet(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  TaylorJet<D> j;
  for (int k = 0; k < TaylorJet<D>::size; ++k) j[k] = u(rng);
  return j;
}

// A size x size field cut off at (degree, order): normal coefficients scaled
// by 1/(n+1)^2, drawn C(n,m), S(n,m) in turn, row by row.
inline Harmonics random_harmonics(unsigned seed, int size, int degree, int order) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::MatrixXd C(size, size), S(size, size);
  for (int n = 0; n < size; ++n)
    for (int m = 0; m < size; ++m) {
      C(n, m) = g(rng) / ((n + 1.0) * (n + 1.0));
      S(n, m) = g(rng) / ((n + 1.0) * (n + 1.0));
    }
  return Harmonics(std::move(C), std::move(S), degree, order);
}

// The instruction sets of the lane series that this processor runs.
inline std::vector<SimdLevel> available_simd_levels() {
  if (processor_has_avx512()) return {SimdLevel::kAvx2, SimdLevel::kAvx512};
  return {SimdLevel::kAvx2};
}

// A suite run once per instruction set of the lane series
// (VELMORA_INSTANTIATE_FOR_EACH_SIMD_LEVEL); the AVX-512 run is reported as
// skipped on a processor without it.
class EachSimdLevel : public ::testing::TestWithParam<SimdLevel> {
 protected:
  void SetUp() override {
    if (GetParam() == SimdLevel::kAvx512 && !processor_has_avx512()) {
      GTEST_SKIP() << "this processor has no AVX-512";
    }
  }
};

inline std::string simd_level_test_name(const ::testing::TestParamInfo<SimdLevel>& info) {
  return simd_level_name(info.param);
}

#define VELMORA_INSTANTIATE_FOR_EACH_SIMD_LEVEL(suite)                                           \
  INSTANTIATE_TEST_SUITE_P(Simd, suite, ::testing::Values(SimdLevel::kAvx2, SimdLevel::kAvx512), \
                           ::velmora::testing::simd_level_test_name)

}  // namespace velmora::testing
