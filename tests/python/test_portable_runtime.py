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
from conftest import not_under_sanitizers

FAMILIES = ("GLIBC", "GLIBCXX", "CXXABI")


def dynamic_symbols(path):
    out = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True, check=True)
    return out.stdout


def versioned_symbols(objdump_text):
    """(family, version as a tuple, symbol) of each versioned line of `objdump -T`. Binutils
    2.35 (Debian 11) prints the version bare, later ones in parentheses."""
    for line in objdump_text.splitlines():
        found = re.search(r"[\s(](GLIBC|GLIBCXX|CXXABI)_([0-9.]+)\)?\s+(\S+)$", line)
        if found:
            yield found.group(1), tuple(map(int, found.group(2).split("."))), found.group(3)


OBJDUMP_LINES = {
    "binutils 2.35": "0000000000000000      DF *UND*\t0000000000000000  GLIBC_2.2.5 pthread_once",
    "binutils 2.40": "0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.2.5) pthread_once",
}


@pytest.mark.parametrize("line", OBJDUMP_LINES.values(), ids=OBJDUMP_LINES.keys())
def test_both_objdump_formats_are_read(line):
    assert list(versioned_symbols(line)) == [("GLIBC", (2, 2, 5), "pthread_once")]
    unversioned = "0000000000012340 g    DF .text\t0000000000000020  Base        PyInit_x"
    assert list(versioned_symbols(unversioned)) == []


def newest_versions(path):
    """{family: (newest version as a tuple, the symbols that ask for it)}."""
    newest = {}
    for family, version, symbol in versioned_symbols(dynamic_symbols(path)):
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
    assert ("GLIBC", (2, 2, 5), "pthread_once") in versioned_symbols(dynamic_symbols(vh.__file__))


MALLINFO_FIELDS = (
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


def mallinfo_query(name):
    """glibc's mallinfo2 (2.33 and later, size_t fields) or mallinfo (int fields, which wrap
    past 2 GiB: differences taken modulo 2**32 stay right)."""
    field = ctypes.c_size_t if name == "mallinfo2" else ctypes.c_int

    class MallInfo(ctypes.Structure):
        _fields_ = [(f, field) for f in MALLINFO_FIELDS]

    query = getattr(ctypes.CDLL(None), name)
    query.restype = MallInfo
    return query


def heap_in_use(name=None):
    """Bytes malloc has handed out and not had back (the resident size would not show a leak
    that reuses memory freed earlier in the session); compare two with `growth`."""
    if name is None:
        name = "mallinfo2" if hasattr(ctypes.CDLL(None), "mallinfo2") else "mallinfo"
    info = mallinfo_query(name)()
    return info.uordblks + info.hblkhd


def growth(before, after):
    """after - before, right for mallinfo's wrapped fields too while it is under 2 GiB."""
    return (after - before + (1 << 31)) % (1 << 32) - (1 << 31)


@not_under_sanitizers("ASan's allocator replaces glibc's malloc, whose mallinfo then reads 0")
@pytest.mark.parametrize("name", ["mallinfo2", "mallinfo"])
def test_both_heap_queries_see_an_allocation(name):
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    before = heap_in_use(name)
    block = libc.malloc(3 << 20)
    during = heap_in_use(name)
    libc.free(block)
    # the block, give or take what the interpreter itself allocated or freed in between
    assert abs(growth(before, during) - (3 << 20)) < 256 << 10


@not_under_sanitizers("ASan's allocator replaces glibc's malloc, whose mallinfo then reads 0")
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
    assert growth(before, heap_in_use()) < 1 << 20
