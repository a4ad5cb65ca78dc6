#pragma once
// The Earth's EGM2008 field (tide-free, fully normalised), degrees 2 to 4:
// a small real coefficient set for examples, tests and the default of the
// demonstration.

#include <Eigen/Core>

#include "gravity/harmonics.hpp"

namespace velmora::egm2008 {

constexpr double kGM = 3.986004415e14;          // m^3/s^2
constexpr double kReferenceRadius = 6378136.3;  // m
constexpr int kDegree = 4;

struct Term {
  int n, m;
  double C, S;
};

constexpr Term kTerms[] = {
    {2, 0, -0.484165143790815e-03, 0.0},
    {2, 1, -0.206615509074176e-09, 0.138441389137979e-08},
    {2, 2, 0.243938357328313e-05, -0.140027370385934e-05},
    {3, 0, 0.957161207093473e-06, 0.0},
    {3, 1, 0.203046201047864e-05, 0.248200415856872e-06},
    {3, 2, 0.904787894809528e-06, -0.619005475177618e-06},
    {3, 3, 0.721321757121568e-06, 0.141434926192941e-05},
    {4, 0, 0.539965866638991e-06, 0.0},
    {4, 1, -0.536157389388867e-06, -0.473567346518086e-06},
    {4, 2, 0.350501623962649e-06, 0.662480026275829e-06},
    {4, 3, 0.990856766672321e-06, -0.200956723567452e-06},
    {4, 4, -0.188519633023033e-06, 0.308803882149194e-06},
};

// (kDegree + 1) square matrices indexed [degree, order]; degrees 0 and 1 zero.
inline void coefficients(Eigen::MatrixXd& C, Eigen::MatrixXd& S) {
  C = Eigen::MatrixXd::Zero(kDegree + 1, kDegree + 1);
  S = Eigen::MatrixXd::Zero(kDegree + 1, kDegree + 1);
  for (const Term& t : kTerms) {
    C(t.n, t.m) = t.C;
    S(t.n, t.m) = t.S;
  }
}

// The record of degrees 2 to 4, cut off at kDegree: every coefficient set, so
// all 27 derivative entries are distinct non-zero numbers.
inline Harmonics harmonics() {
  Eigen::MatrixXd C, S;
  coefficients(C, S);
  return Harmonics(std::move(C), std::move(S), kDegree, kDegree);
}

}  // namespace velmora::egm2008
