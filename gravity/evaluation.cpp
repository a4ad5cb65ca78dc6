// The acceleration record's three evaluations in the all-contiguous form: the
// templates of evaluation.hpp on pointers.

#include "gravity/evaluation.hpp"

namespace velmora {

void Harmonics::evaluate(const double* position, double* value) const {
  // The qualifier is needed because plain evaluate would find this member, not the template.
  velmora::evaluate(*this, position, value);
}

void Harmonics::evaluate_jacobian(const double* position, double* value, double* jacobian) const {
  // Stride 3 leaves no gap between columns: d/dy of row 2 lands in jacobian[2 + 3 * 1], element 5.
  velmora::evaluate_jacobian(*this, position, value, ColumnMajorView<double>{jacobian, 3});
}

void Harmonics::evaluate_adjoint(const double* position, double* value, double* jacobian,
                                 double* adjoint_gradient, double* adjoint_hessian,
                                 const double* multipliers) const {
  // Position and multipliers are both copied to locals before the first output is written.
  velmora::evaluate_adjoint(*this, position, value, ColumnMajorView<double>{jacobian, 3},
                            adjoint_gradient, ColumnMajorView<double>{adjoint_hessian, 3},
                            multipliers);
}

}  // namespace velmora
