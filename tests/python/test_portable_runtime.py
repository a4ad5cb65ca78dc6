"""The module loads wherever ASSET's own wheel loads (manylinux_2_31): it asks for no newer
glibc, libstdc++ or C++ ABI symbol version than ASSET's extension does, although it is built
with a newer glibc and g++ (cmake/portable_runtime.cmake). The runtime stays the shared
libstdc++, and the stand-ins for libstdc++'s newer entry points keep exceptions counted right."""

import ctypes
import re
import subprocess

import asset
import numpy as np
import pytest
import velmora_harmonics_native as vh

FAMILIES = ("GLIBC", "GLIBCXX", "CXXABI")


def dynamic_symbols(path):
    out = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True, check=True)
    return out.stdout


def newest_versions(path):
    """{family: (newest version as a tuple, the symbols that ask for it)}."""
    newest = {}
    for line in dynamic_symbols(path).splitlines():
        found = re.search(r"\((GLIBC|GLIBCXX|CXXABI)_([0-9.]+)\)\s+(\S+)$", line)
        if not found:
            continue
        family, version, symbol = (
            found.group(1),
            tuple(map(int, found.group(2).split("."))),
            found.group(3),
        )
        held = newest.get(family)
        if held is None or version > held[0]:
            newest[family] = (version, [symbol])
        elif version == held[0]:
            held[1].append(symbol)
    return newest


def test_no_symbol_version_newer_than_assets_own():
    ours, theirs = newest_versions(vh.__file__), newest_versions(asset.__file__)
    assert set(theirs) == set(FAMILIES)
    for family, (version, symbols) in ours.items():
        assert version <= theirs[family][0], f"{family}_{'.'.join(map(str, version))}: {symbols}"


def test_the_runtime_is_the_shared_libstdcxx_and_libpthread_is_named():
    out = subprocess.run(
        ["readelf", "-d", vh.__file__], capture_output=True, text=True, check=True
    ).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", out)
    assert "libstdc++.so.6" in needed
    # pthread_once@GLIBC_2.2.5 is in libpthread.so.0 up to glibc 2.33
    assert "libpthread.so.0" in needed
    assert re.search(
        r"\(GLIBC_2\.2\.5\)\s+pthread_once$", dynamic_symbols(vh.__file__), re.MULTILINE
    )


class MallInfo2(ctypes.Structure):
    """glibc's struct mallinfo2 (glibc 2.33 and later)."""

    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def heap_in_use():
    """Bytes malloc has handed out and not had back (the resident size would not show a
    leak that reuses memory freed earlier in the session)."""
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def test_errors_through_the_module_free_their_exceptions():
    """Each ValueError is a C++ exception that pybind11 holds in std::exception_ptr copies
    (module/portable_runtime.cpp counts them); a lost release keeps every one, about 250
    bytes each."""
    C = np.zeros((3, 3))

    def fail_many(count):
        for _ in range(count):
            with pytest.raises(ValueError):
                vh.acceleration_function(C, C, 3, 0)

    fail_many(2000)
    before = heap_in_use()
    fail_many(40000)
    assert heap_in_use() - before < 1 << 20
