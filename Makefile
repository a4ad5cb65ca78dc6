# The two commands of the README: `make test` and `make demo`. Both install
# what they need first (tools/setup.sh) and are safe to run again.
SHELL := /bin/bash
BUILD ?= build
VENV_BIN := $(CURDIR)/.venv/bin
CMAKE := $(VENV_BIN)/cmake
JOBS ?= 2
BENCH_MIN_TIME ?= 0.1
BENCH_REPETITIONS ?= 5
BENCH_FLAGS = --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_repetitions=$(BENCH_REPETITIONS) \
  --benchmark_enable_random_interleaving=true

.PHONY: setup configure build install-module test test-cpp test-python demo demo-core bench clean lint \
        sanitize sanitize-cpp sanitize-threads sanitize-python build-asan-module fuzz fuzz-core fuzz-boundary stress

setup:
	@tools/setup.sh

configure: setup
	@$(CMAKE) -S . -B $(BUILD) -G Ninja -Wno-unused-cli -DCMAKE_MAKE_PROGRAM=$(VENV_BIN)/ninja \
	  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(VENV_BIN)/python >/dev/null

build: configure
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

test-cpp: build
	@cd $(BUILD) && $(VENV_BIN)/ctest --output-on-failure -j $(JOBS)

# The extension module is installed into .venv the way users get it
# (pip install ., scikit-build-core; incremental in build/<wheel tag>).
install-module: setup
	@$(VENV_BIN)/python -m pip install -q --no-build-isolation --no-deps .

# The suite runs with the best instruction set of the processor; where that is
# AVX-512, the bit-for-bit checks run again with the lane series in AVX2.
PYTEST = PATH=$(VENV_BIN):$$PATH VELMORA_BUILD=$(CURDIR)/$(BUILD) $(VENV_BIN)/python -m pytest

test-python: build install-module
	@$(PYTEST) tests/python
	@if grep -qw avx512f /proc/cpuinfo; then \
	  echo "bit-for-bit checks again with VELMORA_SIMD=avx2"; \
	  VELMORA_SIMD=avx2 $(PYTEST) -m bit_exact tests/python; \
	fi

test: test-cpp test-python

# ASSET propagates a low-Earth orbit for a day under point mass + our field
# (EGM2008 degree 2-4, or ARGS="FILE.cof|FILE.gfc [DEGREE]"), compares the node
# drift with the J2 prediction and maps the field at the surface; the figure
# goes to out/gravity_field_demo.png.
demo: build install-module
	@$(VENV_BIN)/python examples/gravity_field_demo.py $(ARGS)

demo-core: build
	@$(BUILD)/core_demo $(ARGS)

# The tables, with the date, processor and compiler of the run, go to
# bench/results.md.
bench: build
	@$(VENV_BIN)/python bench/write_results.py $(BUILD) $(BENCH_FLAGS)

clean:
	rm -rf $(BUILD)

# The house style, checked: clang-format (.clang-format) over the C++ sources,
# ruff (pyproject.toml) over the Python ones. Changes nothing.
LINT_CPP = $(shell git ls-files '*.cpp' '*.hpp')

lint: setup
	@clang-format --dry-run -Werror $(LINT_CPP)
	@$(VENV_BIN)/ruff check .
	@$(VENV_BIN)/ruff format --check .

include tools/sanitizers/sanitize.mk
