// Runs one evaluation path a given number of times with callgrind's
// instrumentation switched on around it only, so that callgrind's
// "Collected" figure is the instruction count of those evaluations alone.
//
//   instruction_count PATH JET_DEGREE DEGREE COUNT
//   PATH: generic | scalar | lanes   (lanes: COUNT packs of four)

#include <valgrind/callgrind.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "gravity/evaluation.hpp"
#include "support/cpp/random_field.hpp"

namespace {

using velmora::Harmonics;
using velmora::LanePack;
using velmora::TaylorJet;

template <int D>
double run(const std::string& path, const Harmonics& h, int count) {
  const double lanes[3][4] = {
      {1.01, -0.3, 0.2, 0.7}, {0.2, 1.05, -0.6, 0.1}, {0.3, 0.4, 0.9, -0.8}};
  double sink = 0;
  CALLGRIND_START_INSTRUMENTATION;
  for (int k = 0; k < count; ++k) {
    if (path == "lanes") {
      LanePack p[3] = {LanePack::load(lanes[0]), LanePack::load(lanes[1]),
                       LanePack::load(lanes[2])};
      TaylorJet<D, LanePack> U;
      velmora::expand_potential_lanes<D>(h, p, U);
      sink += U[1].lane(k % 4);
    } else {
      const double p[3] = {lanes[0][k % 4], lanes[1][k % 4], lanes[2][k % 4]};
      const TaylorJet<D> U = path == "generic" ? velmora::expand_potential_reference<D>(h, p)
                                               : velmora::expand_potential<D>(h, p);
      sink += U[1];
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  return sink;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: instruction_count generic|scalar|lanes JET_DEGREE DEGREE COUNT\n");
    return 2;
  }
  const std::string path = argv[1];
  const int jet_degree = std::atoi(argv[2]), degree = std::atoi(argv[3]),
            count = std::atoi(argv[4]);
  const Harmonics h = velmora::support::random_field(degree);
  const double sink = jet_degree == 1   ? run<1>(path, h, count)
                      : jet_degree == 2 ? run<2>(path, h, count)
                                        : run<3>(path, h, count);
  std::printf("%g\n", sink);
  return 0;
}
