"""The import-time checks, each failure verified in a fresh interpreter.

Stand-in `asset_asrl` distributions (a dist-info with some version, and
optionally a package) are written into temporary directories; the
interpreter runs without site-packages (-S) so only the stand-in and a copy of
our built module are importable. The real host is never replaced in any
success-path test: those import the real asset_asrl 0.5.1.

Every check runs for each build of the module under test (interpreters.py): this
interpreter's, and under make test those of the other CPython series, each in
its own interpreter beside ASSET's wheel for that series.
"""

import json
import re
import shutil
import subprocess
import textwrap

import interpreters
import pytest

VERSION_MESSAGE = "velmora-harmonics-native requires the asset_asrl 0.5.1 pip wheel"
ABI_MESSAGE = (
    "ASSET ABI mismatch: build with the pinned ASSET headers and matching Clang/pybind11 settings"
)
BUILDS = [interpreters.this_build(), *interpreters.other_builds()]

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


@pytest.fixture(scope="module", params=BUILDS, ids=[b.series for b in BUILDS])
def build(request):
    return request.param


@pytest.fixture(scope="module")
def module_copy(build, tmp_path_factory):
    """The built extension alone in a directory."""
    directory = tmp_path_factory.mktemp("module")
    shutil.copy(build.module, directory)
    return directory


@pytest.fixture
def run_isolated(build):
    """Runs PROBE + body in the build's interpreter, without site-packages."""

    def run(module_dir, standin_dir, body):
        script = (
            f"import sys\nsys.path[:0] = [{str(standin_dir)!r}, {str(module_dir)!r}]\n"
            + PROBE
            + body
        )
        out = subprocess.run(
            [build.python, "-S", "-c", script], capture_output=True, text=True, timeout=120
        )
        assert out.returncode == 0, out.stderr
        return [json.loads(line) for line in out.stdout.splitlines()]

    return run


ATTEMPT = "print(json.dumps(attempt()))\n"
MARKER_PACKAGE = "import sys\nsys.standin_imported = True\n"


@pytest.mark.parametrize("version", ["0.5.10", "0.5.1.post1", "0.5.1rc1", "0.5", "0.5.0", "1.0.0"])
def test_other_host_versions_are_refused_before_the_host_is_imported(
    tmp_path, module_copy, run_isolated, version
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


def test_missing_host_distribution(tmp_path, module_copy, run_isolated):
    (result,) = run_isolated(module_copy, tmp_path, ATTEMPT)
    assert result == {
        "error": "initialization failed",
        "cause": ["PackageNotFoundError", "No package metadata was found for asset_asrl"],
        "context_is_cause": True,
        "host_imported": False,
        "module_registered": False,
    }


def test_host_package_that_fails_to_import(tmp_path, module_copy, run_isolated):
    write_standin(tmp_path, "0.5.1", "raise RuntimeError('stand-in host is broken')\n")
    (result,) = run_isolated(module_copy, tmp_path, ATTEMPT)
    assert result == {
        "error": "initialization failed",
        "cause": ["RuntimeError", "stand-in host is broken"],
        "context_is_cause": True,
        "host_imported": False,  # a failed import leaves no module behind
        "module_registered": False,
    }


def test_right_version_without_the_hosts_function_type(tmp_path, module_copy, run_isolated):
    write_standin(tmp_path, "0.5.1", MARKER_PACKAGE)
    (result,) = run_isolated(module_copy, tmp_path, ATTEMPT)
    assert result == {
        "error": ABI_MESSAGE,
        "cause": None,
        "context_is_cause": True,
        "host_imported": True,
        "module_registered": False,
    }


def test_a_later_import_attempt_runs_the_checks_again(tmp_path, module_copy, run_isolated):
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


def test_the_real_host_passes_all_checks(build, module_copy):
    script = f"import sys\nsys.path.insert(0, {str(module_copy)!r})\n" + PROBE + ATTEMPT
    out = subprocess.run([build.python, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"error": None, "asset_version": "0.5.1"}


def other_series(build):
    return [s for s in interpreters.KNOWN_SERIES if s != build.series]


@pytest.mark.parametrize("index", range(len(interpreters.KNOWN_SERIES) - 1))
def test_other_interpreters_are_refused(tmp_path, build, index):
    """Each build, loaded by an interpreter of every other series, refuses with the
    version-mismatch message naming both (pip's tags would keep a user from installing it
    there: this loads the file directly)."""
    series = other_series(build)[index]
    python = interpreters.interpreter(series)
    if python is None:
        pytest.skip(f"no CPython {series} on this machine")
    # A name without the build's tag, so the other interpreter will load it;
    # lazy binding, so symbols it lacks do not stop the load before the check.
    shutil.copy(build.module, tmp_path / "velmora_harmonics_native.so")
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
    out = subprocess.run([python, "-S", "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    message, no_cause, version = eval(out.stdout)  # a repr of three plain values
    assert version.startswith(series + ".")
    assert message == (
        f"Python version mismatch: module was compiled for Python {build.series}, "
        f"but the interpreter version is incompatible: {version}."
    )
    assert no_cause


def test_only_the_entry_point_is_exported(build):
    out = subprocess.run(
        ["nm", "-D", "--defined-only", str(build.module)],
        capture_output=True,
        text=True,
        check=True,
    )
    assert [line.split()[-1] for line in out.stdout.splitlines()] == [
        "PyInit_velmora_harmonics_native"
    ]


REGISTRY_KEY = re.compile(rb"__pybind11_internals_v\d+_\w+?__")


def test_registry_key_is_the_hosts(build):
    """The key under which pybind11 shares its registry, as found in ASSET's wheel of each
    series: internals version 4 before CPython 3.12, 5 from 3.12 on."""
    ours = set(REGISTRY_KEY.findall(build.module.read_bytes()))
    hosts = set(REGISTRY_KEY.findall(build.host.read_bytes()))
    version = 5 if build.series == "3.12" else 4
    assert (
        ours == hosts == {f"__pybind11_internals_v{version}_clang_libstdcpp_cxxabi1002__".encode()}
    )
    assert build.module.name == f"velmora_harmonics_native.{build.tag}-x86_64-linux-gnu.so"
    assert build.host.name == f"asset.{build.tag}-x86_64-linux-gnu.so"
