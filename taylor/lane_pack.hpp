#pragma once
// Four independent evaluations side by side in one AVX register.
//
// Every operation acts lane by lane with the same IEEE rounding as the scalar
// operation (vaddpd, vmulpd, vdivpd, vsqrtpd and vfmadd are correctly
// rounded), so a jet of LanePack coefficients gives in each lane exactly the
// bits that a jet of doubles gives for that lane's inputs.

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmora {

constexpr int kLaneCount = 4;  // the lanes of a LanePack

struct LanePack {
  __m256d v = _mm256_setzero_pd();  // +0.0 in every lane

  LanePack() = default;
  explicit LanePack(__m256d packed) : v(packed) {}
  // One value in all four lanes (a factor or coefficient shared by the lanes).
  explicit LanePack(double broadcast) : v(_mm256_set1_pd(broadcast)) {}

  static LanePack load(const double* four) { return LanePack(_mm256_loadu_pd(four)); }
  void store(double* four) const { _mm256_storeu_pd(four, v); }
  double lane(int l) const {
    alignas(32) double d[kLaneCount];
    _mm256_store_pd(d, v);
    return d[l];
  }
};

inline LanePack operator+(LanePack a, LanePack b) { return LanePack(_mm256_add_pd(a.v, b.v)); }
inline LanePack operator-(LanePack a, LanePack b) { return LanePack(_mm256_sub_pd(a.v, b.v)); }
inline LanePack operator*(LanePack a, LanePack b) { return LanePack(_mm256_mul_pd(a.v, b.v)); }
inline LanePack operator/(LanePack a, LanePack b) { return LanePack(_mm256_div_pd(a.v, b.v)); }
inline LanePack operator*(double s, LanePack a) {
  return LanePack(_mm256_mul_pd(_mm256_set1_pd(s), a.v));
}
inline LanePack operator/(double s, LanePack a) {
  return LanePack(_mm256_div_pd(_mm256_set1_pd(s), a.v));
}
inline LanePack operator+(LanePack a, double s) {
  return LanePack(_mm256_add_pd(a.v, _mm256_set1_pd(s)));
}

// a*b + c with one rounding, lane by lane; the scalar overload is std::fma.
inline double fused_multiply_add(double a, double b, double c) { return std::fma(a, b, c); }
inline LanePack fused_multiply_add(LanePack a, LanePack b, LanePack c) {
  return LanePack(_mm256_fmadd_pd(a.v, b.v, c.v));
}

// x^p by the platform's pow, lane by lane (pow has no packed form with the
// same bits).
inline double power(double x, double p) { return std::pow(x, p); }
inline LanePack power(LanePack x, double p) {
  alignas(32) double d[4];
  _mm256_store_pd(d, x.v);
  for (double& lane : d) lane = std::pow(lane, p);
  return LanePack(_mm256_load_pd(d));
}

// x^0.5 with the bits of the platform's pow(x, 0.5), mostly without calling
// it. pow is accurate to about half an ulp, not correctly rounded: glibc
// documents a worst case of 0.54 ulp, and pow(x, 0.5) differs from sqrt(x) for
// about 0.085% of x, always where the exact root lies within 0.01 ulp of a
// point halfway between two doubles. The correctly rounded root s =
// sqrt(x) is therefore pow's result whenever the exact root lies within
// kRootCertainty ulp of s: every other double is then more than
// 1 - kRootCertainty = 0.5625 ulp away. The distance comes from the residual
// x - s^2, exact under one fused multiply-add: the exact root is s + d with
// x - s^2 = 2 s d + d^2. Lanes that miss the test (about one in eight) and
// inputs outside the range where the residual is exact call pow.
namespace root_as_pow {

constexpr double kRootCertainty = 0.4375;
constexpr double kLowest = 0x1p-960, kHighest = 0x1p960;  // roots in [2^-480, 2^480]
constexpr std::uint64_t kExponentBits = 0x7FF0000000000000ull;

// Whether s = sqrt(x) is pow(x, 0.5). Measuring the distance in ulps of s is
// right even where s is a power of two 2^e, with doubles twice as dense below
// it: the largest double below 4^e has its root nearer to the double below
// 2^e, so a root rounded to 2^e never lies below it.
inline bool certain(double x, double s) {
  if (!(x >= kLowest && x <= kHighest)) return false;  // also NaN
  std::uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  const std::uint64_t exponent_bits = bits & kExponentBits;
  double binade;  // 2^e for s in [2^e, 2^(e+1)); the ulp of s is 2^(e-52)
  std::memcpy(&binade, &exponent_bits, sizeof binade);
  const double limit = (s * binade) * (2.0 * kRootCertainty * 0x1p-52);
  return std::fabs(std::fma(-s, s, x)) <= limit;
}

}  // namespace root_as_pow

inline double root_power(double x) {
  const double s = std::sqrt(x);
  return root_as_pow::certain(x, s) ? s : std::pow(x, 0.5);
}

inline LanePack root_power(LanePack x) {
  using namespace root_as_pow;
  const __m256d s = _mm256_sqrt_pd(x.v);
  const __m256i bits = _mm256_castpd_si256(s);
  const __m256d binade =
      _mm256_castsi256_pd(_mm256_and_si256(bits, _mm256_set1_epi64x(kExponentBits)));
  const __m256d limit =
      _mm256_mul_pd(_mm256_mul_pd(s, binade), _mm256_set1_pd(2.0 * kRootCertainty * 0x1p-52));
  const __m256d residual = _mm256_fnmadd_pd(s, s, x.v);
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), residual);
  const __m256d close = _mm256_cmp_pd(magnitude, limit, _CMP_LE_OQ);
  const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(x.v, _mm256_set1_pd(kLowest), _CMP_GE_OQ),
                                         _mm256_cmp_pd(x.v, _mm256_set1_pd(kHighest), _CMP_LE_OQ));
  const int sure_lanes = _mm256_movemask_pd(_mm256_and_pd(close, in_range));
  if (sure_lanes == 0xF) return LanePack(s);
  alignas(32) double root[4], value[4];
  _mm256_store_pd(root, s);
  _mm256_store_pd(value, x.v);
  for (int l = 0; l < 4; ++l)
    if (!(sure_lanes >> l & 1)) root[l] = std::pow(value[l], 0.5);
  return LanePack(_mm256_load_pd(root));
}

}  // namespace velmora
