#pragma once
// GeographicLib's SphericalHarmonic for the same coefficients as a record: the
// peer the benchmarks time and the tests compare against (FULL normalisation,
// radius 1).

#include <GeographicLib/SphericalHarmonic.hpp>

#include <vector>

#include "gravity/harmonics.hpp"

namespace velmora::support {

// GeographicLib's layout: column by column of the lower triangle; S without
// its m = 0 column. The harmonic keeps pointers to C and S.
struct PeerField {
  std::vector<double> C, S;
  GeographicLib::SphericalHarmonic harmonic;

  explicit PeerField(const Harmonics& h) {
    for (int m = 0; m <= h.degree; ++m)
      for (int n = m; n <= h.degree; ++n) {
        C.push_back(h.C(n, m));
        if (m > 0) S.push_back(h.S(n, m));
      }
    harmonic = {C, S, h.degree, 1.0, GeographicLib::SphericalHarmonic::FULL};
  }
  PeerField(const PeerField&) = delete;  // the harmonic points into C and S
  PeerField& operator=(const PeerField&) = delete;
};

}  // namespace velmora::support
