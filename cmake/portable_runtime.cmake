# What goes into the extension module is built to load on the systems ASSET's
# own wheel loads on (manylinux_2_31: glibc 2.31, the libstdc++ of g++ 9/10),
# although it is compiled here against glibc 2.36 and g++ 12's libstdc++. The
# C++ runtime stays the system's shared libstdc++, the one ASSET uses.
# Three references to newer symbol versions are removed at their source, in
# module/portable_runtime/ and module/portable_runtime.cpp:
#  - __libc_single_threaded (glibc 2.32), read by libstdc++'s reference counts;
#  - pthread_once@GLIBC_2.34 (std::call_once), asked for as GLIBC_2.2.5;
#  - std::__throw_bad_array_new_length (GLIBCXX_3.4.29) and exception_ptr's
#    _M_addref/_M_release (CXXABI_1.3.13), called by g++ 12's headers.
# None of this touches the arithmetic; tests/python/test_portable_runtime.py
# holds the module to ASSET's own symbol versions.
set(VELMORA_PORTABLE_RUNTIME_DIR "${CMAKE_CURRENT_LIST_DIR}/../module/portable_runtime")

# The compile-time half, for every target whose objects go into the module.
function(velmora_portable_runtime target)
  target_include_directories(${target} SYSTEM BEFORE PRIVATE "${VELMORA_PORTABLE_RUNTIME_DIR}")
  target_compile_options(${target} PRIVATE
    "SHELL:-include \"${VELMORA_PORTABLE_RUNTIME_DIR}/symbol_versions.h\"")
endfunction()
