#!/usr/bin/env python3
"""Many small calls through one CompiledSampler against one large call, on a post-selected cultivation circuit.

The circuit is benchmarks/cultivation.py's at distance 3 with its default (published-density) noise, every
detector post-selected, compiled as bench_cultivation.py compiles it. Three ways to sample the same total
number of shots, single-threaded (``quarvo.set_num_threads(1)``):

- ``compiled calls``: one fresh ``program.compile_sampler()`` and ``total / batch`` calls of ``batch`` shots
  (4,096, the sinter sampler's batch), what a sinter worker does;
- ``one call``: one ``quarvo.sample_survivors`` call of ``total`` shots (1,000,000);
- ``module calls``: ``total / batch`` calls of ``quarvo.sample_survivors``, each building its own sampler
  (what every batch paid before compiled samplers).

Each figure is the best of ``--repeats`` runs, the three taking turns within each round so that a change of
load on the shared machine reaches them alike. CPU time is getrusage's (user + system, whole process); the
load average is printed before and after. The target is compiled calls within 10 % of one call per shot.

Usage: bench_compiled_sampler.py [--batch 4096] [--total 1000000] [--repeats 5] [--pipeline plain|optimised]
                                 [--distance 3] [--json out.json]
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
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would be charged to the samplers

import stim  # noqa: E402

import quarvo  # noqa: E402
from cultivation import clifford_stand_in, cultivation_circuit  # noqa: E402

SEED = 20250601


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def build_program(distance: int, pipeline: str) -> quarvo.Program:
    text = cultivation_circuit(distance)
    num_detectors = stim.Circuit(clifford_stand_in(text)).num_detectors
    kwargs = {"postselection_mask": [1] * num_detectors}
    if pipeline == "optimised":
        kwargs.update(hir_passes=quarvo.default_hir_pass_manager(),
                      bytecode_passes=quarvo.default_bytecode_pass_manager())
    return quarvo.compile(text, **kwargs)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", type=int, default=4096)
    parser.add_argument("--total", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--pipeline", choices=["plain", "optimised"], default="plain")
    parser.add_argument("--distance", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()

    quarvo.set_num_threads(1)
    program = build_program(args.distance, args.pipeline)
    calls = args.total // args.batch
    total = calls * args.batch  # the same shots every way

    def compiled_calls():
        sampler = program.compile_sampler(SEED)
        passed = sum(sampler.sample_survivors(args.batch).passed_shots for _ in range(calls))
        return passed, sampler

    def one_call():
        return quarvo.sample_survivors(program, total, SEED).passed_shots, None

    def module_calls():
        return sum(quarvo.sample_survivors(program, args.batch, SEED + i).passed_shots for i in range(calls)), None

    ways = {"compiled calls": compiled_calls, "one call": one_call, "module calls": module_calls}
    print(f"cultivation d={args.distance} ({args.pipeline}): {program.num_instructions} instructions, "
          f"peak rank {program.peak_rank}; {calls} calls of {args.batch} vs one call of {total} shots, 1 thread")
    print(f"load average before: {os.getloadavg()}")
    quarvo.sample_survivors(program, 2000, SEED)  # warm-up
    best = {name: [float("inf"), float("inf"), None] for name in ways}
    for _ in range(args.repeats):
        for name, fn in ways.items():
            gc.collect()
            c0, w0 = cpu_seconds(), time.perf_counter()
            passed, sampler = fn()
            wall, cpu = time.perf_counter() - w0, cpu_seconds() - c0
            row = best[name]
            row[0], row[1] = min(row[0], wall), min(row[1], cpu)
            row[2] = (passed, sampler)
    print(f"load average after:  {os.getloadavg()}")

    rows = []
    for name, (wall, cpu, (passed, sampler)) in best.items():
        row = {"way": name, "shots": total, "cpu_us_per_shot": 1e6 * cpu / total, "wall_us_per_shot": 1e6 * wall / total,
               "pass_rate": passed / total}
        rows.append(row)
        print(f"{name:>15}: {row['cpu_us_per_shot']:.3f} us CPU / shot, {row['wall_us_per_shot']:.3f} us wall / shot, "
              f"pass rate {row['pass_rate']:.4f}")
        if sampler is not None:
            print(f"{'':>17}last call: {sampler.last_stats}")
            print(f"{'':>17}{sampler!r}")
    by = {r["way"]: r for r in rows}
    ratio_cpu = by["compiled calls"]["cpu_us_per_shot"] / by["one call"]["cpu_us_per_shot"]
    ratio_wall = by["compiled calls"]["wall_us_per_shot"] / by["one call"]["wall_us_per_shot"]
    before = by["module calls"]["cpu_us_per_shot"] / by["one call"]["cpu_us_per_shot"]
    print(f"compiled calls / one call: {ratio_cpu:.3f} CPU, {ratio_wall:.3f} wall (target <= 1.10); "
          f"module calls / one call: {before:.3f} CPU")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": rows, "ratio_cpu": ratio_cpu, "ratio_wall": ratio_wall,
                       "module_ratio_cpu": before}, f, indent=2)


if __name__ == "__main__":
    main()
