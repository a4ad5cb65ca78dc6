#pragma once
// Reads a GMAT .cof coefficient file into (N+1) x (N+1) matrices indexed
// [degree, order], degrees 0 and 1 zero: test and benchmark data only (the
// library itself reads no files). Columns are fixed (1-based): degree 9-11,
// order 12-14, C 18-38, S 39-59, and the two numbers can touch.

#include <Eigen/Core>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace velmora::support {

inline void read_cof(const std::string& path, int degree, Eigen::MatrixXd& C, Eigen::MatrixXd& S) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  C = Eigen::MatrixXd::Zero(degree + 1, degree + 1);
  S = Eigen::MatrixXd::Zero(degree + 1, degree + 1);
  std::string line;
  const auto number = [&](std::size_t first, std::size_t length) {
    if (line.size() <= first) return 0.0;
    const std::string field = line.substr(first, length);
    return field.find_first_not_of(' ') == std::string::npos ? 0.0
                                                             : std::strtod(field.c_str(), nullptr);
  };
  while (std::getline(in, line)) {
    if (line.rfind("RECOEF", 0) != 0) continue;
    const int n = std::atoi(line.substr(8, 3).c_str());
    const int m = std::atoi(line.substr(11, 3).c_str());
    if (n > degree || m > n) continue;
    C(n, m) = number(17, 21);
    S(n, m) = number(38, 21);
  }
}

// The directory of the shared coefficient files: $VELMORA_GRAVITY_DATA, or
// ../shared/data/gravity beside the repository.
inline std::string gravity_data_directory() {
  if (const char* dir = std::getenv("VELMORA_GRAVITY_DATA")) return dir;
  return VELMORA_SOURCE_DIR "/../shared/data/gravity";
}

}  // namespace velmora::support
