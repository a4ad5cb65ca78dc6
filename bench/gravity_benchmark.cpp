// Placeholder: filled in below once the core builds.
#include <benchmark/benchmark.h>
BENCHMARK_MAIN();
