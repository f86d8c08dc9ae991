#!/usr/bin/env python3
"""CPU time per shot on a Clifford+T brickwork family, with and without the lowering's parity phases.

The family (our own, seeded): n qubits (20 by default), each layer a random single-qubit Clifford on every
qubit (one of H, S, S_DAG, SQRT_X, H then S, S then H, or nothing), T or T_DAG on a few qubits, then a CZ
or CX brickwork of alternating offset; the T gates (8 to 32) are spread evenly over `--layers` layers; every
qubit is measured in Z at the end. With ``--noise p`` each layer also gets DEPOLARIZE1(p) on every qubit
and DEPOLARIZE2(p) after every two-qubit gate, and the readout X_ERROR(p).

Each T count is lowered twice from one traced module (``quarvo.lower(..., parity_phases=True/False)``:
products of active axes as one parity phase, or gathered by CNOT fans as before) and sampled with
``quarvo.sample`` on one thread, the two programs taking turns call by call, best of ``--repeats``. CPU time
comes from getrusage (the whole process); the load average is printed before and after. Peak rank and the
array work of the program (sum over its array instructions of 2^k, k the rank each runs at) are printed
beside the times.

Usage: bench_brickwork.py [--qubits 20] [--t-counts 8,16,24,32] [--layers 16] [--noise 0] [--repeats 5]
                          [--seconds 1.0] [--seed 7] [--json out.json]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import random
import resource
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would be charged to the sampler

import quarvo  # noqa: E402

CLIFFORDS = ["", "H", "S", "S_DAG", "SQRT_X", "H+S", "S+H"]


def brickwork_circuit(n: int, t_count: int, layers: int, noise: float, seed: int) -> str:
    rng = random.Random(seed * 1000 + t_count)
    per_layer = [t_count // layers + (1 if r < t_count % layers else 0) for r in range(layers)]
    lines = []
    for r in range(layers):
        for q in range(n):
            for g in filter(None, rng.choice(CLIFFORDS).split("+")):
                lines.append(f"{g} {q}")
        for j, q in enumerate(sorted(rng.sample(range(n), per_layer[r]))):
            lines.append(f"{'T' if (r + j) % 2 == 0 else 'T_DAG'} {q}")
        gate = "CZ" if r % 2 == 0 else "CX"
        pairs = " ".join(f"{q} {q + 1}" for q in range(r % 2, n - 1, 2))
        lines.append(f"{gate} {pairs}")
        if noise > 0:
            lines.append(f"DEPOLARIZE2({noise}) {pairs}")
            lines.append(f"DEPOLARIZE1({noise}) " + " ".join(str(q) for q in range(n)))
    qubits = " ".join(str(q) for q in range(n))
    if noise > 0:
        lines.append(f"X_ERROR({noise}) {qubits}")
    lines.append(f"M {qubits}")
    return "\n".join(lines) + "\n"


def cpu_seconds() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def array_work(program) -> int:
    """Sum of 2^k over the array instructions (the rank before each)."""
    ks = program.active_k_history
    total = 0
    for i, ins in enumerate(program):
        name = ins.opcode.name
        if name.startswith(("OP_ARRAY", "OP_EXPAND", "OP_MEAS_ACTIVE", "OP_SWAP_MEAS")) and (
                ins.axis_1 < ks[i] or name.startswith(("OP_EXPAND", "OP_ARRAY_PARITY"))):
            total += 1 << ks[i]
    return total


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--qubits", type=int, default=20)
    parser.add_argument("--t-counts", default="8,16,24,32")
    parser.add_argument("--layers", type=int, default=16)
    parser.add_argument("--noise", type=float, default=0.0)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=1.0, help="aim for calls of about this many CPU-s")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    quarvo.set_num_threads(1)
    print(f"quarvo {quarvo.__version__} ({quarvo.svm_backend()}), one thread, load average before {os.getloadavg()}")
    rows = []
    for t in (int(x) for x in args.t_counts.split(",")):
        text = brickwork_circuit(args.qubits, t, args.layers, args.noise, args.seed)
        hir = quarvo.trace(quarvo.parse(text))
        programs = {on: quarvo.lower(hir, parity_phases=on) for on in (False, True)}
        # Size the calls from a probe of the slower program.
        c0 = cpu_seconds()
        quarvo.sample(programs[False], 20, seed=1)
        per_shot = max((cpu_seconds() - c0) / 20, 1e-7)
        shots = max(20, int(args.seconds / per_shot))
        best = {on: (1e300, 1e300) for on in programs}
        for r in range(args.repeats):
            for on, program in programs.items():
                gc.collect()
                c0, w0 = cpu_seconds(), time.perf_counter()
                quarvo.sample(program, shots, seed=r)
                cpu, wall = cpu_seconds() - c0, time.perf_counter() - w0
                best[on] = (min(best[on][0], cpu), min(best[on][1], wall))
        for on, program in programs.items():
            rows.append({"qubits": args.qubits, "t_count": t, "noise": args.noise, "parity_phases": on,
                         "peak_rank": program.peak_rank, "instructions": len(program),
                         "array_work": array_work(program), "shots": shots,
                         "cpu_us_per_shot": best[on][0] / shots * 1e6, "wall_us_per_shot": best[on][1] / shots * 1e6})
        off, on = rows[-2], rows[-1]
        print(f"T={t}: peak rank {on['peak_rank']}, CPU us/shot fans {off['cpu_us_per_shot']:.1f} -> parity "
              f"{on['cpu_us_per_shot']:.1f} ({off['cpu_us_per_shot'] / on['cpu_us_per_shot']:.2f}x)", flush=True)
    print(f"load average after {os.getloadavg()}")
    print("| T count | peak rank | lowering | instructions | array work (amplitudes) | shots/call | CPU us per shot | "
          "wall us per shot | speed-up (CPU) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for i, r in enumerate(rows):
        base = rows[i - 1] if r["parity_phases"] else r
        speed = f"{base['cpu_us_per_shot'] / r['cpu_us_per_shot']:.2f}x" if r["parity_phases"] else "-"
        print(f"| {r['t_count']} | {r['peak_rank']} | {'product phases' if r['parity_phases'] else 'CNOT fans'} | "
              f"{r['instructions']} | {r['array_work']:,} | {r['shots']} | {r['cpu_us_per_shot']:.1f} | "
              f"{r['wall_us_per_shot']:.1f} | {speed} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
