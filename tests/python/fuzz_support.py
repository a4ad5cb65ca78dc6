"""What the fuzz tests share: a fixed, derandomized slice in `make test`, and chunks of
VELMORA_FUZZ_EXAMPLES examples from VELMORA_FUZZ_SEED when tools/fuzz_chunks.py runs them."""

from __future__ import annotations

import collections
import os
from collections.abc import Callable
from typing import Any

from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

EXAMPLES = int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "300"))
SEED = os.environ.get("VELMORA_FUZZ_SEED")


def fuzz_outcomes(
    cases: st.SearchStrategy[Any],
    check: Callable[[Any], str],
    name: str | None = None,
    unit: str = "cases",
) -> collections.Counter[str]:
    """Runs `check` on EXAMPLES cases drawn from `cases` and counts the outcomes it names. With
    a `name`, prints the tally line that tools/fuzz_chunks.py reads:
    "<name> fuzz: <count> <unit>: <outcome> <count>, ..."."""
    outcomes: collections.Counter[str] = collections.Counter()

    @settings(
        max_examples=EXAMPLES,
        derandomize=SEED is None,
        database=None,
        deadline=None,
        suppress_health_check=list(HealthCheck),
    )
    @given(cases)
    def one(case: Any) -> None:
        outcomes[check(case)] += 1

    if SEED is not None:
        one = seed(int(SEED))(one)
    one()
    if name is not None:
        counts = ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items()))
        print(f"\n{name} fuzz: {sum(outcomes.values())} {unit}: {counts}")
    return outcomes
