#pragma once
// What the function and constraint models of a record do beyond the dense
// evaluations (which are gravity/evaluation.hpp's and frames/frame_evaluation.hpp's,
// called by host/models.hpp as they are): sizes and names, the block kernels, the
// batched solver operations and the deep copies. Written once over the record;
// each record of VELMORA_EACH_HOST_RECORD is instantiated where the templates
// are defined.

#include <string>

#include "frames/field_in_frame.hpp"
#include "gravity/output_kinds.hpp"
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

// ---- sizes, names -------------------------------------------------------

constexpr int kInputSize = 3;  // x, y, z

// Every record ASSET gets a function of: the body-fixed ones, and the field in
// a frame (inputs x, y, z, t).
#define VELMORA_EACH_HOST_RECORD(X) VELMORA_EACH_RECORD(X) X(frames::FieldInFrame)

// The inputs and output rows of a record's functions.
template <class Record>
inline constexpr int kInputCount = kInputSize;
template <>
inline constexpr int kInputCount<frames::FieldInFrame> = frames::kFrameInputs;
template <class Record>
constexpr int kOutputSize = KindOf<Record>::kRows;

// What one application's evaluation gives (value, Jacobian, adjoint terms).
template <class Record>
struct ReadoutOf {
  using type = Readout<KindOf<Record>, double>;
};
template <>
struct ReadoutOf<frames::FieldInFrame> {
  using type = frames::FrameReadout;
};

// The readable run-time type name of the record, e.g. "velmora::Harmonics".
template <class Record>
std::string type_name();

// One block of inputs, (0, inputs): a 2 x 1 matrix, never empty (an empty
// domain would make the host's domain-aware kernels silently skip this function).
DomainMatrix input_domain(int inputs = kInputSize);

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

// One batched call's views into the solver's storage, named as the host's
// operations name them. An operation reads only what it uses: the
// multipliers and gradient are null where it has none, the KKT members where
// it adds nothing to the matrix. Made as
//   BatchCall{inputs, values, index_data}.with_gradient(L, G).with_kkt(...)
// with only the parts the operation has.
struct BatchCall {
  BatchCall(const InVector& inputs, OutVector& values, const BatchIndexData& index)
      : solver_inputs(inputs), solver_values(values), index_data(index) {}

  BatchCall& with_gradient(const InVector& multipliers, OutVector& gradient) {
    solver_multipliers = &multipliers;
    solver_gradient = &gradient;
    return *this;
  }
  BatchCall& with_kkt(KktMatrix& kkt, IndexVector& locations, IndexVector& locks_of_columns,
                      ColumnLocks& locks) {
    kkt_values = &kkt;
    kkt_locations = &locations;
    lock_map = &locks_of_columns;
    column_locks = &locks;
    return *this;
  }

  const InVector& solver_inputs;
  const InVector* solver_multipliers = nullptr;
  OutVector& solver_values;
  OutVector* solver_gradient = nullptr;
  KktMatrix* kkt_values = nullptr;
  IndexVector* kkt_locations = nullptr;
  IndexVector* lock_map = nullptr;
  ColumnLocks* column_locks = nullptr;
  const BatchIndexData& index_data;
};

// V;  V, G;  V, J;  V, G, J;  V, G, J, H.
template <class Record>
void batch_value(const Record& record, const BatchCall& call);
template <class Record>
void batch_value_gradient(const Record& record, const BatchCall& call);
template <class Record>
void batch_value_jacobian(const Record& record, const BatchCall& call);
template <class Record>
void batch_value_jacobian_gradient(const Record& record, const BatchCall& call);
template <class Record>
void batch_second_order(const Record& record, const BatchCall& call);
// The KKT pattern of a function with `outputs` rows and `inputs` inputs (the
// acceleration's unless said), and its entries per application.
void kkt_pattern(IndexVector& pattern_rows, IndexVector& pattern_cols, int& next_entry,
                 int row_offset, bool with_jacobian, bool with_hessian, BatchIndexData& index_data,
                 int outputs = kOutputSize<Harmonics>, int inputs = kInputSize);
int kkt_entry_count(bool with_jacobian, bool with_hessian, int outputs = kOutputSize<Harmonics>,
                    int inputs = kInputSize);

// ---- deep copies ---------------------------------------------------------

// Put a new function model (resp. constraint model) around a copy of the
// record into `target`, then release the model `target` held before. When the
// copy or the model cannot be allocated, std::bad_alloc leaves `target` as it was.
template <class Record>
void clone_as_function(const Record& record, ASSET::detail::GFTE<-1, -1>& target);
template <class Record>
void clone_as_constraint(const Record& record, ASSET::ConstraintInterface& target);

}  // namespace velmora::host
