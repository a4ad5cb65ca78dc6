"""Small ASSET models and process measurements shared by the tests that run
our function inside ASSET."""

import asset_asrl as ast

vf, oc = ast.VectorFunctions, ast.OptimalControl


class TwoBodyPlus(oc.ODEBase):
    """x' = v, v' = -r/|r|^3 + extra(r), six states, no controls."""

    def __init__(self, extra):
        XtU = oc.ODEArguments(6)
        R, V = XtU.head3(), XtU.segment3(3)
        super().__init__(vf.stack([V, R.normalized_power3() * (-1.0) + extra(R)]), 6)


def resident_kib():
    """This process's resident memory in KiB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")
