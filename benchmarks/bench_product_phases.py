#!/usr/bin/env python3
"""Cultivation-class patches with and without the lowering's product phases, in one run.

For each distance (benchmarks/cultivation.py, published noise density, every detector post-selected) the
circuit is traced once and lowered twice: ``parity_phases=False`` localizes every T product by CNOT/CZ
fans, S and H as before; ``parity_phases=True`` (the default) emits OP_ARRAY_PARITY_T / OP_ARRAY_PAULI_T
where the cost model prices them lower. Both programs are sampled with ``quarvo.sample_survivors`` on one
thread, taking turns call by call, best of ``--repeats``; CPU time from getrusage (the whole process) next
to wall time, the load average before and after. Beside the times: the program's array work, the sum over
its array instructions of 2^k at the rank k each runs at (what one shot costs that runs the whole program
instruction by instruction), and the discard and logical rates of both (they must agree within their
statistical error).

Usage: bench_product_phases.py [--distances 3,5] [--shots3 200000] [--shots5 20000] [--repeats 5] [--json F]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would be charged to the sampler

import stim  # noqa: E402

import quarvo  # noqa: E402
from bench_brickwork import array_work  # noqa: E402
from cultivation import clifford_stand_in, cultivation_circuit  # noqa: E402

SEED = 20250601


def cpu_seconds() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--distances", default="3,5")
    parser.add_argument("--shots3", type=int, default=200_000)
    parser.add_argument("--shots5", type=int, default=20_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    quarvo.set_num_threads(1)
    print(f"quarvo {quarvo.__version__} ({quarvo.svm_backend()}), one thread, load average before {os.getloadavg()}")
    rows = []
    for d in (int(x) for x in args.distances.split(",")):
        shots = args.shots3 if d == 3 else args.shots5
        text = cultivation_circuit(d)
        mask = [1] * stim.Circuit(clifford_stand_in(text)).num_detectors
        hir = quarvo.trace(quarvo.parse(text))
        programs = {on: quarvo.lower(hir, mask, parity_phases=on) for on in (False, True)}
        for program in programs.values():
            quarvo.sample_survivors(program, min(shots, 1000), seed=SEED)  # warm-up
        best = {on: (1e300, 1e300) for on in programs}
        last = {}
        for r in range(args.repeats):
            for on, program in programs.items():
                gc.collect()
                c0, w0 = cpu_seconds(), time.perf_counter()
                last[on] = quarvo.sample_survivors(program, shots, seed=SEED + r)
                cpu, wall = cpu_seconds() - c0, time.perf_counter() - w0
                best[on] = (min(best[on][0], cpu), min(best[on][1], wall))
        for on, program in programs.items():
            res = last[on]
            rows.append({"distance": d, "parity_phases": on, "peak_rank": program.peak_rank,
                         "instructions": len(program), "array_work": array_work(program), "shots": shots,
                         "cpu_us_per_shot": best[on][0] / shots * 1e6, "wall_us_per_shot": best[on][1] / shots * 1e6,
                         "discard_rate": 1 - res.passed_shots / shots,
                         "logical_rate": res.logical_errors / max(res.passed_shots, 1)})
    print(f"load average after {os.getloadavg()}")
    print("| d | lowering | peak rank | instructions | array work (amplitudes) | shots/call | CPU us per shot | "
          "wall us per shot | speed-up (CPU) | discard | logical |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for i, r in enumerate(rows):
        speed = f"{rows[i - 1]['cpu_us_per_shot'] / r['cpu_us_per_shot']:.2f}x" if r["parity_phases"] else "-"
        print(f"| {r['distance']} | {'product phases' if r['parity_phases'] else 'CNOT fans'} | {r['peak_rank']} | "
              f"{r['instructions']} | {r['array_work']:,} | {r['shots']} | {r['cpu_us_per_shot']:.2f} | "
              f"{r['wall_us_per_shot']:.2f} | {speed} | {r['discard_rate']:.3f} | {r['logical_rate']:.4f} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
