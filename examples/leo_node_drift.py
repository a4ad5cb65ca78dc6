"""A low-Earth orbit propagated for one day by ASSET's integrator under the
point mass plus our spherical-harmonic field; the measured drift of the
ascending node against the classical J2 prediction.

    python examples/leo_node_drift.py [FIELD.cof [DEGREE]] [--plot PATH]

Without a file the field is EGM2008 (tide-free) at degrees 2 to 4, embedded
below (the same numbers as gravity/earth_egm2008.hpp). With a `.cof` file the
field, GM and reference radius come from the file, cut at DEGREE (default 4).

Units inside ASSET are canonical: lengths in reference radii R, time in
sqrt(R^3 / GM), so the point mass is -r/|r|^3 and our function's output, in
GM/R^2, is already an acceleration in these units.
"""

from __future__ import annotations

import argparse
import pathlib

import numpy as np

import asset_asrl as ast
import velmora_harmonics_native as vh

vf, oc = ast.VectorFunctions, ast.OptimalControl

EGM2008_GM = 3.986004415e14  # m^3/s^2
EGM2008_RADIUS = 6378136.3  # m
# (n, m, C, S), fully normalised.
EGM2008_TERMS = [
    (2, 0, -0.484165143790815e-03, 0.0),
    (2, 1, -0.206615509074176e-09, 0.138441389137979e-08),
    (2, 2, 0.243938357328313e-05, -0.140027370385934e-05),
    (3, 0, 0.957161207093473e-06, 0.0),
    (3, 1, 0.203046201047864e-05, 0.248200415856872e-06),
    (3, 2, 0.904787894809528e-06, -0.619005475177618e-06),
    (3, 3, 0.721321757121568e-06, 0.141434926192941e-05),
    (4, 0, 0.539965866638991e-06, 0.0),
    (4, 1, -0.536157389388867e-06, -0.473567346518086e-06),
    (4, 2, 0.350501623962649e-06, 0.662480026275829e-06),
    (4, 3, 0.990856766672321e-06, -0.200956723567452e-06),
    (4, 4, -0.188519633023033e-06, 0.308803882149194e-06),
]

ALTITUDE = 500e3  # m
INCLINATION = np.radians(51.6)
DAY = 86400.0  # s


def embedded_egm2008():
    C, S = np.zeros((5, 5)), np.zeros((5, 5))
    for n, m, c, s in EGM2008_TERMS:
        C[n, m], S[n, m] = c, s
    return "EGM2008 degree 2-4 (embedded)", C, S, 4, EGM2008_GM, EGM2008_RADIUS


def read_cof(path, degree):
    """Field of a GMAT .cof file: C, S indexed [n, m] up to `degree`, GM, radius.

    Fixed columns (1-based): POTFIELD GM and radius as the 2nd and 3rd
    space-separated numbers after column 14; RECOEF n 9-11, m 12-14,
    C 18-38, S 39-59 (absent for m = 0).
    """
    C, S = np.zeros((degree + 1, degree + 1)), np.zeros((degree + 1, degree + 1))
    gm = radius = None
    with open(path) as f:
        for line in f:
            if line.startswith("POTFIELD"):
                _, gm_text, radius_text = line[14:].split()[:3]
                gm, radius = float(gm_text.replace("D", "E")), float(radius_text.replace("D", "E"))
            elif line.startswith("RECOEF"):
                n, m = int(line[8:11]), int(line[11:14])
                if n <= degree and m <= degree:
                    C[n, m] = float(line[17:38].replace("D", "E"))
                    s = line[38:59].strip()
                    S[n, m] = float(s.replace("D", "E")) if s else 0.0
    if gm is None or radius is None:
        raise SystemExit(f"{path}: no POTFIELD line")
    return f"{pathlib.Path(path).name} degree 2-{degree}", C, S, degree, gm, radius


class Orbit(oc.ODEBase):
    """r' = v, v' = -r/|r|^3 + harmonics(r)."""

    def __init__(self, harmonics):
        XtU = oc.ODEArguments(6)
        R, V = XtU.head3(), XtU.segment3(3)
        super().__init__(vf.stack([V, R.normalized_power3() * (-1.0) + harmonics(R)]), 6)


def ascending_node(states):
    """Right ascension of the ascending node of each state, radians, unwrapped."""
    r, v = states[:, 0:3], states[:, 3:6]
    h = np.cross(r, v)
    return np.unwrap(np.arctan2(h[:, 0], -h[:, 1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cof", nargs="?", help="a GMAT .cof coefficient file")
    parser.add_argument("degree", nargs="?", type=int, default=4)
    parser.add_argument("--plot", default="out/leo_node_drift.png")
    args = parser.parse_args()

    name, C, S, N, gm, radius = read_cof(args.cof, args.degree) if args.cof else embedded_egm2008()
    time_unit = np.sqrt(radius**3 / gm)  # s
    harmonics = vh.acceleration_function(C, S, N, N)

    a = (radius + ALTITUDE) / radius
    speed = 1.0 / np.sqrt(a)
    x0 = np.array([a, 0.0, 0.0, 0.0, speed * np.cos(INCLINATION), speed * np.sin(INCLINATION), 0.0])
    integrator = Orbit(harmonics).integrator(0.01)
    integrator.setAbsTol(1e-12)
    integrator.setRelTol(1e-12)
    tf = DAY / time_unit
    states = np.array(integrator.integrate_dense(x0, tf, 2000))
    t = states[:, 6] * time_unit / 3600.0  # hours

    node = ascending_node(states)
    measured = np.polyfit(t, node, 1)[0]  # rad/h, secular rate through the short-period wiggle

    # Classical secular rate: dOmega/dt = -3/2 n J2 (R/p)^2 cos i, with
    # J2 = -sqrt(5) C(2,0) for fully normalised coefficients; circular orbit, p = a.
    j2 = -np.sqrt(5.0) * C[2, 0]
    n = np.sqrt(1.0 / a**3) / time_unit * 3600.0  # rad/h
    predicted = -1.5 * n * j2 * (1.0 / a) ** 2 * np.cos(INCLINATION)

    per_day = np.degrees(24.0)
    print(f"field            {name}  (GM {gm:.9e} m^3/s^2, R {radius:.1f} m, J2 {j2:.9e})")
    print(f"orbit            {ALTITUDE / 1e3:.0f} km circular, inclination {np.degrees(INCLINATION):.1f} deg, one day")
    print(f"node drift       measured {measured * per_day:+.5f} deg/day")
    print(f"                 J2 prediction {predicted * per_day:+.5f} deg/day")
    print(f"                 difference {100.0 * (measured - predicted) / predicted:+.2f} % (higher degrees, J2^2 terms, osculating start)")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4.5))
    ax.plot(t, np.degrees(node), label=f"ASSET integration, point mass + {name}")
    ax.plot(t, np.degrees(node[0] + predicted * (t - t[0])), "--", label="J2 secular prediction")
    ax.set_xlabel("time [h]")
    ax.set_ylabel("right ascension of the ascending node [deg]")
    ax.set_title("Nodal regression of a 500 km, 51.6 deg orbit")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    plot = pathlib.Path(args.plot)
    plot.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(plot, dpi=120)
    print(f"plot             {plot}")


if __name__ == "__main__":
    main()
