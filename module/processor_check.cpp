// The module's entry point, the first of its code the interpreter runs. Every
// other source of the module (and ASSET itself) is built for processors with
// AVX2 and FMA and stops the process with an illegal instruction elsewhere;
// this one is built for the x86-64 baseline, so that on such a processor the
// import fails with an ImportError that says why, before ASSET is imported.
// The static initialisers of the other sources run before it: they must stay
// free of AVX instructions (tests/python/test_processor_support.py runs the
// import on emulated processors without AVX2 and without AVX).

#include <Python.h>

#include <string>

// pybind11's entry point (module/module.cpp), which runs the other checks.
extern "C" PyObject* velmora_harmonics_native_init();

namespace {

// "AVX2", "FMA" or "AVX2 and FMA": what this processor (with its operating
// system's support for the 256-bit registers) lacks, or "" if nothing.
std::string missing_features() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool fma = __builtin_cpu_supports("fma");
  if (!avx2 && !fma) return "AVX2 and FMA";
  if (!avx2) return "AVX2";
  if (!fma) return "FMA";
  return "";
}

}  // namespace

PyMODINIT_FUNC PyInit_velmora_harmonics_native() {
  const std::string missing = missing_features();
  if (!missing.empty()) {
    const std::string message =
        "velmora-harmonics-native requires an x86-64 processor with AVX2 and FMA, as ASSET "
        "(asset_asrl 0.5.1) does; this processor lacks " +
        missing;
    PyErr_SetString(PyExc_ImportError, message.c_str());
    return nullptr;
  }
  return velmora_harmonics_native_init();
}
