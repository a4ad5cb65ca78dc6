#pragma once
// The module's Python functions.

#include <pybind11/pybind11.h>

namespace velmora::module {

// Adds to `m`, in this order, each with four positional arguments (two
// array-likes copied into float64 matrices, two 32-bit ints) and the record's
// checks and errors, returning ASSET's own VectorFunction:
//   acceleration_function  3 outputs, the acceleration (a Harmonics record)
//   potential_function     1 output, the potential U (a PotentialHarmonics record)
void register_functions(pybind11::module_& m);

}  // namespace velmora::module
