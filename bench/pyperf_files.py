"""pyperf's JSON as the benchmarks commit it: no absolute path of this machine."""

import json
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]


MACHINE_PATHS = ("python_config_args",)


def without_machine_paths(path: pathlib.Path) -> None:
    """Rewrites a pyperf JSON file so that it names no absolute path of this machine: the
    interpreter and the coefficient file relative to the repository, the interpreter's build
    options left out."""
    suite = json.loads(path.read_text())

    def clean(node):
        if isinstance(node, dict):
            metadata = node.get("metadata")
            if isinstance(metadata, dict):
                for key in MACHINE_PATHS:
                    metadata.pop(key, None)
                for key in ("python_executable", "gravity"):
                    if os.path.isabs(metadata.get(key, "")):
                        metadata[key] = os.path.relpath(metadata[key], ROOT)
            for value in node.values():
                clean(value)
        elif isinstance(node, list):
            for value in node:
                clean(value)

    clean(suite)
    path.write_text(json.dumps(suite, separators=(",", ":")))
