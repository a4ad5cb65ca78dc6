// Batched solver operations: one Harmonics record applied at many places of a
// solver's problem, described by ASSET's index record.
//
// Application i reads its position from the variable vector X at I0, I1, I2
// (column i of input_index_lists; I0, I0 + 1, I0 + 2 when inputs_contiguous[i]
// is 1), its multipliers from L at O0, O1, O2 likewise, writes its values V at
// value_offsets[i] and its adjoint gradient G at gradient_offsets[i], and adds
// its derivatives into the KKT value array at the positions
// kkt_locations[kkt_start[i] + p], p in the combined layout:
//
//   p      0      1      2      3      4      5      6      7      8 ...
//   entry  H(0,0) H(1,0) H(2,0) J(0,0) J(1,0) J(2,0) H(1,1) H(2,1) J(0,1) ...
//   p      9      10     11     12     13     14
//   entry  J(1,1) J(2,1) H(2,2) J(0,2) J(1,2) J(2,2)
//
// i.e. per input column c: the Hessian entries of rows c..2, then J's column.
//
// Column locks: lock_map[I_c] names the mutex guarding KKT column I_c (-1: no
// lock). At most one lock is held at a time and never while evaluating, so an
// evaluation that throws leaves no lock held: the failing application has its
// blocks zero and has added nothing; the earlier ones are complete.
//
// Operations 1-5 allocate nothing: positions, multipliers, J and H live in
// fixed local arrays.

#include <mutex>

#include "gravity/evaluation.hpp"
#include "host/operations.hpp"

namespace velmora::host {
namespace {

// Where the combined layout puts column c's first Hessian entry H(c, c) and
// its Jacobian column J(0..2, c).
constexpr int kHessianPosition[3] = {0, 6, 11};
constexpr int kJacobianPosition[3] = {3, 8, 12};

// Three entries of `source` for one application: the neighbours of index 0
// when the contiguous flag is set (the list keeps its own I1, I2 for locks
// and the pattern), otherwise the three listed indices.
void gather(const InVector& source, const Eigen::MatrixXi& index_lists,
            const Eigen::VectorXi& contiguous, int i, double* out) {
  const int first = index_lists(0, i);
  if (contiguous[i] == 1) {
    for (int r = 0; r < 3; ++r) out[r] = source[first + r];
  } else {
    for (int r = 0; r < 3; ++r) out[r] = source[index_lists(r, i)];
  }
}

double* block(OutVector& vector, int offset) { return vector.data() + offset; }

void clear(double* block3) { block3[0] = block3[1] = block3[2] = 0.0; }

// The lock guarding variable column `variable`, or none.
std::unique_lock<std::mutex> lock_column(const IndexVector& lock_map, ColumnLocks& column_locks,
                                         int variable) {
  const int m = lock_map[variable];
  if (m == -1) return {};
  return std::unique_lock<std::mutex>(column_locks[m]);
}

struct Kkt {
  double* values;        // the KKT matrix's stored values
  const int* locations;  // kkt_locations
  int start;             // kkt_start[i]

  void add(int p, double v) const { values[locations[start + p]] += v; }
  void add_jacobian_column(const double* J, int c) const {
    for (int r = 0; r < 3; ++r) add(kJacobianPosition[c] + r, J[r + 3 * c]);
  }
  void add_hessian_column(const double* H, int c) const {
    for (int r = c; r < 3; ++r) add(kHessianPosition[c] + (r - c), H[r + 3 * c]);
  }
};

Kkt kkt_of(KktMatrix& kkt_values, const IndexVector& kkt_locations, const BatchIndexData& d, int i) {
  return Kkt{kkt_values.valuePtr(), kkt_locations.data(), d.kkt_start[i]};
}

// Operations 3 and 4: J's nine entries, each column under its lock unless the
// host says Jacobian rows never clash.
void scatter_jacobian(const Kkt& kkt, const double* J, const IndexVector& lock_map,
                      ColumnLocks& column_locks, const BatchIndexData& d, int i) {
  for (int c = 0; c < 3; ++c) {
    std::unique_lock<std::mutex> guard;
    if (!d.jacobian_lock_free) guard = lock_column(lock_map, column_locks, d.input_index_lists(c, i));
    kkt.add_jacobian_column(J, c);
  }
}

// Operation 5: per column, the Hessian entries always under the column's lock
// (several applications share variables), J's column under it too unless
// Jacobian rows never clash.
void scatter_jacobian_and_hessian(const Kkt& kkt, const double* J, const double* H,
                                  const IndexVector& lock_map, ColumnLocks& column_locks,
                                  const BatchIndexData& d, int i) {
  for (int c = 0; c < 3; ++c) {
    std::unique_lock<std::mutex> guard = lock_column(lock_map, column_locks, d.input_index_lists(c, i));
    kkt.add_hessian_column(H, c);
    if (d.jacobian_lock_free && guard.owns_lock()) guard.unlock();
    kkt.add_jacobian_column(J, c);
  }
}

// V and G cleared, then the value, the Jacobian and G = J^T lambda with
// separate products and sums in a fixed order.
void value_gradient(const Harmonics& h, const InVector& solver_inputs,
                    const InVector& solver_multipliers, OutVector& solver_values,
                    OutVector& solver_gradient, const BatchIndexData& d, int i, double* J) {
  double position[3], lambda[3];
  gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
  gather(solver_multipliers, d.output_index_lists, d.outputs_contiguous, i, lambda);
  double* V = block(solver_values, d.value_offsets[i]);
  double* G = block(solver_gradient, d.gradient_offsets[i]);
  clear(V);
  clear(G);
  evaluate_jacobian(h, position, V, ColumnMajorView<double>{J, 3});
  for (int c = 0; c < 3; ++c) {
    G[c] = (lambda[0] * J[0 + 3 * c] + lambda[1] * J[1 + 3 * c]) + lambda[2] * J[2 + 3 * c];
  }
}

// kkt_start gets exactly n elements from Eigen's aligned allocator, the one
// the host frees with. The old storage goes first, so when the new one cannot
// be had the vector is left empty rather than pointing at freed storage.
void resize_kkt_start(Eigen::VectorXi& kkt_start, int n) {
  const Eigen::Index wanted = n > 0 ? n : 0;
  if (kkt_start.size() == wanted) return;
  kkt_start.resize(0);
  if (wanted == 0) return;
  Eigen::VectorXi fresh(wanted);  // throws std::bad_alloc
  kkt_start.swap(fresh);
}

}  // namespace

void batch_value(const Harmonics& h, const InVector& solver_inputs, OutVector& solver_values,
                 const BatchIndexData& d) {
  for (int i = 0; i < d.application_count; ++i) {
    double position[3], value[3];
    gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    double* V = block(solver_values, d.value_offsets[i]);
    clear(V);
    evaluate(h, position, value);
    for (int r = 0; r < 3; ++r) V[r] = value[r];
  }
}

void batch_value_gradient(const Harmonics& h, const InVector& solver_inputs,
                          const InVector& solver_multipliers, OutVector& solver_values,
                          OutVector& solver_gradient, const BatchIndexData& d) {
  for (int i = 0; i < d.application_count; ++i) {
    double J[9] = {};
    value_gradient(h, solver_inputs, solver_multipliers, solver_values, solver_gradient, d, i, J);
  }
}

void batch_value_jacobian(const Harmonics& h, const InVector& solver_inputs, OutVector& solver_values,
                          KktMatrix& kkt_values, IndexVector& kkt_locations, IndexVector& lock_map,
                          ColumnLocks& column_locks, const BatchIndexData& d) {
  for (int i = 0; i < d.application_count; ++i) {
    double position[3], J[9] = {};
    gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    double* V = block(solver_values, d.value_offsets[i]);
    clear(V);
    evaluate_jacobian(h, position, V, ColumnMajorView<double>{J, 3});
    scatter_jacobian(kkt_of(kkt_values, kkt_locations, d, i), J, lock_map, column_locks, d, i);
  }
}

void batch_value_jacobian_gradient(const Harmonics& h, const InVector& solver_inputs,
                                   const InVector& solver_multipliers, OutVector& solver_values,
                                   OutVector& solver_gradient, KktMatrix& kkt_values,
                                   IndexVector& kkt_locations, IndexVector& lock_map,
                                   ColumnLocks& column_locks, const BatchIndexData& d) {
  for (int i = 0; i < d.application_count; ++i) {
    double J[9] = {};
    value_gradient(h, solver_inputs, solver_multipliers, solver_values, solver_gradient, d, i, J);
    scatter_jacobian(kkt_of(kkt_values, kkt_locations, d, i), J, lock_map, column_locks, d, i);
  }
}

void batch_second_order(const Harmonics& h, const InVector& solver_inputs,
                        const InVector& solver_multipliers, OutVector& solver_values,
                        OutVector& solver_gradient, KktMatrix& kkt_values, IndexVector& kkt_locations,
                        IndexVector& lock_map, ColumnLocks& column_locks, const BatchIndexData& d) {
  for (int i = 0; i < d.application_count; ++i) {
    double position[3], lambda[3], J[9] = {}, H[9] = {};
    gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    gather(solver_multipliers, d.output_index_lists, d.outputs_contiguous, i, lambda);
    double* V = block(solver_values, d.value_offsets[i]);
    double* G = block(solver_gradient, d.gradient_offsets[i]);
    clear(V);
    clear(G);
    evaluate_adjoint(h, position, V, ColumnMajorView<double>{J, 3}, G, ColumnMajorView<double>{H, 3},
                     lambda);
    scatter_jacobian_and_hessian(kkt_of(kkt_values, kkt_locations, d, i), J, H, lock_map,
                                 column_locks, d, i);
  }
}

// Emits application i's (row, column) pairs column by column: the Hessian's
// lower triangle (rows I_c..I_2), then the Jacobian column (rows
// row_offset + O_0..O_2); with both flags that is the combined layout above.
void kkt_pattern(IndexVector& pattern_rows, IndexVector& pattern_cols, int& next_entry, int row_offset,
                 bool with_jacobian, bool with_hessian, BatchIndexData& d) {
  const int n = d.application_count;
  resize_kkt_start(d.kkt_start, n);
  for (int i = 0; i < n; ++i) {
    d.kkt_start[i] = next_entry;
    const auto emit = [&](int row, int column) {
      pattern_rows[next_entry] = row;
      pattern_cols[next_entry] = column;
      ++next_entry;
    };
    for (int c = 0; c < 3; ++c) {
      const int column = d.input_index_lists(c, i);
      if (with_hessian) {
        for (int r = c; r < 3; ++r) emit(d.input_index_lists(r, i), column);
      }
      if (with_jacobian) {
        for (int r = 0; r < 3; ++r) emit(row_offset + d.output_index_lists(r, i), column);
      }
    }
  }
}

// Entries per application: the dense 3 x 3 Jacobian, the lower triangle of the
// symmetric 3 x 3 adjoint Hessian.
int kkt_entry_count(bool with_jacobian, bool with_hessian) {
  return (with_jacobian ? 9 : 0) + (with_hessian ? 6 : 0);
}

}  // namespace velmora::host
