# make sanitize: every C++ suite under AddressSanitizer + UndefinedBehavior-
# Sanitizer and under ThreadSanitizer (clang, separate build dirs), and the
# Python suite against an ASan/UBSan build of the module loaded from its own
# build dir (the module installed in .venv is not touched).
# make fuzz: the core fuzz loop under ASan/UBSan, the boundary fuzz and the readers' mutation
# fuzz, long.
# make stress: many threads through ASSET for a minute, and create-and-drop.
# The three builds are the presets asan, tsan and asan-module of CMakePresets.json.

##@ Sanitizers, fuzzing and stress (tools/sanitizers/sanitize.mk)
ASAN_RUNTIME = $(shell clang++ -print-runtime-dir)/libclang_rt.asan-x86_64.so
# allocator_may_return_null: an impossible size is std::bad_alloc (MemoryError), as without ASan.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitizers/lsan.supp:print_suppressions=0 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# ThreadSanitizer runs every suite whose name matches (all of them by default).
TSAN_TESTS ?= .
# The host wheel's spiceypy looks for its library with ctypes.util.find_library,
# which runs gcc; under the preloaded ASan runtime gcc's own leak report
# starts a symbolizer that keeps our pipe open. Naming the bundled library
# (the one it would load anyway) skips the search.
CSPICE = $(wildcard $(CURDIR)/.venv/lib/python3.12/site-packages/spiceypy/utils/libcspice.so)
FUZZ_CASES ?= 60000
FUZZ_BUDGET ?= 1200
STRESS_SECONDS ?= 60

sanitize: sanitize-cpp sanitize-threads sanitize-python ## sanitize-cpp, sanitize-threads and sanitize-python

sanitize-cpp: setup ## the C++ suites under ASan + UBSan (clang, build-asan/)
	@$(CMAKE) --preset asan >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS)
	@cd build-asan && $(SAN_ENV) $(VENV_BIN)/ctest --output-on-failure -j $(JOBS)

sanitize-threads: setup ## the C++ suites under TSan (build-tsan/; TSAN_TESTS=REGEX)
	@$(CMAKE) --preset tsan >/dev/null
	@$(CMAKE) --build build-tsan -j $(JOBS)
	@cd build-tsan && $(SAN_ENV) $(VENV_BIN)/ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

build-asan-module: setup ## the extension module under ASan + UBSan (build-asan-module/)
	@$(CMAKE) --preset asan-module -Dpybind11_DIR=$$($(VENV_BIN)/python -m pybind11 --cmakedir) >/dev/null
	@$(CMAKE) --build build-asan-module -j $(JOBS) --target velmora_harmonics_native

# The ASan module comes first on PYTHONPATH; the check below proves it is the one loaded.
# Leak checking is off by default here: LeakSanitizer's exit-time tracer
# crashes (signal 11 in the tracer) in the suite's child interpreters that ran
# ASSET's thread pools. PYTHON_LEAKS=1 turns it on, with tools/sanitizers/lsan.supp.
# Our allocations are leak-checked by the C++ suites under ASan and by the
# Python suite's memory checks. Tests that cannot hold against this module (ASan
# owns malloc; the runs under qemu-x86_64; the installed module's identity) are
# marked so in the suite, with the reason, keyed on VELMORA_SANITIZERS (conftest.py);
# pytest's summary lists them. PYTEST_ARGS: more of pytest's options.
PYTHON_LEAKS ?= 0
PYTEST_ARGS ?=
ASAN_PYTHON = $(SAN_ENV) ASAN_OPTIONS=detect_leaks=$(PYTHON_LEAKS):allocator_may_return_null=1 LD_PRELOAD=$(ASAN_RUNTIME) CSPICE_SHARED_LIB=$(CSPICE) \
  PYTHONPATH=$(CURDIR)/build-asan-module VELMORA_BUILD=$(CURDIR)/$(BUILD) VELMORA_SANITIZERS=address,undefined \
  $(VENV_BIN)/python

sanitize-python: build build-asan-module ## the Python suite against the ASan module (PYTEST_ARGS)
	@$(ASAN_PYTHON) -c 'import velmora_harmonics_native as m, sys; \
	  sys.exit(0 if m.__file__.startswith("$(CURDIR)/build-asan-module/") else "not the ASan module: " + m.__file__)'
	@$(ASAN_PYTHON) -m pytest tests/python -p no:cacheprovider $(PYTEST_ARGS)

# Core: the seeded loop with many more cases, under ASan/UBSan, one seed per core.
fuzz-core: sanitize-cpp ## the core's seeded fuzz loop under ASan, FUZZ_CASES per seed
	@cd build-asan && for seed in 1 2; do \
	  $(SAN_ENV) VELMORA_FUZZ_CASES=$(FUZZ_CASES) VELMORA_FUZZ_SEED=$$seed ./core_fuzz_test --gtest_brief=1 \
	    > core_fuzz_$$seed.log 2>&1 & done; \
	  status=0; for job in $$(jobs -p); do wait $$job || status=1; done; \
	  grep -h "core fuzz:" core_fuzz_*.log; [ $$status = 0 ] || { cat core_fuzz_*.log; exit 1; }

# Boundary: chunks of seeded hypothesis runs in fresh interpreters until the budget is spent.
fuzz-boundary: build install-module ## hypothesis runs at the module's boundary, FUZZ_BUDGET s
	@$(VENV_BIN)/python tools/fuzz_chunks.py tests/python/test_boundary_fuzz.py \
	  --budget-seconds $(FUZZ_BUDGET) --chunk 10000 --jobs $(JOBS)

# Readers: mutants of valid coefficient files, chunk by chunk until READER_FUZZ_BUDGET s; pure
# Python, so nothing is built.
READER_FUZZ_BUDGET ?= 600
fuzz-readers: setup ## mutation fuzz of the coefficient-file readers, READER_FUZZ_BUDGET s
	@$(VENV_BIN)/python tools/fuzz_chunks.py tests/python/test_reader_fuzz.py \
	  tests/python/test_shadr_fuzz.py --budget-seconds $(READER_FUZZ_BUDGET) --chunk 5000 --jobs $(JOBS)

fuzz: fuzz-core fuzz-boundary fuzz-readers ## every fuzzer

stress: build install-module ## many threads through ASSET, create-and-drop (STRESS_SECONDS)
	@VELMORA_STRESS_SECONDS=$(STRESS_SECONDS) VELMORA_BUILD=$(CURDIR)/$(BUILD) \
	  $(VENV_BIN)/python -m pytest tests/python/test_stress.py -p no:cacheprovider -s
