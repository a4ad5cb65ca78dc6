"""The README's and the documentation's Python blocks run as written and print what they say.

Each session's ```python blocks run in order, pasted into one interactive interpreter (the
reader's way: blank lines end compound statements there, which a plain script would not
notice), from the repository root, and must print the comment lines that close each block. The
tutorial is one session: its first steps are the README's "Five minutes", which
docs/tutorial.md includes rather than copies, and its later steps docs/tutorial.md's own. Every
other page with Python blocks is a session of its own. ```py blocks are shown, not run. The
README stays a front page whose links resolve, and the layout table names every folder."""

import functools
import re
import subprocess
import sys

import pytest
from gravity_data import GRAVITY_DATA, REPO
from readme_steps import END, START, closing_comments, python_blocks

README = (REPO / "README.md").read_text(encoding="utf-8")
DOCS = REPO / "docs"
TUTORIAL = (DOCS / "tutorial.md").read_text(encoding="utf-8")
# The README's own data path, as a reader beside ../shared sees it.
README_DATA = "../shared/data/gravity/"


def pages_with_code():
    pages = sorted(p for p in DOCS.glob("*.md") if python_blocks(p.read_text(encoding="utf-8")))
    return [p.stem for p in pages if p.stem != "tutorial"]


SESSIONS = {
    "tutorial": python_blocks(README) + python_blocks(TUTORIAL),
    **{
        page: python_blocks((DOCS / f"{page}.md").read_text(encoding="utf-8"))
        for page in pages_with_code()
    },
}
BLOCKS = [(name, index) for name, blocks in SESSIONS.items() for index in range(len(blocks))]


@functools.cache
def run_session(name):
    script = "\n".join(SESSIONS[name]).replace(README_DATA, f"{GRAVITY_DATA}/")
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
    # Every Python block of the README is the tutorial's beginning, and docs/tutorial.md takes
    # that part from the README by the same markers.
    assert README.count(START) == 1 and README.count(END) == 1
    beginning = README[README.index(START) : README.index(END)]
    assert python_blocks(README) == python_blocks(beginning) and len(python_blocks(README)) >= 3
    assert f":start-after: {START}\n:end-before: {END}" in TUTORIAL
    assert len(SESSIONS["tutorial"]) >= 7  # load, build, evaluate, ODE, propagate, optimise, many
    # Step 1 takes a field the package ships: it runs wherever the package is installed.
    assert 'vh.standard_field("EGM96")' in python_blocks(README)[0]
    assert README_DATA not in "".join(python_blocks(README))
    assert TUTORIAL.count(README_DATA + "EGM96.cof") >= 1  # the demonstration
    assert {"conventions", "errors"} <= set(SESSIONS)


@pytest.mark.parametrize("name", SESSIONS)
def test_readme_code_runs(name):
    run = run_session(name)
    # The interactive interpreter carries on after an error, so the errors are read from stderr.
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr and "Error" not in run.stderr, run.stderr


@pytest.mark.parametrize(("name", "index"), BLOCKS)
def test_readme_block_prints_what_it_promises(name, index):
    run = run_session(name)
    printed = [" ".join(line.split()) for line in run.stdout.splitlines()]
    for line in closing_comments(SESSIONS[name][index]):
        assert " ".join(line.split()) in printed, (
            f"{name} block {index} promises {line!r}; the run printed:\n{run.stdout}"
        )


@pytest.mark.parametrize(
    "message",
    [
        "Invalid spherical-harmonic coefficients or degree/order",
        "Non-finite or zero harmonic radius",
    ],
)
def test_readme_error_examples_print_the_messages(message):
    assert message in run_session("errors").stdout.splitlines()


def test_readme_is_a_front_page_whose_links_resolve():
    assert len(README.splitlines()) <= 150
    links = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", README)
    local = [link for link in links if "://" not in link]
    assert {"docs/index.md", "docs/tutorial.md", "docs/api.md", "CHANGELOG.md", "LICENSE"} <= set(
        local
    )
    missing = [link for link in local if not (REPO / link).exists()]
    assert not missing, f"README links to files that do not exist: {missing}"


def test_layout_table_names_every_folder():
    development = (DOCS / "development.md").read_text(encoding="utf-8")
    folders = {p.name for p in REPO.iterdir() if p.is_dir() and not p.name.startswith(".")}
    folders = {f for f in folders if not f.startswith("build")} - {
        "out",
        "dist",
    }  # made by builds, ignored by git
    listed = set(re.findall(r"^\| `([a-z_]+)/", development, re.MULTILINE))
    assert folders <= listed, f"not in the layout table: {sorted(folders - listed)}"
