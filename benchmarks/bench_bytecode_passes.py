#!/usr/bin/env python3
"""CPU cost per shot of each bytecode pass alone and of the default bytecode pipeline.

Circuits: the cultivation-class circuits of ``cultivation.py`` (d = 3 and 5, every detector post-selected,
sampled with ``quarvo.sample_survivors``), stim's rotated surface-code memories (d rounds, all noise 1e-3,
``quarvo.sample``) and the brickwork family of ``bench_sampling.py`` (``quarvo.sample``). Each circuit is
compiled without passes ("none"), with each bytecode pass alone, and with
``quarvo.default_bytecode_pass_manager()`` ("default"); no HIR passes anywhere. One OpenMP thread.

Each figure is CPU microseconds per shot (getrusage, user + system of the process), the best of
``--repeats`` calls; the pipelines of one circuit are timed round-robin, so a burst of load from other
work hits them alike, and a pass that leaves the program unchanged is reported as "same program" rather
than timed again. The load average is printed before and after. ``instr`` is the program length and
``fused`` counts the fused opcodes it holds (MULTI_CNOT/MULTI_CZ, EXPAND_T/ROT, SWAP_MEAS, U2, U4).

Usage: PYTHONPATH=build/<name>/stage python benchmarks/bench_bytecode_passes.py
           [--circuits cult3,cult5,surf3,surf5,surf7,brick8,brick16,brick24] [--repeats 5] [--scale 1.0]
           [--passes none,default,NoiseBlockPass,...] [--json out.json]
"""

from __future__ import annotations

import argparse
import collections
import gc
import json
import os
import resource
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quarvo  # noqa: E402

SEED = 20250601

BYTECODE_PASSES = ("NoiseBlockPass", "MultiGatePass", "ExpandTPass", "ExpandRotPass", "SwapMeasPass",
                   "TileAxisFusionPass", "SingleAxisFusionPass")

FUSED = {"OP_ARRAY_MULTI_CNOT", "OP_ARRAY_MULTI_CZ", "OP_EXPAND_T", "OP_EXPAND_T_DAG", "OP_EXPAND_ROT",
         "OP_SWAP_MEAS_INTERFERE", "OP_ARRAY_U2", "OP_ARRAY_U4", "OP_NOISE_BLOCK"}


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def surface_text(distance: int) -> str:
    import stim

    return str(stim.Circuit.generated("surface_code:rotated_memory_z", distance=distance, rounds=distance,
                                      after_clifford_depolarization=1e-3, before_round_data_depolarization=1e-3,
                                      before_measure_flip_probability=1e-3, after_reset_flip_probability=1e-3))


def circuits():
    """name -> (text, post-select every detector, shots per call)."""
    from bench_sampling import magic_brickwork
    from cultivation import cultivation_circuit

    return {
        "cult3": lambda: (cultivation_circuit(3), True, 800_000),
        "cult5": lambda: (cultivation_circuit(5), True, 50_000),
        "surf3": lambda: (surface_text(3), False, 400_000),
        "surf5": lambda: (surface_text(5), False, 80_000),
        "surf7": lambda: (surface_text(7), False, 30_000),
        "brick8": lambda: (magic_brickwork(20, 4, 8, 1e-3), False, 400_000),
        "brick16": lambda: (magic_brickwork(20, 4, 16, 1e-3), False, 100_000),
        "brick24": lambda: (magic_brickwork(20, 4, 24, 1e-3), False, 25_000),
    }


def manager(name: str):
    if name == "none":
        return None
    if name == "default":
        return quarvo.default_bytecode_pass_manager()
    m = quarvo.BytecodePassManager()
    m.add(getattr(quarvo, name)())
    return m


def cpu_us_per_call(fn, shots: int) -> float:
    gc.collect()
    c0 = cpu_seconds()
    fn()
    return 1e6 * (cpu_seconds() - c0) / shots


def measure(name: str, make, passes: list[str], repeats: int, scale: float) -> list[dict]:
    """Compiles every pipeline, then times them round-robin (so a burst of load hits all alike); a program
    identical to the no-pass one is not timed again."""
    text, postselect, shots = make()
    shots = max(1000, int(shots * scale))
    probe = quarvo.compile(text)
    mask = [1] * probe.num_detectors if postselect else None
    sampler = quarvo.sample_survivors if postselect else quarvo.sample
    programs, rows = {}, {}
    plain_text = None
    for p in passes:
        kwargs = {"postselection_mask": mask} if postselect else {}
        m = manager(p)
        if m is not None:
            kwargs["bytecode_passes"] = m
        program = quarvo.compile(text, **kwargs)
        ops = collections.Counter(i.opcode.name for i in program)
        listing = [str(i) for i in program]
        if p == "none":
            plain_text = listing
        same = p != "none" and listing == plain_text
        rows[p] = {"circuit": name, "pipeline": p, "instructions": len(program), "peak_rank": program.peak_rank,
                   "fused": sum(n for op, n in ops.items() if op in FUSED), "same_as_none": same,
                   "cpu_us_per_shot": float("inf"), "shots": shots}
        if not same:
            programs[p] = program
            sampler(program, 1000, seed=SEED)  # warm-up
    for _ in range(repeats):
        for p, program in programs.items():
            us = cpu_us_per_call(lambda: sampler(program, shots, seed=SEED), shots)
            rows[p]["cpu_us_per_shot"] = min(rows[p]["cpu_us_per_shot"], us)
    for p in passes:
        r = rows[p]
        if r["same_as_none"]:
            r["cpu_us_per_shot"] = rows["none"]["cpu_us_per_shot"]
        print(f"{name:8s} {p:22s} instr {r['instructions']:6d} fused {r['fused']:5d} "
              f"CPU {r['cpu_us_per_shot']:8.3f} us/shot{'  (same program as none)' if r['same_as_none'] else ''}",
              flush=True)
    return [rows[p] for p in passes]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--circuits", default="cult3,cult5,surf3,surf5,surf7,brick8,brick16,brick24")
    parser.add_argument("--passes", default="none,default," + ",".join(BYTECODE_PASSES))
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every circuit's shots per call")
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    quarvo.set_num_threads(1)
    print(f"quarvo {quarvo.__version__} ({quarvo.svm_backend()}), load average before {os.getloadavg()}")
    table = circuits()
    passes = args.passes.split(",")
    rows = []
    for name in args.circuits.split(","):
        rows += measure(name, table[name], passes, args.repeats, args.scale)
    load_after = os.getloadavg()
    print(f"load average after {load_after}")
    base = {r["circuit"]: r["cpu_us_per_shot"] for r in rows if r["pipeline"] == "none"}
    print("| circuit | pipeline | instructions | fused | CPU us/shot | vs none |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        ratio = f"{base[r['circuit']] / r['cpu_us_per_shot']:.2f}x" if r["circuit"] in base else "-"
        if r["same_as_none"]:
            ratio = "same program"
        print(f"| {r['circuit']} | {r['pipeline']} | {r['instructions']} | {r['fused']} | "
              f"{r['cpu_us_per_shot']:.3f} | {ratio} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": rows, "load_after": load_after}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
