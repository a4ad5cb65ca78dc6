# Sanitizer builds: -DVELMORA_SANITIZERS=address,undefined (or thread) puts
# the sanitizer on every target of the build, tests and module alike. The
# numeric flags of velmora_numeric_flags (-mavx2 -mfma -ffp-contract=off,
# no fast-math) stay as they are: the sanitized code is the code we ship.
#
#  - -fno-sanitize-recover=all: the first report ends the program, so a test
#    suite with a report fails instead of printing and passing;
#  - -fno-omit-frame-pointer -g: readable stacks in reports.
# The optimisation level is the build type's (make sanitize: RelWithDebInfo).
set(VELMORA_SANITIZERS "" CACHE STRING "Sanitizers for every target (e.g. address,undefined or thread)")

if(VELMORA_SANITIZERS)
  set(VELMORA_SANITIZER_FLAGS
    -fsanitize=${VELMORA_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_compile_options(${VELMORA_SANITIZER_FLAGS})
  add_link_options(-fsanitize=${VELMORA_SANITIZERS})
  message(STATUS "velmora: sanitizers ${VELMORA_SANITIZERS}")
endif()
