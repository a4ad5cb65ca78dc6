// Prints the acceleration, Jacobian and adjoint outputs of the Earth's
// EGM2008 degree 2-4 field at a few positions, in SI units.

#include <cmath>
#include <cstdio>
#include <utility>

#include "examples/earth_egm2008.hpp"
#include "gravity/harmonics.hpp"

int main() {
  namespace egm = velmora::egm2008;
  const velmora::Harmonics earth = egm::harmonics();

  const double positions_km[][3] = {
      {6778.0, 0.0, 0.0}, {0.0, 0.0, 6778.0}, {4000.0, 3000.0, 4500.0}, {42164.0, 0.0, 0.0}};
  const double multipliers[3] = {1.0, 0.0, 0.0};
  const double acceleration_unit =
      egm::kGM / (egm::kReferenceRadius * egm::kReferenceRadius);  // m/s^2
  std::printf("EGM2008 degree 2-4 perturbing acceleration (point mass excluded)\n");
  for (const auto& km : positions_km) {
    const double p[3] = {km[0] * 1e3 / egm::kReferenceRadius, km[1] * 1e3 / egm::kReferenceRadius,
                         km[2] * 1e3 / egm::kReferenceRadius};
    double a[3], J[9], g[3], H[9];
    earth.evaluate_adjoint(p, a, J, g, H, multipliers);
    std::printf("\nposition [km]       % .1f % .1f % .1f  (r = %.1f km)\n", km[0], km[1], km[2],
                std::sqrt(km[0] * km[0] + km[1] * km[1] + km[2] * km[2]));
    std::printf("acceleration [m/s^2] % .9e % .9e % .9e\n", a[0] * acceleration_unit,
                a[1] * acceleration_unit, a[2] * acceleration_unit);
    const double jacobian_unit = acceleration_unit / egm::kReferenceRadius;  // 1/s^2
    for (int i = 0; i < 3; ++i) {
      std::printf("%s % .9e % .9e % .9e\n",
                  i == 0 ? "Jacobian [1/s^2]    " : "                    ", J[i] * jacobian_unit,
                  J[i + 3] * jacobian_unit, J[i + 6] * jacobian_unit);
    }
    std::printf("adjoint gradient, lambda = e_x [1/s^2] % .9e % .9e % .9e\n", g[0] * jacobian_unit,
                g[1] * jacobian_unit, g[2] * jacobian_unit);
    std::printf("adjoint Hessian trace (zero for a harmonic field, units of GM/R^4) % .3e\n",
                H[0] + H[4] + H[8]);
  }
  return 0;
}
