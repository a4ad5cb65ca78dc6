// Batched solver operations over ASSET's index data.
//
// Not built yet: the slots exist so the vtables are complete, and a call
// throws std::logic_error("not implemented"). Inside a phase ASSET never
// calls them on this function (its defect objects call the dense
// evaluations); they run only when the raw function is given to a solver as a
// constraint.

#include <stdexcept>

#include "host/operations.hpp"

namespace velmora::host {
namespace {
[[noreturn]] void not_implemented() { throw std::logic_error("not implemented"); }
}  // namespace

void batch_value(const Harmonics&, const InVector&, OutVector&, const BatchIndexData&) {
  not_implemented();
}
void batch_value_gradient(const Harmonics&, const InVector&, const InVector&, OutVector&, OutVector&,
                          const BatchIndexData&) {
  not_implemented();
}
void batch_value_jacobian(const Harmonics&, const InVector&, OutVector&, KktMatrix&, IndexVector&,
                          IndexVector&, ColumnLocks&, const BatchIndexData&) {
  not_implemented();
}
void batch_value_jacobian_gradient(const Harmonics&, const InVector&, const InVector&, OutVector&,
                                   OutVector&, KktMatrix&, IndexVector&, IndexVector&, ColumnLocks&,
                                   const BatchIndexData&) {
  not_implemented();
}
void batch_second_order(const Harmonics&, const InVector&, const InVector&, OutVector&, OutVector&,
                        KktMatrix&, IndexVector&, IndexVector&, ColumnLocks&, const BatchIndexData&) {
  not_implemented();
}
void kkt_pattern(IndexVector&, IndexVector&, int&, int, bool, bool, BatchIndexData&) {
  not_implemented();
}

// Entries per application: the dense 3 x 3 Jacobian, the lower triangle of the
// symmetric 3 x 3 adjoint Hessian.
int kkt_entry_count(bool with_jacobian, bool with_hessian) {
  return (with_jacobian ? 9 : 0) + (with_hessian ? 6 : 0);
}

}  // namespace velmora::host
