"""The README's first tutorial steps, run as a reader runs them, with whatever this interpreter
has installed: `make wheel-test` runs it in an environment holding the wheel and its
dependencies alone, from an empty folder, so that nothing of the repository is in reach.

    python readme_steps.py README.md

The ```python blocks between the tutorial markers are pasted into one interactive interpreter
(blank lines end compound statements there, as for a reader); each block's closing `# ...`
lines must be printed and nothing may fail. Prints the steps that ran; exits 1 otherwise.
test_readme.py reads the blocks with the same functions.
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import tempfile

START, END = "<!-- tutorial-start -->", "<!-- tutorial-end -->"


def python_blocks(text: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


def closing_comments(block: str) -> list[str]:
    """The printed lines a block promises: its trailing `# ...` lines, without the `# `."""
    promised = []
    for line in reversed(block.rstrip().splitlines()):
        if not line.startswith("# "):
            break
        promised.append(line[2:])
    return promised[::-1]


def tutorial_blocks(readme: str) -> list[str]:
    return python_blocks(readme[readme.index(START) : readme.index(END)])


def run(blocks: list[str], folder: str) -> subprocess.CompletedProcess[str]:
    # -i: interactive even though stdin is a pipe; prompts and tracebacks go to stderr.
    return subprocess.run(
        [sys.executable, "-i", "-q"],
        input="\n".join(blocks) + "\n",
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=300,
    )


def main(readme_path: str) -> int:
    blocks = tutorial_blocks(pathlib.Path(readme_path).read_text(encoding="utf-8"))
    with tempfile.TemporaryDirectory() as folder:
        result = run(blocks, folder)
    if result.returncode != 0 or "Traceback" in result.stderr or "Error" in result.stderr:
        print(result.stderr)
        return 1
    printed = [" ".join(line.split()) for line in result.stdout.splitlines()]
    for index, block in enumerate(blocks):
        for line in closing_comments(block):
            if " ".join(line.split()) not in printed:
                print(f"step {index + 1} promises {line!r}; the run printed:\n{result.stdout}")
                return 1
    print(f"the README's {len(blocks)} tutorial steps ran as printed with {sys.executable}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
