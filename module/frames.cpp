#include "module/frames.hpp"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include <utility>
#include <vector>

#include "frames/field_in_frame.hpp"
#include "frames/rotation_table.hpp"
#include "gravity/harmonics.hpp"
#include "host/generic_function.hpp"
#include "module/rows.hpp"

namespace velmora::module {
namespace {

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

// One record evaluated at many (position, time) rows at once, as Field does
// for the body-fixed field: the GIL released, rows split over threads, four
// side by side, each row with the bits of the ASSET function's evaluation.
class FrameField {
 public:
  explicit FrameField(frames::FieldInFrame record) : record_(std::move(record)) {}

  py::array acceleration(const py::handle& positions, const py::handle& times,
                         const py::handle& threads) const {
    const Inputs in = inputs(positions, times, nullptr);
    Array out({in.k, py::ssize_t{3}});
    double* v = out.mutable_data();
    run<0>(in, threads, [&](py::ssize_t i, const frames::FrameReadout& r) {
      for (int c = 0; c < 3; ++c) v[3 * i + c] = r.value[c];
    });
    return std::move(out);
  }

  py::array jacobian(const py::handle& positions, const py::handle& times,
                     const py::handle& threads) const {
    const Inputs in = inputs(positions, times, nullptr);
    Array out({in.k, py::ssize_t{3}, py::ssize_t{4}});
    double* J = out.mutable_data();
    run<1>(in, threads, [&](py::ssize_t i, const frames::FrameReadout& r) {
      for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 4; ++c) J[12 * i + 4 * row + c] = r.jacobian[row + 3 * c];
    });
    return std::move(out);
  }

  py::tuple adjoint(const py::handle& positions, const py::handle& times,
                    const py::handle& multipliers, const py::handle& threads) const {
    const Inputs in = inputs(positions, times, &multipliers);
    Array gradient({in.k, py::ssize_t{4}}), hessian({in.k, py::ssize_t{4}, py::ssize_t{4}});
    double* G = gradient.mutable_data();
    double* H = hessian.mutable_data();
    run<2>(in, threads, [&](py::ssize_t i, const frames::FrameReadout& r) {
      for (int a = 0; a < 4; ++a) {
        G[4 * i + a] = r.gradient[a];
        for (int b = 0; b < 4; ++b) H[16 * i + 4 * a + b] = r.hessian[a + 4 * b];
      }
    });
    return py::make_tuple(std::move(gradient), std::move(hessian));
  }

  ASSET::GenericFunction<-1, -1> acceleration_function() const {
    return host::make_generic_function(frames::FieldInFrame(record_));
  }

 private:
  struct Inputs {
    Array positions, times, multipliers;
    py::ssize_t k;
  };

  static Inputs inputs(const py::handle& positions, const py::handle& times,
                       const py::handle* multipliers) {
    Inputs in{rows_of(positions, "positions", 3), rows_of(times, "times", 0), Array(), 0};
    in.k = in.positions.shape(0);
    const auto same_rows = [&](const Array& a, const char* name) {
      if (a.shape(0) != in.k)
        throw py::value_error(std::string(name) + ": expected one row per position (" +
                              std::to_string(in.k) + "); got " + std::to_string(a.shape(0)));
    };
    same_rows(in.times, "times");
    if (multipliers != nullptr) {
      in.multipliers = rows_of(*multipliers, "multipliers", 3);
      same_rows(in.multipliers, "multipliers");
    }
    return in;
  }

  // Every row's readout to use(i, r); a rejected row raises ValueError with
  // its reason and number, the first in row order.
  template <int Order, class Use>
  void run(const Inputs& in, const py::handle& threads_in, Use use) const {
    const int threads = thread_count(threads_in);
    const double* x = in.positions.data();
    const double* t = in.times.data();
    const double* m = Order == 2 ? in.multipliers.data() : nullptr;
    const auto one = [&](py::ssize_t i) {
      const double input[4] = {x[3 * i], x[3 * i + 1], x[3 * i + 2], t[i]};
      frames::FrameReadout r;
      frames::evaluate_in_frame<Order>(record_, input, m != nullptr ? m + 3 * i : nullptr, r);
      use(i, r);
    };
    const py::ssize_t rejected = run_shares(
        in.k, threads,
        [&](py::ssize_t first) {
          double input[4][kLaneCount], lambda[3][kLaneCount] = {};
          for (int l = 0; l < kLaneCount; ++l) {
            for (int c = 0; c < 3; ++c) input[c][l] = x[3 * (first + l) + c];
            input[3][l] = t[first + l];
            if (m != nullptr)
              for (int c = 0; c < 3; ++c) lambda[c][l] = m[3 * (first + l) + c];
          }
          frames::FrameReadout r[kLaneCount];
          // Not packed: the rows go one by one, which finds a rejected one.
          if (!frames::evaluate_in_frame_lanes<Order>(record_, input, lambda, r))
            throw std::invalid_argument("one by one");
          for (int l = 0; l < kLaneCount; ++l) use(first + l, r[l]);
        },
        one);
    if (rejected < 0) return;
    try {
      one(rejected);
    } catch (const std::invalid_argument& e) {
      throw py::value_error(std::string(e.what()) + " at row " + std::to_string(rejected) +
                            " of positions and times");
    }
  }

  frames::FieldInFrame record_;
};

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

  py::class_<FrameField>(m, "FieldInFrame")
      .def(py::init([](Eigen::MatrixXd C, Eigen::MatrixXd S, int degree, int order,
                       const frames::RotationTable& rotation, double position_scale,
                       double acceleration_scale, double time_scale, double central) {
        return FrameField(
            frames::FieldInFrame(Harmonics(std::move(C), std::move(S), degree, order), rotation,
                                 {position_scale, acceleration_scale, time_scale, central}));
      }))
      .def("acceleration", &FrameField::acceleration, py::arg("positions"), py::arg("times"),
           py::kw_only(), py::arg("threads") = 1)
      .def("jacobian", &FrameField::jacobian, py::arg("positions"), py::arg("times"), py::kw_only(),
           py::arg("threads") = 1)
      .def("adjoint", &FrameField::adjoint, py::arg("positions"), py::arg("times"),
           py::arg("multipliers"), py::kw_only(), py::arg("threads") = 1)
      .def("acceleration_function", &FrameField::acceleration_function);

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
