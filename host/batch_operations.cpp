// Batched solver operations: one record applied at many places of a solver's
// problem, described by ASSET's index record; written once over the record's
// output kind (R output rows: 3 for the acceleration, 1 for the potential).
//
// Application i reads its N inputs (the position, and for a field in a frame
// the time: N = 4) from the variable vector X at I0..I(N-1) (column i of
// input_index_lists; I0, I0 + 1, ... when inputs_contiguous[i] is 1), its R
// multipliers from L at O0..O(R-1) likewise, writes its R values at
// value_offsets[i] and its adjoint gradient G (N) at gradient_offsets[i], and
// adds its derivatives into the KKT value array at the positions
// kkt_locations[kkt_start[i] + p], p in this layout: per input column c, the
// adjoint Hessian's rows c..N-1, then the Jacobian's column J(0..R-1, c). For
// the acceleration (R = 3, N = 3):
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
#include <type_traits>

#include "frames/frame_evaluation.hpp"
#include "gravity/evaluation.hpp"
#include "host/operations.hpp"

namespace velmora::host {
namespace {

// Where the layout puts column c's first Hessian entry H(c, c) and its
// Jacobian column, for R output rows and N inputs.
template <int R, int N>
constexpr int hessian_position(int c) {
  int p = 0;
  for (int k = 0; k < c; ++k) p += (N - k) + R;
  return p;
}

template <int R, int N>
constexpr int jacobian_position(int c) {
  return hessian_position<R, N>(c) + (N - c);
}

template <class Record>
constexpr bool kInFrame = std::is_same_v<Record, frames::FieldInFrame>;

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

// Packed outputs taken apart: element k of lane l to part(l)[k].
template <int Count, class Part>
void split_lanes(const LanePack* packed, Part part) {
  for (int k = 0; k < Count; ++k) {
    alignas(32) double lanes[kLaneCount];
    packed[k].store(lanes);
    for (int l = 0; l < kLaneCount; ++l) part(l)[k] = lanes[l];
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
template <int R, int N>
struct Kkt {
  double* values;        // the KKT matrix's stored values
  const int* locations;  // kkt_locations
  int start;             // kkt_start[i]

  void add(int p, double v) const { values[locations[start + p]] += v; }
  void add_jacobian_column(const double* J, int c) const {
    for (int r = 0; r < R; ++r) add(jacobian_position<R, N>(c) + r, J[r + R * c]);
  }
  void add_hessian_column(const double* H, int c) const {
    for (int r = c; r < N; ++r) add(hessian_position<R, N>(c) + (r - c), H[r + N * c]);
  }
};

// Where application i's derivatives go, and the lock of its input column c.
template <int R, int N>
Kkt<R, N> kkt_of(const BatchCall& s, int i) {
  return Kkt<R, N>{s.kkt_values->valuePtr(), s.kkt_locations->data(), s.index_data.kkt_start[i]};
}

std::unique_lock<std::mutex> lock_of(const BatchCall& s, int i, int c) {
  return lock_column(*s.lock_map, *s.column_locks, s.index_data.input_index_lists(c, i));
}

// J's columns, each under its column's lock unless the host says Jacobian
// rows never clash.
template <int R, int N>
void scatter_jacobian(const BatchCall& s, int i, const double* J) {
  const Kkt<R, N> kkt = kkt_of<R, N>(s, i);
  for (int c = 0; c < N; ++c) {
    std::unique_lock<std::mutex> guard;
    if (!s.index_data.jacobian_lock_free) guard = lock_of(s, i, c);
    kkt.add_jacobian_column(J, c);
  }
}

// Per column, the Hessian entries always under the column's lock (several
// applications share variables), J's column under it too unless Jacobian rows
// never clash.
template <int R, int N>
void scatter_jacobian_and_hessian(const BatchCall& s, int i, const double* J, const double* H) {
  const Kkt<R, N> kkt = kkt_of<R, N>(s, i);
  for (int c = 0; c < N; ++c) {
    std::unique_lock<std::mutex> guard = lock_of(s, i, c);
    kkt.add_hessian_column(H, c);
    if (s.index_data.jacobian_lock_free && guard.owns_lock()) guard.unlock();
    kkt.add_jacobian_column(J, c);
  }
}

// Application i's values and G = J^T lambda, with separate products and sums
// in row order.
template <int R, int N>
void write_value_gradient(const BatchCall& s, int i, const double* value, const double* J) {
  double lambda[R];
  gather<R>(*s.solver_multipliers, s.index_data.output_index_lists, s.index_data.outputs_contiguous,
            i, lambda);
  copy<R>(value, block(s.solver_values, s.index_data.value_offsets[i]));
  double* G = block(*s.solver_gradient, s.index_data.gradient_offsets[i]);
  for (int c = 0; c < N; ++c) {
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

// Applications first .. first + 3 evaluated side by side into each[], or
// false, having done nothing.
template <bool Adjoint, class Record, class One>
bool four_readouts(const Record& record, const BatchCall& s, int first, One* each) {
  using Kind = KindOf<Record>;
  constexpr int R = Kind::kRows;
  constexpr int D = Adjoint ? kAdjointJet<Kind> : kJacobianJet<Kind>;
  const BatchIndexData& d = s.index_data;
  LanePack position[3];
  gather_packets(s.solver_inputs, d.input_index_lists, d.inputs_contiguous, first, position);
  TaylorJet<D, LanePack> U;
  if (!expand_potential_lanes(coefficients(record), position, U)) return false;
  Readout<Kind, LanePack> r;
  if constexpr (Adjoint) {
    LanePack lambda[R];
    gather_packets<R>(*s.solver_multipliers, d.output_index_lists, d.outputs_contiguous, first,
                      lambda);
    read_adjoint(U, lambda, r);
    split_lanes<3>(r.gradient, [&](int l) { return each[l].gradient; });
    split_lanes<9>(r.hessian, [&](int l) { return each[l].hessian; });
  } else {
    read_jacobian(U, r);
  }
  split_lanes<R>(r.value, [&](int l) { return each[l].value; });
  split_lanes<3 * R>(r.jacobian, [&](int l) { return each[l].jacobian; });
  return true;
}

template <bool Adjoint>
bool four_readouts(const frames::FieldInFrame& f, const BatchCall& s, int first,
                   frames::FrameReadout* each) {
  constexpr int N = frames::kFrameInputs;
  const BatchIndexData& d = s.index_data;
  double input[N][kLaneCount], lambda[3][kLaneCount];
  for (int l = 0; l < kLaneCount; ++l) {
    double one[N], m[3];
    gather<N>(s.solver_inputs, d.input_index_lists, d.inputs_contiguous, first + l, one);
    for (int r = 0; r < N; ++r) input[r][l] = one[r];
    if constexpr (Adjoint) {
      gather<3>(*s.solver_multipliers, d.output_index_lists, d.outputs_contiguous, first + l, m);
      for (int r = 0; r < 3; ++r) lambda[r][l] = m[r];
    }
  }
  return frames::evaluate_in_frame_lanes < Adjoint ? 2 : 1 > (f, input, lambda, each);
}

// Every application's readout, handed in order to use(i, r): value and
// Jacobian, and with `Adjoint` the adjoint gradient and Hessian for the
// application's multipliers. One by one, V (and G, when the operation writes
// one) is cleared first, so that a rejected application leaves them zero.
template <bool Adjoint, class Record, class Use>
void for_each_readout(const Record& record, const BatchCall& s, bool writes_gradient, Use use) {
  using One = typename ReadoutOf<Record>::type;
  constexpr int R = kOutputSize<Record>;
  constexpr int N = kInputCount<Record>;
  const BatchIndexData& d = s.index_data;
  in_groups_of_four(
      d.application_count, 0,
      [&](int first) {
        One each[kLaneCount];
        if (!four_readouts<Adjoint>(record, s, first, each)) return false;
        for (int l = 0; l < kLaneCount; ++l) use(first + l, each[l]);
        return true;
      },
      [&](int i) {
        double input[N];
        gather<N>(s.solver_inputs, d.input_index_lists, d.inputs_contiguous, i, input);
        clear<R>(block(s.solver_values, d.value_offsets[i]));
        if (writes_gradient) clear<N>(block(*s.solver_gradient, d.gradient_offsets[i]));
        One r;
        if constexpr (Adjoint) {
          double lambda[R];
          gather<R>(*s.solver_multipliers, d.output_index_lists, d.outputs_contiguous, i, lambda);
          evaluate_adjoint(record, input, r.value, ColumnMajorView<double>{r.jacobian, R},
                           r.gradient, ColumnMajorView<double>{r.hessian, N}, lambda);
        } else {
          evaluate_jacobian(record, input, r.value, ColumnMajorView<double>{r.jacobian, R});
        }
        use(i, r);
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

// The values of a field in a frame, four at a time or one by one.
void values_in_frame(const frames::FieldInFrame& f, const BatchCall& s) {
  constexpr int N = frames::kFrameInputs;
  const BatchIndexData& d = s.index_data;
  in_groups_of_four(
      d.application_count, 0,
      [&](int first) {
        double input[N][kLaneCount];
        for (int l = 0; l < kLaneCount; ++l) {
          double one[N];
          gather<N>(s.solver_inputs, d.input_index_lists, d.inputs_contiguous, first + l, one);
          for (int r = 0; r < N; ++r) input[r][l] = one[r];
        }
        frames::FrameReadout each[kLaneCount];
        if (!frames::evaluate_in_frame_lanes<0>(f, input, nullptr, each)) return false;
        for (int l = 0; l < kLaneCount; ++l)
          copy<3>(each[l].value, block(s.solver_values, d.value_offsets[first + l]));
        return true;
      },
      [&](int i) {
        double input[N], value[3];
        gather<N>(s.solver_inputs, d.input_index_lists, d.inputs_contiguous, i, input);
        double* V = block(s.solver_values, d.value_offsets[i]);
        clear<3>(V);
        evaluate(f, input, value);
        copy<3>(value, V);
      });
}

}  // namespace

template <class Record>
void batch_value(const Record& record, const BatchCall& s) {
  if constexpr (kInFrame<Record>) {
    values_in_frame(record, s);
  } else {
    using Kind = KindOf<Record>;
    constexpr int R = Kind::kRows;
    static_assert(kValueJet<Kind> == 1, "the eight-lane series is of jet degree 1");
    const Harmonics& h = coefficients(record);
    const BatchIndexData& d = s.index_data;
    const auto write_four = [&](const TaylorJet<1, LanePack>& U, int first) {
      Readout<Kind, LanePack> r;
      read_value(U, r);
      split_lanes<R>(r.value,
                     [&](int l) { return block(s.solver_values, d.value_offsets[first + l]); });
    };
    const auto four = [&](int first) {
      LanePack position[3];
      gather_packets(s.solver_inputs, d.input_index_lists, d.inputs_contiguous, first, position);
      TaylorJet<1, LanePack> U;
      if (!expand_potential_lanes(h, position, U)) return false;
      write_four(U, first);
      return true;
    };
    const auto one = [&](int i) {
      double position[3], value[R];
      gather(s.solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
      double* V = block(s.solver_values, d.value_offsets[i]);
      clear<R>(V);
      evaluate(record, position, value);
      copy<R>(value, V);
    };
    // Eight at a time; a group of eight that cannot go packed goes as two of four.
    int i = 0;
    for (; i + 2 * kLaneCount <= d.application_count; i += 2 * kLaneCount) {
      LanePack position[6];
      gather_packets(s.solver_inputs, d.input_index_lists, d.inputs_contiguous, i, position);
      gather_packets(s.solver_inputs, d.input_index_lists, d.inputs_contiguous, i + kLaneCount,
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
}

template <class Record>
void batch_value_gradient(const Record& record, const BatchCall& s) {
  constexpr int R = kOutputSize<Record>, N = kInputCount<Record>;
  for_each_readout<false>(record, s, true, [&](int i, const typename ReadoutOf<Record>::type& r) {
    write_value_gradient<R, N>(s, i, r.value, r.jacobian);
  });
}

template <class Record>
void batch_value_jacobian(const Record& record, const BatchCall& s) {
  constexpr int R = kOutputSize<Record>, N = kInputCount<Record>;
  for_each_readout<false>(record, s, false, [&](int i, const typename ReadoutOf<Record>::type& r) {
    copy<R>(r.value, block(s.solver_values, s.index_data.value_offsets[i]));
    scatter_jacobian<R, N>(s, i, r.jacobian);
  });
}

template <class Record>
void batch_value_jacobian_gradient(const Record& record, const BatchCall& s) {
  constexpr int R = kOutputSize<Record>, N = kInputCount<Record>;
  for_each_readout<false>(record, s, true, [&](int i, const typename ReadoutOf<Record>::type& r) {
    write_value_gradient<R, N>(s, i, r.value, r.jacobian);
    scatter_jacobian<R, N>(s, i, r.jacobian);
  });
}

template <class Record>
void batch_second_order(const Record& record, const BatchCall& s) {
  constexpr int R = kOutputSize<Record>, N = kInputCount<Record>;
  const BatchIndexData& d = s.index_data;
  for_each_readout<true>(record, s, true, [&](int i, const typename ReadoutOf<Record>::type& r) {
    copy<R>(r.value, block(s.solver_values, d.value_offsets[i]));
    copy<N>(r.gradient, block(*s.solver_gradient, d.gradient_offsets[i]));
    scatter_jacobian_and_hessian<R, N>(s, i, r.jacobian, r.hessian);
  });
}

// Emits application i's (row, column) pairs column by column: the Hessian's
// lower triangle (rows I_c..I_2), then the Jacobian column (rows
// row_offset + O_0..O_{outputs-1}); with both flags that is the layout above.
void kkt_pattern(IndexVector& pattern_rows, IndexVector& pattern_cols, int& next_entry,
                 int row_offset, bool with_jacobian, bool with_hessian, BatchIndexData& d,
                 int outputs, int inputs) {
  const int n = d.application_count;
  resize_kkt_start(d.kkt_start, n);
  for (int i = 0; i < n; ++i) {
    d.kkt_start[i] = next_entry;
    const auto emit = [&](int row, int column) {
      pattern_rows[next_entry] = row;
      pattern_cols[next_entry] = column;
      ++next_entry;
    };
    for (int c = 0; c < inputs; ++c) {
      const int column = d.input_index_lists(c, i);
      if (with_hessian) {
        for (int r = c; r < inputs; ++r) emit(d.input_index_lists(r, i), column);
      }
      if (with_jacobian) {
        for (int r = 0; r < outputs; ++r) emit(row_offset + d.output_index_lists(r, i), column);
      }
    }
  }
}

// Entries per application: the dense outputs x inputs Jacobian, the lower
// triangle of the symmetric inputs x inputs adjoint Hessian.
int kkt_entry_count(bool with_jacobian, bool with_hessian, int outputs, int inputs) {
  return (with_jacobian ? inputs * outputs : 0) + (with_hessian ? inputs * (inputs + 1) / 2 : 0);
}

#define VELMORA_BATCH_OPERATIONS(Record)                                        \
  template void batch_value(const Record&, const BatchCall&);                   \
  template void batch_value_gradient(const Record&, const BatchCall&);          \
  template void batch_value_jacobian(const Record&, const BatchCall&);          \
  template void batch_value_jacobian_gradient(const Record&, const BatchCall&); \
  template void batch_second_order(const Record&, const BatchCall&);
VELMORA_EACH_HOST_RECORD(VELMORA_BATCH_OPERATIONS)
#undef VELMORA_BATCH_OPERATIONS

}  // namespace velmora::host
