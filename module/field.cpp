// velmora_harmonics_native.Field: one validated record evaluated at many
// positions at once from NumPy, beside the ASSET functions made from it.
//
// Each evaluation converts its arguments (any array-like, order, strides or
// real dtype convertible to float64) and checks their shapes before any work,
// allocates only its outputs, then releases the GIL and splits the positions over
// `threads` native threads, four lanes at a time (the lane forms of
// gravity/evaluation.hpp; a group that cannot go packed goes one by one). Per
// position, every output has the bits of the ASSET function made from the
// same coefficients.

#include "module/field.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gravity/evaluation.hpp"
#include "host/generic_function.hpp"
#include "module/rows.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace velmora::module {
namespace {

// The potential of a Field's record, evaluated in place (no second record).
struct PotentialOf {
  using Kind = Potential;
  const Harmonics& series;
};

const Harmonics& coefficients(const PotentialOf& p) { return p.series; }

std::string radius_message(py::ssize_t row) {
  return std::string(kInvalidRadiusMessage) + " at row " + std::to_string(row) + " of positions";
}

void raise_if_rejected(py::ssize_t row) {
  if (row >= 0) throw py::value_error(radius_message(row));
}

// Four positions from row `first` of a (k, 3) array, one lane each.
void load_lanes(const double* rows, py::ssize_t first, Lanes* lanes) {
  for (int l = 0; l < kLaneCount; ++l)
    for (int r = 0; r < 3; ++r) lanes[r][l] = rows[3 * (first + l) + r];
}

// Output rows of `width` values each: lane l of `lanes[c]` to row first + l,
// column c.
void store_lanes(const Lanes* lanes, int width, py::ssize_t first, double* rows) {
  for (int l = 0; l < kLaneCount; ++l)
    for (int c = 0; c < width; ++c) rows[width * (first + l) + c] = lanes[c][l];
}

// A row-major 3 x 3 matrix from a column-major one.
void store_matrix(const double* column_major, double* row_major) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) row_major[3 * i + j] = column_major[i + 3 * j];
}

template <class Record>
py::array values(const Record& record, const py::handle& positions_in, const py::handle& threads_in,
                 std::vector<py::ssize_t> shape) {
  constexpr int R = KindOf<Record>::kRows;
  const Array positions = rows_of_three(positions_in, "positions");
  const int threads = thread_count(threads_in);
  const py::ssize_t k = positions.shape(0);
  shape[0] = k;
  Array out(shape);
  const double* x = positions.data();
  double* v = out.mutable_data();
  raise_if_rejected(run_shares(
      k, threads,
      [&](py::ssize_t first) {
        Lanes p[3], value[R];
        load_lanes(x, first, p);
        evaluate(record, p, value);
        store_lanes(value, R, first, v);
      },
      [&](py::ssize_t i) { evaluate(record, x + 3 * i, v + R * i); }));
  return std::move(out);
}

}  // namespace

Field::Field(Harmonics record) : record_(std::move(record)) {}

py::array Field::acceleration(const py::handle& positions, const py::handle& threads) const {
  return values(record_, positions, threads, {0, 3});
}

py::array Field::potential(const py::handle& positions, const py::handle& threads) const {
  return values(PotentialOf{record_}, positions, threads, {0});
}

py::array Field::jacobian(const py::handle& positions_in, const py::handle& threads_in) const {
  const Array positions = rows_of_three(positions_in, "positions");
  const int threads = thread_count(threads_in);
  const py::ssize_t k = positions.shape(0);
  Array out({k, py::ssize_t{3}, py::ssize_t{3}});
  const double* x = positions.data();
  double* J = out.mutable_data();
  raise_if_rejected(run_shares(
      k, threads,
      [&](py::ssize_t first) {
        Lanes p[3], value[3], jacobian[9];
        load_lanes(x, first, p);
        evaluate_jacobian(record_, p, value, ColumnMajorView<Lanes>{jacobian, 3});
        for (int l = 0; l < kLaneCount; ++l)
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) J[9 * (first + l) + 3 * i + j] = jacobian[i + 3 * j][l];
      },
      [&](py::ssize_t i) {
        double value[3], jacobian[9];
        evaluate_jacobian(record_, x + 3 * i, value, ColumnMajorView<double>{jacobian, 3});
        store_matrix(jacobian, J + 9 * i);
      }));
  return std::move(out);
}

py::tuple Field::adjoint(const py::handle& positions_in, const py::handle& multipliers_in,
                         const py::handle& threads_in) const {
  const Array positions = rows_of_three(positions_in, "positions");
  const Array multipliers = rows_of_three(multipliers_in, "multipliers");
  if (multipliers.shape(0) != positions.shape(0))
    throw py::value_error("multipliers: expected one row per position (" +
                          std::to_string(positions.shape(0)) + "); got " +
                          std::to_string(multipliers.shape(0)));
  const int threads = thread_count(threads_in);
  const py::ssize_t k = positions.shape(0);
  Array gradient({k, py::ssize_t{3}}), hessian({k, py::ssize_t{3}, py::ssize_t{3}});
  const double* x = positions.data();
  const double* lambda = multipliers.data();
  double* G = gradient.mutable_data();
  double* H = hessian.mutable_data();
  raise_if_rejected(run_shares(
      k, threads,
      [&](py::ssize_t first) {
        Lanes p[3], m[3], value[3], J[9], g[3], h[9];
        load_lanes(x, first, p);
        load_lanes(lambda, first, m);
        evaluate_adjoint(record_, p, value, ColumnMajorView<Lanes>{J, 3}, g,
                         ColumnMajorView<Lanes>{h, 3}, m);
        store_lanes(g, 3, first, G);
        for (int l = 0; l < kLaneCount; ++l)
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) H[9 * (first + l) + 3 * i + j] = h[i + 3 * j][l];
      },
      [&](py::ssize_t i) {
        double value[3], J[9], h[9];
        evaluate_adjoint(record_, x + 3 * i, value, ColumnMajorView<double>{J, 3}, G + 3 * i,
                         ColumnMajorView<double>{h, 3}, lambda + 3 * i);
        store_matrix(h, H + 9 * i);
      }));
  return py::make_tuple(std::move(gradient), std::move(hessian));
}

ASSET::GenericFunction<-1, -1> Field::acceleration_function() const {
  return host::make_generic_function(Harmonics(record_));
}

ASSET::GenericFunction<-1, -1> Field::potential_function() const {
  return host::make_generic_function(PotentialHarmonics(Harmonics(record_)));
}

}  // namespace velmora::module

namespace velmora::module {
namespace {

int integer_argument(const py::handle& value, const char* name) {
  if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
    throw py::type_error(std::string(name) + ": expected an int; got " + type_name_of(value));
  const long long n = value.cast<long long>();
  if (n < INT32_MIN || n > INT32_MAX) throw std::invalid_argument(kInvalidHarmonicsMessage);
  return static_cast<int>(n);
}

Eigen::MatrixXd coefficient_matrix(const py::handle& value, const char* name) {
  const Array a = float64_array(value, name);
  if (a.ndim() != 2)
    throw py::value_error(std::string(name) + ": expected a 2-D array; got shape " + shape_text(a));
  Eigen::MatrixXd m(a.shape(0), a.shape(1));
  const auto view = a.unchecked<2>();
  for (py::ssize_t j = 0; j < a.shape(1); ++j)
    for (py::ssize_t i = 0; i < a.shape(0); ++i) m(i, j) = view(i, j);
  return m;
}

// The first line of each docstring is the signature that help() and
// inspect.signature read (pybind11's own is switched off for this class).
constexpr const char* kFieldDoc = R"(Field(C, S, degree, order)
--

A spherical-harmonic gravity field evaluated at many positions at once.

The arguments, their checks and their errors are those of acceleration_function:
fully normalised C and S indexed [degree, order], 2 <= degree, 0 <= order <= degree.
The record is validated once; every method reuses it.

Positions are a (k, 3) array-like in units of the reference radius R (any order,
strides or dtype convertible to float64). Results are in units of GM/R (potential),
GM/R^2 (acceleration) and GM/R^3 (Jacobian), degrees 2 to N, no central term. Per
position they have the bits of the ASSET functions made from the same coefficients,
for every thread count.

Each method releases the GIL and runs on `threads` native threads (keyword only,
default 1). A position at the origin or with a non-finite coordinate raises
ValueError naming the first such row, whatever the thread count, and no result is
returned. Complex and object arrays are refused (TypeError), never cast.)";

constexpr const char* kInitDoc = R"(__init__(self, C, S, degree, order)
--

Validates the coefficients once (as acceleration_function does) and keeps them.

Raises:
    ValueError: "Invalid spherical-harmonic coefficients or degree/order", or C or S
        not 2-D.
    TypeError: C or S not convertible to float64, or complex or object arrays;
        degree or order not an int.
    MemoryError: C or S too large to copy.)";

constexpr const char* kAccelerationDoc = R"(acceleration($self, positions, /, *, threads=1)
--

The acceleration at each position: a (k, 3) array in GM/R^2.

Row i has the bits of acceleration_function(C, S, degree, order).compute(positions[i]).

Raises:
    TypeError: positions not convertible to float64, or complex or object values;
        threads not an int.
    ValueError: positions not of shape (k, 3); threads below 1; a position at the
        origin or not finite ("Non-finite or zero harmonic radius at row i of
        positions", i the first such row).
    MemoryError: positions too large to copy as float64, or the result too large.)";

constexpr const char* kJacobianDoc = R"(jacobian($self, positions, /, *, threads=1)
--

The Jacobian of the acceleration at each position: a (k, 3, 3) array in GM/R^3,
[i, r, c] = d a_r / d x_c at position i (symmetric).

Row i has the bits of acceleration_function(...).jacobian(positions[i]).

Raises:
    As acceleration.)";

constexpr const char* kAdjointDoc = R"(adjoint($self, positions, multipliers, /, *, threads=1)
--

The adjoint gradient and Hessian of the acceleration for one row of three
multipliers per position: a tuple (gradient (k, 3), hessian (k, 3, 3)), with
gradient[i] = sum_r lambda_r grad a_r and hessian[i] = sum_r lambda_r Hess a_r.

Row i has the bits of acceleration_function(...).computeall(positions[i],
multipliers[i])[2:4], the adjoint terms that ASSET's optimiser uses. (ASSET's own
adjointgradient(x, lm) multiplies lm into the Jacobian with its own arithmetic and
may differ from these in the last bit.)

Raises:
    As acceleration; ValueError also when multipliers is not (k, 3) for the same k.)";

constexpr const char* kPotentialDoc = R"(potential($self, positions, /, *, threads=1)
--

The potential at each position: a (k,) array in GM/R (degrees 2 to N).

Element i has the bits of potential_function(C, S, degree, order).compute(positions[i]).

Raises:
    As acceleration.)";

constexpr const char* kAccelerationFunctionDoc = R"(acceleration_function($self, /)
--

ASSET's acceleration function of this field, as acceleration_function(C, S,
degree, order) gives it, made from a copy of the validated record (no conversion,
no checks).)";

constexpr const char* kPotentialFunctionDoc = R"(potential_function($self, /)
--

ASSET's potential function of this field, as potential_function(C, S, degree,
order) gives it, made from a copy of the validated record.)";

// A method's arguments: `count` positional ones (named `names`, for the
// message) and the keyword `threads`, default 1.
struct Arguments {
  std::vector<py::handle> positional;
  py::handle threads;
};

Arguments parse(const char* method, std::size_t count, const char* names, const py::args& args,
                const py::kwargs& kwargs) {
  const std::string call = std::string(method) + "(): ";
  if (args.size() != count)
    throw py::type_error(call + "expected " + names + " as positional argument" +
                         (count > 1 ? "s" : "") + "; got " + std::to_string(args.size()) +
                         " positional");
  Arguments a;
  for (const py::handle& v : args) a.positional.push_back(v);
  static const py::int_ one(1);
  a.threads = one;
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    if (name != "threads")
      throw py::type_error(call + "unexpected keyword argument '" + name +
                           "'; the one keyword is threads");
    a.threads = value;
  }
  return a;
}

// Field(C, S, degree, order), each by position or by name.
std::vector<py::handle> constructor_arguments(const py::args& args, const py::kwargs& kwargs) {
  static constexpr const char* kNames[] = {"C", "S", "degree", "order"};
  if (args.size() > 4)
    throw py::type_error("Field(): expected C, S, degree and order; got " +
                         std::to_string(args.size()) + " positional arguments");
  std::vector<py::handle> a(4);
  for (std::size_t i = 0; i < args.size(); ++i) a[i] = args[i];
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    std::size_t i = 0;
    while (i < 4 && name != kNames[i]) ++i;
    if (i == 4 || a[i])
      throw py::type_error("Field(): unexpected or repeated argument '" + name + "'");
    a[i] = value;
  }
  for (std::size_t i = 0; i < 4; ++i)
    if (!a[i]) throw py::type_error(std::string("Field(): missing argument '") + kNames[i] + "'");
  return a;
}

template <class Method>
auto taking_positions(const char* name, Method method) {
  return [name, method](const Field& f, const py::args& args, const py::kwargs& kwargs) {
    const Arguments a = parse(name, 1, "positions", args, kwargs);
    return (f.*method)(a.positional[0], a.threads);
  };
}

}  // namespace

void register_field(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<Field>(m, "Field", kFieldDoc)
      .def(py::init([](const py::args& args, const py::kwargs& kwargs) {
             const std::vector<py::handle> a = constructor_arguments(args, kwargs);
             const int N = integer_argument(a[2], "degree");
             const int M = integer_argument(a[3], "order");
             return Field(
                 Harmonics(coefficient_matrix(a[0], "C"), coefficient_matrix(a[1], "S"), N, M));
           }),
           kInitDoc)
      .def("acceleration", taking_positions("acceleration", &Field::acceleration), kAccelerationDoc)
      .def("jacobian", taking_positions("jacobian", &Field::jacobian), kJacobianDoc)
      .def(
          "adjoint",
          [](const Field& f, const py::args& args, const py::kwargs& kwargs) {
            const Arguments a = parse("adjoint", 2, "positions and multipliers", args, kwargs);
            return f.adjoint(a.positional[0], a.positional[1], a.threads);
          },
          kAdjointDoc)
      .def("potential", taking_positions("potential", &Field::potential), kPotentialDoc)
      .def("acceleration_function", &Field::acceleration_function, kAccelerationFunctionDoc)
      .def("potential_function", &Field::potential_function, kPotentialFunctionDoc)
      .def_property_readonly(
          "degree", [](const Field& f) { return f.record().degree; }, "N, the highest degree.")
      .def_property_readonly(
          "order", [](const Field& f) { return f.record().order; }, "M, the highest order.")
      .def("__repr__", [](const Field& f) {
        return "Field(degree=" + std::to_string(f.record().degree) +
               ", order=" + std::to_string(f.record().order) + ")";
      });
}

}  // namespace velmora::module
