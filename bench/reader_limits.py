"""What hostile and large coefficient files cost the readers: time and peak resident memory.

Files are written to a scratch folder (never committed):

- `blank_tail.gfc.gz`: a valid degree-10 field (EGM96's, by `write_gfc`) followed by 3 GiB of
  blank lines, gzip level 9 (about 3 MiB): read with the default limit (refused where the
  content passes it) and with `max_content_bytes` raised past its size (read whole);
- `bomb.gfc.gz`: the same field followed by 1 GiB of data-like lines beyond the declared
  degree (`gfc 11 m C S`, about 200:1 compressed);
- `egm2008_like.gfc`: a degree-2190 field of random coefficients written by `write_gfc`;
- `shadr_<N>.tab` and `gfc_<N>.gfc`: degrees 360 and 1200, the same field written by
  `write_shadr` and `write_gfc`.

Each read runs in a fresh interpreter of its own under GNU time (`/usr/bin/time -v`), one at a
time: the wall time of the read alone (the best of `--repeats` reads in that interpreter) and
the process's peak resident size. `--baseline DIR` reads with the pure-Python package of an
older checkout (its `python/` folder) as well, for before-and-after rows.

Writes the table to bench/reader_limits.md with the commit, date, processor and command.
"""

from __future__ import annotations

import argparse
import datetime
import gzip
import json
import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
GIB = 1 << 30

READ = r"""
import json, sys, time
sys.path.insert(0, {package!r})
import velmora_harmonics as vh
best, outcome = float("inf"), ""
for _ in range({repeats}):
    start = time.perf_counter()
    try:
        field = vh.read_coefficients({path!r}{keywords})
        outcome = f"read, degree {{field.degree}}"
    except ValueError as error:
        outcome = "refused: " + str(error).split(": ", 1)[1][:90]
    best = min(best, time.perf_counter() - start)
print(json.dumps({{"seconds": best, "outcome": outcome}}))
"""


def measure(package: pathlib.Path, path: pathlib.Path, repeats: int, keywords: str = "") -> dict:
    code = READ.format(package=str(package), path=str(path), repeats=repeats, keywords=keywords)
    run = subprocess.run(
        ["/usr/bin/time", "-v", sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
    )
    result = json.loads(run.stdout.strip().splitlines()[-1])
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr)
    result["peak_mb"] = int(peak.group(1)) / 1024 if peak else float("nan")
    return result


def baseline_rss(package: pathlib.Path) -> float:
    code = f"import sys; sys.path.insert(0, {str(package)!r}); import velmora_harmonics"
    run = subprocess.run(
        ["/usr/bin/time", "-v", sys.executable, "-c", code], capture_output=True, text=True
    )
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr)
    return int(peak.group(1)) / 1024 if peak else float("nan")


def write_files(folder: pathlib.Path, blank_gib: float, bomb_gib: float) -> dict[str, pathlib.Path]:
    sys.path.insert(0, str(REPO / "python"))
    import numpy as np
    import velmora_harmonics as vh

    small = vh.standard_field("EGM96").truncated(10)
    vh.write_gfc(folder / "small.gfc", small)
    head = (folder / "small.gfc").read_bytes()
    files = {}
    files["blank"] = folder / "blank_tail.gfc.gz"
    with gzip.open(files["blank"], "wb", compresslevel=9) as out:
        out.write(head)
        block = b"\n" * (1 << 24)
        for _ in range(int(blank_gib * GIB) >> 24):
            out.write(block)
    files["bomb"] = folder / "bomb.gfc.gz"
    rng = np.random.default_rng(11)
    lines = b"".join(
        b"gfc    11 %4d %24.16E %24.16E\n" % (m % 12, c, s)
        for m, (c, s) in enumerate(rng.normal(size=(64, 2)) * 1e-9)
    )
    with gzip.open(files["bomb"], "wb", compresslevel=9) as out:
        out.write(head)
        block = lines * ((1 << 24) // len(lines))
        for _ in range(int(bomb_gib * GIB) // len(block)):
            out.write(block)
    for degree in (360, 1200, 2190):
        g = np.random.default_rng(degree)
        C = np.tril(g.normal(size=(degree + 1, degree + 1))) * 1e-7
        S = np.tril(g.normal(size=(degree + 1, degree + 1))) * 1e-7
        C[:2], S[:2], S[:, 0] = 0.0, 0.0, 0.0
        field = vh.GravityField(C, S, 3.986004415e14, 6378136.3, degree, degree, small.metadata)
        files[f"gfc {degree}"] = folder / f"gfc_{degree}.gfc"
        vh.write_gfc(files[f"gfc {degree}"], field)
        if degree != 2190:
            files[f"shadr {degree}"] = folder / f"shadr_{degree}.tab"
            vh.write_shadr(files[f"shadr {degree}"], field)
    return files


def processor() -> str:
    text = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    name = re.search(r"Model name:\s*(.+)", text)
    cores = re.search(r"^CPU\(s\):\s*(\d+)", text, re.MULTILINE)
    model = name.group(1).strip() if name else "unknown"
    return f"{model}, {cores.group(1) if cores else '?'} logical cores"


def git(*args: str) -> str:
    return subprocess.run(["git", *args], cwd=REPO, capture_output=True, text=True).stdout.strip()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--baseline", type=pathlib.Path, help="an older checkout to compare")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--blank-gib", type=float, default=3.0)
    parser.add_argument("--bomb-gib", type=float, default=1.0)
    args = parser.parse_args()
    packages = {"this tree": REPO / "python"}
    if args.baseline:
        revision = git("-C", str(args.baseline), "rev-parse", "--short", "HEAD")
        packages[f"before ({revision or args.baseline})"] = args.baseline / "python"
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        files = write_files(pathlib.Path(scratch), args.blank_gib, args.bomb_gib)
        cases = [
            ("blank tail, default limit", "blank", "", 1, False),
            (
                "blank tail, limit raised",
                "blank",
                f", max_content_bytes={int((args.blank_gib + 1) * GIB)}",
                1,
                False,
            ),
            ("bomb beyond the degree", "bomb", "", 1, False),
            ("degree 2190 (write_gfc)", "gfc 2190", "", args.repeats, True),
            ("degree 360 .gfc (write_gfc)", "gfc 360", "", args.repeats, True),
            ("degree 360 SHADR (write_shadr)", "shadr 360", "", args.repeats, True),
            ("degree 1200 .gfc (write_gfc)", "gfc 1200", "", args.repeats, True),
            ("degree 1200 SHADR (write_shadr)", "shadr 1200", "", args.repeats, True),
        ]
        for label, key, keywords, repeats, compare in cases:
            path = files[key]
            for name, package in packages.items():
                if keywords and name != "this tree":
                    continue
                if not compare and name != "this tree" and key == "blank":
                    continue  # measured on main as the issue says: more than 15 minutes
                result = measure(package, path, repeats, keywords)
                rows.append((label, name, path.stat().st_size, result))
                print(label, name, result, flush=True)
        sizes = {key: path.stat().st_size for key, path in files.items()}
    base = {name: baseline_rss(package) for name, package in packages.items()}
    lines = [
        "# What hostile and large files cost the readers",
        "",
        f"- commit: {git('rev-parse', '--short', 'HEAD')}",
        f"- date: {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M} UTC",
        f"- processor: {processor()}",
        f"- command: `{' '.join(['python', 'bench/reader_limits.py', *sys.argv[1:]])}`",
        "",
        "Seconds: the best of the reads in one fresh interpreter (one read for the hostile"
        " files). Peak: the process's maximum resident size under GNU time, imports included"
        f" ({', '.join(f'{n}: {v:.0f} MB' for n, v in base.items())} after the import alone)."
        " MB/s: content bytes handed to the reader per second (for the blank tail, up to where"
        " it stopped).",
        "",
        "| file | package | stored MB | outcome | s | peak MB |",
        "|---|---|---|---|---|---|",
    ]
    for label, name, size, result in rows:
        lines.append(
            f"| {label} | {name} | {size / 1e6:.1f} | {result['outcome']} |"
            f" {result['seconds']:.3f} | {result['peak_mb']:.0f} |"
        )
    lines += ["", "File sizes (bytes): " + ", ".join(f"{k} {v}" for k, v in sizes.items()), ""]
    (HERE / "reader_limits.md").write_text("\n".join(lines))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
