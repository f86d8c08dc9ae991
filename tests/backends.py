"""Runs work under each interpreter build the machine supports, each in its own child process.

The build is chosen once per process from QUARVO_FORCE_ISA, so every build gets a fresh interpreter.
Jobs are functions of a module in this directory; arguments and results travel pickled.
"""

from __future__ import annotations

import os
import pathlib
import pickle
import subprocess
import sys

TESTS_DIR = pathlib.Path(__file__).resolve().parent
ALL_BUILDS = ("scalar", "avx2", "avx512")

_CHILD = """
import pickle, sys
sys.path.insert(0, {tests!r})
module_name, function_name, args = pickle.load(sys.stdin.buffer)
import importlib
result = getattr(importlib.import_module(module_name), function_name)(*args)
sys.stdout.buffer.write(pickle.dumps(result))
"""


def _env(build: str) -> dict:
    env = dict(os.environ)
    env["QUARVO_FORCE_ISA"] = build
    return env


def available_builds() -> tuple[str, ...]:
    """The builds this CPU can run, narrowest first (the module's own rule; the others report a trap)."""
    from quarvo import _quarvo_core

    return tuple(_quarvo_core._runnable_builds())


def run_in_build(build: str, module: str, function: str, *args, timeout: float = 900):
    """Calls module.function(*args) in a child process running the given build; returns its result."""
    proc = subprocess.run([sys.executable, "-c", _CHILD.format(tests=str(TESTS_DIR))],
                          input=pickle.dumps((module, function, args)), env=_env(build),
                          capture_output=True, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"child for build {build} failed:\n{proc.stderr.decode()}")
    return pickle.loads(proc.stdout)
