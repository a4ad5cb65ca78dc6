#include "module/acceleration_function.hpp"

#include <pybind11/eigen.h>

#include <utility>

#include "gravity/harmonics.hpp"
#include "host/generic_function.hpp"

namespace velmora::module {

void register_acceleration_function(pybind11::module_& m) {
  // No argument names: the four parameters are positional only. pybind11
  // copies each array-like once into a column-major float64 matrix; the
  // record takes that storage over and moves into the function object's own
  // model. Exceptions map to ValueError (invalid_argument) and MemoryError
  // (bad_alloc).
  m.def("acceleration_function", [](Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order) {
    return host::make_generic_function(Harmonics(std::move(C), std::move(S), degree, order));
  });
}

}  // namespace velmora::module
