#pragma once
// What the function and constraint models of a Harmonics record do, as free
// functions: the model layers (host/models.hpp) only forward to these.
//
// Dense evaluations write every output element and read none; they throw
// std::invalid_argument(velmora::kInvalidRadiusMessage) for a position at the
// origin or with a non-finite coordinate, and allocate nothing.

#include <string>

#include "gravity/harmonics.hpp"
#include "host/concepts.hpp"

namespace velmora::host {

using ASSET::BatchIndexData;
using ASSET::DomainMatrix;
using ASSET::KktMatrix;
using InVector = Eigen::Ref<const ASSET::VectorD>;
using OutVector = Eigen::Ref<ASSET::VectorD>;
using OutMatrix = Eigen::Ref<ASSET::MatrixD>;
using LeftMatrix = Eigen::Ref<const ASSET::MatrixD>;
using InLanes = Eigen::Ref<const ASSET::Vector4>;
using OutLanes = Eigen::Ref<ASSET::Vector4>;
using OutLaneMatrix = Eigen::Ref<ASSET::Matrix4>;
using IndexVector = Eigen::Ref<ASSET::VectorI>;
using ColumnLocks = std::vector<std::mutex>;

constexpr int kInputSize = 3;   // x, y, z
constexpr int kOutputSize = 3;  // the acceleration

// ---- sizes, names, flags -------------------------------------------------

// The readable run-time type name of the record: "velmora::Harmonics".
std::string type_name(const Harmonics& harmonics);

// One block of inputs, (0, 3): a 2 x 1 matrix, never empty (an empty domain
// would make the host's domain-aware kernels silently skip this function).
DomainMatrix input_domain(const Harmonics& harmonics);

// ---- dense evaluations, views and four lanes -----------------------------

void evaluate(const Harmonics& h, const InVector& x, OutVector& fx);
void evaluate(const Harmonics& h, const InLanes& x, OutLanes& fx);
void evaluate_jacobian(const Harmonics& h, const InVector& x, OutVector& fx, OutMatrix& jx);
void evaluate_jacobian(const Harmonics& h, const InLanes& x, OutLanes& fx, OutLaneMatrix& jx);
void evaluate_adjoint(const Harmonics& h, const InVector& x, OutVector& fx, OutMatrix& jx,
                      OutVector& adjoint_gradient, OutMatrix& adjoint_hessian,
                      const InVector& multipliers);
void evaluate_adjoint(const Harmonics& h, const InLanes& x, OutLanes& fx, OutLaneMatrix& jx,
                      OutLanes& adjoint_gradient, OutLaneMatrix& adjoint_hessian,
                      const InLanes& multipliers);

// ---- block kernels (M the target, changed in place) ----------------------

void scale_block(OutMatrix& M, double s);
void assign_block(OutMatrix& M, const OutMatrix& N);
void add_block(OutMatrix& M, const OutMatrix& N);
void subtract_block(OutMatrix& M, const OutMatrix& N);
// Buffered: A * B is formed in a temporary first, so M may share storage with A or B.
void assign_product_buffered(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B);
void add_product_buffered(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B);
void subtract_product_buffered(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B);
// Direct: accumulated straight into M, which must not overlap A or B.
void assign_product(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B);
void add_product(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B);
void subtract_product(OutMatrix& M, const LeftMatrix& A, const OutMatrix& B);

// ---- batched solver operations over ASSET's index data -------------------
//
// Over applications 0..n-1 in order (host/batch_operations.cpp has the
// layout). The first five allocate nothing; a rejected position throws
// std::invalid_argument(kInvalidRadiusMessage) with the earlier applications
// complete, this one's value (and gradient) block zero, nothing of it added
// and no lock held; locking errors leave as std::system_error. kkt_pattern
// throws std::bad_alloc when kkt_start cannot be resized, leaving it empty.

void batch_value(const Harmonics& h, const InVector& solver_inputs, OutVector& solver_values,
                 const BatchIndexData& index_data);
void batch_value_gradient(const Harmonics& h, const InVector& solver_inputs,
                          const InVector& solver_multipliers, OutVector& solver_values,
                          OutVector& solver_gradient, const BatchIndexData& index_data);
void batch_value_jacobian(const Harmonics& h, const InVector& solver_inputs,
                          OutVector& solver_values, KktMatrix& kkt_values,
                          IndexVector& kkt_locations, IndexVector& lock_map,
                          ColumnLocks& column_locks, const BatchIndexData& index_data);
void batch_value_jacobian_gradient(const Harmonics& h, const InVector& solver_inputs,
                                   const InVector& solver_multipliers, OutVector& solver_values,
                                   OutVector& solver_gradient, KktMatrix& kkt_values,
                                   IndexVector& kkt_locations, IndexVector& lock_map,
                                   ColumnLocks& column_locks, const BatchIndexData& index_data);
void batch_second_order(const Harmonics& h, const InVector& solver_inputs,
                        const InVector& solver_multipliers, OutVector& solver_values,
                        OutVector& solver_gradient, KktMatrix& kkt_values,
                        IndexVector& kkt_locations, IndexVector& lock_map,
                        ColumnLocks& column_locks, const BatchIndexData& index_data);
// The KKT pattern of a record with `outputs` rows (output_size below) and its
// entries per application.
void kkt_pattern(IndexVector& pattern_rows, IndexVector& pattern_cols, int& next_entry,
                 int row_offset, bool with_jacobian, bool with_hessian, BatchIndexData& index_data,
                 int outputs = kOutputSize);
int kkt_entry_count(bool with_jacobian, bool with_hessian, int outputs = kOutputSize);

// The output rows by the held record's type, for the models (host/models.hpp).
inline int output_size(const Harmonics&) { return kOutputSize; }

// ---- deep copies ---------------------------------------------------------

// Put a new function model (resp. constraint model) around a copy of the
// record into `target`, then release the model `target` held before. When the
// copy or the model cannot be allocated, std::bad_alloc leaves `target` as it was.
void clone_as_function(const Harmonics& harmonics, ASSET::detail::GFTE<-1, -1>& target);
void clone_as_constraint(const Harmonics& harmonics, ASSET::ConstraintInterface& target);

}  // namespace velmora::host
