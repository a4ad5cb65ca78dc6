// Time per evaluation at high degree near the reference sphere (N = 2190 and
// 5400, r = 1.0003, latitudes 0-80 degrees), where the series needs the
// extended exponent range: the scalar acceleration, the four-lane form and
// the adjoint, beside GeographicLib's gradient (Clenshaw summation with
// scaling). bench/high_degree.py builds this same file against an older
// revision's gravity core too and runs both through compare.py.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

// This tree's support, by a path from this file rather than the include path:
// bench/high_degree.py compiles it with another revision's gravity/ on that path.
#include "../support/cpp/geographiclib_peer.hpp"
#include "../support/cpp/random_field.hpp"
#include "gravity/evaluation.hpp"

namespace {

using velmora::Harmonics;
using velmora::Lanes;

// One field per degree per run.
const Harmonics& field(int degree) {
  static std::map<int, std::unique_ptr<Harmonics>> fields;
  auto& f = fields[degree];
  if (!f) f = std::make_unique<Harmonics>(velmora::support::earth_like_field(degree));
  return *f;
}

// Eight positions at 2 km up, latitudes 0, 10, .., 70 and 80 degrees.
std::vector<std::array<double, 3>> positions() {
  std::vector<std::array<double, 3>> p;
  for (int k = 0; k < 8; ++k) {
    const double phi = (k == 7 ? 80 : 10 * k) * M_PI / 180, lambda = 0.7 + k, r = 1.0003;
    p.push_back({r * std::cos(phi) * std::cos(lambda), r * std::cos(phi) * std::sin(lambda),
                 r * std::sin(phi)});
  }
  return p;
}

void BM_Acceleration(benchmark::State& state) {
  const Harmonics& h = field(static_cast<int>(state.range(0)));
  const auto p = positions();
  std::size_t k = 0;
  for (auto _ : state) {
    double value[3];
    h.evaluate(p[k].data(), value);
    benchmark::DoNotOptimize(value);
    k = (k + 1) % p.size();
  }
}

// The four-lane acceleration under the name the revision compiled against
// gives it: evaluate_lanes in older ones, evaluate on four-lane packets since.
template <class Record, class Position, class Value>
auto four_lane_acceleration(const Record& h, const Position& p, Value& v, int)
    -> decltype(evaluate_lanes(h, p, v)) {
  return evaluate_lanes(h, p, v);
}

template <class Record, class Position, class Value>
void four_lane_acceleration(const Record& h, const Position& p, Value& v, long) {
  evaluate(h, p, v);
}

void BM_AccelerationFourLanes(benchmark::State& state) {
  const Harmonics& h = field(static_cast<int>(state.range(0)));
  const auto p = positions();
  Lanes position[2][3];
  for (int g = 0; g < 2; ++g)
    for (int l = 0; l < 4; ++l)
      for (int r = 0; r < 3; ++r) position[g][r][l] = p[4 * g + l][r];
  int g = 0;
  for (auto _ : state) {
    Lanes value[3];
    four_lane_acceleration(h, position[g], value, 0);
    benchmark::DoNotOptimize(value);
    g = 1 - g;
  }
  state.SetItemsProcessed(4 * state.iterations());
}

void BM_Adjoint(benchmark::State& state) {
  const Harmonics& h = field(static_cast<int>(state.range(0)));
  const auto p = positions();
  const double lambda[3] = {0.3, -0.7, 0.5};
  std::size_t k = 0;
  for (auto _ : state) {
    double v[3], J[9], g[3], H[9];
    h.evaluate_adjoint(p[k].data(), v, J, g, H, lambda);
    benchmark::DoNotOptimize(H);
    k = (k + 1) % p.size();
  }
}

void BM_GeographicLib(benchmark::State& state) {
  const velmora::support::PeerField peer(field(static_cast<int>(state.range(0))));
  const auto p = positions();
  std::size_t k = 0;
  for (auto _ : state) {
    double g[3];
    peer.harmonic(p[k][0], p[k][1], p[k][2], g[0], g[1], g[2]);
    benchmark::DoNotOptimize(g);
    k = (k + 1) % p.size();
  }
}

#define VELMORA_HIGH_DEGREES(f, name) \
  BENCHMARK(f)->Name(name)->Arg(2190)->Arg(5400)->Unit(benchmark::kMillisecond)
VELMORA_HIGH_DEGREES(BM_Acceleration, "acceleration");
VELMORA_HIGH_DEGREES(BM_AccelerationFourLanes, "acceleration_four_lanes");
VELMORA_HIGH_DEGREES(BM_Adjoint, "adjoint");
VELMORA_HIGH_DEGREES(BM_GeographicLib, "geographiclib");

}  // namespace

BENCHMARK_MAIN();
