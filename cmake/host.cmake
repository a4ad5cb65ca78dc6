# The host layer (ASSET's function interface for a Harmonics record) and,
# with VELMORA_BUILD_MODULE, the Python extension module around it.
#
# Everything here shares heap blocks, shared_ptr control blocks and pybind11's
# registry with ASSET's own extension, so:
#  - -mavx2 -mfma (velmora_numeric_flags): Eigen's 32-byte aligned allocator on
#    both sides of the boundary;
#  - hidden visibility and one exported symbol: our copies of ASSET-named
#    classes and vtables must never interpose on the host's, nor the host's on ours;
#  - libstdc++ with the new string ABI (the default here; checked in the code).

# The host layer's sources, listed once (velmora_host_library).
set(VELMORA_HOST_SOURCES
  host/interface_types.hpp
  host/type_erasure.hpp
  host/concepts.hpp
  host/operations.hpp
  host/models.hpp
  host/generic_function.hpp
  frames/frame_evaluation.hpp
  host/function_object.cpp
  host/block_kernels.cpp
  host/batch_operations.cpp
)

# The host layer as the static library `name`, over the gravity core `core`.
function(velmora_host_library name core)
  add_library(${name} STATIC ${VELMORA_HOST_SOURCES})
  target_link_libraries(${name} PUBLIC ${core})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  velmora_numeric_flags(${name})
  velmora_warnings(${name})
  velmora_portable_runtime(${name})
endfunction()
velmora_host_library(velmora_host velmora_core)

if(VELMORA_BUILD_MODULE)
  # One build per interpreter series: ASSET 0.5.1 publishes wheels for each of these
  # (PYTHON_SERIES in the Makefile lists the ones we build and test).
  find_package(Python 3.10...<3.13 REQUIRED COMPONENTS Interpreter Development.Module)
  find_package(pybind11 2.13 CONFIG REQUIRED)

  # The entry point checks the processor, so it is built for the x86-64
  # baseline: no velmora_numeric_flags, nothing of the core or the host.
  add_library(velmora_processor_check OBJECT module/processor_check.cpp)
  target_link_libraries(velmora_processor_check PRIVATE Python::Module)
  velmora_warnings(velmora_processor_check)

  # NO_EXTRAS: no link-time optimisation (it could re-associate across the
  # numeric code's translation units) and no strip.
  pybind11_add_module(velmora_harmonics_native MODULE NO_EXTRAS
    module/module.cpp
    module/functions.hpp
    module/functions.cpp
    module/field.hpp
    module/field.cpp
    module/frames.hpp
    module/frames.cpp
    module/portable_runtime.cpp
  )
  target_link_libraries(velmora_harmonics_native PRIVATE velmora_host velmora_processor_check)
  velmora_numeric_flags(velmora_harmonics_native)
  velmora_warnings(velmora_harmonics_native)
  velmora_portable_runtime(velmora_harmonics_native)
  # pthread_once@GLIBC_2.2.5 (module/portable_runtime/symbol_versions.h) lives
  # in libpthread.so.0 on glibc 2.33 and older; from 2.34 on that file is an
  # empty stub and libc.so.6 has the function.
  target_link_options(velmora_harmonics_native PRIVATE
    "LINKER:--push-state,--no-as-needed,-l:libpthread.so.0,--pop-state")
  # ASSET's extension was built by clang, so pybind11 keys its shared registry
  # "__pybind11_internals_v5_clang_libstdcpp_cxxabi1002__" (v4 before CPython
  # 3.12: pybind11 picks the internals version from the interpreter's headers,
  # as it did for ASSET's cp310 and cp311 wheels). g++ would form "_gcc" and
  # "_cxxabi1017"; both parts are overridable, and the layouts behind them are
  # the same libstdc++ ones.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_definitions(velmora_harmonics_native PRIVATE
      PYBIND11_COMPILER_TYPE="_clang" PYBIND11_BUILD_ABI="_cxxabi1002")
  endif()
  target_link_options(velmora_harmonics_native PRIVATE
    "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/module/exports.map")
  set_property(TARGET velmora_harmonics_native APPEND PROPERTY
    LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/module/exports.map")

  install(TARGETS velmora_harmonics_native LIBRARY DESTINATION .)
  install(FILES module/velmora_harmonics_native.pyi DESTINATION .)
endif()
