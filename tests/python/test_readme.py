"""The README's Python blocks run as written, in order, pasted into one
interactive interpreter (the README's way: blank lines end compound statements
there, which a plain script would not notice), and print what the README says
they print (the comment lines that close each block). The layout table names
every top-level folder."""

import re
import subprocess
import sys

import pytest
from gravity_data import GRAVITY_DATA, REPO

README = (REPO / "README.md").read_text(encoding="utf-8")
PYTHON_BLOCKS = re.findall(r"^```python\n(.*?)^```$", README, re.MULTILINE | re.DOTALL)
# The README's own data path, as a reader beside ../shared sees it.
README_DATA = "../shared/data/gravity/"


def closing_comments(block):
    """The printed lines a block promises: its trailing `# ...` lines, without the `# `."""
    promised = []
    for line in reversed(block.rstrip().splitlines()):
        if not line.startswith("# "):
            break
        promised.append(line[2:])
    return promised[::-1]


@pytest.fixture(scope="module")
def readme_run():
    script = "\n".join(PYTHON_BLOCKS).replace(README_DATA, f"{GRAVITY_DATA}/")
    # -i: interactive even though stdin is a pipe; prompts and tracebacks go to stderr.
    return subprocess.run(
        [sys.executable, "-i", "-q"],
        input=script + "\n",
        cwd=REPO,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_readme_has_the_tutorial_and_the_checks():
    assert len(PYTHON_BLOCKS) >= 8
    assert README.count(README_DATA + "EGM96.cof") >= 2  # tutorial step 1 and the demo


def test_readme_code_runs(readme_run):
    # The interactive interpreter carries on after an error, so the errors are read from stderr.
    assert readme_run.returncode == 0, readme_run.stderr
    assert "Traceback" not in readme_run.stderr and "Error" not in readme_run.stderr, (
        readme_run.stderr
    )


@pytest.mark.parametrize("index", range(len(PYTHON_BLOCKS)))
def test_readme_block_prints_what_it_promises(readme_run, index):
    printed = [" ".join(line.split()) for line in readme_run.stdout.splitlines()]
    for line in closing_comments(PYTHON_BLOCKS[index]):
        assert " ".join(line.split()) in printed, (
            f"block {index} promises {line!r}; the run printed:\n{readme_run.stdout}"
        )


@pytest.mark.parametrize(
    "message",
    [
        "Invalid spherical-harmonic coefficients or degree/order",
        "Non-finite or zero harmonic radius",
    ],
)
def test_readme_error_examples_print_the_messages(readme_run, message):
    assert message in readme_run.stdout.splitlines()


def test_layout_table_names_every_folder():
    folders = {p.name for p in REPO.iterdir() if p.is_dir() and not p.name.startswith(".")}
    folders = {f for f in folders if not f.startswith("build")} - {
        "out",
        "dist",
    }  # made by builds, ignored by git
    listed = set(re.findall(r"^\| `([a-z_]+)/", README, re.MULTILINE))
    assert folders <= listed, f"not in the layout table: {sorted(folders - listed)}"
