#include "frames/rotation_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "frames/sin_cos.hpp"

namespace velmora::frames {
namespace {

constexpr int kAngleSeries = 9;  // series 0-8: O, 9: c, 10-18: I

[[noreturn]] void invalid() { throw std::invalid_argument(kInvalidRotationMessage); }

// The derivative series of sum c_j T_j(tau) with respect to tau:
// d_{j-1} = d_{j+1} + 2 j c_j from the top, d_0 halved.
std::vector<double> chebyshev_derivative(const std::vector<double>& c) {
  const int n = static_cast<int>(c.size()) - 1;
  std::vector<double> d(c.size() + 1, 0.0);
  for (int j = n; j >= 1; --j) d[j - 1] = d[j + 1] + 2.0 * j * c[j];
  d[0] *= 0.5;
  d.resize(c.size());
  return d;
}

// For each series s, sum_{j < terms} c[j][s] T_j(tau), by Clenshaw's
// recurrence from the top; the series side by side.
void clenshaw(const double* c, int terms, double tau, double* out) {
  double b1[kSeriesStride] = {}, b2[kSeriesStride] = {};
  const double two_tau = 2.0 * tau;
  for (int j = terms - 1; j >= 1; --j) {
    const double* cj = c + j * kSeriesStride;
    for (int s = 0; s < kSeriesStride; ++s) {
      const double b = two_tau * b1[s] - b2[s] + cj[s];
      b2[s] = b1[s];
      b1[s] = b;
    }
  }
  for (int s = 0; s < kSeriesStride; ++s) out[s] = terms == 0 ? 0.0 : tau * b1[s] - b2[s] + c[s];
}

using Matrix = double[9];

void product(const double* a, const double* b, double* out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

}  // namespace

RotationTable::RotationTable(std::vector<double> edges_in, double angle_at_start_in,
                             double angle_rate_in, int degree_in, const std::vector<double>& outer,
                             const std::vector<double>& angle, const std::vector<double>& inner)
    : edges(std::move(edges_in)),
      angle_at_start(angle_at_start_in),
      angle_rate(angle_rate_in),
      degree(degree_in) {
  if (edges.size() < 2 || edges.front() != 0.0 || degree < 0 || degree > kMaxDegree) invalid();
  for (std::size_t e = 1; e < edges.size(); ++e)
    if (!(std::isfinite(edges[e]) && edges[e] > edges[e - 1])) invalid();
  const std::size_t p = edges.size() - 1, n = static_cast<std::size_t>(degree) + 1;
  if (outer.size() != p * 9 * n || inner.size() != p * 9 * n || angle.size() != p * n) invalid();
  if (!std::isfinite(angle_at_start) || !std::isfinite(angle_rate)) invalid();
  coefficients.assign(p * 3 * n * kSeriesStride, 0.0);
  terms.assign(p * 3, 0);
  double largest_c = 0.0;
  for (std::size_t piece = 0; piece < p; ++piece) {
    const double per_second = 2.0 / (edges[piece + 1] - edges[piece]);
    for (int series = 0; series < kSeriesPerPiece; ++series) {
      std::vector<double> c(n);
      for (std::size_t j = 0; j < n; ++j) {
        if (series < kAngleSeries) {
          c[j] = outer[(piece * 9 + series) * n + j];
        } else if (series == kAngleSeries) {
          c[j] = angle[piece * n + j];
          largest_c += std::fabs(c[j]);
        } else {
          c[j] = inner[(piece * 9 + (series - kAngleSeries - 1)) * n + j];
        }
        if (!std::isfinite(c[j])) invalid();
      }
      for (int k = 0; k < 3; ++k) {
        const std::size_t at = piece * 3 + k;
        for (std::size_t j = 0; j < n; ++j) {
          coefficients[(at * n + j) * kSeriesStride + series] = c[j];
          if (c[j] != 0.0) terms[at] = std::max(terms[at], static_cast<int>(j) + 1);
        }
        c = chebyshev_derivative(c);
        for (double& v : c) v *= per_second;
      }
    }
  }
  // The angle stays where sin_cos is defined (largest_c bounds |c| over the span).
  const double reach = std::fabs(angle_at_start) + std::fabs(angle_rate) * span() + largest_c;
  if (!(reach < kSinCosLimit)) invalid();
}

bool within_span(const RotationTable& table, double t) {
  return t >= 0.0 && t <= table.span() * (1.0 + 4.0 * 2.220446049250313e-16);
}

void rotation_at(const RotationTable& table, double t, int derivatives, RotationAt& out) {
  if (!within_span(table, t)) throw std::invalid_argument(kTimeOutsideSpanMessage);
  t = std::min(t, table.span());
  const auto upper = std::upper_bound(table.edges.begin(), table.edges.end(), t);
  const int piece = std::min(static_cast<int>(upper - table.edges.begin()) - 1, table.pieces() - 1);
  const double a = table.edges[piece], b = table.edges[piece + 1];
  const double tau = (2.0 * t - (a + b)) / (b - a);
  const int n = table.degree + 1;

  Matrix O[3], I[3];
  double theta[3] = {0.0, 0.0, 0.0};
  for (int k = 0; k <= derivatives; ++k) {
    const std::size_t at = static_cast<std::size_t>(piece) * 3 + k;
    double series[kSeriesStride];
    clenshaw(&table.coefficients[at * n * kSeriesStride], table.terms[at], tau, series);
    for (int e = 0; e < 9; ++e) {
      O[k][e] = series[e];
      I[k][e] = series[kAngleSeries + 1 + e];
    }
    theta[k] = series[kAngleSeries];
  }
  theta[0] = (table.angle_at_start + table.angle_rate * t) + theta[0];
  if (derivatives >= 1) theta[1] = table.angle_rate + theta[1];

  // M_k = d^k R3(theta(t)) / dt^k.
  double s, c;
  sin_cos(theta[0], s, c);
  Matrix M[3] = {{c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0}, {}, {}};
  if (derivatives >= 1) {
    const double w = theta[1];
    const Matrix dR3 = {-s, c, 0.0, -c, -s, 0.0, 0.0, 0.0, 0.0};
    for (int e = 0; e < 9; ++e) M[1][e] = dR3[e] * w;
    if (derivatives >= 2) {
      const Matrix d2R3 = {-c, -s, 0.0, s, -c, 0.0, 0.0, 0.0, 0.0};
      const double w2 = w * w;
      for (int e = 0; e < 9; ++e) M[2][e] = d2R3[e] * w2 + dR3[e] * theta[2];
    }
  }

  // d^k (O M I) = sum over i + j + l = k of k! / (i! j! l!) O_i M_j I_l, in
  // the order of (i, j) below.
  for (int k = 0; k <= derivatives; ++k) {
    double* R = out.matrix[k];
    for (int e = 0; e < 9; ++e) R[e] = 0.0;
    for (int i = 0; i <= k; ++i) {
      for (int j = 0; j <= k - i; ++j) {
        const int l = k - i - j;
        const double weight = (k == 2 && i < 2 && j < 2 && l < 2) ? 2.0 : 1.0;
        Matrix OM, term;
        product(O[i], M[j], OM);
        product(OM, I[l], term);
        for (int e = 0; e < 9; ++e) R[e] = R[e] + weight * term[e];
      }
    }
  }
}

}  // namespace velmora::frames
