#pragma once
// Helpers shared by the C++ suites: bit-exact comparison and seeded data.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "gravity/wide_column.hpp"
#include "taylor/taylor_jet.hpp"

namespace velmora::testing {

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
      return ::testing::AssertionFailure()
             << "coefficient " << k << ": " << describe(actual[k]) << " != " << describe(expected[k]);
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

// Runs `check` with the four-lane column in 256-bit registers and again in
// 512-bit registers where the processor has them, then restores the setting.
template <class Check>
void for_each_column_width(Check check) {
  const bool initial = wide_column::in_use();
  for (const bool wide : {false, true}) {
    if (wide_column::use(wide) != wide) continue;
    SCOPED_TRACE(wide ? "512-bit column" : "256-bit column");
    check();
  }
  wide_column::use(initial);
}

}  // namespace velmora::testing
