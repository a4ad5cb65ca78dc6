#pragma once
// The coefficient records of a spherical-harmonic gravity field, validated on
// construction: Harmonics, whose outputs are the acceleration, and
// PotentialHarmonics, the same record whose output is the potential itself
// (output_kinds.hpp says what each kind reads off the series).
//
// Every argument form of the evaluations (views with column strides,
// four-lane packets) is in gravity/evaluation.hpp; all forms give the same bits.

#include <Eigen/Core>
#include <utility>

namespace velmora {

struct Acceleration;
struct Potential;

inline constexpr const char* kInvalidHarmonicsMessage =
    "Invalid spherical-harmonic coefficients or degree/order";
inline constexpr const char* kInvalidRadiusMessage = "Non-finite or zero harmonic radius";

// Fully normalised coefficients (geodesy normalisation, no Condon-Shortley
// phase), indexed [degree, order], cut off at `degree` N and `order` M. Degrees
// 0 and 1 never enter the series; positions are in units of the reference
// radius and accelerations in units of GM/R^2.
//
// A record that exists is valid: 2 <= N, 0 <= M <= N, C square with more than
// N rows, S of C's shape, every element finite. Nothing but `host_flag` changes
// after construction; any number of threads may evaluate one record at once.
struct Harmonics {
  using Kind = Acceleration;

  // Takes over the storage of both matrices (no element copy), then
  // validates. Throws std::invalid_argument(kInvalidHarmonicsMessage) on the
  // first failed check, releasing that storage. A valid record then gets its
  // column factors (std::bad_alloc if they cannot be stored).
  Harmonics(Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order);

  Harmonics(const Harmonics&) = default;  // copies the matrices; may throw std::bad_alloc
  Harmonics(Harmonics&&) noexcept = default;
  Harmonics& operator=(const Harmonics&) = delete;
  Harmonics& operator=(Harmonics&&) = delete;

  // Acceleration a = grad U at `position` (3 doubles) into `value` (3 doubles).
  // Throws std::invalid_argument(kInvalidRadiusMessage) when x^2 + y^2 + z^2 is
  // not finite and positive, before writing anything. Allocates nothing.
  void evaluate(const double* position, double* value) const;

  // Acceleration and its Jacobian (9 doubles, column-major, symmetric).
  void evaluate_jacobian(const double* position, double* value, double* jacobian) const;

  // Acceleration, Jacobian, adjoint gradient J^T lambda (3 doubles) and adjoint
  // Hessian sum_k lambda_k d2 a_k (9 doubles, column-major, symmetric).
  void evaluate_adjoint(const double* position, double* value, double* jacobian,
                        double* adjoint_gradient, double* adjoint_hessian,
                        const double* multipliers) const;

  bool host_flag = false;  // set only by the host; read by nothing here
  Eigen::MatrixXd C;       // cosine coefficients C(n, m)
  Eigen::MatrixXd S;       // sine coefficients S(n, m)
  int degree;              // N
  int order;               // M

  // The factors a_nm, b_nm of the column recursion (potential_series.cpp), derived
  // from N and M at construction so that no evaluation divides or takes a
  // square root for them: (N+1) x (M+1), entry (n, m) set for m < n <= N.
  Eigen::MatrixXd column_a;
  Eigen::MatrixXd column_b;
};

// The record of the potential's functions: Harmonics' fields, validation, copy
// and move under the potential's name. Privately, so that it never passes for
// the acceleration's record; coefficients() is what the series reads.
struct PotentialHarmonics : private Harmonics {
  using Kind = Potential;
  using Harmonics::Harmonics;
  // From a record that exists, so valid already: takes its storage over.
  explicit PotentialHarmonics(Harmonics coefficients) noexcept
      : Harmonics(std::move(coefficients)) {}

  using Harmonics::C;
  using Harmonics::degree;
  using Harmonics::host_flag;
  using Harmonics::order;
  using Harmonics::S;

  const Harmonics& coefficients() const { return *this; }
};

// The coefficient set of any record, for the series.
inline const Harmonics& coefficients(const Harmonics& h) { return h; }
inline const Harmonics& coefficients(const PotentialHarmonics& p) { return p.coefficients(); }

// What the series reads for order m, each indexed by the degree n: the
// coefficients C(n, m), S(n, m) and the column factors a_nm, b_nm.
struct OrderColumns {
  const double* C;
  const double* S;
  const double* a;
  const double* b;
};

inline OrderColumns order_columns(const Harmonics& h, int m) {
  return {h.C.col(m).data(), h.S.col(m).data(), h.column_a.col(m).data(), h.column_b.col(m).data()};
}

}  // namespace velmora
