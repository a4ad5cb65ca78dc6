#pragma once
// The type-erasure machinery ASSET builds its function handles with, declared
// from the host's binary interface: concepts are combined by virtual
// inheritance, and a handle is one std::shared_ptr to the merged concept.
//
// A "spec" is a struct with a `Concept` (an abstract interface) and a
// `template <class H> Model` (a layer that derives from H and implements the
// Concept). Merging specs S1..Sn gives
//
//   MergeSpecs<S1..Sn>::Concept   : virtual S1::Concept, ..., virtual Sn::Concept
//   MergeSpecs<S1..Sn>::Model<H>  : S1::Model<S2::Model<...Sn::Model<H>...>>,
//                                   virtual MergeSpecs::Concept
//
// ASSET only ever reaches a model through the merged concept's vtable (virtual
// base offsets, then slots), so the concepts must match the host's declarations
// exactly: base order, virtual functions in declaration order, const-ness. The
// models are ours and private to this library.

#include <memory>
#include <utility>

namespace rubber_types {

// Stores the held object by value; its virtual destructor gives every model a
// primary vtable shared by all model layers.
template <class T>
class Holder {
 public:
  explicit Holder(T object) : object_(std::move(object)) {}
  virtual ~Holder() = default;

  const T& held() const { return object_; }
  T& held() { return object_; }

 private:
  T object_;
};

// Right fold of model layers: S1::Model<S2::Model<...Sn::Model<H>...>>.
template <class H, class... Specs>
struct ModelFold;

template <class H>
struct ModelFold<H> {
  using type = H;
};

template <class H, class First, class... Rest>
struct ModelFold<H, First, Rest...> {
  using type = typename First::template Model<typename ModelFold<H, Rest...>::type>;
};

template <class... Specs>
struct MergeSpecs {
  struct Concept : public virtual Specs::Concept... {};

  template <class H>
  struct Model : public ModelFold<H, Specs...>::type, public virtual Concept {
    using Base = typename ModelFold<H, Specs...>::type;
    using Base::Base;
  };
};

// The handle: one std::shared_ptr<const Concept> (16 bytes). ASSET copies it
// (shares the model), assigns it and releases it with its own inlined
// libstdc++ code; the control block, made by std::make_shared on our side,
// brings our destructor and deallocation with it.
template <class Concept>
class Container {
 public:
  using ConceptType = Concept;

  Container() = default;
  explicit Container(std::shared_ptr<const Concept> model) : model_(std::move(model)) {}

  explicit operator bool() const { return static_cast<bool>(model_); }
  const Concept& model() const { return *model_; }

  std::shared_ptr<const Concept> get_container() const { return model_; }
  void reset_container(std::shared_ptr<const Concept> model) { model_ = std::move(model); }

 private:
  std::shared_ptr<const Concept> model_;
};

template <class... Specs>
using TypeErasure = Container<typename MergeSpecs<Specs...>::Concept>;

}  // namespace rubber_types
