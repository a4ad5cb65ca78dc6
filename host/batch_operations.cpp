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
// batch_value, batch_value_gradient, batch_value_jacobian,
// batch_value_jacobian_gradient and batch_second_order allocate nothing:
// positions, multipliers, J and H live in fixed local arrays.
//
// Applications are evaluated four at a time, side by side in the lanes of
// the AVX registers (values eight at a time where the registers hold eight;
// each lane gives the bits of the scalar evaluation), and
// then written and scattered one after the other in application order, so
// every addition happens as it would one by one. When a position in a group
// is rejected, that group and the rest go in smaller groups and then one by
// one, which completes the applications before the failing one and stops
// there.

#include <mutex>

#include "gravity/evaluation.hpp"
#include "host/operations.hpp"
#include "host/potential_operations.hpp"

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

constexpr int kLanes = 4;

// The same three entries for applications first .. first + 3, one lane each.
void gather_lanes(const InVector& source, const Eigen::MatrixXi& index_lists,
                  const Eigen::VectorXi& contiguous, int first, LanePack* out) {
  alignas(32) double lanes[3][kLanes];
  for (int l = 0; l < kLanes; ++l) {
    double entries[3];
    gather(source, index_lists, contiguous, first + l, entries);
    for (int r = 0; r < 3; ++r) lanes[r][l] = entries[r];
  }
  for (int r = 0; r < 3; ++r) out[r] = LanePack::load(lanes[r]);
}

// Packed outputs taken apart: element k of lane l at out[l][k].
template <int Count>
void split_lanes(const LanePack* packed, double (*out)[Count]) {
  for (int k = 0; k < Count; ++k) {
    alignas(32) double lanes[kLanes];
    packed[k].store(lanes);
    for (int l = 0; l < kLanes; ++l) out[l][k] = lanes[l];
  }
}

// Four applications' values and Jacobians, or false (nothing evaluated) when
// one of their positions is rejected.
bool evaluate_four_jacobians(const Harmonics& h, const InVector& solver_inputs,
                             const BatchIndexData& d, int first, double (*value)[3],
                             double (*J)[9]) {
  LanePack position[3];
  gather_lanes(solver_inputs, d.input_index_lists, d.inputs_contiguous, first, position);
  TaylorJet<2, LanePack> U;
  if (!expand_potential_lanes<2>(h, position, U)) return false;
  const auto r = velmora::read_jacobian(U);
  split_lanes<3>(r.value, value);
  split_lanes<9>(r.jacobian, J);
  return true;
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

// Where application i's derivatives go: add(p, v) adds v at position p of its
// layout (the combined one above, or the potential's).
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

Kkt kkt_of(KktMatrix& kkt_values, const IndexVector& kkt_locations, const BatchIndexData& d,
           int i) {
  return Kkt{kkt_values.valuePtr(), kkt_locations.data(), d.kkt_start[i]};
}

// For batch_value_jacobian and batch_value_jacobian_gradient: J's nine
// entries, each column under its lock unless the host says Jacobian rows never
// clash.
void scatter_jacobian(const Kkt& kkt, const double* J, const IndexVector& lock_map,
                      ColumnLocks& column_locks, const BatchIndexData& d, int i) {
  for (int c = 0; c < 3; ++c) {
    std::unique_lock<std::mutex> guard;
    if (!d.jacobian_lock_free)
      guard = lock_column(lock_map, column_locks, d.input_index_lists(c, i));
    kkt.add_jacobian_column(J, c);
  }
}

// For batch_second_order: per column, the Hessian entries always under the column's lock
// (several applications share variables), J's column under it too unless
// Jacobian rows never clash.
void scatter_jacobian_and_hessian(const Kkt& kkt, const double* J, const double* H,
                                  const IndexVector& lock_map, ColumnLocks& column_locks,
                                  const BatchIndexData& d, int i) {
  for (int c = 0; c < 3; ++c) {
    std::unique_lock<std::mutex> guard =
        lock_column(lock_map, column_locks, d.input_index_lists(c, i));
    kkt.add_hessian_column(H, c);
    if (d.jacobian_lock_free && guard.owns_lock()) guard.unlock();
    kkt.add_jacobian_column(J, c);
  }
}

// G = J^T lambda, with separate products and sums in a fixed order.
void adjoint_gradient_of(const double* J, const double* lambda, double* G) {
  for (int c = 0; c < 3; ++c) {
    G[c] = (lambda[0] * J[0 + 3 * c] + lambda[1] * J[1 + 3 * c]) + lambda[2] * J[2 + 3 * c];
  }
}

// Application i's V and G from its value and Jacobian.
void write_value_gradient(const InVector& solver_multipliers, OutVector& solver_values,
                          OutVector& solver_gradient, const BatchIndexData& d, int i,
                          const double* value, const double* J) {
  double lambda[3];
  gather(solver_multipliers, d.output_index_lists, d.outputs_contiguous, i, lambda);
  double* V = block(solver_values, d.value_offsets[i]);
  for (int r = 0; r < 3; ++r) V[r] = value[r];
  adjoint_gradient_of(J, lambda, block(solver_gradient, d.gradient_offsets[i]));
}

// For batch_value_gradient, batch_value_jacobian and
// batch_value_jacobian_gradient: every application's value and Jacobian, handed in order to
// `use(i, value, J)`. Four at a time while all four positions pass; then one
// by one, with V (and G, when the operation writes one) cleared first, so
// that a rejected application leaves them zero.
template <class Use>
void for_each_jacobian(const Harmonics& h, const InVector& solver_inputs, OutVector& solver_values,
                       OutVector* solver_gradient, const BatchIndexData& d, Use use) {
  int i = 0;
  for (; i + kLanes <= d.application_count; i += kLanes) {
    double value[kLanes][3], J[kLanes][9];
    if (!evaluate_four_jacobians(h, solver_inputs, d, i, value, J)) break;
    for (int l = 0; l < kLanes; ++l) use(i + l, value[l], J[l]);
  }
  for (; i < d.application_count; ++i) {
    double position[3], value[3], J[9];
    gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    clear(block(solver_values, d.value_offsets[i]));
    if (solver_gradient) clear(block(*solver_gradient, d.gradient_offsets[i]));
    evaluate_jacobian(h, position, value, ColumnMajorView<double>{J, 3});
    use(i, value, J);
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

// Writes the values of applications first .. first + 3 from their packed
// gradient.
void write_four_values(const TaylorJet<1, LanePack>& U, OutVector& solver_values,
                       const BatchIndexData& d, int first) {
  double value[kLanes][3];
  split_lanes<3>(&U[1], value);
  for (int l = 0; l < kLanes; ++l) {
    double* V = block(solver_values, d.value_offsets[first + l]);
    for (int r = 0; r < 3; ++r) V[r] = value[l][r];
  }
}

void batch_value(const Harmonics& h, const InVector& solver_inputs, OutVector& solver_values,
                 const BatchIndexData& d) {
  int i = 0;
  // Eight at a time, then four, then one by one: a rejected position sends
  // its group to the smaller steps, which stop at the right application.
  for (; i + 2 * kLanes <= d.application_count; i += 2 * kLanes) {
    LanePack position[6];
    gather_lanes(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    gather_lanes(solver_inputs, d.input_index_lists, d.inputs_contiguous, i + kLanes, position + 3);
    TaylorJet<1, LanePack> U[2];
    if (!expand_potential_eight_lanes(h, position, U)) break;
    write_four_values(U[0], solver_values, d, i);
    write_four_values(U[1], solver_values, d, i + kLanes);
  }
  for (; i + kLanes <= d.application_count; i += kLanes) {
    LanePack position[3];
    gather_lanes(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    TaylorJet<1, LanePack> U;
    if (!expand_potential_lanes<1>(h, position, U)) break;
    write_four_values(U, solver_values, d, i);
  }
  for (; i < d.application_count; ++i) {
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
  for_each_jacobian(h, solver_inputs, solver_values, &solver_gradient, d,
                    [&](int i, const double* value, const double* J) {
                      write_value_gradient(solver_multipliers, solver_values, solver_gradient, d, i,
                                           value, J);
                    });
}

void batch_value_jacobian(const Harmonics& h, const InVector& solver_inputs,
                          OutVector& solver_values, KktMatrix& kkt_values,
                          IndexVector& kkt_locations, IndexVector& lock_map,
                          ColumnLocks& column_locks, const BatchIndexData& d) {
  for_each_jacobian(h, solver_inputs, solver_values, nullptr, d,
                    [&](int i, const double* value, const double* J) {
                      double* V = block(solver_values, d.value_offsets[i]);
                      for (int r = 0; r < 3; ++r) V[r] = value[r];
                      scatter_jacobian(kkt_of(kkt_values, kkt_locations, d, i), J, lock_map,
                                       column_locks, d, i);
                    });
}

void batch_value_jacobian_gradient(const Harmonics& h, const InVector& solver_inputs,
                                   const InVector& solver_multipliers, OutVector& solver_values,
                                   OutVector& solver_gradient, KktMatrix& kkt_values,
                                   IndexVector& kkt_locations, IndexVector& lock_map,
                                   ColumnLocks& column_locks, const BatchIndexData& d) {
  for_each_jacobian(
      h, solver_inputs, solver_values, &solver_gradient, d,
      [&](int i, const double* value, const double* J) {
        write_value_gradient(solver_multipliers, solver_values, solver_gradient, d, i, value, J);
        scatter_jacobian(kkt_of(kkt_values, kkt_locations, d, i), J, lock_map, column_locks, d, i);
      });
}

void batch_second_order(const Harmonics& h, const InVector& solver_inputs,
                        const InVector& solver_multipliers, OutVector& solver_values,
                        OutVector& solver_gradient, KktMatrix& kkt_values,
                        IndexVector& kkt_locations, IndexVector& lock_map,
                        ColumnLocks& column_locks, const BatchIndexData& d) {
  int i = 0;
  for (; i + kLanes <= d.application_count; i += kLanes) {
    LanePack position[3], lambda[3];
    gather_lanes(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    TaylorJet<3, LanePack> U;
    if (!expand_potential_lanes<3>(h, position, U)) break;
    gather_lanes(solver_multipliers, d.output_index_lists, d.outputs_contiguous, i, lambda);
    const auto r = velmora::read_adjoint(U, lambda);
    double value[kLanes][3], G[kLanes][3], J[kLanes][9], H[kLanes][9];
    split_lanes<3>(r.value, value);
    split_lanes<3>(r.gradient, G);
    split_lanes<9>(r.jacobian, J);
    split_lanes<9>(r.hessian, H);
    for (int l = 0; l < kLanes; ++l) {
      double* V = block(solver_values, d.value_offsets[i + l]);
      double* Gi = block(solver_gradient, d.gradient_offsets[i + l]);
      for (int k = 0; k < 3; ++k) {
        V[k] = value[l][k];
        Gi[k] = G[l][k];
      }
      scatter_jacobian_and_hessian(kkt_of(kkt_values, kkt_locations, d, i + l), J[l], H[l],
                                   lock_map, column_locks, d, i + l);
    }
  }
  for (; i < d.application_count; ++i) {
    double position[3], lambda[3], J[9] = {}, H[9] = {};
    gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    gather(solver_multipliers, d.output_index_lists, d.outputs_contiguous, i, lambda);
    double* V = block(solver_values, d.value_offsets[i]);
    double* G = block(solver_gradient, d.gradient_offsets[i]);
    clear(V);
    clear(G);
    evaluate_adjoint(h, position, V, ColumnMajorView<double>{J, 3}, G,
                     ColumnMajorView<double>{H, 3}, lambda);
    scatter_jacobian_and_hessian(kkt_of(kkt_values, kkt_locations, d, i), J, H, lock_map,
                                 column_locks, d, i);
  }
}

// Emits application i's (row, column) pairs column by column: the Hessian's
// lower triangle (rows I_c..I_2), then the Jacobian column (rows
// row_offset + O_0..O_{outputs-1}); with both flags that is the combined layout
// above (outputs = 3) or the potential's (outputs = 1).
void kkt_pattern(IndexVector& pattern_rows, IndexVector& pattern_cols, int& next_entry,
                 int row_offset, bool with_jacobian, bool with_hessian, BatchIndexData& d,
                 int outputs) {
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
        for (int r = 0; r < outputs; ++r) emit(row_offset + d.output_index_lists(r, i), column);
      }
    }
  }
}

// Entries per application: the dense outputs x 3 Jacobian, the lower triangle
// of the symmetric 3 x 3 adjoint Hessian.
int kkt_entry_count(bool with_jacobian, bool with_hessian, int outputs) {
  return (with_jacobian ? 3 * outputs : 0) + (with_hessian ? 6 : 0);
}

// ---------------------------------------------------------------------------
// The potential (host/potential_operations.hpp has the layout): one
// application at a time, in order, through the scalar evaluations.

namespace {

constexpr int kPotentialHessianPosition[3] = {0, 4, 7};
constexpr int kPotentialJacobianPosition[3] = {3, 6, 8};

// Application i's output row O0 and multiplier: one entry, contiguous or not.
double potential_multiplier(const InVector& solver_multipliers, const BatchIndexData& d, int i) {
  return solver_multipliers[d.output_index_lists(0, i)];
}

// Column by column: the Hessian's rows c..2 (when given) under the column's
// lock, then the Jacobian's entry, under it too unless rows never clash.
void scatter_potential(const Kkt& kkt, const double* row, const double* H,
                       const IndexVector& lock_map, ColumnLocks& column_locks,
                       const BatchIndexData& d, int i) {
  for (int c = 0; c < 3; ++c) {
    std::unique_lock<std::mutex> guard;
    if (H != nullptr || !d.jacobian_lock_free)
      guard = lock_column(lock_map, column_locks, d.input_index_lists(c, i));
    if (H != nullptr) {
      for (int r = c; r < 3; ++r) kkt.add(kPotentialHessianPosition[c] + (r - c), H[r + 3 * c]);
      if (d.jacobian_lock_free && guard.owns_lock()) guard.unlock();
    }
    kkt.add(kPotentialJacobianPosition[c], row[c]);
  }
}

// Every application's value and row, handed in order to use(i, value, row);
// V (and G when given) cleared first, so that a rejected application leaves
// them zero.
template <class Use>
void for_each_potential_row(const PotentialField& f, const InVector& solver_inputs,
                            OutVector& solver_values, OutVector* solver_gradient,
                            const BatchIndexData& d, Use use) {
  for (int i = 0; i < d.application_count; ++i) {
    double position[3], value[1], row[3];
    gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    block(solver_values, d.value_offsets[i])[0] = 0.0;
    if (solver_gradient) clear(block(*solver_gradient, d.gradient_offsets[i]));
    evaluate_jacobian(f, position, value, ColumnMajorView<double>{row, 1});
    use(i, value[0], row);
  }
}

// V = U and G_c = lambda dU/dx_c (one rounded product each).
void write_potential_value_gradient(const InVector& solver_multipliers, OutVector& solver_values,
                                    OutVector& solver_gradient, const BatchIndexData& d, int i,
                                    double value, const double* row) {
  const double lambda = potential_multiplier(solver_multipliers, d, i);
  block(solver_values, d.value_offsets[i])[0] = value;
  double* G = block(solver_gradient, d.gradient_offsets[i]);
  for (int c = 0; c < 3; ++c) G[c] = lambda * row[c];
}

}  // namespace

void batch_value(const PotentialField& f, const InVector& solver_inputs, OutVector& solver_values,
                 const BatchIndexData& d) {
  for (int i = 0; i < d.application_count; ++i) {
    double position[3], value[1];
    gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    double* V = block(solver_values, d.value_offsets[i]);
    V[0] = 0.0;
    evaluate(f, position, value);
    V[0] = value[0];
  }
}

void batch_value_gradient(const PotentialField& f, const InVector& solver_inputs,
                          const InVector& solver_multipliers, OutVector& solver_values,
                          OutVector& solver_gradient, const BatchIndexData& d) {
  for_each_potential_row(f, solver_inputs, solver_values, &solver_gradient, d,
                         [&](int i, double value, const double* row) {
                           write_potential_value_gradient(solver_multipliers, solver_values,
                                                          solver_gradient, d, i, value, row);
                         });
}

void batch_value_jacobian(const PotentialField& f, const InVector& solver_inputs,
                          OutVector& solver_values, KktMatrix& kkt_values,
                          IndexVector& kkt_locations, IndexVector& lock_map,
                          ColumnLocks& column_locks, const BatchIndexData& d) {
  for_each_potential_row(f, solver_inputs, solver_values, nullptr, d,
                         [&](int i, double value, const double* row) {
                           block(solver_values, d.value_offsets[i])[0] = value;
                           scatter_potential(kkt_of(kkt_values, kkt_locations, d, i), row, nullptr,
                                             lock_map, column_locks, d, i);
                         });
}

void batch_value_jacobian_gradient(const PotentialField& f, const InVector& solver_inputs,
                                   const InVector& solver_multipliers, OutVector& solver_values,
                                   OutVector& solver_gradient, KktMatrix& kkt_values,
                                   IndexVector& kkt_locations, IndexVector& lock_map,
                                   ColumnLocks& column_locks, const BatchIndexData& d) {
  for_each_potential_row(f, solver_inputs, solver_values, &solver_gradient, d,
                         [&](int i, double value, const double* row) {
                           write_potential_value_gradient(solver_multipliers, solver_values,
                                                          solver_gradient, d, i, value, row);
                           scatter_potential(kkt_of(kkt_values, kkt_locations, d, i), row, nullptr,
                                             lock_map, column_locks, d, i);
                         });
}

void batch_second_order(const PotentialField& f, const InVector& solver_inputs,
                        const InVector& solver_multipliers, OutVector& solver_values,
                        OutVector& solver_gradient, KktMatrix& kkt_values,
                        IndexVector& kkt_locations, IndexVector& lock_map,
                        ColumnLocks& column_locks, const BatchIndexData& d) {
  for (int i = 0; i < d.application_count; ++i) {
    double position[3], value[1], row[3] = {}, G[3] = {}, H[9] = {};
    gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    const double lambda[1] = {potential_multiplier(solver_multipliers, d, i)};
    double* V = block(solver_values, d.value_offsets[i]);
    double* Gi = block(solver_gradient, d.gradient_offsets[i]);
    V[0] = 0.0;
    clear(Gi);
    evaluate_adjoint(f, position, value, ColumnMajorView<double>{row, 1}, G,
                     ColumnMajorView<double>{H, 3}, lambda);
    V[0] = value[0];
    for (int c = 0; c < 3; ++c) Gi[c] = G[c];
    scatter_potential(kkt_of(kkt_values, kkt_locations, d, i), row, H, lock_map, column_locks, d,
                      i);
  }
}

}  // namespace velmora::host
