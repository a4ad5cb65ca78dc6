// Reads a coefficient set and points from stdin, prints evaluate_adjoint's
// outputs in hexadecimal floats: the bridge to the high-precision reference
// checks in tests/python.
//
//   harmonics N M K           K x K matrices, all coefficients zero
//   coefficient n m C S       one per line, any strtod format
//   point x y z l0 l1 l2      one line of output per point:
//     value[3] jacobian[9] adjoint_gradient[3] adjoint_hessian[9]
//     (matrices column-major), or "error <message>".

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "gravity/harmonics.hpp"

namespace {

double parse(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') throw std::runtime_error("bad number: " + text);
  return v;
}

}  // namespace

int main() {
  int N = 0, M = 0;
  Eigen::MatrixXd C, S;
  std::unique_ptr<velmora::Harmonics> harmonics;
  std::string line;
  try {
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string word;
      if (!(in >> word)) continue;
      if (word == "harmonics") {
        Eigen::Index K = 0;
        in >> N >> M >> K;
        C = Eigen::MatrixXd::Zero(K, K);
        S = Eigen::MatrixXd::Zero(K, K);
        harmonics.reset();
      } else if (word == "coefficient") {
        int n = 0, m = 0;
        std::string c, s;
        in >> n >> m >> c >> s;
        C(n, m) = parse(c);
        S(n, m) = parse(s);
      } else if (word == "point") {
        std::string t[6];
        for (auto& x : t) in >> x;
        double p[3], l[3];
        for (int i = 0; i < 3; ++i) {
          p[i] = parse(t[i]);
          l[i] = parse(t[3 + i]);
        }
        if (!harmonics) harmonics = std::make_unique<velmora::Harmonics>(C, S, N, M);
        double out[24];
        try {
          harmonics->evaluate_adjoint(p, out, out + 3, out + 12, out + 15, l);
        } catch (const std::invalid_argument& e) {
          std::printf("error %s\n", e.what());
          continue;
        }
        for (int k = 0; k < 24; ++k) std::printf(k ? " %a" : "%a", out[k]);
        std::printf("\n");
      } else {
        throw std::runtime_error("unknown line: " + line);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "evaluate_points: %s\n", e.what());
    return 2;
  }
  return 0;
}
