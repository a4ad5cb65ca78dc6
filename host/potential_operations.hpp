#pragma once
// What the function and constraint models of a PotentialField do: the same
// operations as host/operations.hpp for a Harmonics record, with one output
// (the potential U) instead of three. Same contracts: dense evaluations write
// every output element and read none, the batched ones allocate nothing, and a
// rejected position throws std::invalid_argument(kInvalidRadiusMessage).
//
// Batched layout of one application (inputs I0..I2, output row O0): value
// V = U, adjoint gradient G_c = lambda dU/dx_c, and in the KKT matrix per input
// column c the adjoint Hessian's rows c..2, then the Jacobian's one entry:
//
//   p      0      1      2      3      4      5      6      7      8
//   entry  H(0,0) H(1,0) H(2,0) J(0,0) H(1,1) H(2,1) J(0,1) H(2,2) J(0,2)

#include "gravity/potential_function.hpp"
#include "host/operations.hpp"

namespace velmora::host {

constexpr int kPotentialOutputSize = 1;

std::string type_name(const PotentialField& f);
DomainMatrix input_domain(const PotentialField& f);

void evaluate(const PotentialField& f, const InVector& x, OutVector& fx);
void evaluate(const PotentialField& f, const InLanes& x, OutLanes& fx);
void evaluate_jacobian(const PotentialField& f, const InVector& x, OutVector& fx, OutMatrix& jx);
void evaluate_jacobian(const PotentialField& f, const InLanes& x, OutLanes& fx, OutLaneMatrix& jx);
void evaluate_adjoint(const PotentialField& f, const InVector& x, OutVector& fx, OutMatrix& jx,
                      OutVector& adjoint_gradient, OutMatrix& adjoint_hessian,
                      const InVector& multipliers);
void evaluate_adjoint(const PotentialField& f, const InLanes& x, OutLanes& fx, OutLaneMatrix& jx,
                      OutLanes& adjoint_gradient, OutLaneMatrix& adjoint_hessian,
                      const InLanes& multipliers);

void batch_value(const PotentialField& f, const InVector& solver_inputs, OutVector& solver_values,
                 const BatchIndexData& index_data);
void batch_value_gradient(const PotentialField& f, const InVector& solver_inputs,
                          const InVector& solver_multipliers, OutVector& solver_values,
                          OutVector& solver_gradient, const BatchIndexData& index_data);
void batch_value_jacobian(const PotentialField& f, const InVector& solver_inputs,
                          OutVector& solver_values, KktMatrix& kkt_values,
                          IndexVector& kkt_locations, IndexVector& lock_map,
                          ColumnLocks& column_locks, const BatchIndexData& index_data);
void batch_value_jacobian_gradient(const PotentialField& f, const InVector& solver_inputs,
                                   const InVector& solver_multipliers, OutVector& solver_values,
                                   OutVector& solver_gradient, KktMatrix& kkt_values,
                                   IndexVector& kkt_locations, IndexVector& lock_map,
                                   ColumnLocks& column_locks, const BatchIndexData& index_data);
void batch_second_order(const PotentialField& f, const InVector& solver_inputs,
                        const InVector& solver_multipliers, OutVector& solver_values,
                        OutVector& solver_gradient, KktMatrix& kkt_values,
                        IndexVector& kkt_locations, IndexVector& lock_map,
                        ColumnLocks& column_locks, const BatchIndexData& index_data);

// kkt_pattern and kkt_entry_count (host/operations.hpp) lay this record out
// with its one output row.
inline int output_size(const PotentialField&) { return kPotentialOutputSize; }

void clone_as_function(const PotentialField& f, ASSET::detail::GFTE<-1, -1>& target);
void clone_as_constraint(const PotentialField& f, ASSET::ConstraintInterface& target);

}  // namespace velmora::host
