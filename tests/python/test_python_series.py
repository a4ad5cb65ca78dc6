"""The builds for the other CPython series give this build's results, bit for bit.

Under make test, $VELMORA_OTHER_PYTHONS names the test environments of the other series
(interpreters.py), each with ASSET's wheel for its series and our module built for it. Each must
print the same bit fingerprint (bit_fingerprint.py: evaluations and an ASSET integration) and
reach the same optimum by the batched solver operations (batched_optimum.py) as this interpreter;
the import checks run for every build in test_import_checks.py.

What our host layer assumes of ASSET's C++ objects is one fact per wheel: the size of every
object the extension defines (vtables, type information, ...) is compared with this series'
wheel. One mismatch would mean a layout we have not checked.
"""

import subprocess

import interpreters
import pytest

OTHERS = interpreters.other_builds()
ids = [b.series for b in OTHERS]


@pytest.fixture(scope="module")
def this_build():
    return interpreters.this_build()


@pytest.fixture(scope="module")
def our_output(this_build):
    """This interpreter's output of a script, computed once per script."""
    cache = {}

    def output(script):
        if script not in cache:
            cache[script] = interpreters.run_script(this_build.python, script)
        return cache[script]

    return output


def test_other_series_are_other_builds(this_build):
    assert len({b.series for b in OTHERS} | {this_build.series}) == len(OTHERS) + 1


@pytest.mark.parametrize("build", OTHERS, ids=ids)
@pytest.mark.parametrize("script", ["bit_fingerprint.py", "batched_optimum.py"])
def test_same_output_as_this_build(our_output, build, script):
    theirs = interpreters.run_script(build.python, script)
    assert theirs == our_output(script)


def object_sizes(library):
    """{name: size} of the data objects a shared library defines."""
    out = subprocess.run(
        ["nm", "-D", "-S", "--defined-only", str(library)],
        capture_output=True,
        text=True,
        check=True,
    )
    sizes = {}
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "VvDdRrBb":
            sizes[fields[3]] = fields[1]
    return sizes


@pytest.mark.parametrize("build", OTHERS, ids=ids)
def test_hosts_objects_have_the_same_sizes(this_build, build):
    ours, theirs = object_sizes(this_build.host), object_sizes(build.host)
    assert len(ours) > 20000  # vtables and type information of ASSET's templates
    assert theirs == ours
