#pragma once
// A solver's side of the batched operations, built by hand: variable and
// multiplier vectors, the index record, the KKT matrix laid out from
// kkt_pattern, the location list, the lock map and the column locks; and the
// expected results from the gravity core's own evaluations.

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "examples/earth_egm2008.hpp"
#include "frames/frame_evaluation.hpp"
#include "gravity/evaluation.hpp"
#include "host/operations.hpp"

namespace velmora::support {

using host::BatchIndexData;
using host::KktMatrix;

// EGM2008 degree 4, with all 27 derivative entries distinct.
inline Harmonics batch_field() { return egm2008::harmonics(); }

struct Application {
  int I[4];  // variable indices of x, y, z (and t, for a field in a frame)
  int O[3];  // output (constraint, multiplier) indices
  bool inputs_contiguous = false;
  bool outputs_contiguous = false;
};

// Where application i's values and gradients go: blocks of three (four for a
// gradient in a frame) in application order with gaps, so the gaps show stray
// writes.
inline int value_offset(int i) { return 1 + 5 * i; }
inline int gradient_offset(int i) { return 2 + 5 * i; }

struct Solver {
  Eigen::VectorXd X, L;              // variables, multipliers
  Eigen::VectorXd values, gradient;  // written block by block
  BatchIndexData index_data;
  KktMatrix kkt;
  Eigen::VectorXi kkt_locations, lock_map;
  std::vector<std::mutex> column_locks;
  int row_offset = 0;  // constraint rows follow the variable rows

  Eigen::Map<Eigen::VectorXd> kkt_values() { return {kkt.valuePtr(), kkt.nonZeros()}; }
};

// Fills `d` for `apps` (as ASSET's thread split would: one record per share).
inline void fill_index_data(BatchIndexData& d, const std::vector<Application>& apps,
                            int first_slot = 0, int inputs = 3) {
  const int n = static_cast<int>(apps.size());
  d.input_size = inputs;
  d.output_size = 3;
  d.application_count = n;
  d.input_index_lists.resize(inputs, n);
  d.output_index_lists.resize(3, n);
  d.inputs_contiguous.resize(n);
  d.outputs_contiguous.resize(n);
  d.value_offsets.resize(n);
  d.gradient_offsets.resize(n);
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < inputs; ++r) d.input_index_lists(r, i) = apps[i].I[r];
    for (int r = 0; r < 3; ++r) d.output_index_lists(r, i) = apps[i].O[r];
    d.inputs_contiguous[i] = apps[i].inputs_contiguous;
    d.outputs_contiguous[i] = apps[i].outputs_contiguous;
    d.value_offsets[i] = value_offset(first_slot + i);
    d.gradient_offsets[i] = gradient_offset(first_slot + i);
  }
}

// Position of (row, col) in a compressed row-major matrix's value array.
inline int stored_position(const KktMatrix& m, int row, int col) {
  const int* begin = m.innerIndexPtr() + m.outerIndexPtr()[row];
  const int* end = m.innerIndexPtr() + m.outerIndexPtr()[row + 1];
  const int* at = std::lower_bound(begin, end, col);
  return at != end && *at == col ? static_cast<int>(at - m.innerIndexPtr()) : -1;
}

// The solver for `apps` over `variables` variables and `outputs` outputs,
// laid out as a solver does for a function of `output_rows` rows and `inputs`
// inputs: kkt_pattern
// with both flags, a KKT matrix with those entries (plus a diagonal no
// application touches), the locations. Values, gradients and KKT values start
// at `fill`; positions are seeded.
inline Solver make_solver(const std::vector<Application>& apps, int variables, int outputs,
                          unsigned seed = 5, double fill = 0.25, int output_rows = 3,
                          int inputs = 3) {
  Solver s;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coordinate(-1.6, 1.6), multiplier(-2.0, 2.0);
  s.X.resize(variables);
  for (double& x : s.X) x = coordinate(rng);
  s.L.resize(outputs);
  for (double& l : s.L) l = multiplier(rng);
  s.values = Eigen::VectorXd::Constant(value_offset(static_cast<int>(apps.size())) + 3, fill);
  s.gradient = Eigen::VectorXd::Constant(gradient_offset(static_cast<int>(apps.size())) + 4, fill);
  s.row_offset = variables;
  fill_index_data(s.index_data, apps, 0, inputs);

  const int per_application = host::kkt_entry_count(true, true, output_rows, inputs);
  const int count = per_application * static_cast<int>(apps.size());
  Eigen::VectorXi rows(count), cols(count);
  int next = 0;
  host::IndexVector r(rows), c(cols);
  host::kkt_pattern(r, c, next, s.row_offset, true, true, s.index_data, output_rows, inputs);

  const int size = variables + outputs;
  std::vector<Eigen::Triplet<double>> entries;
  for (int k = 0; k < count; ++k) entries.emplace_back(rows[k], cols[k], 0.0);
  for (int k = 0; k < size; ++k) entries.emplace_back(k, k, 0.0);
  s.kkt.resize(size, size);
  s.kkt.setFromTriplets(entries.begin(), entries.end());
  s.kkt.makeCompressed();
  s.kkt_values().setConstant(fill);
  s.kkt_locations.resize(count);
  for (int k = 0; k < count; ++k) s.kkt_locations[k] = stored_position(s.kkt, rows[k], cols[k]);

  s.lock_map = Eigen::VectorXi::Constant(variables, -1);
  return s;
}

// One lock per variable column.
inline void lock_every_column(Solver& s) {
  s.column_locks = std::vector<std::mutex>(s.lock_map.size());
  for (int k = 0; k < s.lock_map.size(); ++k) s.lock_map[k] = k;
}

// ---- what each operation must produce, from the core's evaluations --------

enum class Operation {
  kValue,
  kValueGradient,
  kValueJacobian,
  kValueJacobianGradient,
  kSecondOrder
};

inline bool writes_gradient(Operation op) {
  return op == Operation::kValueGradient || op == Operation::kValueJacobianGradient ||
         op == Operation::kSecondOrder;
}
inline bool adds_jacobian(Operation op) {
  return op == Operation::kValueJacobian || op == Operation::kValueJacobianGradient ||
         op == Operation::kSecondOrder;
}

struct Expected {
  Eigen::VectorXd values, gradient, kkt;
};

// The solver's vectors after `op` over applications 0..n-1, each evaluated by
// the record's one-position evaluations at the gathered position and added
// entry by entry in layout order, applications in order. When application
// `failing` is among them, it gets zero blocks and adds nothing, and later
// ones are untouched.
template <class Record>
Expected expected_after(const Record& record, Solver& s, Operation op, int failing = -1) {
  constexpr int R = KindOf<Record>::kRows;
  constexpr int N = host::kInputCount<Record>;
  Expected e{s.values, s.gradient, s.kkt_values()};
  const BatchIndexData& d = s.index_data;
  for (int i = 0; i < d.application_count; ++i) {
    double p[N], lambda[R];
    for (int r = 0; r < N; ++r)
      p[r] =
          s.X[d.inputs_contiguous[i] ? d.input_index_lists(0, i) + r : d.input_index_lists(r, i)];
    for (int r = 0; r < R; ++r)
      lambda[r] = s.L[d.outputs_contiguous[i] ? d.output_index_lists(0, i) + r
                                              : d.output_index_lists(r, i)];
    double v[R], J[N * R], g[N], H[N * N];
    if (i == failing) {
      e.values.segment<R>(value_offset(i)).setZero();
      if (writes_gradient(op)) e.gradient.segment<N>(gradient_offset(i)).setZero();
      break;
    }
    if (op == Operation::kValue) {
      evaluate(record, p, v);
    } else if (op == Operation::kSecondOrder) {
      evaluate_adjoint(record, p, v, ColumnMajorView<double>{J, R}, g,
                       ColumnMajorView<double>{H, N}, lambda);
    } else {
      evaluate_jacobian(record, p, v, ColumnMajorView<double>{J, R});
      for (int c = 0; c < N; ++c) {
        g[c] = lambda[0] * J[R * c];
        for (int r = 1; r < R; ++r) g[c] = g[c] + lambda[r] * J[r + R * c];
      }
    }
    for (int r = 0; r < R; ++r) e.values[value_offset(i) + r] = v[r];
    if (writes_gradient(op))
      for (int r = 0; r < N; ++r) e.gradient[gradient_offset(i) + r] = g[r];
    int p_index = d.kkt_start[i];
    for (int c = 0; c < N; ++c) {
      for (int r = c; r < N; ++r, ++p_index)
        if (op == Operation::kSecondOrder) e.kkt[s.kkt_locations[p_index]] += H[r + N * c];
      for (int r = 0; r < R; ++r, ++p_index)
        if (adds_jacobian(op)) e.kkt[s.kkt_locations[p_index]] += J[r + R * c];
    }
  }
  return e;
}

// Runs `op` on the free functions the models forward to.
template <class Record>
void run(const Record& h, Solver& s, Operation op, const BatchIndexData& d) {
  const host::InVector X(s.X), L(s.L);
  host::OutVector values(s.values), gradient(s.gradient);
  host::IndexVector locations(s.kkt_locations), lock_map(s.lock_map);
  host::BatchCall call(X, values, d);
  call.with_gradient(L, gradient).with_kkt(s.kkt, locations, lock_map, s.column_locks);
  switch (op) {
    case Operation::kValue:
      host::batch_value(h, call);
      break;
    case Operation::kValueGradient:
      host::batch_value_gradient(h, call);
      break;
    case Operation::kValueJacobian:
      host::batch_value_jacobian(h, call);
      break;
    case Operation::kValueJacobianGradient:
      host::batch_value_jacobian_gradient(h, call);
      break;
    case Operation::kSecondOrder:
      host::batch_second_order(h, call);
      break;
  }
}
template <class Record>
void run(const Record& h, Solver& s, Operation op) {
  run(h, s, op, s.index_data);
}

constexpr Operation kAllOperations[] = {Operation::kValue, Operation::kValueGradient,
                                        Operation::kValueJacobian,
                                        Operation::kValueJacobianGradient, Operation::kSecondOrder};

inline const char* name_of(Operation op) {
  switch (op) {
    case Operation::kValue:
      return "batch_value";
    case Operation::kValueGradient:
      return "batch_value_gradient";
    case Operation::kValueJacobian:
      return "batch_value_jacobian";
    case Operation::kValueJacobianGradient:
      return "batch_value_jacobian_gradient";
    case Operation::kSecondOrder:
      return "batch_second_order";
  }
  return "?";
}

}  // namespace velmora::support
