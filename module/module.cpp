// velmora_harmonics_native: a spherical-harmonic gravity field as ASSET's own
// vector function.
//
// Import runs five checks before anything is published: the processor has
// AVX2 and FMA (module/processor_check.cpp), the interpreter is of the series
// this build is for (pybind11's entry does that test), VELMORA_SIMD (if set)
// names an instruction set this processor has, the installed asset_asrl is
// exactly 0.5.1, and after importing it ASSET's GenericFunction<-1,-1> is in
// the binding registry we share with it. A failed check is an ImportError.
// Published beside the function, for problem reports: asset_version,
// __version__ (this release) and simd_level (the lane series' instruction set).

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "gravity/simd_level.hpp"
#include "host/generic_function.hpp"
#include "module/field.hpp"
#include "module/frames.hpp"
#include "module/functions.hpp"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION: CMakeLists.txt defines it from python/velmora_harmonics/_version.py"
#endif

namespace py = pybind11;

namespace {

constexpr const char* kHostPackage = "asset_asrl";
constexpr const char* kHostVersion = "0.5.1";

// The distribution's version must be exactly "0.5.1": not 0.5.10, not a
// post-release, not a pre-release. The host package is not imported otherwise.
void check_host_version() {
  const py::module_ metadata = py::module_::import("importlib.metadata");
  const std::string version = metadata.attr("version")(kHostPackage).cast<std::string>();
  if (version != kHostVersion) {
    throw std::runtime_error("velmora-harmonics-native requires the asset_asrl 0.5.1 pip wheel");
  }
}

// Importing asset_asrl loads ASSET's extension, which registers its types. We
// find GenericFunction<-1,-1> only if both modules share pybind11's registry
// key and the type's name matches ours.
void check_host_type() {
  py::module_::import(kHostPackage);
  if (py::detail::get_type_info(typeid(ASSET::GenericFunction<-1, -1>)) == nullptr) {
    throw std::runtime_error(
        "ASSET ABI mismatch: build with the pinned ASSET headers and matching Clang/pybind11 "
        "settings");
  }
}

}  // namespace

// The interpreter enters through module/processor_check.cpp, built for any
// x86-64 processor, which calls this entry point under another name once the
// processor is known to run the rest.
#define PyInit_velmora_harmonics_native velmora_harmonics_native_init

PYBIND11_MODULE(velmora_harmonics_native, m) {
  // The process's choice, made here, or the refusal.
  const velmora::SimdLevel simd_level = velmora::process_simd_level();
  check_host_version();
  check_host_type();
  velmora::module::register_functions(m);
  velmora::module::register_field(m);
  velmora::module::register_frames(m);
  m.attr("asset_version") = kHostVersion;
  m.attr("__version__") = VELMORA_VERSION;
  m.attr("simd_level") = velmora::simd_level_name(simd_level);
}
