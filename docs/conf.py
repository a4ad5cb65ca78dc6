"""Sphinx configuration of the documentation site (make docs).

The API reference is generated from the companion package's docstrings and, for the compiled
module, from its stub (module/velmora_harmonics_native.pyi), loaded here as the module itself:
the site builds without compiling anything, as `make lint` runs it before the build.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))


def _load_stub() -> None:
    name = "velmora_harmonics_native"
    loader = importlib.machinery.SourceFileLoader(name, str(ROOT / "module" / f"{name}.pyi"))
    found = importlib.util.spec_from_loader(name, loader)
    assert found is not None
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    sys.modules[name] = module


_load_stub()

_version = re.search(
    r'^__version__ = "(.+)"$',
    (ROOT / "python" / "velmora_harmonics" / "_version.py").read_text(),
    re.MULTILINE,
)
if _version is None:
    raise RuntimeError("no __version__ line in python/velmora_harmonics/_version.py")
release = version = _version.group(1)
project = "velmora_harmonics_native"
author = "The velmora_harmonics_native developers"
copyright = "the velmora_harmonics_native developers, Apache-2.0"

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon", "sphinx_copybutton"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# Every reference must resolve, except to projects whose inventories would have to be fetched
# (the build is offline): Python's, NumPy's, ASSET's and Dask's names are left as text.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|numpy\.typing|asset_asrl|asset|dask|distributed)(\..*)?"),
    (r"py:.*", r"(os|collections\.abc|typing|types|pathlib|contextlib|datetime)\..*"),
    (r"py:.*", r"NDArray|ArrayLike|VectorFunction|Segment3|Element|Client|Integrator|Any"),
    (r"py:.*", r"optional|None|int|float|str|bool|object|type|tuple|list|dict|ValueError"),
]

autodoc_member_order = "bysource"
autodoc_typehints = "description"
# Shown by name rather than expanded into NumPy's unions.
autodoc_type_aliases = {
    "numpy.typing.ArrayLike": "numpy.typing.ArrayLike",
    "ArrayLike": "numpy.typing.ArrayLike",
    "NDArray[np.float64]": "numpy.typing.NDArray[numpy.float64]",
}
autodoc_typehints_description_target = "documented_params"
autodoc_default_options = {"members": True, "show-inheritance": False}
napoleon_google_docstring = True
napoleon_numpy_docstring = False
napoleon_use_rtype = False

html_theme = "furo"
html_title = f"velmora_harmonics_native {release}"
# The sidebar's brand template breaks the title at its underscores, never inside a word.
templates_path = ["_templates"]
# Python and shell blocks wrap at the column instead of running off it; text tables scroll.
html_static_path = ["_static"]
html_css_files = ["code.css"]
# The copy button copies a block as shown: its closing `# ...` lines (what it prints) are
# comments, harmless when pasted.
copybutton_exclude = ".linenos, .gp"
