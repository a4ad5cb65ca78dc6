"""What the repository commits as text: no file names a path of the machine that wrote it, and
the changelog's figures are those of the results it cites, at the commit it names."""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys

import pytest
from gravity_data import REPO

CHANGELOG = (REPO / "CHANGELOG.md").read_text(encoding="utf-8")
# The changelog's words with its line breaks as single blanks.
CHANGELOG_WORDS = " ".join(CHANGELOG.split())


def git(*arguments: str) -> str:
    return subprocess.run(
        ["git", "-C", str(REPO), *arguments], capture_output=True, text=True, check=True
    ).stdout


def in_a_clone() -> bool:
    try:
        return git("rev-parse", "--show-toplevel").strip() == str(REPO.resolve())
    except (OSError, subprocess.CalledProcessError):
        return False


needs_git = pytest.mark.skipif(not in_a_clone(), reason="needs the repository's git history")


def absolute(*parts: str) -> str:
    """An absolute path from its parts: this file names none literally, so that it passes
    its own check."""
    return str(pathlib.PurePosixPath("/", *parts))


SYSTEM_PREFIXES = {pathlib.Path(absolute("usr")), pathlib.Path(absolute("usr", "local"))}


def machine_paths() -> list[str]:
    """Absolute paths that exist only on the machine at hand: where this checkout lies, the
    home folder, and an interpreter installed outside the system's prefixes."""
    places = {REPO.resolve(), REPO.resolve().parent, pathlib.Path.home()}
    for prefix in (sys.prefix, sys.base_prefix, sys.exec_prefix):
        if pathlib.Path(prefix) not in SYSTEM_PREFIXES:
            places.add(pathlib.Path(prefix).resolve())
    # Two levels down at least: a top-level folder (the temporary one, say) is no machine's
    # own, and committed examples name it; the pattern below covers home folders.
    return sorted({str(p) + "/" for p in places if len(p.parts) >= 3})


# Home folders and the work folders of machines like this one, wherever the test runs.
USUAL_MACHINE_PATHS = re.compile(r"(?<![\w.~])/(?:home|Users|root|work)/[^\s\"'`)]+")


@needs_git
def test_no_committed_text_file_names_a_machine_path():
    found = []
    here = machine_paths()
    for name in git("ls-files", "-z").split("\0"):
        path = REPO / name
        if not name or not path.is_file():
            continue
        data = path.read_bytes()
        if b"\0" in data[:8192]:  # binary: images, archives
            continue
        text = data.decode("utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            hits = [p for p in here if p in line] + USUAL_MACHINE_PATHS.findall(line)
            found += [f"{name}:{number}: {hit}" for hit in hits]
    assert not found, "absolute paths of a machine in committed files:\n" + "\n".join(found)


def test_the_pattern_finds_the_paths_it_is_for():
    # Home and work folders are found; the repository-relative and the system's are not.
    lines = {
        "gravity: " + absolute("work", "shared", "data", "gravity", "EGM96.cof"): True,
        "python_executable "
        + absolute("root", ".pyenv", "versions", "3.12.1", "bin", "python"): True,
        "see " + absolute("home", "someone", "velmora", "build"): True,
        "gravity: ../shared/data/gravity/EGM96.cof": False,
        "for p in "
        + absolute("usr", "local", "bin", "python3.12")
        + " "
        + absolute("usr", "bin", "python3.12"): False,
        "cd ~/work/x && ls": False,
    }
    assert {line: bool(USUAL_MACHINE_PATHS.search(line)) for line in lines} == lines


def cited_file(path: str, commit: str) -> str:
    """`path` as it stood when it held the results of `commit` (the file names the commit
    it was run at): the working copy if it still does, else the last committed version that
    did."""
    current = (REPO / path).read_text(encoding="utf-8")
    if re.search(rf"\bcommit:? {commit}\b", current):
        return current
    if not in_a_clone():
        pytest.skip(f"{path} has been run again since {commit}; the history is not here")
    for revision in git("log", "--format=%H", "--", path).split():
        text = git("show", f"{revision}:{path}")
        if re.search(rf"\bcommit:? {commit}\b", text):
            return text
    raise AssertionError(f"no committed {path} holds the results of {commit}")


def per_position_ns(results: str, row: str) -> float:
    match = re.search(rf"^\| {re.escape(row)} \| [\d.]+ \| ([\d.]+) \|", results, re.MULTILINE)
    assert match, f"no row {row} in bench/results.md"
    return float(match.group(1))


def series_ratio(ours: str, peer: str):
    def ratio(results: str) -> str:
        return f"{per_position_ns(results, ours) / per_position_ns(results, peer):.2f}"

    return ratio


def times_ours(workload: str, alternative: str, degree: int):
    """The `x ours` cell of a row of bench/asset_benchmark.txt, right-aligned under its header."""

    def ratio(table: str) -> str:
        lines = table.splitlines()
        start = lines.index(workload)
        header = lines[start + 1]
        end = header.index("x ours") + len("x ours")
        for line in lines[start + 2 :]:
            if not line.strip():
                break
            if line.split()[:2] == [alternative, str(degree)]:
                return f"{float(line[:end].split()[-1]):.0f}x"
        raise AssertionError(f"no row {alternative} {degree} under {workload!r}")

    return ratio


def read_speed(column: int, kind: str, degree: int, style: str):
    def value(table: str) -> str:
        for line in table.splitlines():
            cells = [c.strip() for c in line.strip("|").split("|")]
            if cells[:2] == [kind, str(degree)]:
                return format(float(cells[column]), style)
        raise AssertionError(f"no row {kind} {degree} in bench/read_speed.md")

    return value


RESULTS, ASSET, READ = "bench/results.md", "bench/asset_benchmark.txt", "bench/read_speed.md"
# The changelog's sentence with the figure as {}, the file and commit it cites, and how the
# figure follows from that file.
CITED = [
    (
        "an acceleration takes {} of the time of GeographicLib's value",
        RESULTS,
        "3bf385a",
        series_ratio("scalar<1>/70", "geographiclib/70"),
    ),
    (
        "({} four positions at a time)",
        RESULTS,
        "3bf385a",
        series_ratio("lanes<1>/70", "geographiclib/70"),
    ),
    (
        "Jacobian {} of its central-difference Jacobian",
        RESULTS,
        "3bf385a",
        series_ratio("scalar<2>/70", "geographiclib_differences/70"),
    ),
    (
        "({} four at a time)",
        RESULTS,
        "3bf385a",
        series_ratio("lanes<2>/70", "geographiclib_differences/70"),
    ),
    (
        "propagation {}, propagation with",
        ASSET,
        "adc9a8f",
        times_ours("one day, integrate (adaptive, tolerances 1e-12)", "numpy+fd", 20),
    ),
    (
        "state-transition matrix {} and",
        ASSET,
        "adc9a8f",
        times_ours("one day, integrate_stm (adaptive, tolerances 1e-12)", "numpy+fd", 20),
    ),
    (
        "an optimisation {} faster",
        ASSET,
        "adc9a8f",
        times_ours("low-thrust raise, LGL3 x 64, solve + optimize", "numpy+fd", 20),
    ),
    ("its fixed columns in {} s", READ, "295875a", read_speed(3, ".gfc", 2190, ".2f")),
    ("`numpy.loadtxt` takes {} s", READ, "295875a", read_speed(4, ".gfc", 2190, ".2f")),
    ("a peak of {} times", READ, "295875a", read_speed(9, ".gfc", 2190, ".2f")),
    ("`degree=100` of it in {} s", READ, "295875a", read_speed(6, ".gfc", 2190, ".2f")),
]


@pytest.mark.parametrize(("sentence", "path", "commit", "figure"), CITED)
def test_changelog_figures_are_those_of_the_results_cited(sentence, path, commit, figure):
    expected = sentence.format(figure(cited_file(path, commit)))
    assert expected in CHANGELOG_WORDS, f"CHANGELOG.md should say {expected!r} ({path} at {commit})"
    citation = f"`{path}`, run at {commit})"
    assert citation in CHANGELOG_WORDS, f"CHANGELOG.md should cite {citation!r}"


def test_changelog_cites_a_commit_for_every_result_file_it_names():
    # A result file named without the commit of its run would be read as the latest one.
    for path in re.findall(r"`(bench/[\w./]+\.(?:md|txt))`", CHANGELOG_WORDS):
        assert re.search(rf"`{re.escape(path)}`, run at [0-9a-f]{{7}}\b", CHANGELOG_WORDS), path
