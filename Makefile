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

.PHONY: setup configure build install-module test test-cpp test-python demo demo-core demo-moon bench bench-asset clean \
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

test-python: build install-module
	@PATH=$(VENV_BIN):$$PATH VELMORA_BUILD=$(CURDIR)/$(BUILD) $(VENV_BIN)/python -m pytest tests/python

test: test-cpp test-python

# ASSET propagates a low-Earth orbit for a day under point mass + our field
# (EGM2008 degree 2-4, or ARGS="FILE.cof|FILE.gfc [DEGREE]"), compares the node
# drift with the J2 prediction and maps the field at the surface; the figure
# goes to out/gravity_field_demo.png.
demo: build install-module
	@$(VENV_BIN)/python examples/gravity_field_demo.py $(ARGS)

# A 30 km polar lunar orbit for 20 days at degrees 2, 20 and 100 of GRAIL's GRGM900C, and a
# descent-orbit insertion optimised at each; out/lunar_orbit_study.png. ARGS: --help lists them.
demo-moon: install-module
	@$(VENV_BIN)/python examples/lunar_orbit_study.py $(ARGS)

demo-core: build
	@$(BUILD)/core_demo $(ARGS)

bench: build
	@$(BUILD)/gravity_benchmark $(BENCH_FLAGS)
	@$(BUILD)/batch_benchmark $(BENCH_FLAGS)
	@$(VENV_BIN)/python bench/instruction_counts.py $(BUILD)

# End to end inside ASSET: our field against NumPy + finite differences, ASSET expressions and
# ASSET's J2, in propagation, STM and an optimisation; tables and figure in bench/. About
# 15 minutes; FULL=1 runs every repetition of every case.
bench-asset: install-module
	@FULL=$(FULL) $(VENV_BIN)/python bench/asset_benchmark.py

clean:
	rm -rf $(BUILD)

include tools/sanitizers/sanitize.mk
