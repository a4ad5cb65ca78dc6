"""The module on other processors, emulated by qemu-x86_64 (Debian's qemu-user, installed by
tools/setup.sh), which runs this interpreter and everything it loads on the processor named.

Without AVX2 or without FMA, importing the module raises an ImportError that names what is
missing, before ASSET is imported (ASSET, like the rest of the module, would stop the process
with an illegal instruction). The entry point that checks is built for the x86-64 baseline, and
nothing runs before it on a processor without AVX at all.

qemu 7.2 emulates AVX2 but not AVX-512, so on its Haswell the module takes its AVX2 paths where
this machine may take AVX-512 ones; bit_fingerprint.py must print the same bits on both.
"""

import json
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest
from conftest import not_under_sanitizers

HERE = pathlib.Path(__file__).resolve().parent
QEMU = shutil.which("qemu-x86_64")
pytestmark = [
    pytest.mark.skipif(
        QEMU is None,
        reason="qemu-x86_64 not found (Debian's qemu-user; tools/setup.sh installs it)",
    ),
    not_under_sanitizers(
        "the preloaded ASan runtime would go into qemu-x86_64 and the emulated interpreter alike"
    ),
]

MESSAGE = (
    "velmora-harmonics-native requires an x86-64 processor with AVX2 and FMA, as ASSET "
    "(asset_asrl 0.5.1) does; this processor lacks "
)

PROBE = textwrap.dedent(
    """
    import json, sys
    try:
        import velmora_harmonics_native
        error = None
    except ImportError as e:
        error = [str(e), e.__cause__ is None]
    print(json.dumps({"error": error, "host_imported": "asset_asrl" in sys.modules,
                      "numpy_imported": "numpy" in sys.modules}))
    """
)


def run(cpu, arguments, timeout):
    command = [sys.executable, *arguments]
    if cpu is not None:
        command = [QEMU, "-cpu", cpu, *command]
    out = subprocess.run(command, capture_output=True, text=True, timeout=timeout, cwd=HERE)
    assert out.returncode == 0, f"{cpu}: {out.stderr[-2000:]}"
    return out.stdout


# fmt: off
PROCESSORS_WITHOUT = [
    # qemu -cpu      what it lacks
    ("SandyBridge",  "AVX2 and FMA"),  # AVX without AVX2
    ("Nehalem",      "AVX2 and FMA"),  # no AVX at all: not one AVX instruction may run first
    ("Haswell,-fma", "FMA"),
    ("Haswell,-avx2", "AVX2"),
]
# fmt: on


@pytest.mark.parametrize("cpu, missing", PROCESSORS_WITHOUT)
def test_import_names_what_the_processor_lacks_before_asset_is_imported(cpu, missing):
    result = json.loads(run(cpu, ["-c", PROBE], timeout=300))
    assert result == {
        "error": [MESSAGE + missing, True],
        "host_imported": False,
        "numpy_imported": False,
    }


def test_avx2_only_processor_gives_the_same_bits():
    native = json.loads(run(None, ["bit_fingerprint.py"], timeout=300))
    haswell = json.loads(run("Haswell", ["bit_fingerprint.py"], timeout=600))
    assert native.keys() == haswell.keys()
    for key in native:
        assert len(native[key]) == len(haswell[key]), key
        differing = [
            i for i, (a, b) in enumerate(zip(native[key], haswell[key], strict=True)) if a != b
        ]
        assert not differing, (
            f"{key}: {len(differing)} values differ, first at {differing[0]}: "
            + (f"{native[key][differing[0]]} here, {haswell[key][differing[0]]} on Haswell")
        )
