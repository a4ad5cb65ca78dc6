#pragma once
// Four independent evaluations side by side in one AVX register.
//
// Every operation acts lane by lane with the same IEEE rounding as the scalar
// operation (vaddpd, vmulpd, vdivpd, vsqrtpd and vfmadd are correctly
// rounded), so a jet of LanePack coefficients gives in each lane exactly the
// bits that a jet of doubles gives for that lane's inputs.

#include <immintrin.h>

#include <cmath>

namespace velmora {

struct LanePack {
  __m256d v = _mm256_setzero_pd();  // +0.0 in every lane

  LanePack() = default;
  explicit LanePack(__m256d packed) : v(packed) {}
  // One value in all four lanes (a factor or coefficient shared by the lanes).
  explicit LanePack(double broadcast) : v(_mm256_set1_pd(broadcast)) {}

  static LanePack load(const double* four) { return LanePack(_mm256_loadu_pd(four)); }
  void store(double* four) const { _mm256_storeu_pd(four, v); }
  double lane(int l) const {
    alignas(32) double d[4];
    _mm256_store_pd(d, v);
    return d[l];
  }
};

inline LanePack operator+(LanePack a, LanePack b) { return LanePack(_mm256_add_pd(a.v, b.v)); }
inline LanePack operator-(LanePack a, LanePack b) { return LanePack(_mm256_sub_pd(a.v, b.v)); }
inline LanePack operator*(LanePack a, LanePack b) { return LanePack(_mm256_mul_pd(a.v, b.v)); }
inline LanePack operator/(LanePack a, LanePack b) { return LanePack(_mm256_div_pd(a.v, b.v)); }
inline LanePack operator*(double s, LanePack a) { return LanePack(_mm256_mul_pd(_mm256_set1_pd(s), a.v)); }
inline LanePack operator/(double s, LanePack a) { return LanePack(_mm256_div_pd(_mm256_set1_pd(s), a.v)); }
inline LanePack operator+(LanePack a, double s) { return LanePack(_mm256_add_pd(a.v, _mm256_set1_pd(s))); }

inline LanePack square_root(LanePack a) { return LanePack(_mm256_sqrt_pd(a.v)); }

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

}  // namespace velmora
