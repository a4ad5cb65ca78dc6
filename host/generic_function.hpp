#pragma once
// ASSET::GenericFunction<-1,-1>: the host's vector-function value, as laid out
// in ASSET 0.5.1 on Linux x86-64 (56 bytes, not polymorphic).
//
// Objects of this type cross the boundary by value: pybind11 hands a heap copy
// made by our copy constructor to ASSET's Python class, and ASSET's code later
// copies and destroys it with its own inlined members. So the members, their
// order and what a copy does must be the host's:
//
//   @0  InputRows, @4 OutputRows     cached from the model
//   @8  EnableVectorization          never copied (a copy starts false)
//   @16 SubDomains                   cached input domain (2 x k ints, Eigen heap)
//   @32 func                         the shared model handle
//   @48 islinear                     cached
//
// The C++ type name must stay ASSET::GenericFunction<-1,-1>: pybind11 finds
// the host's Python class for it by that name.

#include "host/concepts.hpp"

namespace ASSET {

template <int IR, int OR>
struct GenericFunction;

template <>
struct GenericFunction<-1, -1> {
  // Shares `other`'s model (one more strong count) and caches from it; a copy
  // of a function without a model throws std::invalid_argument
  // ("Attempting to copy null function"). Copying and moving are the same
  // operation, as in the host.
  GenericFunction(const GenericFunction& other);

  // Takes a handle that holds a model and caches from it; throws
  // std::invalid_argument ("Attempting to copy null function") for an empty one.
  explicit GenericFunction(detail::GFTE<-1, -1> model);
  GenericFunction& operator=(const GenericFunction&) = delete;
  ~GenericFunction() = default;

  int InputRows = 0;
  int OutputRows = 0;
  mutable bool EnableVectorization = false;
  DomainMatrix SubDomains;
  detail::GFTE<-1, -1> func;
  bool islinear = false;

 private:
  // Sizes, input domain and linearity from the model's virtuals.
  void cache_from_model();
};

static_assert(sizeof(GenericFunction<-1, -1>) == 56 && alignof(GenericFunction<-1, -1>) == 8);

}  // namespace ASSET

namespace velmora::host {

// A function of 3 inputs whose new model holds `record` (any record of
// gravity/output_kinds.hpp; its kind gives the outputs), moved in: a caller
// that gives up its record spares a copy of the coefficients (gigabytes at
// degree 10800). May throw std::bad_alloc; then no function and no model exist.
template <class Record>
ASSET::GenericFunction<-1, -1> make_generic_function(Record record);

}  // namespace velmora::host
