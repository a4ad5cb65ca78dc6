"""The release's version, stated once (python/velmora_harmonics/_version.py), is the one the
citation and the changelog give."""

import re

import velmora_harmonics
from gravity_data import REPO


def test_citation_and_changelog_name_this_version():
    version = velmora_harmonics.__version__
    citation = (REPO / "CITATION.cff").read_text(encoding="utf-8")
    assert re.findall(r'^version: "(.+)"$', citation, re.MULTILINE) == [version]
    changelog = (REPO / "CHANGELOG.md").read_text(encoding="utf-8")
    newest = re.search(r"^## (\S+) \((\d{4}-\d\d-\d\d)\)$", changelog, re.MULTILINE)
    assert newest is not None and newest.group(1) == version
    released = re.findall(r'^date-released: "(.+)"$', citation, re.MULTILINE)
    assert released == [newest.group(2)]
