#pragma once
// The plain types that appear in ASSET's function interface: Eigen aliases,
// the four-lane packet, the input-domain matrix, the empty assignment tags and
// ASSET's per-function index record. Declared here from the host's binary
// interface (ASSET 0.5.1, Linux x86-64); layouts are checked in
// tests/cpp/host_layout_test.cpp.
//
// Heap blocks of these types cross the boundary in both directions (ASSET
// frees the domain matrix we return; we resize the index record's kkt_start),
// so this code must be compiled with ASSET's Eigen alignment: -mavx2 -mfma,
// i.e. 32-byte aligned blocks with the raw pointer stored just below.

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <type_traits>

#include "gravity/evaluation.hpp"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "host/ must be compiled with -mavx2 -mfma: Eigen heap blocks are shared with ASSET"
#endif
#if !defined(__GLIBCXX__) || !_GLIBCXX_USE_CXX11_ABI
#error "host/ needs libstdc++ with the new std::string ABI, as ASSET uses"
#endif

namespace Eigen {
// ASSET's four-lane scalar (Array<double, 4, 1>) appears as the element type of
// its four-lane views. We only index such views, never compute with them, so
// the generic traits are enough to declare them.
template <>
struct NumTraits<Array<double, 4, 1>> : GenericNumTraits<Array<double, 4, 1>> {};
}  // namespace Eigen

namespace ASSET {

using Lanes = velmora::Lanes;  // ASSET's DefaultSuperScalar: 4 doubles, 32-byte aligned
static_assert(sizeof(Lanes) == 32 && alignof(Lanes) == 32);

using VectorD = Eigen::Matrix<double, -1, 1>;
using MatrixD = Eigen::Matrix<double, -1, -1>;
using VectorI = Eigen::Matrix<int, -1, 1>;
using Vector4 = Eigen::Matrix<Lanes, -1, 1>;
using Matrix4 = Eigen::Matrix<Lanes, -1, -1>;

// Input sub-domains: one column per contiguous block of inputs, row 0 its
// first index, row 1 its length.
using DomainMatrix = Eigen::Matrix<int, 2, -1>;

// Empty tags that select an overload in the host's block kernels. Empty by-value
// arguments occupy no register or stack slot, but they are kept so every
// signature matches the host's exactly.
struct DirectAssignment {};
struct PlusEqualsAssignment {};
struct MinusEqualsAssignment {};
using Buffered = std::integral_constant<bool, true>;     // operands may overlap the target
using Unbuffered = std::integral_constant<bool, false>;  // accumulate straight into the target

// ASSET's per-function index record (its SolverIndexingData): which solver
// variables, outputs and KKT entries every application of a function uses.
// Owned and filled by ASSET; our batched operations read it, and kkt_pattern
// writes kkt_start. Member order and types give the host's layout (144 bytes).
struct BatchIndexData {
  int input_size = 0;
  int output_size = 0;
  int application_count = 0;
  bool input_indices_set = false;
  bool output_indices_set = false;
  bool jacobian_lock_free = true;      // outputs of different applications never share a row
  Eigen::MatrixXi input_index_lists;   // column i: variable indices of application i
  Eigen::MatrixXi output_index_lists;  // column i: output (constraint) indices of application i
  Eigen::VectorXi inputs_contiguous;   // 1: inputs are I0, I0 + 1, I0 + 2
  Eigen::VectorXi outputs_contiguous;  // 1: multipliers are O0, O0 + 1, O0 + 2
  Eigen::VectorXi value_offsets;       // start of application i's block of values
  Eigen::VectorXi gradient_offsets;    // start of application i's adjoint-gradient block
  Eigen::VectorXi kkt_start;           // first KKT location of application i
};
static_assert(sizeof(BatchIndexData) == 144 && alignof(BatchIndexData) == 8);

// The solver's KKT matrix: row-major, int indices; only its value array is
// ever written, by position.
using KktMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

}  // namespace ASSET
