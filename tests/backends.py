"""Runs work under each interpreter build the machine supports, each in its own child process.

The build is chosen once per process from QUARVO_FORCE_ISA, so every build gets a fresh interpreter.
Jobs are functions of a module in this directory; arguments and results travel pickled.
"""

from __future__ import annotations

import functools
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


@functools.lru_cache(maxsize=None)
def available_builds() -> tuple[str, ...]:
    """The builds whose forced selection this CPU can run (the others report a trap backend)."""
    out = []
    for build in ALL_BUILDS:
        name = subprocess.run([sys.executable, "-c", "import quarvo; print(quarvo.svm_backend())"],
                              env=_env(build), capture_output=True, text=True, check=True).stdout.strip()
        if name == build:
            out.append(build)
    return tuple(out)


def run_in_build(build: str, module: str, function: str, *args, timeout: float = 900):
    """Calls module.function(*args) in a child process running the given build; returns its result."""
    proc = subprocess.run([sys.executable, "-c", _CHILD.format(tests=str(TESTS_DIR))],
                          input=pickle.dumps((module, function, args)), env=_env(build),
                          capture_output=True, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"child for build {build} failed:\n{proc.stderr.decode()}")
    return pickle.loads(proc.stdout)
