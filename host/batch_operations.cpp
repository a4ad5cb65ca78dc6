// Batched solver operations: one record applied at many places of a solver's
// problem, described by ASSET's index record; written once over the record's
// output kind (R output rows: 3 for the acceleration, 1 for the potential).
//
// Application i reads its position from the variable vector X at I0, I1, I2
// (column i of input_index_lists; I0, I0 + 1, I0 + 2 when inputs_contiguous[i]
// is 1), its R multipliers from L at O0..O(R-1) likewise, writes its R values
// at value_offsets[i] and its adjoint gradient G (3) at gradient_offsets[i],
// and adds its derivatives into the KKT value array at the positions
// kkt_locations[kkt_start[i] + p], p in this layout: per input column c, the
// adjoint Hessian's rows c..2, then the Jacobian's column J(0..R-1, c). For
// the acceleration (R = 3):
//
//   p      0      1      2      3      4      5      6      7      8 ...
//   entry  H(0,0) H(1,0) H(2,0) J(0,0) J(1,0) J(2,0) H(1,1) H(2,1) J(0,1) ...
//   p      9      10     11     12     13     14
//   entry  J(1,1) J(2,1) H(2,2) J(0,2) J(1,2) J(2,2)
//
// and for the potential (R = 1):
//
//   p      0      1      2      3      4      5      6      7      8
//   entry  H(0,0) H(1,0) H(2,0) J(0,0) H(1,1) H(2,1) J(0,1) H(2,2) J(0,2)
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
// each lane gives the bits of the scalar evaluation), and then written and
// scattered one after the other in application order, so every addition
// happens as it would one by one. A group that cannot go packed (a position
// is rejected, or runs the high-degree series) goes one by one, which
// completes the applications before a rejected one and stops there.

#include <mutex>

#include "gravity/evaluation.hpp"
#include "host/operations.hpp"

namespace velmora::host {
namespace {

// Where the layout puts column c's first Hessian entry H(c, c) and its
// Jacobian column, for R output rows.
template <int R>
constexpr int hessian_position(int c) {
  int p = 0;
  for (int k = 0; k < c; ++k) p += (3 - k) + R;
  return p;
}

template <int R>
constexpr int jacobian_position(int c) {
  return hessian_position<R>(c) + (3 - c);
}

// Count entries of `source` for one application: the neighbours of index 0
// when the contiguous flag is set (the list keeps its own I1, I2 for locks
// and the pattern), otherwise the listed indices.
template <int Count = 3>
void gather(const InVector& source, const Eigen::MatrixXi& index_lists,
            const Eigen::VectorXi& contiguous, int i, double* out) {
  const int first = index_lists(0, i);
  if (contiguous[i] == 1) {
    for (int r = 0; r < Count; ++r) out[r] = source[first + r];
  } else {
    for (int r = 0; r < Count; ++r) out[r] = source[index_lists(r, i)];
  }
}

// The same entries for applications first .. first + 3, one lane each.
template <int Count = 3>
void gather_packets(const InVector& source, const Eigen::MatrixXi& index_lists,
                    const Eigen::VectorXi& contiguous, int first, LanePack* out) {
  alignas(32) double lanes[Count][kLaneCount];
  for (int l = 0; l < kLaneCount; ++l) {
    double entries[Count];
    gather<Count>(source, index_lists, contiguous, first + l, entries);
    for (int r = 0; r < Count; ++r) lanes[r][l] = entries[r];
  }
  for (int r = 0; r < Count; ++r) out[r] = LanePack::load(lanes[r]);
}

// Packed outputs taken apart: element k of lane l at out[l][k].
template <int Count>
void split_lanes(const LanePack* packed, double (*out)[Count]) {
  for (int k = 0; k < Count; ++k) {
    alignas(32) double lanes[kLaneCount];
    packed[k].store(lanes);
    for (int l = 0; l < kLaneCount; ++l) out[l][k] = lanes[l];
  }
}

double* block(OutVector& vector, int offset) { return vector.data() + offset; }

template <int Count>
void clear(double* b) {
  for (int r = 0; r < Count; ++r) b[r] = 0.0;
}

template <int Count>
void copy(const double* from, double* to) {
  for (int r = 0; r < Count; ++r) to[r] = from[r];
}

// The lock guarding variable column `variable`, or none.
std::unique_lock<std::mutex> lock_column(const IndexVector& lock_map, ColumnLocks& column_locks,
                                         int variable) {
  const int m = lock_map[variable];
  if (m == -1) return {};
  return std::unique_lock<std::mutex>(column_locks[m]);
}

// Where application i's derivatives go: add(p, v) adds v at position p of the
// layout above.
template <int R>
struct Kkt {
  double* values;        // the KKT matrix's stored values
  const int* locations;  // kkt_locations
  int start;             // kkt_start[i]

  void add(int p, double v) const { values[locations[start + p]] += v; }
  void add_jacobian_column(const double* J, int c) const {
    for (int r = 0; r < R; ++r) add(jacobian_position<R>(c) + r, J[r + R * c]);
  }
  void add_hessian_column(const double* H, int c) const {
    for (int r = c; r < 3; ++r) add(hessian_position<R>(c) + (r - c), H[r + 3 * c]);
  }
};

// One application's place in the solver's vectors and the KKT matrix.
struct Solver {
  const InVector& inputs;
  const InVector* multipliers;
  OutVector& values;
  OutVector* gradient;
  KktMatrix* kkt_values;
  const IndexVector* kkt_locations;
  const IndexVector* lock_map;
  ColumnLocks* column_locks;
  const BatchIndexData& d;

  template <int R>
  Kkt<R> kkt(int i) const {
    return Kkt<R>{kkt_values->valuePtr(), kkt_locations->data(), d.kkt_start[i]};
  }
  std::unique_lock<std::mutex> lock(int i, int c) const {
    return lock_column(*lock_map, *column_locks, d.input_index_lists(c, i));
  }
};

// J's columns, each under its column's lock unless the host says Jacobian
// rows never clash.
template <int R>
void scatter_jacobian(const Solver& s, int i, const double* J) {
  const Kkt<R> kkt = s.kkt<R>(i);
  for (int c = 0; c < 3; ++c) {
    std::unique_lock<std::mutex> guard;
    if (!s.d.jacobian_lock_free) guard = s.lock(i, c);
    kkt.add_jacobian_column(J, c);
  }
}

// Per column, the Hessian entries always under the column's lock (several
// applications share variables), J's column under it too unless Jacobian rows
// never clash.
template <int R>
void scatter_jacobian_and_hessian(const Solver& s, int i, const double* J, const double* H) {
  const Kkt<R> kkt = s.kkt<R>(i);
  for (int c = 0; c < 3; ++c) {
    std::unique_lock<std::mutex> guard = s.lock(i, c);
    kkt.add_hessian_column(H, c);
    if (s.d.jacobian_lock_free && guard.owns_lock()) guard.unlock();
    kkt.add_jacobian_column(J, c);
  }
}

// Application i's values and G = J^T lambda, with separate products and sums
// in row order.
template <int R>
void write_value_gradient(const Solver& s, int i, const double* value, const double* J) {
  double lambda[R];
  gather<R>(*s.multipliers, s.d.output_index_lists, s.d.outputs_contiguous, i, lambda);
  copy<R>(value, block(s.values, s.d.value_offsets[i]));
  double* G = block(*s.gradient, s.d.gradient_offsets[i]);
  for (int c = 0; c < 3; ++c) {
    double g = lambda[0] * J[0 + R * c];
    for (int r = 1; r < R; ++r) g = g + lambda[r] * J[r + R * c];
    G[c] = g;
  }
}

// Every application in order, four at a time: `packed(first)` evaluates four
// applications side by side and hands them on, or returns false having done
// nothing; then `one(i)` takes each of the four, and every application left
// over.
template <class Packed, class One>
void in_groups_of_four(int count, int first, Packed packed, One one) {
  int i = first;
  for (; i + kLaneCount <= count; i += kLaneCount) {
    if (packed(i)) continue;
    for (int l = 0; l < kLaneCount; ++l) one(i + l);
  }
  for (; i < count; ++i) one(i);
}

// Every application's value and Jacobian, handed in order to
// use(i, value, J). One by one, V (and G, when the operation writes one) is
// cleared first, so that a rejected application leaves them zero.
template <class Record, class Use>
void for_each_jacobian(const Record& record, const Solver& s, Use use) {
  using Kind = KindOf<Record>;
  constexpr int R = Kind::kRows;
  const BatchIndexData& d = s.d;
  in_groups_of_four(
      d.application_count, 0,
      [&](int first) {
        LanePack position[3];
        gather_packets(s.inputs, d.input_index_lists, d.inputs_contiguous, first, position);
        TaylorJet<kJacobianJet<Kind>, LanePack> U;
        if (!expand_potential_lanes(coefficients(record), position, U)) return false;
        Readout<Kind, LanePack> r;
        read_jacobian(U, r);
        double value[kLaneCount][R], J[kLaneCount][3 * R];
        split_lanes<R>(r.value, value);
        split_lanes<3 * R>(r.jacobian, J);
        for (int l = 0; l < kLaneCount; ++l) use(first + l, value[l], J[l]);
        return true;
      },
      [&](int i) {
        double position[3], value[R], J[3 * R];
        gather(s.inputs, d.input_index_lists, d.inputs_contiguous, i, position);
        clear<R>(block(s.values, d.value_offsets[i]));
        if (s.gradient) clear<3>(block(*s.gradient, d.gradient_offsets[i]));
        evaluate_jacobian(record, position, value, ColumnMajorView<double>{J, R});
        use(i, value, J);
      });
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

template <class Record>
void batch_value(const Record& record, const InVector& solver_inputs, OutVector& solver_values,
                 const BatchIndexData& d) {
  using Kind = KindOf<Record>;
  constexpr int R = Kind::kRows;
  static_assert(kValueJet<Kind> == 1, "the eight-lane series is of jet degree 1");
  const Harmonics& h = coefficients(record);
  const auto write_four = [&](const TaylorJet<1, LanePack>& U, int first) {
    Readout<Kind, LanePack> r;
    read_value(U, r);
    double value[kLaneCount][R];
    split_lanes<R>(r.value, value);
    for (int l = 0; l < kLaneCount; ++l)
      copy<R>(value[l], block(solver_values, d.value_offsets[first + l]));
  };
  const auto four = [&](int first) {
    LanePack position[3];
    gather_packets(solver_inputs, d.input_index_lists, d.inputs_contiguous, first, position);
    TaylorJet<1, LanePack> U;
    if (!expand_potential_lanes(h, position, U)) return false;
    write_four(U, first);
    return true;
  };
  const auto one = [&](int i) {
    double position[3], value[R];
    gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    double* V = block(solver_values, d.value_offsets[i]);
    clear<R>(V);
    evaluate(record, position, value);
    copy<R>(value, V);
  };
  // Eight at a time; a group of eight that cannot go packed goes as two of four.
  int i = 0;
  for (; i + 2 * kLaneCount <= d.application_count; i += 2 * kLaneCount) {
    LanePack position[6];
    gather_packets(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
    gather_packets(solver_inputs, d.input_index_lists, d.inputs_contiguous, i + kLaneCount,
                   position + 3);
    TaylorJet<1, LanePack> U[2];
    if (expand_potential_eight_lanes(h, position, U)) {
      write_four(U[0], i);
      write_four(U[1], i + kLaneCount);
      continue;
    }
    for (const int first : {i, i + kLaneCount}) {
      if (four(first)) continue;
      for (int l = 0; l < kLaneCount; ++l) one(first + l);
    }
  }
  in_groups_of_four(d.application_count, i, four, one);
}

template <class Record>
void batch_value_gradient(const Record& record, const InVector& solver_inputs,
                          const InVector& solver_multipliers, OutVector& solver_values,
                          OutVector& solver_gradient, const BatchIndexData& d) {
  constexpr int R = KindOf<Record>::kRows;
  const Solver s{solver_inputs,
                 &solver_multipliers,
                 solver_values,
                 &solver_gradient,
                 nullptr,
                 nullptr,
                 nullptr,
                 nullptr,
                 d};
  for_each_jacobian(record, s, [&](int i, const double* value, const double* J) {
    write_value_gradient<R>(s, i, value, J);
  });
}

template <class Record>
void batch_value_jacobian(const Record& record, const InVector& solver_inputs,
                          OutVector& solver_values, KktMatrix& kkt_values,
                          IndexVector& kkt_locations, IndexVector& lock_map,
                          ColumnLocks& column_locks, const BatchIndexData& d) {
  constexpr int R = KindOf<Record>::kRows;
  const Solver s{solver_inputs,  nullptr,   solver_values, nullptr, &kkt_values,
                 &kkt_locations, &lock_map, &column_locks, d};
  for_each_jacobian(record, s, [&](int i, const double* value, const double* J) {
    copy<R>(value, block(solver_values, d.value_offsets[i]));
    scatter_jacobian<R>(s, i, J);
  });
}

template <class Record>
void batch_value_jacobian_gradient(const Record& record, const InVector& solver_inputs,
                                   const InVector& solver_multipliers, OutVector& solver_values,
                                   OutVector& solver_gradient, KktMatrix& kkt_values,
                                   IndexVector& kkt_locations, IndexVector& lock_map,
                                   ColumnLocks& column_locks, const BatchIndexData& d) {
  constexpr int R = KindOf<Record>::kRows;
  const Solver s{solver_inputs,    &solver_multipliers, solver_values,
                 &solver_gradient, &kkt_values,         &kkt_locations,
                 &lock_map,        &column_locks,       d};
  for_each_jacobian(record, s, [&](int i, const double* value, const double* J) {
    write_value_gradient<R>(s, i, value, J);
    scatter_jacobian<R>(s, i, J);
  });
}

template <class Record>
void batch_second_order(const Record& record, const InVector& solver_inputs,
                        const InVector& solver_multipliers, OutVector& solver_values,
                        OutVector& solver_gradient, KktMatrix& kkt_values,
                        IndexVector& kkt_locations, IndexVector& lock_map,
                        ColumnLocks& column_locks, const BatchIndexData& d) {
  using Kind = KindOf<Record>;
  constexpr int R = Kind::kRows;
  const Solver s{solver_inputs,    &solver_multipliers, solver_values,
                 &solver_gradient, &kkt_values,         &kkt_locations,
                 &lock_map,        &column_locks,       d};
  in_groups_of_four(
      d.application_count, 0,
      [&](int first) {
        LanePack position[3], lambda[R];
        gather_packets(solver_inputs, d.input_index_lists, d.inputs_contiguous, first, position);
        TaylorJet<kAdjointJet<Kind>, LanePack> U;
        if (!expand_potential_lanes(coefficients(record), position, U)) return false;
        gather_packets<R>(solver_multipliers, d.output_index_lists, d.outputs_contiguous, first,
                          lambda);
        Readout<Kind, LanePack> r;
        read_adjoint(U, lambda, r);
        double value[kLaneCount][R], G[kLaneCount][3], J[kLaneCount][3 * R], H[kLaneCount][9];
        split_lanes<R>(r.value, value);
        split_lanes<3>(r.gradient, G);
        split_lanes<3 * R>(r.jacobian, J);
        split_lanes<9>(r.hessian, H);
        for (int l = 0; l < kLaneCount; ++l) {
          copy<R>(value[l], block(solver_values, d.value_offsets[first + l]));
          copy<3>(G[l], block(solver_gradient, d.gradient_offsets[first + l]));
          scatter_jacobian_and_hessian<R>(s, first + l, J[l], H[l]);
        }
        return true;
      },
      [&](int i) {
        double position[3], lambda[R], value[R], J[3 * R] = {}, G[3], H[9] = {};
        gather(solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
        gather<R>(solver_multipliers, d.output_index_lists, d.outputs_contiguous, i, lambda);
        double* Vi = block(solver_values, d.value_offsets[i]);
        double* Gi = block(solver_gradient, d.gradient_offsets[i]);
        clear<R>(Vi);
        clear<3>(Gi);
        evaluate_adjoint(record, position, value, ColumnMajorView<double>{J, R}, G,
                         ColumnMajorView<double>{H, 3}, lambda);
        copy<R>(value, Vi);
        copy<3>(G, Gi);
        scatter_jacobian_and_hessian<R>(s, i, J, H);
      });
}

// Emits application i's (row, column) pairs column by column: the Hessian's
// lower triangle (rows I_c..I_2), then the Jacobian column (rows
// row_offset + O_0..O_{outputs-1}); with both flags that is the layout above.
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

#define VELMORA_BATCH_OPERATIONS(Record)                                                          \
  template void batch_value(const Record&, const InVector&, OutVector&, const BatchIndexData&);   \
  template void batch_value_gradient(const Record&, const InVector&, const InVector&, OutVector&, \
                                     OutVector&, const BatchIndexData&);                          \
  template void batch_value_jacobian(const Record&, const InVector&, OutVector&, KktMatrix&,      \
                                     IndexVector&, IndexVector&, ColumnLocks&,                    \
                                     const BatchIndexData&);                                      \
  template void batch_value_jacobian_gradient(const Record&, const InVector&, const InVector&,    \
                                              OutVector&, OutVector&, KktMatrix&, IndexVector&,   \
                                              IndexVector&, ColumnLocks&, const BatchIndexData&); \
  template void batch_second_order(const Record&, const InVector&, const InVector&, OutVector&,   \
                                   OutVector&, KktMatrix&, IndexVector&, IndexVector&,            \
                                   ColumnLocks&, const BatchIndexData&);
VELMORA_EACH_RECORD(VELMORA_BATCH_OPERATIONS)
#undef VELMORA_BATCH_OPERATIONS

}  // namespace velmora::host
