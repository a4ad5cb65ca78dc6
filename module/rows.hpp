#pragma once
// What the module's NumPy faces share: reading array arguments (refusing
// complex, object and wrongly shaped ones by name), the thread count, and
// running rows over threads four at a time with the first rejected row found
// in row order.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "taylor/lane_pack.hpp"

namespace velmora::module {

namespace py = pybind11;
using Array = py::array_t<double, py::array::c_style>;

inline std::string type_name_of(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

// `value` as a C-contiguous float64 array, or a TypeError naming the argument.
// Complex and object arrays are refused rather than cast: a cast would drop
// imaginary parts, or call float() on arbitrary objects. A copy too large to
// allocate raises NumPy's MemoryError, not a TypeError.
inline Array float64_array(const py::handle& value, const char* name) {
  const py::module_ numpy = py::module_::import("numpy");
  py::object converted;
  try {
    const py::object given = numpy.attr("asarray")(value);
    const std::string kind = py::str(given.attr("dtype").attr("kind"));
    if (kind == "c" || kind == "O")
      throw py::type_error(std::string(name) + ": expected an array-like of real numbers; got " +
                           (kind == "c" ? "complex" : "object") + " values");
    converted = numpy.attr("ascontiguousarray")(given, py::arg("dtype") = "float64");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    throw py::type_error(std::string(name) + ": expected an array-like of real numbers; got " +
                         type_name_of(value));
  }
  return Array::ensure(converted);
}

inline std::string shape_text(const Array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) text += (d ? ", " : "") + std::to_string(a.shape(d));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// `value` as a (k, width) C-contiguous float64 array (width 0: a (k,) one).
inline Array rows_of(const py::handle& value, const char* name, int width) {
  Array a = float64_array(value, name);
  if (!a) throw py::type_error(std::string(name) + ": could not be read as float64");
  const bool fits = width == 0 ? a.ndim() == 1 : a.ndim() == 2 && a.shape(1) == width;
  if (!fits) {
    const std::string wanted = width == 0 ? "(k,)" : "(k, " + std::to_string(width) + ")";
    throw py::value_error(std::string(name) + ": expected shape " + wanted + "; got " +
                          shape_text(a));
  }
  return a;
}

inline Array rows_of_three(const py::handle& value, const char* name) {
  return rows_of(value, name, 3);
}

inline int thread_count(const py::handle& threads) {
  if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads))
    throw py::type_error("threads: expected an int of at least 1; got " + type_name_of(threads));
  const long long n = threads.cast<long long>();
  if (n < 1) throw py::value_error("threads: expected at least 1; got " + std::to_string(n));
  return static_cast<int>(std::min<long long>(n, 1024));
}

// Runs group(first) for each group of four positions and one(i) for the
// rest, over shares of [0, k) on `threads` threads (shares are whole groups).
// Returns the first rejected row in row order, or -1: the evaluation is the
// one check of a position (a non-finite coordinate makes r^2 non-finite, so
// every reason is found by the same test, in row order); a group with a
// rejected position is done again one by one to find it, and a share stops
// once an earlier share has found one. Other exceptions are rethrown after
// every thread has stopped.
template <class Group, class One>
py::ssize_t run_shares(py::ssize_t k, int threads, Group group, One one) {
  const py::ssize_t groups = k / kLaneCount;
  const int shares =
      static_cast<int>(std::max<py::ssize_t>(1, std::min<py::ssize_t>(threads, groups)));
  std::vector<py::ssize_t> rejected(shares, -1);
  std::vector<std::exception_ptr> failure(shares);
  std::atomic<py::ssize_t> first_rejected{k};
  const auto reject = [&](int s, py::ssize_t row) {
    rejected[s] = row;
    py::ssize_t seen = first_rejected.load();
    while (row < seen && !first_rejected.compare_exchange_weak(seen, row)) {
    }
  };
  const auto run = [&](int s) {
    const py::ssize_t begin = groups * s / shares * kLaneCount;
    const py::ssize_t end = s + 1 == shares ? k : groups * (s + 1) / shares * kLaneCount;
    try {
      py::ssize_t i = begin;
      for (; i + kLaneCount <= end; i += kLaneCount) {
        if (first_rejected.load(std::memory_order_relaxed) < begin) return;
        try {
          group(i);
        } catch (const std::invalid_argument&) {
          for (py::ssize_t j = i; j < i + kLaneCount; ++j) {
            try {
              one(j);
            } catch (const std::invalid_argument&) {
              reject(s, j);
              return;
            }
          }
        }
      }
      for (; i < end; ++i) {
        try {
          one(i);
        } catch (const std::invalid_argument&) {
          reject(s, i);
          return;
        }
      }
    } catch (...) {
      failure[s] = std::current_exception();
    }
  };
  {
    py::gil_scoped_release released;
    std::vector<std::thread> workers;
    for (int s = 1; s < shares; ++s) workers.emplace_back(run, s);
    run(0);
    for (std::thread& w : workers) w.join();
  }
  for (const std::exception_ptr& f : failure)
    if (f) std::rethrow_exception(f);
  for (const py::ssize_t r : rejected)
    if (r >= 0) return r;
  return -1;
}

}  // namespace velmora::module
