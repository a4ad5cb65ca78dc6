#pragma once
// velmora_harmonics_native.Field: many positions at once from NumPy.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "gravity/harmonics.hpp"
#include "host/generic_function.hpp"

namespace velmora::module {

// One validated record (the checks and message of acceleration_function) and
// its evaluations over (k, 3) arrays of positions, in units of R and GM.
class Field {
 public:
  explicit Field(Harmonics record);

  pybind11::array acceleration(const pybind11::handle& positions,
                               const pybind11::handle& threads) const;
  pybind11::array jacobian(const pybind11::handle& positions,
                           const pybind11::handle& threads) const;
  // (adjoint gradient (k, 3), adjoint Hessian (k, 3, 3)) for one row of three
  // multipliers per position.
  pybind11::tuple adjoint(const pybind11::handle& positions, const pybind11::handle& multipliers,
                          const pybind11::handle& threads) const;
  pybind11::array potential(const pybind11::handle& positions,
                            const pybind11::handle& threads) const;

  // ASSET's functions over a copy of the record: no conversion and no checks.
  ASSET::GenericFunction<-1, -1> acceleration_function() const;
  ASSET::GenericFunction<-1, -1> potential_function() const;

  const Harmonics& record() const { return record_; }

 private:
  Harmonics record_;
};

// Adds the class `Field` to `m`.
void register_field(pybind11::module_& m);

}  // namespace velmora::module
