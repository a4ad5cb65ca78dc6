"""Checks a source distribution against git: it must hold exactly the tracked files (less the
CI set-up, .gitignore and .clang-format) plus PKG-INFO, whatever else the checkout holds (build
trees, virtual environments, distributions, untracked files).

    python tools/check_sdist.py dist/velmora_harmonics_native-0.1.0.tar.gz

Prints the member count and size; exits 1 with the differences otherwise. Outside a git
checkout there is nothing to compare with, and it says so.
"""

import pathlib
import subprocess
import sys
import tarfile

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
    members = {name.split("/", 1)[1] for name in names}
    size = f"{path.name}: {len(members)} files, {path.stat().st_size / 1024:.0f} KiB"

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
    print(f"{size}, the tracked files and PKG-INFO")


if __name__ == "__main__":
    main(*sys.argv[1:])
