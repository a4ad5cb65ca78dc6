"""A degree-2 ICGEM file written by hand, and the powers of two its tests put into it."""

from __future__ import annotations

from pathlib import Path

C20 = -(2.0**-11)  # static part of C(2, 0)
TREND = 2.0**-36  # per year
COSINE = 2.0**-30
SINE = 2.0**-31
C21, S21 = 2.0**-32, -(2.0**-33)
C22, S22 = 2.0**-20, -(2.0**-21)
JULIAN_YEAR_DAYS = 365.25


def gfc_file(path: Path, data: list[str], *, header: tuple[str, ...] = ()) -> Path:
    """A degree-2 ICGEM file; `data` starts on line 12 (one line later per `header` line)."""
    lines = [
        "begin_of_head =====================",  # 1
        "product_type            gravity_field",  # 2
        "modelname               TIME_TEST",  # 3
        "earth_gravity_constant  3.986004415E+14",  # 4
        "radius                  6378136.3",  # 5
        "max_degree              2",  # 6
        "norm                    fully_normalized",  # 7
        "tide_system             zero_tide",  # 8
        "errors                  no",  # 9
        *header,
        "key L M C S",  # 10
        "end_of_head =======================",  # 11
        *data,
    ]
    path.write_text("\n".join(lines) + "\n", encoding="ascii")
    return path
