#include "gravity/harmonics.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "gravity/column_factors.hpp"

namespace velmora {
namespace {

// Finite: |v| not above the largest double, so NaN and both infinities fail
// while signed zeros and subnormals pass.
bool all_finite(const Eigen::MatrixXd& m) {
  const double largest = std::numeric_limits<double>::max();
  const Eigen::Index count = m.size();
  const double* data = m.data();  // column by column, rows ascending
  for (Eigen::Index k = 0; k < count; ++k) {
    if (!(std::fabs(data[k]) <= largest)) return false;
  }
  return true;
}

}  // namespace

Harmonics::Harmonics(Eigen::MatrixXd C_, Eigen::MatrixXd S_, int degree_, int order_)
    : C(std::move(C_)), S(std::move(S_)), degree(degree_), order(order_) {
  const Eigen::Index rows = C.rows();
  const bool valid = order <= degree && degree >= 2 && order >= 0 &&
                     rows > static_cast<Eigen::Index>(degree) && C.cols() == rows &&
                     S.rows() == rows && S.cols() == rows && all_finite(C) && all_finite(S);
  if (!valid) throw std::invalid_argument(kInvalidHarmonicsMessage);

  column_a = Eigen::MatrixXd::Zero(degree + 1, order + 1);
  column_b = Eigen::MatrixXd::Zero(degree + 1, order + 1);
  for (int m = 0; m <= order; ++m) {
    for (int n = m + 1; n <= degree; ++n) {
      column_a(n, m) = column_factor_a(n, m);
      column_b(n, m) = column_factor_b(n, m);
    }
  }
}

}  // namespace velmora
