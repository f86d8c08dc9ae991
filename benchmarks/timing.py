"""CPU and wall timing shared by the benchmarks: getrusage CPU seconds and the best of interleaved rounds."""

from __future__ import annotations

import gc
import resource
import time


def cpu_seconds() -> float:
    """User plus system CPU seconds of this process, all threads."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def interleaved_best(calls: dict, repeats: int) -> dict:
    """{name: (best wall seconds, best CPU seconds)} of each call over `repeats` rounds, the calls taking
    turns within a round so that a change of load hits them alike."""
    walls = {name: [] for name in calls}
    cpus = {name: [] for name in calls}
    for _ in range(repeats):
        for name, fn in calls.items():
            gc.collect()
            c0, w0 = cpu_seconds(), time.perf_counter()
            fn()
            walls[name].append(time.perf_counter() - w0)
            cpus[name].append(cpu_seconds() - c0)
    return {name: (min(walls[name]), min(cpus[name])) for name in calls}
