"""What a gravity field does to an orbit, and what it looks like at the surface.

    python examples/gravity_field_demo.py [FIELD.cof|FIELD.gfc|FIELD.tab [DEGREE]] [--plot PATH]
        [--grid-step DEG]

Two results, one figure:

(a) ASSET's integrator propagates a 500 km, 51.6 deg circular orbit for one day
    under the point mass plus the field (turning with the Earth; other bodies'
    fields are held still); the drift of the ascending node is compared with
    the classical J2 prediction.
(b) A map over latitude and longitude, on the sphere of the reference radius,
    of the extra downward pull of the field beyond the point mass and C(2,0)
    (the flattening, which would otherwise hide everything else), in mGal.
    The whole grid is evaluated at once, from NumPy (field_in_units).

Without a file the field is EGM2008 (tide-free) at degrees 2 to 4, embedded
below (the same numbers as examples/earth_egm2008.hpp). With a file the field,
GM and reference radius are read by velmora_harmonics, cut at DEGREE
(default 4).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import time

import asset_asrl as ast
import numpy as np
import velmora_harmonics as vh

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
MGAL = 1e-5  # m/s^2
EARTH_ROTATION = 7.292115e-5  # rad/s


def embedded_egm2008() -> vh.GravityField:
    C, S = np.zeros((5, 5)), np.zeros((5, 5))
    for n, m, c, s in EGM2008_TERMS:
        C[n, m], S[n, m] = c, s
    metadata = vh.FieldMetadata(model_name="EGM2008 (embedded)", tide_system="tide_free")
    return vh.GravityField(C, S, EGM2008_GM, EGM2008_RADIUS, 4, 4, metadata)


def is_earth(field: vh.GravityField) -> bool:
    return abs(field.gm / EGM2008_GM - 1.0) < 1e-3


class Orbit(oc.ODEBase):
    """r' = v, v' = point mass + harmonics, in canonical units (R, sqrt(R^3/GM)).

    The field turns with the body at `rotation` rad/s about z: positions go into the
    body-fixed frame and accelerations come back to inertial axes.
    """

    def __init__(self, field: vh.GravityField, rotation: float):
        XtU = oc.ODEArguments(6)
        R, V, t = XtU.head3(), XtU.segment3(3), XtU.TVar()
        time_unit = np.sqrt(field.reference_radius_m**3 / field.gm)
        gravity = vh.acceleration_in_units(
            field, field.reference_radius_m, time_unit, include_central=True
        )
        angle = t * (rotation * time_unit)
        c, s = vf.cos(angle), vf.sin(angle)
        a = gravity(vf.stack([c * R[0] + s * R[1], c * R[1] - s * R[0], R[2]]))
        super().__init__(
            vf.stack([V, vf.stack([c * a[0] - s * a[1], s * a[0] + c * a[1], a[2]])]), 6
        )


def ascending_node(states: np.ndarray) -> np.ndarray:
    """Right ascension of the ascending node of each state, radians, unwrapped."""
    r, v = states[:, 0:3], states[:, 3:6]
    h = np.cross(r, v)
    return np.unwrap(np.arctan2(h[:, 0], -h[:, 1]))


def node_drift(field: vh.GravityField) -> dict:
    """Propagate one day; the node's history and its measured and predicted rates (rad/h)."""
    radius = field.reference_radius_m
    time_unit = np.sqrt(radius**3 / field.gm)  # s
    a = (radius + ALTITUDE) / radius
    speed = 1.0 / np.sqrt(a)
    x0 = np.array([a, 0.0, 0.0, 0.0, speed * np.cos(INCLINATION), speed * np.sin(INCLINATION), 0.0])
    # Other bodies' fields are held fixed: their rotation rates are not in the files.
    rotation = EARTH_ROTATION if is_earth(field) else 0.0
    integrator = Orbit(field, rotation).integrator(0.01)
    integrator.setAbsTol(1e-12)
    integrator.setRelTol(1e-12)
    states = np.array(integrator.integrate_dense(x0, DAY / time_unit, 2000))
    hours = states[:, 6] * time_unit / 3600.0
    node = ascending_node(states)
    measured = np.polyfit(hours, node, 1)[0]  # secular rate through the short-period wiggle

    # dOmega/dt = -3/2 n J2 (R/p)^2 cos i, J2 = -sqrt(5) C(2,0); circular orbit, p = a.
    j2 = -np.sqrt(5.0) * field.C[2, 0]
    mean_motion = np.sqrt(1.0 / a**3) / time_unit * 3600.0  # rad/h
    predicted = -1.5 * mean_motion * j2 * (1.0 / a) ** 2 * np.cos(INCLINATION)
    return {"hours": hours, "node": node, "measured": measured, "predicted": predicted, "j2": j2}


def without_flattening(field: vh.GravityField) -> vh.GravityField:
    C = np.array(field.C)
    C[2, 0] = 0.0
    return vh.GravityField(
        C, field.S, field.gm, field.reference_radius_m, field.degree, field.order, field.metadata
    )


def surface_anomaly(field: vh.GravityField, step_deg: float) -> dict:
    """Downward acceleration beyond point mass and C(2,0) on the sphere r = R, in mGal.

    The whole grid goes to the field at once (`field_in_units`, metres and seconds), on every
    core, and the downward component -(a . r/|r|) is taken in NumPy.
    """
    many = vh.field_in_units(without_flattening(field), 1.0, 1.0)

    latitudes = np.arange(-90.0, 90.0 + step_deg / 2, step_deg)
    longitudes = np.arange(-180.0, 180.0 + step_deg / 2, step_deg)
    lat, lon = np.meshgrid(np.radians(latitudes), np.radians(longitudes), indexing="ij")
    points = field.reference_radius_m * np.stack(
        [np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)], axis=-1
    ).reshape(-1, 3)
    started = time.perf_counter()
    acceleration = many.acceleration(points, threads=os.cpu_count() or 1)
    up = points / np.linalg.norm(points, axis=1)[:, None]
    values = (-np.einsum("ki,ki->k", acceleration, up) / MGAL).reshape(lat.shape)
    seconds = time.perf_counter() - started
    return {"latitudes": latitudes, "longitudes": longitudes, "mgal": values, "seconds": seconds}


def print_table(
    field: vh.GravityField, name: str, drift: dict, anomaly: dict, plot: pathlib.Path
) -> None:
    per_day = np.degrees(24.0)  # rad/h -> deg/day
    difference = 100.0 * (drift["measured"] - drift["predicted"]) / drift["predicted"]
    grid = anomaly["mgal"]
    rows = [
        ("field", name, ""),
        ("GM", f"{field.gm:.9e}", "m^3/s^2"),
        ("reference radius R", f"{field.reference_radius_m:.1f}", "m"),
        ("J2 = -sqrt(5) C(2,0)", f"{drift['j2']:.9e}", ""),
        (
            "orbit",
            f"{ALTITUDE / 1e3:.0f} km circular, i = {np.degrees(INCLINATION):.1f} deg",
            "one day",
        ),
        ("node drift, measured", f"{drift['measured'] * per_day:+.5f}", "deg/day"),
        ("node drift, J2 prediction", f"{drift['predicted'] * per_day:+.5f}", "deg/day"),
        ("difference", f"{difference:+.2f}", "% (J2^2, higher degrees, osculating start)"),
        (
            "anomaly at r = R, min / max",
            f"{grid.min():+.1f} / {grid.max():+.1f}",
            "mGal (point mass and C(2,0) removed)",
        ),
        ("anomaly at r = R, rms", f"{np.sqrt(np.mean(grid**2)):.1f}", "mGal"),
        ("map", f"{grid.size} points in {anomaly['seconds']:.1f}", "s"),
        ("figure", str(plot), ""),
    ]
    for label, value, unit in rows:
        print(f"{label:<28} {value:<34} {unit}".rstrip())


def draw_figure(
    field: vh.GravityField, name: str, drift: dict, anomaly: dict, plot: pathlib.Path
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # One panel a row: the figure stays legible in a page's column as well as on its own.
    fig, (left, right) = plt.subplots(2, 1, figsize=(8, 10), gridspec_kw={"height_ratios": [1, 1]})
    fig.suptitle(
        f"{name}: GM {field.gm:.6e} m$^3$/s$^2$, R {field.reference_radius_m / 1e3:.1f} km",
        fontsize=13,
    )

    hours, node = drift["hours"], np.degrees(drift["node"])
    left.plot(hours, node - node[0], lw=1.6, label="ASSET integration, point mass + field")
    left.plot(
        hours,
        np.degrees(drift["predicted"]) * (hours - hours[0]),
        "--",
        lw=1.4,
        label="J2 secular prediction",
    )
    left.set_xlabel("time [h]")
    left.set_ylabel("change of the ascending node's right ascension [deg]")
    left.set_title(
        f"(a) nodal regression, {ALTITUDE / 1e3:.0f} km circular orbit,"
        f" i = {np.degrees(INCLINATION):.1f} deg"
    )
    left.set_xlim(0.0, 24.0)
    left.grid(True, alpha=0.3)
    left.legend(loc="lower left")
    per_day = np.degrees(24.0)
    left.text(
        0.97,
        0.97,
        f"measured {drift['measured'] * per_day:+.4f} deg/day\n"
        f"J2 prediction {drift['predicted'] * per_day:+.4f} deg/day",
        transform=left.transAxes,
        ha="right",
        va="top",
        family="monospace",
        bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.8},
    )

    grid = anomaly["mgal"]
    limit = float(np.max(np.abs(grid)))
    image = right.pcolormesh(
        anomaly["longitudes"],
        anomaly["latitudes"],
        grid,
        cmap="RdBu_r",
        vmin=-limit,
        vmax=limit,
        shading="nearest",
    )
    if is_earth(field):
        draw_coastlines(right)
    right.set_xlim(-180, 180)
    right.set_ylim(-90, 90)
    right.set_aspect("equal")
    right.set_xticks(np.arange(-180, 181, 60))
    right.set_yticks(np.arange(-90, 91, 30))
    right.set_xlabel("longitude [deg]")
    right.set_ylabel("latitude [deg]")
    right.set_title(
        f"(b) extra downward pull on the sphere r = R,\ndegrees 2-{field.degree} without C(2,0)"
    )
    bar = fig.colorbar(image, ax=right, orientation="horizontal", fraction=0.05, pad=0.12)
    bar.set_label("downward acceleration $-\\hat{r} \\cdot a$ [mGal]")

    fig.tight_layout()
    plot.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(plot, dpi=110)
    plt.close(fig)


def draw_coastlines(axes) -> None:
    """Coastlines for orientation on Earth maps (basemap's crude set, longitudes -180..180)."""
    from mpl_toolkits.basemap import Basemap

    Basemap(projection="cyl", resolution="c", ax=axes).drawcoastlines(linewidth=0.6, color="0.25")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "file", nargs="?", help="a GMAT .cof, ICGEM .gfc or PDS SHADR .tab coefficient file"
    )
    parser.add_argument(
        "degree", nargs="?", type=int, default=4, help="highest degree used (default 4)"
    )
    parser.add_argument("--plot", default="out/gravity_field_demo.png", help="where the PNG goes")
    parser.add_argument(
        "--grid-step", type=float, default=1.0, help="map spacing in degrees (default 1)"
    )
    args = parser.parse_args()

    if args.file:
        try:
            field = vh.read_coefficients(args.file, args.degree)
        except (vh.CoefficientFileError, OSError) as error:
            parser.error(str(error))  # one line naming file and line, not a traceback
        name = f"{field.metadata.model_name} degree 2-{field.degree}"
    else:
        field = embedded_egm2008()
        name = "EGM2008 degree 2-4 (embedded)"
    plot = pathlib.Path(args.plot)

    drift = node_drift(field)
    anomaly = surface_anomaly(field, args.grid_step)
    draw_figure(field, name, drift, anomaly, plot)
    print_table(field, name, drift, anomaly, plot)


if __name__ == "__main__":
    main()
