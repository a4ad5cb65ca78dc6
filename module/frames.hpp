#pragma once
// The rotating frames from Python: the class Rotation (a fitted rotation
// table) and acceleration_in_frame_function.

#include <pybind11/pybind11.h>

namespace velmora::module {

// Adds to `m`:
//   Rotation(edges, angle_at_start, angle_rate, degree, outer, angle, inner):
//     the table's checks (ValueError), .span (TT seconds), .pieces and
//     .matrix(t, derivative=0): (k, 3, 3), the derivative's order 0-2
//   acceleration_in_frame_function(C, S, degree, order, rotation,
//     position_scale, acceleration_scale, time_scale, central):
//     ASSET's VectorFunction of (x, y, z, t) -> the acceleration in inertial
//     axes, over copies of the coefficients and of the rotation
void register_frames(pybind11::module_& m);

}  // namespace velmora::module
