"""Writes the standard fields the package ships (python/velmora_harmonics/data/*.gfc) from the
published `.cof` files: each cut at the degree velmora_harmonics.STANDARD_FIELDS gives, written
by write_gfc (every coefficient's digits unchanged: the file reads back to the same bits), with
its provenance at the head of the file, before ICGEM's header.

    python tools/make_standard_fields.py [FOLDER]

FOLDER holds EGM96.cof, JGM3.cof, grgm900c.cof and GMM2B.cof (default ../shared/data/gravity).
"""

import dataclasses
import pathlib
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

from velmora_harmonics import GravityField, read_cof, write_gfc  # noqa: E402
from velmora_harmonics.standard_fields import STANDARD_FIELDS  # noqa: E402

DATA = REPO / "python" / "velmora_harmonics" / "data"


def provenance(entry, field):
    return [
        f"{entry.name}: the {entry.body}'s gravity field by {entry.producer}, published to degree"
        f" and order {entry.full_degree}; here to degree and order {entry.degree}.",
        f"Source: {entry.source}; public US-government data.",
        f"GM {field.gm!r} m^3/s^2 and reference radius {field.reference_radius_m!r} m as the"
        " source states them; the tide system is not stated there.",
        "Written by velmora_harmonics' tools/make_standard_fields.py with write_gfc: every"
        " coefficient is the source's, to the bit.",
        "",
    ]


def main(folder):
    folder = pathlib.Path(folder)
    DATA.mkdir(exist_ok=True)
    for entry in STANDARD_FIELDS:
        source = folder / entry.source.split(" ", 1)[0]
        full = read_cof(source, entry.degree)
        field = GravityField(
            full.C,
            full.S,
            full.gm,
            full.reference_radius_m,
            full.degree,
            full.order,
            dataclasses.replace(full.metadata, model_name=entry.name),
        )
        with tempfile.TemporaryDirectory() as scratch:
            written = pathlib.Path(scratch) / entry.file_name
            write_gfc(written, field)
            text = written.read_text(encoding="ascii")
        target = DATA / entry.file_name
        target.write_text("\n".join(provenance(entry, field)) + "\n" + text, encoding="ascii")
        print(f"{target.relative_to(REPO)}: {entry.name} to degree {entry.degree}, from {source}")


if __name__ == "__main__":
    main(*(sys.argv[1:] or [REPO.parent / "shared" / "data" / "gravity"]))
