// The module's functions, one per output kind: acceleration_function(C, S, N, M)
// and potential_function(C, S, N, M).

#include "module/functions.hpp"

#include <pybind11/eigen.h>

#include <utility>

#include "gravity/harmonics.hpp"
#include "host/generic_function.hpp"

namespace velmora::module {
namespace {

// No argument names: the four parameters are positional only. pybind11 copies
// each array-like once into a column-major float64 matrix; the record takes
// that storage over, validates it and moves into the function object's own
// model. Exceptions map to ValueError (invalid_argument) and MemoryError
// (bad_alloc).
template <class Record>
void define_function(pybind11::module_& m, const char* name) {
  m.def(name, [](Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order) {
    return host::make_generic_function(Record(std::move(C), std::move(S), degree, order));
  });
}

}  // namespace

void register_functions(pybind11::module_& m) {
  define_function<Harmonics>(m, "acceleration_function");
  define_function<PotentialHarmonics>(m, "potential_function");
}

}  // namespace velmora::module
