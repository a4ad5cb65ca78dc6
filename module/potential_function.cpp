#include "module/potential_function.hpp"

#include <pybind11/eigen.h>

#include <utility>

#include "gravity/potential_function.hpp"
#include "host/generic_function.hpp"

namespace velmora::module {

void register_potential_function(pybind11::module_& m) {
  // As acceleration_function: positional only, one copy of each array into
  // the record, validated there.
  m.def("potential_function", [](Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order) {
    return host::make_potential_function(
        PotentialField(Harmonics(std::move(C), std::move(S), degree, order)));
  });
}

}  // namespace velmora::module
