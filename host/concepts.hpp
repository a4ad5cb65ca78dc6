#pragma once
// ASSET's function interfaces ("concepts") as the host's compiled code calls
// them on Linux: every concept starts with its destructor (two slots: complete
// and deleting), then its operations in declaration order; overloads sit in
// declaration order too (double form before four-lane form). The operation
// names are ours; ASSET reaches each one by its slot.
//
// slot  DenseFunctionSpec<-1,-1>           SizableSpec        SolverConstraintSpec
//  0,1  destructor                         destructor         destructor
//  2    input_domain                       type_name          batch_value
//  3    dense_flag_query                   input_size         batch_value_gradient
//  4    set_host_flag                      output_size        batch_value_jacobian
//  5    evaluate (double)                  size_flag_query    batch_value_jacobian_gradient
//  6    evaluate (four lanes)                                 batch_second_order
//  7    evaluate_jacobian (double)                            kkt_pattern
//  8    evaluate_jacobian (four lanes)                        kkt_entry_count
//  9    evaluate_adjoint (double)
//  10   evaluate_adjoint (four lanes)
//  11   scale_block
//  12   assign_block, 13 add_block, 14 subtract_block
//  15   assign_product_buffered, 16 add_product_buffered, 17 subtract_product_buffered
//  18   assign_product, 19 add_product, 20 subtract_product
//
// SingleDeepCopySpec<X>: slot 2 clones the model into a handle of kind X.
//
// The handles at the end, GFTE<-1,-1> (what a GenericFunction holds) and
// ConstraintInterface (what the solver holds), are the merged concepts of
//   function:   DeepCopySpecOverloaded<clone as function, clone as constraint>,
//               DenseFunctionSpec<-1,-1>, SizableSpec, SolverConstraintSpec
//   constraint: SolverConstraintSpec, SizableSpec,
//               DeepCopySpecOverloaded<clone as constraint>
// in exactly this order: it fixes the virtual-base offsets ASSET reads.

#include <mutex>
#include <string>
#include <vector>

#include "host/interface_types.hpp"
#include "host/type_erasure.hpp"

namespace ASSET {

namespace detail {
template <int IR, int OR>
struct GFTE;
}
struct ConstraintInterface;

template <class T>
using View =
    Eigen::MatrixBase<T>;  // the host passes every dense view as const MatrixBase<Ref<...>>&

struct SizableSpec {
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string type_name() const = 0;
    virtual int input_size() const = 0;
    virtual int output_size() const = 0;
    virtual bool size_flag_query() const = 0;  // true: may be called from several threads at once
  };
  template <class H>
  struct Model;
};

template <int IR, int OR>
struct DenseFunctionSpec;

template <>
struct DenseFunctionSpec<-1, -1> {
  using InVector = Eigen::Ref<const VectorD>;
  using OutVector = Eigen::Ref<VectorD>;
  using OutMatrix = Eigen::Ref<MatrixD>;
  using InLanes = Eigen::Ref<const Vector4>;
  using OutLanes = Eigen::Ref<Vector4>;
  using OutLaneMatrix = Eigen::Ref<Matrix4>;
  using LeftMatrix = Eigen::Ref<const MatrixD>;

  struct Concept {
    virtual ~Concept() = default;
    virtual DomainMatrix input_domain() const = 0;
    virtual bool dense_flag_query() const = 0;  // true: the function is linear
    virtual void set_host_flag(bool b) const = 0;

    virtual void evaluate(const View<InVector>& x, const View<OutVector>& fx) const = 0;
    virtual void evaluate(const View<InLanes>& x, const View<OutLanes>& fx) const = 0;
    virtual void evaluate_jacobian(const View<InVector>& x, const View<OutVector>& fx,
                                   const View<OutMatrix>& jx) const = 0;
    virtual void evaluate_jacobian(const View<InLanes>& x, const View<OutLanes>& fx,
                                   const View<OutLaneMatrix>& jx) const = 0;
    virtual void evaluate_adjoint(const View<InVector>& x, const View<OutVector>& fx,
                                  const View<OutMatrix>& jx,
                                  const View<OutVector>& adjoint_gradient,
                                  const View<OutMatrix>& adjoint_hessian,
                                  const View<InVector>& multipliers) const = 0;
    virtual void evaluate_adjoint(const View<InLanes>& x, const View<OutLanes>& fx,
                                  const View<OutLaneMatrix>& jx,
                                  const View<OutLanes>& adjoint_gradient,
                                  const View<OutLaneMatrix>& adjoint_hessian,
                                  const View<InLanes>& multipliers) const = 0;

    virtual void scale_block(const View<OutMatrix>& target, double s) const = 0;
    virtual void assign_block(const View<OutMatrix>& target, const View<OutMatrix>& right,
                              DirectAssignment) const = 0;
    virtual void add_block(const View<OutMatrix>& target, const View<OutMatrix>& right,
                           PlusEqualsAssignment) const = 0;
    virtual void subtract_block(const View<OutMatrix>& target, const View<OutMatrix>& right,
                                MinusEqualsAssignment) const = 0;

    virtual void assign_product_buffered(const View<OutMatrix>& target,
                                         const Eigen::EigenBase<LeftMatrix>& left,
                                         const Eigen::EigenBase<OutMatrix>& right, DirectAssignment,
                                         Buffered) const = 0;
    virtual void add_product_buffered(const View<OutMatrix>& target,
                                      const Eigen::EigenBase<LeftMatrix>& left,
                                      const Eigen::EigenBase<OutMatrix>& right,
                                      PlusEqualsAssignment, Buffered) const = 0;
    virtual void subtract_product_buffered(const View<OutMatrix>& target,
                                           const Eigen::EigenBase<LeftMatrix>& left,
                                           const Eigen::EigenBase<OutMatrix>& right,
                                           MinusEqualsAssignment, Buffered) const = 0;
    virtual void assign_product(const View<OutMatrix>& target,
                                const Eigen::EigenBase<LeftMatrix>& left,
                                const Eigen::EigenBase<OutMatrix>& right, DirectAssignment,
                                Unbuffered) const = 0;
    virtual void add_product(const View<OutMatrix>& target,
                             const Eigen::EigenBase<LeftMatrix>& left,
                             const Eigen::EigenBase<OutMatrix>& right, PlusEqualsAssignment,
                             Unbuffered) const = 0;
    virtual void subtract_product(const View<OutMatrix>& target,
                                  const Eigen::EigenBase<LeftMatrix>& left,
                                  const Eigen::EigenBase<OutMatrix>& right, MinusEqualsAssignment,
                                  Unbuffered) const = 0;
  };
  template <class H>
  struct Model;
};

struct SolverConstraintSpec {
  using InVector = Eigen::Ref<const VectorD>;
  using OutVector = Eigen::Ref<VectorD>;
  using IndexVector = Eigen::Ref<VectorI>;
  using ColumnLocks = std::vector<std::mutex>;

  // The by-value Ref arguments are passed by invisible reference (Ref is not
  // trivially copyable), exactly as the host passes them.
  struct Concept {
    virtual ~Concept() = default;
    virtual void batch_value(const InVector& solver_inputs, OutVector solver_values,
                             const BatchIndexData& index_data) const = 0;
    virtual void batch_value_gradient(const InVector& solver_inputs,
                                      const InVector& solver_multipliers, OutVector solver_values,
                                      OutVector solver_gradient,
                                      const BatchIndexData& index_data) const = 0;
    virtual void batch_value_jacobian(const InVector& solver_inputs, OutVector solver_values,
                                      KktMatrix& kkt_values, IndexVector kkt_locations,
                                      IndexVector lock_map, ColumnLocks& column_locks,
                                      const BatchIndexData& index_data) const = 0;
    virtual void batch_value_jacobian_gradient(const InVector& solver_inputs,
                                               const InVector& solver_multipliers,
                                               OutVector solver_values, OutVector solver_gradient,
                                               KktMatrix& kkt_values, IndexVector kkt_locations,
                                               IndexVector lock_map, ColumnLocks& column_locks,
                                               const BatchIndexData& index_data) const = 0;
    virtual void batch_second_order(const InVector& solver_inputs,
                                    const InVector& solver_multipliers, OutVector solver_values,
                                    OutVector solver_gradient, KktMatrix& kkt_values,
                                    IndexVector kkt_locations, IndexVector lock_map,
                                    ColumnLocks& column_locks,
                                    const BatchIndexData& index_data) const = 0;
    // Not const in the host's declaration: it writes index_data.kkt_start.
    virtual void kkt_pattern(IndexVector pattern_rows, IndexVector pattern_cols, int& next_entry,
                             int row_offset, bool with_jacobian, bool with_hessian,
                             BatchIndexData& index_data) = 0;
    virtual int kkt_entry_count(bool with_jacobian, bool with_hessian) const = 0;
  };
  template <class H>
  struct Model;
};

template <class Target>
struct SingleDeepCopySpec;

template <>
struct SingleDeepCopySpec<detail::GFTE<-1, -1>> {
  struct Concept {
    virtual ~Concept() = default;
    virtual void clone_as_function(detail::GFTE<-1, -1>& target) const = 0;
  };
  template <class H>
  struct Model;
};

template <>
struct SingleDeepCopySpec<ConstraintInterface> {
  struct Concept {
    virtual ~Concept() = default;
    virtual void clone_as_constraint(ConstraintInterface& target) const = 0;
  };
  template <class H>
  struct Model;
};

// Several deep-copy specs merged like any other specs.
template <class... Specs>
struct DeepCopySpecOverloaded : rubber_types::MergeSpecs<Specs...> {};

using FunctionCloneSpecs = DeepCopySpecOverloaded<SingleDeepCopySpec<detail::GFTE<-1, -1>>,
                                                  SingleDeepCopySpec<ConstraintInterface>>;
using ConstraintCloneSpecs = DeepCopySpecOverloaded<SingleDeepCopySpec<ConstraintInterface>>;

using FunctionSpecs = rubber_types::MergeSpecs<FunctionCloneSpecs, DenseFunctionSpec<-1, -1>,
                                               SizableSpec, SolverConstraintSpec>;
using ConstraintSpecs =
    rubber_types::MergeSpecs<SolverConstraintSpec, SizableSpec, ConstraintCloneSpecs>;

using FunctionConcept = FunctionSpecs::Concept;
using ConstraintConcept = ConstraintSpecs::Concept;

namespace detail {
// The handle inside every GenericFunction<-1,-1>.
template <>
struct GFTE<-1, -1> : rubber_types::Container<FunctionConcept> {
  using Container::Container;
};
}  // namespace detail

// The handle the solver keeps for a constraint.
struct ConstraintInterface : rubber_types::Container<ConstraintConcept> {
  using Container::Container;
};

static_assert(sizeof(detail::GFTE<-1, -1>) == 16 && sizeof(ConstraintInterface) == 16);

}  // namespace ASSET
