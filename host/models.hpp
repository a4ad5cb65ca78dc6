#pragma once
// The model layers of each concept for a held record, and the two complete
// models of each record:
//
//   FunctionModel<Record>    what a GenericFunction<-1,-1> shares
//   ConstraintModel<Record>  what clone_as_constraint puts into a solver's handle
//
// Each layer derives from the layer inside it (innermost: Holder<Record>) and
// virtually from its concept, and forwards every operation to the record's
// evaluations (gravity/evaluation.hpp) or to the free functions of
// host/operations.hpp. Only host/function_object.cpp includes this header:
// the models are instantiated once, there.

#include <type_traits>
#include <utility>

#include "frames/frame_evaluation.hpp"
#include "gravity/evaluation.hpp"
#include "host/operations.hpp"

namespace ASSET {

// The record a model layer holds.
template <class H>
using HeldRecord = std::decay_t<decltype(std::declval<const H&>().held())>;

template <class H>
struct SizableSpec::Model : public H, public virtual SizableSpec::Concept {
  using H::H;
  std::string type_name() const override { return velmora::host::type_name<HeldRecord<H>>(); }
  int input_size() const override { return velmora::host::kInputCount<HeldRecord<H>>; }
  int output_size() const override { return velmora::host::kOutputSize<HeldRecord<H>>; }
  bool size_flag_query() const override { return true; }  // evaluations only read the record
};

template <class H>
struct DenseFunctionSpec<-1, -1>::Model : public H,
                                          public virtual DenseFunctionSpec<-1, -1>::Concept {
  using H::H;

  DomainMatrix input_domain() const override {
    return velmora::host::input_domain(velmora::host::kInputCount<HeldRecord<H>>);
  }
  bool dense_flag_query() const override { return false; }  // the field is not linear in position

  // The host declares this setter const. The model is never a const object (it
  // is made by std::make_shared), so writing the flag through it is sound.
  void set_host_flag(bool b) const override { const_cast<Model*>(this)->held().host_flag = b; }

  void evaluate(const View<InVector>& x, const View<OutVector>& fx) const override {
    velmora::evaluate(this->held(), x.derived(), fx.const_cast_derived());
  }
  void evaluate(const View<InLanes>& x, const View<OutLanes>& fx) const override {
    velmora::evaluate(this->held(), x.derived(), fx.const_cast_derived());
  }
  void evaluate_jacobian(const View<InVector>& x, const View<OutVector>& fx,
                         const View<OutMatrix>& jx) const override {
    velmora::evaluate_jacobian(this->held(), x.derived(), fx.const_cast_derived(),
                               jx.const_cast_derived());
  }
  void evaluate_jacobian(const View<InLanes>& x, const View<OutLanes>& fx,
                         const View<OutLaneMatrix>& jx) const override {
    velmora::evaluate_jacobian(this->held(), x.derived(), fx.const_cast_derived(),
                               jx.const_cast_derived());
  }
  void evaluate_adjoint(const View<InVector>& x, const View<OutVector>& fx,
                        const View<OutMatrix>& jx, const View<OutVector>& adjoint_gradient,
                        const View<OutMatrix>& adjoint_hessian,
                        const View<InVector>& multipliers) const override {
    velmora::evaluate_adjoint(this->held(), x.derived(), fx.const_cast_derived(),
                              jx.const_cast_derived(), adjoint_gradient.const_cast_derived(),
                              adjoint_hessian.const_cast_derived(), multipliers.derived());
  }
  void evaluate_adjoint(const View<InLanes>& x, const View<OutLanes>& fx,
                        const View<OutLaneMatrix>& jx, const View<OutLanes>& adjoint_gradient,
                        const View<OutLaneMatrix>& adjoint_hessian,
                        const View<InLanes>& multipliers) const override {
    velmora::evaluate_adjoint(this->held(), x.derived(), fx.const_cast_derived(),
                              jx.const_cast_derived(), adjoint_gradient.const_cast_derived(),
                              adjoint_hessian.const_cast_derived(), multipliers.derived());
  }

  void scale_block(const View<OutMatrix>& target, double s) const override {
    velmora::host::scale_block(target.const_cast_derived(), s);
  }
  void assign_block(const View<OutMatrix>& target, const View<OutMatrix>& right,
                    DirectAssignment) const override {
    velmora::host::assign_block(target.const_cast_derived(), right.derived());
  }
  void add_block(const View<OutMatrix>& target, const View<OutMatrix>& right,
                 PlusEqualsAssignment) const override {
    velmora::host::add_block(target.const_cast_derived(), right.derived());
  }
  void subtract_block(const View<OutMatrix>& target, const View<OutMatrix>& right,
                      MinusEqualsAssignment) const override {
    velmora::host::subtract_block(target.const_cast_derived(), right.derived());
  }

  void assign_product_buffered(const View<OutMatrix>& target,
                               const Eigen::EigenBase<LeftMatrix>& left,
                               const Eigen::EigenBase<OutMatrix>& right, DirectAssignment,
                               Buffered) const override {
    velmora::host::assign_product_buffered(target.const_cast_derived(), left.derived(),
                                           right.derived());
  }
  void add_product_buffered(const View<OutMatrix>& target, const Eigen::EigenBase<LeftMatrix>& left,
                            const Eigen::EigenBase<OutMatrix>& right, PlusEqualsAssignment,
                            Buffered) const override {
    velmora::host::add_product_buffered(target.const_cast_derived(), left.derived(),
                                        right.derived());
  }
  void subtract_product_buffered(const View<OutMatrix>& target,
                                 const Eigen::EigenBase<LeftMatrix>& left,
                                 const Eigen::EigenBase<OutMatrix>& right, MinusEqualsAssignment,
                                 Buffered) const override {
    velmora::host::subtract_product_buffered(target.const_cast_derived(), left.derived(),
                                             right.derived());
  }
  void assign_product(const View<OutMatrix>& target, const Eigen::EigenBase<LeftMatrix>& left,
                      const Eigen::EigenBase<OutMatrix>& right, DirectAssignment,
                      Unbuffered) const override {
    velmora::host::assign_product(target.const_cast_derived(), left.derived(), right.derived());
  }
  void add_product(const View<OutMatrix>& target, const Eigen::EigenBase<LeftMatrix>& left,
                   const Eigen::EigenBase<OutMatrix>& right, PlusEqualsAssignment,
                   Unbuffered) const override {
    velmora::host::add_product(target.const_cast_derived(), left.derived(), right.derived());
  }
  void subtract_product(const View<OutMatrix>& target, const Eigen::EigenBase<LeftMatrix>& left,
                        const Eigen::EigenBase<OutMatrix>& right, MinusEqualsAssignment,
                        Unbuffered) const override {
    velmora::host::subtract_product(target.const_cast_derived(), left.derived(), right.derived());
  }
};

template <class H>
struct SolverConstraintSpec::Model : public H, public virtual SolverConstraintSpec::Concept {
  using H::H;

  void batch_value(const InVector& solver_inputs, OutVector solver_values,
                   const BatchIndexData& index_data) const override {
    velmora::host::batch_value(this->held(), {solver_inputs, solver_values, index_data});
  }
  void batch_value_gradient(const InVector& solver_inputs, const InVector& solver_multipliers,
                            OutVector solver_values, OutVector solver_gradient,
                            const BatchIndexData& index_data) const override {
    velmora::host::batch_value_gradient(
        this->held(), velmora::host::BatchCall(solver_inputs, solver_values, index_data)
                          .with_gradient(solver_multipliers, solver_gradient));
  }
  void batch_value_jacobian(const InVector& solver_inputs, OutVector solver_values,
                            KktMatrix& kkt_values, IndexVector kkt_locations, IndexVector lock_map,
                            ColumnLocks& column_locks,
                            const BatchIndexData& index_data) const override {
    velmora::host::batch_value_jacobian(
        this->held(), velmora::host::BatchCall(solver_inputs, solver_values, index_data)
                          .with_kkt(kkt_values, kkt_locations, lock_map, column_locks));
  }
  void batch_value_jacobian_gradient(const InVector& solver_inputs,
                                     const InVector& solver_multipliers, OutVector solver_values,
                                     OutVector solver_gradient, KktMatrix& kkt_values,
                                     IndexVector kkt_locations, IndexVector lock_map,
                                     ColumnLocks& column_locks,
                                     const BatchIndexData& index_data) const override {
    velmora::host::batch_value_jacobian_gradient(
        this->held(), velmora::host::BatchCall(solver_inputs, solver_values, index_data)
                          .with_gradient(solver_multipliers, solver_gradient)
                          .with_kkt(kkt_values, kkt_locations, lock_map, column_locks));
  }
  void batch_second_order(const InVector& solver_inputs, const InVector& solver_multipliers,
                          OutVector solver_values, OutVector solver_gradient, KktMatrix& kkt_values,
                          IndexVector kkt_locations, IndexVector lock_map,
                          ColumnLocks& column_locks,
                          const BatchIndexData& index_data) const override {
    velmora::host::batch_second_order(
        this->held(), velmora::host::BatchCall(solver_inputs, solver_values, index_data)
                          .with_gradient(solver_multipliers, solver_gradient)
                          .with_kkt(kkt_values, kkt_locations, lock_map, column_locks));
  }
  void kkt_pattern(IndexVector pattern_rows, IndexVector pattern_cols, int& next_entry,
                   int row_offset, bool with_jacobian, bool with_hessian,
                   BatchIndexData& index_data) override {
    velmora::host::kkt_pattern(pattern_rows, pattern_cols, next_entry, row_offset, with_jacobian,
                               with_hessian, index_data, velmora::host::kOutputSize<HeldRecord<H>>,
                               velmora::host::kInputCount<HeldRecord<H>>);
  }
  int kkt_entry_count(bool with_jacobian, bool with_hessian) const override {
    return velmora::host::kkt_entry_count(with_jacobian, with_hessian,
                                          velmora::host::kOutputSize<HeldRecord<H>>,
                                          velmora::host::kInputCount<HeldRecord<H>>);
  }
};

template <class H>
struct SingleDeepCopySpec<detail::GFTE<-1, -1>>::Model
    : public H,
      public virtual SingleDeepCopySpec<detail::GFTE<-1, -1>>::Concept {
  using H::H;
  void clone_as_function(detail::GFTE<-1, -1>& target) const override {
    velmora::host::clone_as_function(this->held(), target);
  }
};

template <class H>
struct SingleDeepCopySpec<ConstraintInterface>::Model
    : public H,
      public virtual SingleDeepCopySpec<ConstraintInterface>::Concept {
  using H::H;
  void clone_as_constraint(ConstraintInterface& target) const override {
    velmora::host::clone_as_constraint(this->held(), target);
  }
};

template <class Record>
using FunctionModel = FunctionSpecs::Model<rubber_types::Holder<Record>>;
template <class Record>
using ConstraintModel = ConstraintSpecs::Model<rubber_types::Holder<Record>>;

}  // namespace ASSET
