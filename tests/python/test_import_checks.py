"""The import-time checks, each failure verified in a fresh interpreter.

Stand-in `asset_asrl` distributions (a dist-info with some version, and
optionally a package) are written into temporary directories; the
interpreter runs without site-packages (-S) so only the stand-in and a copy of
our built module are importable. The real host is never replaced in any
success-path test: those import the real asset_asrl 0.5.1.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest
import velmora_harmonics_native

VERSION_MESSAGE = "velmora-harmonics-native requires the asset_asrl 0.5.1 pip wheel"
ABI_MESSAGE = (
    "ASSET ABI mismatch: build with the pinned ASSET headers and matching Clang/pybind11 settings"
)
PYENV = pathlib.Path.home() / ".pyenv" / "versions"

# Imports the module and reports what happened as one JSON line.
PROBE = textwrap.dedent(
    """
    import json, sys
    def attempt():
        try:
            import velmora_harmonics_native as vh
        except ImportError as e:
            cause = e.__cause__
            return {
                "error": str(e),
                "cause": None if cause is None else [type(cause).__name__, str(cause)],
                "context_is_cause": e.__context__ is cause,
                "host_imported": "asset_asrl" in sys.modules,
                "module_registered": "velmora_harmonics_native" in sys.modules,
            }
        return {"error": None, "asset_version": vh.asset_version}
    """
)


def write_standin(root, version, package_source=None):
    """asset_asrl-<version>.dist-info (and an asset_asrl package) under root."""
    if version is not None:
        info = root / f"asset_asrl-{version}.dist-info"
        info.mkdir(parents=True)
        (info / "METADATA").write_text(
            f"Metadata-Version: 2.1\nName: asset_asrl\nVersion: {version}\n"
        )
    if package_source is not None:
        package = root / "asset_asrl"
        package.mkdir()
        (package / "__init__.py").write_text(package_source)


@pytest.fixture(scope="module")
def module_copy(tmp_path_factory):
    """The built extension alone in a directory."""
    directory = tmp_path_factory.mktemp("module")
    shutil.copy(velmora_harmonics_native.__file__, directory)
    return directory


def run_isolated(module_dir, standin_dir, body):
    script = (
        f"import sys\nsys.path[:0] = [{str(standin_dir)!r}, {str(module_dir)!r}]\n" + PROBE + body
    )
    out = subprocess.run(
        [sys.executable, "-S", "-c", script], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


ATTEMPT = "print(json.dumps(attempt()))\n"
MARKER_PACKAGE = "import sys\nsys.standin_imported = True\n"


@pytest.mark.parametrize("version", ["0.5.10", "0.5.1.post1", "0.5.1rc1", "0.5", "0.5.0", "1.0.0"])
def test_other_host_versions_are_refused_before_the_host_is_imported(
    tmp_path, module_copy, version
):
    write_standin(tmp_path, version, MARKER_PACKAGE)
    (result,) = run_isolated(module_copy, tmp_path, ATTEMPT)
    assert result == {
        "error": VERSION_MESSAGE,
        "cause": None,
        "context_is_cause": True,  # both None: nothing chained
        "host_imported": False,
        "module_registered": False,
    }


def test_missing_host_distribution(tmp_path, module_copy):
    (result,) = run_isolated(module_copy, tmp_path, ATTEMPT)
    assert result == {
        "error": "initialization failed",
        "cause": ["PackageNotFoundError", "No package metadata was found for asset_asrl"],
        "context_is_cause": True,
        "host_imported": False,
        "module_registered": False,
    }


def test_host_package_that_fails_to_import(tmp_path, module_copy):
    write_standin(tmp_path, "0.5.1", "raise RuntimeError('stand-in host is broken')\n")
    (result,) = run_isolated(module_copy, tmp_path, ATTEMPT)
    assert result == {
        "error": "initialization failed",
        "cause": ["RuntimeError", "stand-in host is broken"],
        "context_is_cause": True,
        "host_imported": False,  # a failed import leaves no module behind
        "module_registered": False,
    }


def test_right_version_without_the_hosts_function_type(tmp_path, module_copy):
    write_standin(tmp_path, "0.5.1", MARKER_PACKAGE)
    (result,) = run_isolated(module_copy, tmp_path, ATTEMPT)
    assert result == {
        "error": ABI_MESSAGE,
        "cause": None,
        "context_is_cause": True,
        "host_imported": True,
        "module_registered": False,
    }


def test_a_later_import_attempt_runs_the_checks_again(tmp_path, module_copy):
    write_standin(tmp_path, "0.5.10", MARKER_PACKAGE)
    fix_version = textwrap.dedent(
        f"""
        import pathlib
        info = pathlib.Path({str(tmp_path)!r}) / "asset_asrl-0.5.10.dist-info"
        (info / "METADATA").write_text("Metadata-Version: 2.1\\n"""
        """Name: asset_asrl\\nVersion: 0.5.1\\n")
        info.rename(info.with_name("asset_asrl-0.5.1.dist-info"))
        """
    )
    results = run_isolated(
        module_copy, tmp_path, ATTEMPT + ATTEMPT + fix_version + ATTEMPT + ATTEMPT
    )
    assert [r["error"] for r in results] == [
        VERSION_MESSAGE,
        VERSION_MESSAGE,
        ABI_MESSAGE,
        ABI_MESSAGE,
    ]
    assert [r["host_imported"] for r in results] == [False, False, True, True]
    assert not any(r["module_registered"] for r in results)


def test_the_real_host_passes_all_checks(module_copy):
    script = f"import sys\nsys.path.insert(0, {str(module_copy)!r})\n" + PROBE + ATTEMPT
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"error": None, "asset_version": "0.5.1"}


@pytest.mark.parametrize("interpreter", ["3.11", "3.13"])
def test_other_interpreters_are_refused(tmp_path, module_copy, interpreter):
    candidates = sorted(PYENV.glob(f"{interpreter}.*/bin/python{interpreter}"))
    if not candidates:
        pytest.skip(f"no CPython {interpreter} installed under {PYENV}")
    # A name without the cp312 tag, so the other interpreter will load it;
    # lazy binding, so symbols it lacks do not stop the load before the check.
    shutil.copy(velmora_harmonics_native.__file__, tmp_path / "velmora_harmonics_native.so")
    script = textwrap.dedent(
        f"""
        import os, sys
        sys.path.insert(0, {str(tmp_path)!r})
        sys.setdlopenflags(os.RTLD_LAZY)
        try:
            import velmora_harmonics_native
        except ImportError as e:
            print(repr((str(e), e.__cause__ is None, sys.version)))
        """
    )
    out = subprocess.run(
        [str(candidates[-1]), "-S", "-c", script], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    message, no_cause, version = eval(out.stdout)  # a repr of three plain values
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )
    assert no_cause


def test_only_the_entry_point_is_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", velmora_harmonics_native.__file__],
        capture_output=True,
        text=True,
        check=True,
    )
    assert [line.split()[-1] for line in out.stdout.splitlines()] == [
        "PyInit_velmora_harmonics_native"
    ]


def test_registry_key_is_the_hosts():
    key = b"__pybind11_internals_v5_clang_libstdcpp_cxxabi1002__"
    ours = pathlib.Path(velmora_harmonics_native.__file__).read_bytes()
    assert key in ours
    assert b"__pybind11_internals_v5_gcc" not in ours
    assert os.path.basename(velmora_harmonics_native.__file__).endswith(
        ".cpython-312-x86_64-linux-gnu.so"
    )
