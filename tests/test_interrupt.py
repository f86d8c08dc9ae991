"""Ctrl-C during a long native sampling call raises KeyboardInterrupt promptly."""

import signal
import subprocess
import sys

CHILD = r"""
import sys, time, quarvo
program = quarvo.compile("H 0\nT 0\nDEPOLARIZE1(0.1) 0\nM 0\nDETECTOR rec[-1]")
print("ready", flush=True)
try:
    start = time.monotonic()
    quarvo.sample_survivors(program, 2**32 - 1, seed=1)   # would take many minutes
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
# The process is still usable afterwards.
print(quarvo.sample(program, 10, seed=2).measurements.shape, flush=True)
"""


def test_sigint_stops_a_long_sample_with_keyboard_interrupt():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        # Give the child time to enter the native sampler, then interrupt it.
        import time
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert out.split() == ["interrupted", "(10,", "1)"], err
