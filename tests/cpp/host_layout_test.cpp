// The host layer against ASSET's binary interface: layouts of the types that
// cross the boundary, the virtual-base offsets of the model's concepts, and
// the Linux slot order, checked by calling through raw vtable slots the way
// ASSET's compiled code does.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "host/generic_function.hpp"
#include "host/models.hpp"
#include "test_support.hpp"

namespace {

using ASSET::GenericFunction;
using velmora::Harmonics;
using velmora::testing::same_bits;

// A field with one nonzero coefficient, C(2,0) = 1, cut off at degree 2 and order 0. The tests use
// it as a small deterministic record with three inputs and three outputs.
Harmonics zonal_field() {
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(3, 3);
  C(2, 0) = 1.0;
  return Harmonics(C, Eigen::MatrixXd::Zero(3, 3), 2, 0);
}

// Subtracts addresses inside a live object, because offsetof is guaranteed only for
// standard-layout types. Both arguments must be references to the original object; a copied member
// would give a meaningless difference.
template <class Object, class Member>
std::ptrdiff_t offset_of(const Object& object, const Member& member) {
  return reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&object);
}

// Takes void pointers, so any base-class adjustment must already have been made by the caller's
// static_cast. Negative results mean that `to` lies before `from`.
std::ptrdiff_t distance(const void* from, const void* to) {
  return static_cast<const char*>(to) - static_cast<const char*>(from);
}

// The k-th function pointer after the address point of the vtable of the
// subobject at `object`.
template <class Function>
Function slot(const void* object, int k) {
  // The first word of a polymorphic subobject is its vptr, which points at the address point, so
  // index 0 is the first virtual function. In the Itanium C++ ABI a virtual destructor takes two
  // entries, so where one is declared first the next function has k = 2.
  void* const* vtable = *static_cast<void* const* const*>(object);
  Function f;
  // Copies the pointer's bytes, as the table holds untyped entries. Function must match the real
  // signature, with the object pointer as an explicit first parameter; nothing checks this.
  std::memcpy(&f, &vtable[k], sizeof f);
  return f;
}

TEST(HostLayout, GenericFunctionMembers) {
  const GenericFunction<-1, -1> f = velmora::host::make_generic_function(zonal_field());
  // The last member, islinear, sits at 48, and padding to 8-byte alignment brings the size to 56.
  EXPECT_EQ(sizeof f, 56u);
  EXPECT_EQ(offset_of(f, f.InputRows), 0);
  EXPECT_EQ(offset_of(f, f.OutputRows), 4);
  EXPECT_EQ(offset_of(f, f.EnableVectorization), 8);
  EXPECT_EQ(offset_of(f, f.SubDomains), 16);
  EXPECT_EQ(offset_of(f, f.func), 32);
  EXPECT_EQ(offset_of(f, f.islinear), 48);
  // The mangled name also pins the template arguments: `Lin1E` is the int literal -1, with n for
  // the minus sign. Comparing with a std::string compares characters, not pointers.
  EXPECT_EQ(typeid(f).name(), std::string("N5ASSET15GenericFunctionILin1ELin1EEE"));
}

// Both index lists take 24 bytes and the four members after them 16 each, so resizing or inserting
// one shifts every offset that follows.
TEST(HostLayout, BatchIndexDataMembers) {
  const ASSET::BatchIndexData d;
  EXPECT_EQ(offset_of(d, d.application_count), 8);
  EXPECT_EQ(offset_of(d, d.jacobian_lock_free), 14);
  EXPECT_EQ(offset_of(d, d.input_index_lists), 16);
  EXPECT_EQ(offset_of(d, d.output_index_lists), 40);
  EXPECT_EQ(offset_of(d, d.inputs_contiguous), 64);
  EXPECT_EQ(offset_of(d, d.outputs_contiguous), 80);
  EXPECT_EQ(offset_of(d, d.value_offsets), 96);
  EXPECT_EQ(offset_of(d, d.gradient_offsets), 112);
  EXPECT_EQ(offset_of(d, d.kkt_start), 128);
}

TEST(HostLayout, FunctionModelConceptsSitWhereTheHostLooks) {
  const auto model = std::make_shared<ASSET::FunctionModel<velmora::Harmonics>>(zonal_field());
  const ASSET::FunctionConcept* merged = model.get();
  // Relative to the merged concept, as the host's vbase-offset entries say.
  EXPECT_EQ(distance(merged, static_cast<const ASSET::SolverConstraintSpec::Concept*>(merged)),
            -32);
  // Each step of 8 is the size of one vptr: these concepts carry no data, and they lie before the
  // merged concept in this order.
  EXPECT_EQ(distance(merged, static_cast<const ASSET::SizableSpec::Concept*>(merged)), -24);
  EXPECT_EQ(distance(merged, static_cast<const ASSET::DenseFunctionSpec<-1, -1>::Concept*>(merged)),
            -16);
  EXPECT_EQ(
      distance(merged,
               static_cast<const ASSET::SingleDeepCopySpec<ASSET::ConstraintInterface>::Concept*>(
                   merged)),
      -8);
  EXPECT_EQ(
      distance(merged,
               static_cast<const ASSET::SingleDeepCopySpec<ASSET::detail::GFTE<-1, -1>>::Concept*>(
                   merged)),
      0);
  // Held record right after the primary vptr; the merged concept 32 bytes
  // after the first concept vptr that follows the record.
  EXPECT_EQ(distance(model.get(), &model->held()), 8);
  // Eight bytes of primary vptr, then the record, then four concept vptrs. This agrees with the
  // -32 above, which puts the solver concept directly after the record.
  EXPECT_EQ(distance(model.get(), merged), 8 + static_cast<std::ptrdiff_t>(sizeof(Harmonics)) + 32);
}

// The order is the reverse of the function model's: here the solver concept shares the merged
// concept's address and the others precede it. Offsets found for one model therefore don't hold
// for the other.
TEST(HostLayout, ConstraintModelConceptsSitWhereTheHostLooks) {
  const auto model = std::make_shared<ASSET::ConstraintModel<velmora::Harmonics>>(zonal_field());
  const ASSET::ConstraintConcept* merged = model.get();
  EXPECT_EQ(distance(merged, static_cast<const ASSET::SolverConstraintSpec::Concept*>(merged)), 0);
  EXPECT_EQ(distance(merged, static_cast<const ASSET::SizableSpec::Concept*>(merged)), -8);
  EXPECT_EQ(
      distance(merged,
               static_cast<const ASSET::SingleDeepCopySpec<ASSET::ConstraintInterface>::Concept*>(
                   merged)),
      -16);
}

TEST(HostSlots, SizableSpecInLinuxOrder) {
  const auto model = std::make_shared<ASSET::FunctionModel<velmora::Harmonics>>(zonal_field());
  const auto* sizable = static_cast<const ASSET::SizableSpec::Concept*>(model.get());
  using Name = std::string (*)(const void*);  // hidden result pointer handled by the compiler
  using Int = int (*)(const void*);
  using Bool = bool (*)(const void*);
  // The same subobject pointer supplies the vtable and the object argument. Passing the model's
  // own address instead would break the adjustment from this base to the full model.
  EXPECT_EQ(slot<Name>(sizable, 2)(sizable), "velmora::Harmonics");
  EXPECT_EQ(slot<Int>(sizable, 3)(sizable), 3);
  EXPECT_EQ(slot<Int>(sizable, 4)(sizable), 3);
  EXPECT_TRUE(slot<Bool>(sizable, 5)(sizable));
}

TEST(HostSlots, DenseFunctionSpecInLinuxOrder) {
  const auto model = std::make_shared<ASSET::FunctionModel<velmora::Harmonics>>(zonal_field());
  const auto* dense = static_cast<const ASSET::DenseFunctionSpec<-1, -1>::Concept*>(model.get());
  using InVector = Eigen::Ref<const ASSET::VectorD>;
  using OutVector = Eigen::Ref<ASSET::VectorD>;
  using OutMatrix = Eigen::Ref<ASSET::MatrixD>;

  using Domain = ASSET::DomainMatrix (*)(const void*);
  const ASSET::DomainMatrix domain = slot<Domain>(dense, 2)(dense);
  // Must stop the test on failure, since the next lines read column 0. The column (0, 3) spans all
  // three inputs.
  ASSERT_EQ(domain.cols(), 1);
  EXPECT_EQ(domain(0, 0), 0);
  EXPECT_EQ(domain(1, 0), 3);
  EXPECT_FALSE(slot<bool (*)(const void*)>(dense, 3)(dense));
  // The value must reach the record held by the model, not a copy of it.
  slot<void (*)(const void*, bool)>(dense, 4)(dense, true);
  EXPECT_TRUE(model->held().host_flag);

  ASSET::VectorD x(3), fx(3), g(3), lambda(3);
  x << 0.0, 0.0, 2.0;
  lambda << 0.0, 0.0, 1.0;
  ASSET::MatrixD J(3, 3), H(3, 3);
  // The Refs view the storage above, so what a slot writes through fr, jr, gr or hr is read back
  // from fx, J, g and H.
  const InVector xr(x), lr(lambda);
  OutVector fr(fx), gr(g);
  OutMatrix jr(J), hr(H);
  double want_value[3], want_J[9], want_g[3], want_H[9];
  // Reference values come from the record directly, bypassing the vtable, so the comparisons below
  // test what the slots forward, to the bit.
  model->held().evaluate_adjoint(x.data(), want_value, want_J, want_g, want_H, lambda.data());

  using Evaluate = void (*)(const void*, const InVector&, OutVector&);
  // The fill makes a slot that leaves its output untouched, or adds to it, show up as a mismatch.
  fx.setConstant(-1.0);
  slot<Evaluate>(dense, 5)(dense, xr, fr);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(fx[i], want_value[i]));

  using Jacobian = void (*)(const void*, const InVector&, OutVector&, OutMatrix&);
  J.setConstant(-1.0);
  slot<Jacobian>(dense, 7)(dense, xr, fr, jr);
  for (int k = 0; k < 9; ++k) EXPECT_TRUE(same_bits(J.data()[k], want_J[k]));

  using Adjoint = void (*)(const void*, const InVector&, OutVector&, OutMatrix&, OutVector&,
                           OutMatrix&, const InVector&);
  H.setConstant(-1.0);
  g.setConstant(-1.0);
  slot<Adjoint>(dense, 9)(dense, xr, fr, jr, gr, hr, lr);
  for (int k = 0; k < 9; ++k) EXPECT_TRUE(same_bits(H.data()[k], want_H[k]));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(g[i], want_g[i]));

  using Scale = void (*)(const void*, OutMatrix&, double);
  // Runs last because it changes J in place, starting from what the adjoint call left there.
  // Doubling is exact in binary floating point, so bit equality is a fair demand.
  slot<Scale>(dense, 11)(dense, jr, 2.0);
  for (int k = 0; k < 9; ++k) EXPECT_TRUE(same_bits(J.data()[k], 2.0 * want_J[k]));
}

TEST(HostSlots, FourLaneSlotsFollowTheirDoubleForms) {
  const auto model = std::make_shared<ASSET::FunctionModel<velmora::Harmonics>>(zonal_field());
  const auto* dense = static_cast<const ASSET::DenseFunctionSpec<-1, -1>::Concept*>(model.get());
  using InLanes = Eigen::Ref<const ASSET::Vector4>;
  using OutLanes = Eigen::Ref<ASSET::Vector4>;
  ASSET::Vector4 x(3), fx(3);
  const double positions[4][3] = {
      {0.0, 0.0, 2.0}, {1.1, 0.2, -0.3}, {-0.5, 0.9, 0.4}, {0.0, 1.5, 0.0}};
  // Transposes positions into lanes: x[0] becomes {0.0, 1.1, -0.5, 0.0}, the first coordinate of
  // all four points.
  for (int r = 0; r < 3; ++r)
    for (int l = 0; l < 4; ++l) x[r][l] = positions[l][r];
  const InLanes xr(x);
  OutLanes fr(fx);
  using Evaluate = void (*)(const void*, const InLanes&, OutLanes&);
  slot<Evaluate>(dense, 6)(dense, xr, fr);
  for (int l = 0; l < 4; ++l) {
    double want[3];
    // Each lane must have the bits of a separate scalar evaluation at its position.
    model->held().evaluate(positions[l], want);
    for (int r = 0; r < 3; ++r) EXPECT_TRUE(same_bits(fx[r][l], want[r]));
  }
}

TEST(HostSlots, SolverConstraintSpecEntryCountIsLast) {
  auto model = std::make_shared<ASSET::FunctionModel<velmora::Harmonics>>(zonal_field());
  const auto* solver = static_cast<const ASSET::SolverConstraintSpec::Concept*>(model.get());
  using Count = int (*)(const void*, bool, bool);
  EXPECT_EQ(slot<Count>(solver, 8)(solver, false, false), 0);
  // The counts add up: 9 is a full 3x3 block, 6 = 3*4/2 is one triangle of a symmetric 3x3 block,
  // and both flags together give 15.
  EXPECT_EQ(slot<Count>(solver, 8)(solver, false, true), 6);
  EXPECT_EQ(slot<Count>(solver, 8)(solver, true, false), 9);
  EXPECT_EQ(slot<Count>(solver, 8)(solver, true, true), 15);
}

TEST(HostFunctionObject, CopiesShareTheModelAndClonesMakeNewOnes) {
  const GenericFunction<-1, -1> f = velmora::host::make_generic_function(zonal_field());
  EXPECT_EQ(f.func.get_container().use_count(), 2);  // f and the temporary
  {
    const GenericFunction<-1, -1> g(f);
    EXPECT_EQ(&g.func.model(), &f.func.model());
    // Three owners: f, g and the temporary returned by get_container. The count falls back to 2
    // once g leaves its scope.
    EXPECT_EQ(f.func.get_container().use_count(), 3);
    EXPECT_EQ(g.InputRows, 3);
    EXPECT_EQ(g.OutputRows, 3);
    EXPECT_FALSE(g.islinear);
    EXPECT_FALSE(g.EnableVectorization);
    ASSERT_EQ(g.SubDomains.cols(), 1);
    EXPECT_EQ(g.SubDomains(1, 0), 3);
  }
  EXPECT_EQ(f.func.get_container().use_count(), 2);

  // Starts out sharing f's model, so that the clone has to replace an existing share rather than
  // fill an empty handle.
  ASSET::detail::GFTE<-1, -1> target(f.func.get_container());
  f.func.model().clone_as_function(target);
  EXPECT_NE(&target.model(), &f.func.model());
  EXPECT_EQ(target.get_container().use_count(), 2);
  EXPECT_EQ(f.func.get_container().use_count(), 2);  // target released its share

  ASSET::ConstraintInterface constraint;
  f.func.model().clone_as_constraint(constraint);
  // Must stop the test on failure, because the lines below go through the model.
  ASSERT_TRUE(constraint);
  EXPECT_EQ(constraint.model().input_size(), 3);
  EXPECT_EQ(constraint.model().type_name(), "velmora::Harmonics");
  ASSET::ConstraintInterface again;
  // This clone starts from the constraint's model, a different source from the function model
  // cloned above.
  constraint.model().clone_as_constraint(again);
  EXPECT_NE(&again.model(), &constraint.model());
}

TEST(HostFunctionObject, CopyOfAnEmptyHandleThrows) {
  try {
    // Braces matter here: with parentheses the line would declare a function and construct
    // nothing. FAIL is reached only if construction succeeds; an exception of an unrelated type
    // escapes the handler and fails the test as well.
    GenericFunction<-1, -1> f{ASSET::detail::GFTE<-1, -1>()};
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Attempting to copy null function");
  }
}

}  // namespace
