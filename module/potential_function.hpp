#pragma once
// The module's potential_function(C, S, N, M).

#include <pybind11/pybind11.h>

namespace velmora::module {

// Adds `potential_function` to `m`: the arguments of acceleration_function,
// the same checks and errors, and ASSET's VectorFunction of one output, U.
void register_potential_function(pybind11::module_& m);

}  // namespace velmora::module
