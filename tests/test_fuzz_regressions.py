"""Replays the minimised fuzzer findings of tests/fuzz_regressions/ (and the fuzzer's seed corpus).

Each file runs through the fuzzer's own harness: a forked child per input with a time limit and an
address-space cap, which must end by compiling and sampling the input or by refusing it with one of the
module's documented errors. A crash or hang fails the test instead of taking the suite down.
"""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FILES = sorted((ROOT / "tests" / "fuzz_regressions").glob("*.stim")) + \
    sorted((ROOT / "tools" / "fuzz_corpus").glob("*.stim"))


@pytest.mark.parametrize("path", FILES, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_replay_ends_cleanly(path):
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "fuzz.py"), "--replay", str(path), "--timeout", "60"],
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("clean:")
