// The dense evaluations in the host's argument forms: views (Eigen Refs, a
// column stride for matrices) and four-lane packets. The gravity core's
// generic forms take them as they are.

#include "gravity/evaluation.hpp"
#include "gravity/potential_function.hpp"
#include "host/operations.hpp"
#include "host/potential_operations.hpp"

namespace velmora::host {

void evaluate(const Harmonics& h, const InVector& x, OutVector& fx) { velmora::evaluate(h, x, fx); }

void evaluate(const Harmonics& h, const InLanes& x, OutLanes& fx) {
  velmora::evaluate_lanes(h, x, fx);
}

void evaluate_jacobian(const Harmonics& h, const InVector& x, OutVector& fx, OutMatrix& jx) {
  velmora::evaluate_jacobian(h, x, fx, jx);
}

void evaluate_jacobian(const Harmonics& h, const InLanes& x, OutLanes& fx, OutLaneMatrix& jx) {
  velmora::evaluate_jacobian_lanes(h, x, fx, jx);
}

void evaluate_adjoint(const Harmonics& h, const InVector& x, OutVector& fx, OutMatrix& jx,
                      OutVector& adjoint_gradient, OutMatrix& adjoint_hessian,
                      const InVector& multipliers) {
  velmora::evaluate_adjoint(h, x, fx, jx, adjoint_gradient, adjoint_hessian, multipliers);
}

void evaluate_adjoint(const Harmonics& h, const InLanes& x, OutLanes& fx, OutLaneMatrix& jx,
                      OutLanes& adjoint_gradient, OutLaneMatrix& adjoint_hessian,
                      const InLanes& multipliers) {
  velmora::evaluate_adjoint_lanes(h, x, fx, jx, adjoint_gradient, adjoint_hessian, multipliers);
}

void evaluate(const PotentialField& f, const InVector& x, OutVector& fx) {
  velmora::evaluate(f, x, fx);
}

void evaluate(const PotentialField& f, const InLanes& x, OutLanes& fx) {
  velmora::evaluate_lanes(f, x, fx);
}

void evaluate_jacobian(const PotentialField& f, const InVector& x, OutVector& fx, OutMatrix& jx) {
  velmora::evaluate_jacobian(f, x, fx, jx);
}

void evaluate_jacobian(const PotentialField& f, const InLanes& x, OutLanes& fx, OutLaneMatrix& jx) {
  velmora::evaluate_jacobian_lanes(f, x, fx, jx);
}

void evaluate_adjoint(const PotentialField& f, const InVector& x, OutVector& fx, OutMatrix& jx,
                      OutVector& adjoint_gradient, OutMatrix& adjoint_hessian,
                      const InVector& multipliers) {
  velmora::evaluate_adjoint(f, x, fx, jx, adjoint_gradient, adjoint_hessian, multipliers);
}

void evaluate_adjoint(const PotentialField& f, const InLanes& x, OutLanes& fx, OutLaneMatrix& jx,
                      OutLanes& adjoint_gradient, OutLaneMatrix& adjoint_hessian,
                      const InLanes& multipliers) {
  velmora::evaluate_adjoint_lanes(f, x, fx, jx, adjoint_gradient, adjoint_hessian, multipliers);
}

}  // namespace velmora::host
