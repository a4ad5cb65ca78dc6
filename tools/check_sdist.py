"""Checks a source distribution against git: it must hold exactly the tracked files (less the
CI set-up, .gitignore and .clang-format) plus PKG-INFO, whatever else the checkout holds (build
trees, virtual environments, distributions, untracked files); and its PKG-INFO must state the
licence (an SPDX expression) and name licence files that the archive holds.

    python tools/check_sdist.py dist/velmora_harmonics_native-0.2.0.tar.gz

Prints the member count and size; exits 1 with the differences otherwise. Outside a git
checkout there is nothing to compare with, and it says so.
"""

import email.parser
import pathlib
import subprocess
import sys
import tarfile

LICENCE = "Apache-2.0"
LEFT_OUT = {".gitignore", ".clang-format"}
LEFT_OUT_DIRECTORIES = (".ci/",)
ADDED = {"PKG-INFO"}


def main(path):
    path = pathlib.Path(path)
    with tarfile.open(path) as archive:
        names = [m.name for m in archive.getmembers() if not m.isdir()]
        top = {name.split("/", 1)[0] for name in names}
        if len(top) != 1:
            sys.exit(f"{path}: expected one top-level directory, found {sorted(top)}")
        stream = archive.extractfile(f"{top.pop()}/PKG-INFO")
        if stream is None:
            sys.exit(f"{path}: no PKG-INFO")
        metadata = email.parser.BytesHeaderParser().parse(stream)
    members = {name.split("/", 1)[1] for name in names}
    size = f"{path.name}: {len(members)} files, {path.stat().st_size / 1024:.0f} KiB"
    licence_files = metadata.get_all("License-File") or []
    if metadata["License-Expression"] != LICENCE or not licence_files:
        sys.exit(
            f"{path}: PKG-INFO states License-Expression {metadata['License-Expression']!r}"
            f" and License-File {licence_files}, not {LICENCE!r} and the licence text"
        )
    if not set(licence_files) <= members:
        sys.exit(f"{path}: licence files missing: {sorted(set(licence_files) - members)}")

    root = pathlib.Path(__file__).resolve().parents[1]
    listed = subprocess.run(["git", "-C", str(root), "ls-files"], capture_output=True, text=True)
    if listed.returncode != 0:
        print(f"{size} (not a git checkout: not compared)")
        return
    tracked = {
        name
        for name in listed.stdout.splitlines()
        if name not in LEFT_OUT and not name.startswith(LEFT_OUT_DIRECTORIES)
    }
    extra = sorted(members - tracked - ADDED)
    missing = sorted(tracked - members)
    if extra or missing:
        sys.exit(
            f"{path}: not the tracked files\n  not tracked: {extra}\n  tracked, missing: {missing}"
        )
    print(f"{size}, the tracked files and PKG-INFO; {LICENCE} in {', '.join(licence_files)}")


if __name__ == "__main__":
    main(*sys.argv[1:])
