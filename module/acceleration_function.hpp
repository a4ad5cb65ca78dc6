#pragma once
// The module's one Python function, acceleration_function(C, S, N, M).

#include <pybind11/pybind11.h>

namespace velmora::module {

// Adds `acceleration_function` to `m`: four positional arguments (two
// array-likes copied into float64 matrices, two 32-bit ints), a validated
// Harmonics record, returned as ASSET's own VectorFunction.
void register_acceleration_function(pybind11::module_& m);

}  // namespace velmora::module
