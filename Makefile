# The project's commands. The README's two are `make test` and `make demo`;
# `make help` lists every target with a line on what it does. Every target
# installs what it needs first (tools/setup.sh) and is safe to run again.
#
# In order:
#   set-up, build and test   setup, configure, build, install-module, python-envs, test*, clean
#   demonstrations           demo, demo-moon, demo-core
#   benchmarks               bench, bench-asset, bench-asset-threads, bench-compare, ...
#   distributions            sdist, wheel, wheel-test, source-build-test
#   documentation and lint   docs, lint
#   sanitizers               sanitize*, fuzz*, stress (tools/sanitizers/sanitize.mk)
#
# How CMake is configured lives in CMakePresets.json: `release` is build/ (BUILD=DIR puts
# it elsewhere), the sanitizer builds have presets of their own. A target's `## ` comment
# is its line in `make help`; a `##@ ` line starts a section there.
SHELL := /bin/bash
BUILD ?= build
VENV_BIN := $(CURDIR)/.venv/bin
CMAKE := $(VENV_BIN)/cmake
JOBS ?= 2
BENCH_MIN_TIME ?= 0.1
BENCH_REPETITIONS ?= 5
BENCH_FLAGS = --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_repetitions=$(BENCH_REPETITIONS) \
  --benchmark_enable_random_interleaving=true

.PHONY: help setup configure build install-module python-envs test test-cpp test-python test-huge-degrees demo demo-core demo-moon \
        bench bench-asset bench-asset-threads bench-compare bench-field bench-high-degree bench-asset-share bench-read clean docs lint sdist wheel wheel-test \
        source-build-test \
        sanitize sanitize-cpp sanitize-threads sanitize-python build-asan-module fuzz fuzz-core fuzz-boundary \
        fuzz-readers stress

##@ Set-up, build and test

setup: ## install what is missing: Debian packages, .venv with the pinned versions
	@tools/setup.sh

help: ## this list
	@awk 'BEGIN { FS = ":.*## " } \
	  /^##@ / { printf "\n%s\n", substr($$0, 5) } \
	  /^[a-z0-9-]+:.*## / { printf "  %-20s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

configure: setup ## configure build/ (or BUILD=DIR) by CMakePresets.json's release preset
	@$(CMAKE) --preset release -B $(BUILD) >/dev/null

build: configure ## the C++ libraries, tests, benchmarks and demonstration, JOBS at a time
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

test-cpp: build ## the C++ suites (CTest)
	@cd $(BUILD) && $(VENV_BIN)/ctest --output-on-failure -j $(JOBS)

# The extension module is installed into .venv the way users get it
# (pip install ., scikit-build-core; incremental in build/<wheel tag>).
install-module: setup ## pip install . into .venv, as users get the module
	@$(VENV_BIN)/python -m pip install -q --no-build-isolation --no-deps .

# ASSET 0.5.1 ships wheels for these CPython series, and so do we. .venv is 3.12;
# each other series has a test environment .venv-<series> with ASSET's wheel for
# it and our module built for it (tools/python_env.sh; kept between runs).
PYTHON_SERIES := 3.10 3.11 3.12
OTHER_SERIES := 3.10 3.11
OTHER_PYTHONS = $(foreach s,$(OTHER_SERIES),$(CURDIR)/.venv-$(s)/bin/python)

python-envs: setup ## the test environments .venv-3.10 and .venv-3.11
	@for s in $(OTHER_SERIES); do tools/python_env.sh $$s; done

# The suite runs with the best instruction set of the processor; where that is
# AVX-512, the bit-for-bit checks run again with the lane series in AVX2. The
# other series' builds are checked from it (test_python_series.py and the
# import checks): the same bits, the same optimum, the same checks.
PYTEST = PATH=$(VENV_BIN):$$PATH VELMORA_BUILD=$(CURDIR)/$(BUILD) $(VENV_BIN)/python -m pytest

test-python: build install-module python-envs ## the Python suite against the installed module
	@VELMORA_OTHER_PYTHONS="$(OTHER_PYTHONS)" $(PYTEST) tests/python
	@if grep -qw avx512f /proc/cpuinfo; then \
	  echo "bit-for-bit checks again with VELMORA_SIMD=avx2"; \
	  VELMORA_SIMD=avx2 $(PYTEST) -m bit_exact tests/python; \
	fi

test: test-cpp test-python ## every suite, C++ and Python (CI runs it)

# Degrees 5400 and 10800 against the long-double reference: about 4 GB of
# coefficients and some minutes; make test stops at 2700.
test-huge-degrees: build ## the extended exponent range at N = 5400 and 10800
	@VELMORA_HUGE_DEGREES=1 $(BUILD)/high_degree_series_test --gtest_filter='*5400And10800*'

clean: ## remove build/ (or BUILD=DIR)
	rm -rf $(BUILD)

##@ Demonstrations

# ASSET propagates a low-Earth orbit for a day under point mass + our field
# (EGM2008 degree 2-4, or ARGS="FILE.cof|FILE.gfc|FILE.tab [DEGREE]"), compares the node
# drift with the J2 prediction and maps the field at the surface; the figure
# goes to out/gravity_field_demo.png.
demo: install-module ## a day of low-Earth orbit in ASSET; out/gravity_field_demo.png
	@$(VENV_BIN)/python examples/gravity_field_demo.py $(ARGS)

# A 30 km polar lunar orbit for 20 days at degrees 2, 20 and 100 of GRAIL's GRGM900C, and a
# descent-orbit insertion optimised at each; out/lunar_orbit_study.png. ARGS: --help lists them.
demo-moon: install-module ## a polar lunar orbit and a descent-orbit insertion; ARGS=--help
	@$(VENV_BIN)/python examples/lunar_orbit_study.py $(ARGS)

demo-core: build ## the gravity core alone, from C++
	@$(BUILD)/core_demo $(ARGS)

##@ Benchmarks

# Google Benchmark's JSON of every program, with the commit and command as its
# context, to bench/results/, and bench/results.md: the fastest repetition of
# every row, the instruction counts and the heyoka peer, under the commit,
# date, processor and command that produced them. heyoka comes from the
# `bench` dependency group of pyproject.toml (installed once, at the pinned
# version); its compiled functions are kept in $(BUILD)/heyoka_cache.
bench: build ## every benchmark program; bench/results.md and bench/results/
	@$(VENV_BIN)/python bench/heyoka_peer.py --install
	@$(VENV_BIN)/python bench/write_results.py $(BUILD) $(BENCH_FLAGS)

# End to end inside ASSET: our field against NumPy + finite differences, ASSET expressions and
# ASSET's J2, in propagation, STM and an optimisation, each case timed by pyperf in worker
# processes of its own; pyperf's JSON to bench/results/asset_benchmark.json, the table and figure
# made from it in bench/. About 15 minutes; FULL=1 runs every case with more values. ARGS: a
# subset and pyperf's options, e.g. ARGS="--alternatives ours --degrees 20 70 -o after.json"
# (a couple of minutes; `python -m pyperf compare_to before.json after.json` compares two).
bench-asset: install-module ## our field inside ASSET against the alternatives (FULL=1, ARGS)
	@$(VENV_BIN)/python bench/asset_benchmark.py $(if $(filter-out 0,$(FULL)),--full) $(ARGS)

# What a second thread gives ASSET's optimiser (bench/asset_threads.py): the raise of
# bench-asset with ASSET's J2 and our field at N = 4, 20 and 70, at one thread and at two, with
# Intel OpenMP's spin-wait and without it (QPThreads = 1, or KMP_BLOCKTIME=0); pyperf runs every
# case in processes of its own, ROUNDS (default 5) of them; table to bench/asset_threads.txt.
# Needs a quiet machine with two cores or more; about 5 minutes.
bench-asset-threads: install-module ## what a second thread gives ASSET's optimiser (ROUNDS)
	@$(VENV_BIN)/python bench/asset_threads.py $(if $(ROUNDS),--processes $(ROUNDS))

# Field over k = 10,000 positions at N = 8-360, threads 1 and 2, against the C++ lane forms, a
# Python loop of ASSET's compute and heyoka.py on whole arrays, in one run; bench/field_numpy.md.
bench-field: build install-module ## Field from NumPy against C++ lanes, a Python loop and heyoka.py
	@$(VENV_BIN)/python bench/heyoka_peer.py --install
	@$(VENV_BIN)/python bench/field_numpy.py --build $(BUILD) $(BENCH_FIELD_FLAGS)

# N = 2190 and 5400 at 2 km up, latitudes 0-80: this tree's gravity core against BASE's
# (the plain series), and GeographicLib, through compare.py in one run; the memory of a record.
bench-high-degree: setup ## high degrees near the sphere against BASE=REV and GeographicLib
	@test -n "$(BASE)" || { echo "bench-high-degree: say BASE=<revision>"; exit 1; }
	@$(VENV_BIN)/python bench/high_degree.py --base $(BASE) --output bench/high_degree.txt

# This tree's benchmarks against an older revision's (BASE=REV), built once in
# build/compare-<sha>/ from a temporary git worktree: Google Benchmark's
# compare.py runs both builds, BENCH_REPETITIONS of BENCH_MIN_TIME each (9 of
# 0.05 s unless given on the command line), and
# gives per row the change in time and a U test's p-value (above 0.05: noise).
# COUNT=instructions compares callgrind's instructions per evaluation instead
# (bench/instruction_count; noise-free): scalar, generic and four-lane paths,
# jet degrees 1-3, series degrees 8, 20, 70, 360, flagging rows over 3% more;
# under valgrind (no AVX-512) the four-lane path is the AVX2 series. FILTER: a
# regular expression on the rows; OUT=FILE keeps the report.
bench-compare: configure ## against BASE=REV: time, or COUNT=instructions; FILTER, OUT
	@test -n "$(BASE)" || { echo "bench-compare: say BASE=<revision>"; exit 1; }
	@$(VENV_BIN)/python bench/compare_revisions.py --base "$(BASE)" --build $(BUILD) --jobs $(JOBS) \
	  $(if $(COUNT),--count $(COUNT)) $(if $(FILTER),--filter '$(FILTER)') \
	  $(if $(filter-out file,$(origin BENCH_REPETITIONS)),--repetitions $(BENCH_REPETITIONS)) \
	  $(if $(filter-out file,$(origin BENCH_MIN_TIME)),--min-time $(BENCH_MIN_TIME)) \
	  $(if $(OUT),--output $(OUT))

# The share of the N = 70 optimisation of bench-asset spent in our module,
# sampled by py-spy (installed into .venv from the `profile` dependency group of pyproject.toml).
# RUNS: samples of the solve (default 1).
bench-asset-share: install-module ## the share of an optimisation spent in the module (RUNS)
	@$(VENV_BIN)/python -m pip install -q --group profile
	@$(VENV_BIN)/python bench/asset_field_share.py $(if $(RUNS),--runs $(RUNS))

# The readers against numpy.loadtxt on synthetic .gfc files of degree 70 to 2190 (EGM2008's
# size, 214 MB) and .cof files to 900, full and truncated, with peak memory; the files go to
# $(BUILD)/read_speed (kept, never committed), the table to bench/read_speed.md. A few minutes.
bench-read: setup ## the readers' speed and memory against numpy.loadtxt; bench/read_speed.md
	@$(VENV_BIN)/python bench/read_speed.py --scratch $(BUILD)/read_speed

##@ Distributions

# README, "Installing with pip". Both land in dist/.
DIST ?= dist
SDIST_GLOB = $(DIST)/velmora_harmonics_native-*.tar.gz
WHEEL_GLOB = $(DIST)/velmora_harmonics_native-*.whl
# ASSET 0.5.1's own wheel is manylinux_2_31: the module loads wherever it does.
WHEEL_PLATFORM ?= manylinux_2_31_x86_64

# Only the files named in pyproject.toml; checked against what git tracks.
sdist: setup ## the source distribution, checked against what git tracks
	@mkdir -p $(DIST) && rm -f $(SDIST_GLOB)
	@$(VENV_BIN)/python -c 'from scikit_build_core.build import build_sdist; build_sdist("$(DIST)")' >/dev/null
	@$(VENV_BIN)/python tools/check_sdist.py $(SDIST_GLOB)

# One wheel per CPython series, each built from the sdist the way pip builds one,
# then checked and tagged by auditwheel (tools/build_wheels.sh).
wheel: sdist ## one manylinux wheel per CPython series, from the sdist
	@tools/build_wheels.sh $(BUILD) $(DIST) $(WHEEL_PLATFORM) $(JOBS) $(PYTHON_SERIES)

# Each wheel against make test's module and then against the whole Python suite
# (make wheel first, or it is made here; PYTHON=3.11 for one series): per series a
# fresh environment, the bit fingerprint, the README's first steps and the suite
# (tools/wheel_test.sh).
PYTHON ?= $(PYTHON_SERIES)
wheel-test: configure install-module ## each wheel: make test's bits, then the Python suite (PYTHON)
	@ls $(WHEEL_GLOB) >/dev/null 2>&1 || $(MAKE) --no-print-directory wheel
	@$(CMAKE) --build $(BUILD) --target evaluate_points >/dev/null
	@tools/wheel_test.sh $(BUILD) $(DIST) $(PYTHON)

# pip install . and pip install <sdist>, each in a fresh environment with the
# system's Eigen hidden, so that Eigen comes from the cmeel-eigen build
# requirement; each module must give the bits of the one make test installs
# (tools/source_build_test.sh). Several minutes: two full builds.
source-build-test: sdist install-module ## pip install . and the sdist, system Eigen hidden: same bits
	@tools/source_build_test.sh $(BUILD)/source-build $(DIST) $(JOBS)

##@ Documentation and lint

# The documentation site (docs/: Sphinx with MyST; the API reference from the docstrings and
# the module's stub, so nothing is compiled first) into $(BUILD)/docs. Warnings are errors,
# references are checked (-n), and every page is read again (-E).
DOCS_OUT ?= $(BUILD)/docs
docs: setup ## the documentation site into build/docs (warnings are errors)
	@$(VENV_BIN)/sphinx-build -b html -W --keep-going -n -E -q -d $(DOCS_OUT)/.doctrees docs $(DOCS_OUT)
	@echo "docs: $(DOCS_OUT)/index.html"

# The house style, checked: clang-format (.clang-format) over the C++ sources,
# ruff (pyproject.toml) over the Python ones, mypy --strict over the companion
# package and the module's stub, and the documentation builds without a warning.
# Changes nothing in the tree.
LINT_CPP = $(shell git ls-files '*.cpp' '*.hpp' '*.h')

lint: setup ## clang-format, ruff, mypy --strict and make docs; changes nothing (CI)
	@clang-format --dry-run -Werror $(LINT_CPP)
	@$(VENV_BIN)/ruff check .
	@$(VENV_BIN)/ruff format --check .
	@$(VENV_BIN)/mypy
	@$(MAKE) --no-print-directory docs

include tools/sanitizers/sanitize.mk
