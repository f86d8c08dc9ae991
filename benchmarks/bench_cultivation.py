#!/usr/bin/env python3
"""Throughput on cultivation-class circuits: quarvo against stim's detector sampler on the Clifford stand-in.

For each distance (benchmarks/cultivation.py builds the circuits) quarvo samples the real circuit with every
detector post-selected (``quarvo.sample_survivors``) on 1 and on 2 threads (``quarvo.set_num_threads``), and
stim samples the stand-in (T read as S, T_DAG as S_DAG) with ``compile_detector_sampler().sample``, all in
the same run. Each figure is the best of ``--repeats`` runs, the samplers taking turns (one call each per
round) so that a change of load on the shared machine reaches them alike; CPU time comes from getrusage
(user + system of the whole process, so it counts every thread) and is the robust figure on a loaded
machine. The load average is printed before and after.

With ``--surface 3,5,7`` it also times stim's rotated surface-code memories (d rounds, all four noise
parameters 1e-3; ``quarvo.sample`` against stim's detector sampler, 100k shots per call) the same way.

With ``--pipelines plain,optimised`` quarvo is timed both as compiled without passes ("plain") and with
``default_hir_pass_manager()`` and ``default_bytecode_pass_manager()`` ("optimised", what the README
recommends); the default is plain only.

Usage: bench_cultivation.py [--distances 3,5] [--repeats 5] [--shots3 200000] [--shots5 20000]
                            [--threads 1,2] [--surface 3,5,7] [--pipelines plain] [--json out.json]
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

# numpy's OpenBLAS keeps idle threads spinning, which getrusage would charge to the samplers; nothing here
# uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import stim  # noqa: E402

import quarvo  # noqa: E402
from cultivation import clifford_stand_in, cultivation_circuit  # noqa: E402

SEED = 20250601


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def interleaved_best(calls: dict, repeats: int) -> dict:
    """Best wall and best CPU seconds of `repeats` calls of each fn in `calls`, and its last result.

    The samplers take turns (one call each per round), so a change in the machine's load during the run
    reaches them all alike and their ratios stay comparable: the machine is shared.
    """
    walls = {name: [] for name in calls}
    cpus = {name: [] for name in calls}
    results = {}
    for _ in range(repeats):
        for name, fn in calls.items():
            gc.collect()
            c0, w0 = cpu_seconds(), time.perf_counter()
            results[name] = fn()
            walls[name].append(time.perf_counter() - w0)
            cpus[name].append(cpu_seconds() - c0)
    return {name: (min(walls[name]), min(cpus[name]), results[name]) for name in calls}


def with_threads(threads: int, fn):
    """fn run with quarvo's thread count set to `threads`."""
    def call():
        quarvo.set_num_threads(threads)
        return fn()
    return call


def compile_with(text: str, pipeline: str, **kwargs) -> "quarvo.Program":
    if pipeline == "optimised":
        kwargs.update(hir_passes=quarvo.default_hir_pass_manager(),
                      bytecode_passes=quarvo.default_bytecode_pass_manager())
    return quarvo.compile(text, **kwargs)


def measure(distance: int, shots: int, repeats: int, threads: list[int], pipelines: list[str],
            idle_noise: bool = True) -> list[dict]:
    text = cultivation_circuit(distance, idle_noise=idle_noise)
    stand_in = stim.Circuit(clifford_stand_in(text))
    num_detectors = stand_in.num_detectors
    rows = []

    sampler = stand_in.compile_detector_sampler(seed=SEED)
    sampler.sample(1000, separate_observables=True)  # warm-up
    calls = {"stim": lambda: sampler.sample(shots, separate_observables=True)}
    programs = {}
    for pipeline, t in ((p, t) for p in pipelines for t in threads):
        program = programs.setdefault(pipeline, compile_with(text, pipeline, postselection_mask=[1] * num_detectors))
        quarvo.set_num_threads(t)
        quarvo.sample_survivors(program, min(shots, 1000), seed=SEED)  # warm-up
        calls[(pipeline, t)] = with_threads(t, lambda program=program: quarvo.sample_survivors(program, shots,
                                                                                             seed=SEED))
    best = interleaved_best(calls, repeats)
    wall, cpu, (det, obs) = best["stim"]
    kept = ~det.any(axis=1)
    stim_row = {"distance": distance, "sampler": "stim stand-in", "threads": 1, "shots": shots,
                "wall_shots_per_s": shots / wall, "cpu_shots_per_s": shots / cpu,
                "discard_rate": 1 - kept.mean(), "logical_rate": float(obs[kept].any(axis=1).mean())}
    rows.append(stim_row)

    for pipeline, t in ((p, t) for p in pipelines for t in threads):
        program = programs[pipeline]
        wall, cpu, res = best[(pipeline, t)]
        passed = res.passed_shots
        rows.append({"distance": distance, "sampler": f"quarvo {pipeline}", "threads": t, "shots": shots,
                     "qubits": program.num_qubits, "instructions": program.num_instructions,
                     "peak_rank": program.peak_rank,
                     "wall_shots_per_s": shots / wall, "cpu_shots_per_s": shots / cpu,
                     "discard_rate": 1 - passed / shots,
                     "logical_rate": res.logical_errors / max(passed, 1),
                     "ratio_cpu": (shots / cpu) / stim_row["cpu_shots_per_s"],
                     "ratio_wall": (shots / wall) / stim_row["wall_shots_per_s"]})
    quarvo.set_num_threads(os.cpu_count() or 1)
    plain = compile_with(text, "plain", postselection_mask=[1] * num_detectors)
    for r in rows:
        r.setdefault("qubits", plain.num_qubits)
        r.setdefault("instructions", plain.num_instructions)
        r.setdefault("peak_rank", plain.peak_rank)
        r["detectors"] = num_detectors
    return rows


def measure_surface(distance: int, shots: int, repeats: int, threads: list[int], pipelines: list[str]) -> list[dict]:
    """stim's rotated surface-code memory (d rounds, all noise 1e-3): quarvo.sample against stim's own sampler."""
    circuit = stim.Circuit.generated("surface_code:rotated_memory_z", distance=distance, rounds=distance,
                                     after_clifford_depolarization=1e-3, before_round_data_depolarization=1e-3,
                                     before_measure_flip_probability=1e-3, after_reset_flip_probability=1e-3)
    sampler = circuit.compile_detector_sampler(seed=SEED)
    sampler.sample(1000, separate_observables=True)
    calls = {"stim": lambda: sampler.sample(shots, separate_observables=True)}
    for pipeline, t in ((p, t) for p in pipelines for t in threads):
        program = compile_with(str(circuit), pipeline)
        quarvo.set_num_threads(t)
        quarvo.sample(program, 1000, seed=SEED)
        calls[(pipeline, t)] = with_threads(t, lambda program=program: quarvo.sample(program, shots, seed=SEED))
    best = interleaved_best(calls, repeats)
    wall, cpu, _ = best["stim"]
    stim_row = {"distance": distance, "sampler": "stim", "threads": 1, "shots": shots,
                "wall_shots_per_s": shots / wall, "cpu_shots_per_s": shots / cpu}
    rows = [stim_row]
    for pipeline, t in ((p, t) for p in pipelines for t in threads):
        wall, cpu, _ = best[(pipeline, t)]
        rows.append({"distance": distance, "sampler": f"quarvo {pipeline}", "threads": t, "shots": shots,
                     "wall_shots_per_s": shots / wall, "cpu_shots_per_s": shots / cpu,
                     "ratio_cpu": (shots / cpu) / stim_row["cpu_shots_per_s"],
                     "ratio_wall": (shots / wall) / stim_row["wall_shots_per_s"]})
    quarvo.set_num_threads(os.cpu_count() or 1)
    return rows


def rate_cells(r: dict) -> str:
    """Threads, shots/call, shots per CPU-s and wall-s, and the two ratios to stim ("-" for stim's own row)."""
    ratio_c = f"{r['ratio_cpu']:.3g}" if "ratio_cpu" in r else "-"
    ratio_w = f"{r['ratio_wall']:.3g}" if "ratio_wall" in r else "-"
    return (f"{r['threads']} | {r['shots']} | {r['cpu_shots_per_s'] / 1e3:.1f}k | {r['wall_shots_per_s'] / 1e3:.1f}k | "
            f"{ratio_c} | {ratio_w}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--distances", default="3,5")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--shots3", type=int, default=200_000)
    parser.add_argument("--shots5", type=int, default=20_000)
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("--surface", default="",
                        help="also time stim's surface-code memories of these distances (e.g. 3,5,7), 100k shots")
    parser.add_argument("--pipelines", default="plain", help="plain and/or optimised, comma-separated")
    parser.add_argument("--json")
    parser.add_argument("--sparse-noise", action="store_true",
                        help="noise only on the qubits a tick acts on (the tables before the density change)")
    args = parser.parse_args(argv)
    threads = [int(t) for t in args.threads.split(",")]
    pipelines = [p for p in args.pipelines.split(",") if p]
    for p in pipelines:
        if p not in ("plain", "optimised"):
            parser.error(f"unknown pipeline {p!r}: use plain and/or optimised")
    print(f"quarvo {quarvo.__version__} ({quarvo.svm_backend()}), stim {stim.__version__}, "
          f"load average before {os.getloadavg()}")
    rows = []
    for d in (int(x) for x in args.distances.split(",")):
        shots = args.shots3 if d == 3 else args.shots5
        rows += measure(d, shots, args.repeats, threads, pipelines, idle_noise=not args.sparse_noise)
    load_after = os.getloadavg()
    print(f"load average after {load_after}")
    print("| d | qubits | instructions | peak rank | sampler | threads | shots/call | shots per CPU-s | "
          "shots per wall-s | quarvo/stim (CPU) | quarvo/stim (wall) | discard | logical |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['distance']} | {r['qubits']} | {r['instructions']} | {r['peak_rank']} | {r['sampler']} | "
              f"{rate_cells(r)} | {r['discard_rate']:.3f} | {r['logical_rate']:.2g} |")
    surface = []
    for d in (int(x) for x in args.surface.split(",") if x):
        surface += measure_surface(d, 100_000, args.repeats, threads, pipelines)
    if surface:
        print(f"load average after the surface codes {os.getloadavg()}")
        print("| surface d | sampler | threads | shots/call | shots per CPU-s | shots per wall-s | "
              "quarvo/stim (CPU) | quarvo/stim (wall) |")
        print("|---|---|---|---|---|---|---|---|")
        for r in surface:
            print(f"| {r['distance']} | {r['sampler']} | {rate_cells(r)} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": rows, "surface": surface, "load_after": load_after}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
