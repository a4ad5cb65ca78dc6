#include "module/frames.hpp"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include <utility>
#include <vector>

#include "frames/field_in_frame.hpp"
#include "frames/rotation_table.hpp"
#include "gravity/harmonics.hpp"
#include "host/generic_function.hpp"

namespace velmora::module {
namespace {

namespace py = pybind11;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<double> flat(const Doubles& a) {
  return std::vector<double>(a.data(), a.data() + a.size());
}

// (k, 3, 3): d^derivative R / dt^derivative at each of the TT seconds `times`.
py::array matrices(const frames::RotationTable& table, const Doubles& times, int derivative) {
  if (derivative < 0 || derivative > 2) throw py::value_error("derivative must be 0, 1 or 2");
  const py::ssize_t k = times.size();
  py::array_t<double> out({k, py::ssize_t{3}, py::ssize_t{3}});
  double* o = out.mutable_data();
  const double* t = times.data();
  {
    py::gil_scoped_release released;
    frames::RotationAt at;
    for (py::ssize_t i = 0; i < k; ++i) {
      frames::rotation_at(table, t[i], derivative, at);
      for (int e = 0; e < 9; ++e) o[9 * i + e] = at.matrix[derivative][e];
    }
  }
  return std::move(out);
}

}  // namespace

void register_frames(py::module_& m) {
  py::class_<frames::RotationTable>(m, "Rotation")
      .def(py::init([](const Doubles& edges, double angle_at_start, double angle_rate, int degree,
                       const Doubles& outer, const Doubles& angle, const Doubles& inner) {
             return frames::RotationTable(flat(edges), angle_at_start, angle_rate, degree,
                                          flat(outer), flat(angle), flat(inner));
           }),
           py::arg("edges"), py::arg("angle_at_start"), py::arg("angle_rate"), py::arg("degree"),
           py::arg("outer"), py::arg("angle"), py::arg("inner"))
      .def_property_readonly("span", &frames::RotationTable::span)
      .def_property_readonly("pieces", &frames::RotationTable::pieces)
      .def("matrix", &matrices, py::arg("t"), py::arg("derivative") = 0);

  m.def("acceleration_in_frame_function",
        [](Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order,
           const frames::RotationTable& rotation, double position_scale, double acceleration_scale,
           double time_scale, double central) {
          return host::make_generic_function(
              frames::FieldInFrame(Harmonics(std::move(C), std::move(S), degree, order), rotation,
                                   {position_scale, acceleration_scale, time_scale, central}));
        });
}

}  // namespace velmora::module
