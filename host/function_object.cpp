// The function object: GenericFunction's own members, the models' set-up and
// the deep copies, for every record.

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "host/generic_function.hpp"
#include "host/models.hpp"

namespace ASSET {

GenericFunction<-1, -1>::GenericFunction(detail::GFTE<-1, -1> model) : func(std::move(model)) {
  if (!func) throw std::invalid_argument("Attempting to copy null function");
  cache_from_model();
}

GenericFunction<-1, -1>::GenericFunction(const GenericFunction& other)
    : GenericFunction(detail::GFTE<-1, -1>(other.func.get_container())) {}

void GenericFunction<-1, -1>::cache_from_model() {
  const FunctionConcept& model = func.model();
  InputRows = model.input_size();
  OutputRows = model.output_size();
  // The whole input first, then the model's own blocks (one block here, so unchanged).
  SubDomains.resize(2, 1);
  SubDomains << 0, InputRows;
  SubDomains = model.input_domain();
  islinear = model.dense_flag_query();
}

}  // namespace ASSET

namespace velmora::host {

template <class Record>
ASSET::GenericFunction<-1, -1> make_generic_function(Record record) {
  ASSET::detail::GFTE<-1, -1> handle;
  handle.reset_container(std::make_shared<ASSET::FunctionModel<Record>>(std::move(record)));
  return ASSET::GenericFunction<-1, -1>(std::move(handle));
}

template <class Record>
void clone_as_function(const Record& record, ASSET::detail::GFTE<-1, -1>& target) {
  // The model's Holder takes its own copy of the record; make_shared puts the
  // model and its counts into one allocation, with our destructor in the
  // control block.
  std::shared_ptr<const ASSET::FunctionConcept> model =
      std::make_shared<ASSET::FunctionModel<Record>>(record);
  target.reset_container(std::move(model));
}

template <class Record>
void clone_as_constraint(const Record& record, ASSET::ConstraintInterface& target) {
  std::shared_ptr<const ASSET::ConstraintConcept> model =
      std::make_shared<ASSET::ConstraintModel<Record>>(record);
  target.reset_container(std::move(model));
}

template <class Record>
std::string type_name() {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(typeid(Record).name(), nullptr, nullptr, &status), &std::free);
  if (status == -1) throw std::bad_alloc();
  if (status != 0) return typeid(Record).name();
  return readable.get();
}

DomainMatrix input_domain(int inputs) {
  DomainMatrix domain(2, 1);
  domain << 0, inputs;
  return domain;
}

#define VELMORA_FUNCTION_OBJECT(Record)                                          \
  template ASSET::GenericFunction<-1, -1> make_generic_function(Record);         \
  template void clone_as_function(const Record&, ASSET::detail::GFTE<-1, -1>&);  \
  template void clone_as_constraint(const Record&, ASSET::ConstraintInterface&); \
  template std::string type_name<Record>();
VELMORA_EACH_HOST_RECORD(VELMORA_FUNCTION_OBJECT)
#undef VELMORA_FUNCTION_OBJECT

}  // namespace velmora::host
