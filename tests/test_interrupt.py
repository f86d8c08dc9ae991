"""Ctrl-C during a long native sampling call raises KeyboardInterrupt promptly and frees its buffers."""

import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import os, quarvo, signal
# A runner started in the background may hand its children SIGINT ignored; the test needs Python's handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
program = quarvo.compile("H 0\nT 0\nDEPOLARIZE1(0.1) 0\nM 0\nDETECTOR rec[-1]")

def resident_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

before = resident_mib()
print("ready", flush=True)
try:
    CALL  # would take many minutes
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
# The record buffers are gone and the process is still usable afterwards.
print("freed" if resident_mib() - before < 64 else "kept %.0f MiB" % (resident_mib() - before), flush=True)
print(quarvo.sample(program, 10, seed=2).measurements.shape, flush=True)
"""

CALLS = [
    "quarvo.sample_survivors(program, 2**32 - 1, seed=1)",
    # 256 MiB of record rows, allocated before the first shot.
    "quarvo.sample_k(program, 2**27, 1, seed=1)",
    "quarvo.sample_k_survivors(program, 2**32 - 1, 1, seed=1)",
]


@pytest.mark.parametrize("call", CALLS)
def test_sigint_stops_a_long_sample_with_keyboard_interrupt(call):
    child = subprocess.Popen([sys.executable, "-c", CHILD.replace("CALL", call)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        # Give the child time to enter the native sampler, then interrupt it.
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert out.split() == ["interrupted", "freed", "(10,", "1)"], err
