#!/usr/bin/env python3
"""Peak rank and sampling throughput without and with the HIR optimisation passes.

For each circuit the program is compiled four times: without HIR passes, with PeepholeFusionPass, with
StatevectorSqueezePass, and with both (the default HIR pipeline). Each is sampled `--shots` shots per call
in `--repeats` calls; the table gives the peak rank, the instruction count, the lowest CPU microseconds per
shot (getrusage: user + system time of the process, steadier than wall time when other work shares the
cores), shots per second of the fastest call by wall clock, and the speed-up in CPU time per shot over the
no-pass program measured in the same run.

Circuits: the study circuit of examples/ (distance-3 surface code with a coherent R_X(0.08) over-rotation
per round, every detector post-selected), the brickwork family of bench_sampling.py (20 qubits, 8, 16 and
24 T gates) and a T-layer Steane-code circuit in the style of magic-state cultivation checks (below).

Usage: python benchmarks/bench_hir_passes.py [--shots N] [--repeats N]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import resource
import sys
import time

import quarvo

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_sampling import magic_brickwork  # noqa: E402

SEED = 20250601
PASS_SETS = {"none": (), "peephole": ("PeepholeFusionPass",), "squeeze": ("StatevectorSqueezePass",),
             "both": ("PeepholeFusionPass", "StatevectorSqueezePass")}


def study_circuit() -> str:
    text = (HERE.parent / "examples" / "surface_code_coherent.stim").read_text()
    return text.replace("{p}", "0.002").replace("{eps}", "0.08")


STEANE_CHECKS = ((0, 2, 4, 6), (1, 2, 5, 6), (3, 4, 5, 6))


def steane_t_layer(checks: str, rounds: int = 2, p: float = 1e-3) -> str:
    """Steane code in |+_L>, a transversal T layer, `rounds` noisy rounds of Z or X checks (`checks`), the
    inverse T layer, and a transversal X measurement with X-check detectors and the X_L observable
    (cultivation-style: checks inside a T sandwich). Z checks commute with the T gates, so the peephole
    pass cancels the sandwich; X checks (measuring T X T-dagger) block it."""
    data = " ".join(str(q) for q in range(7))
    ancillas = [7, 8, 9]
    lines = [f"RX {data}"]

    def check_round(basis: str, first: bool):
        lines.append(f"R{'X' if basis == 'X' else ''} " + " ".join(map(str, ancillas)))
        for a, check in zip(ancillas, STEANE_CHECKS):
            pairs = [(d, a) if basis == "Z" else (a, d) for d in check]
            lines.append("CX " + " ".join(f"{c} {t}" for c, t in pairs))
        lines.append(f"{'Z' if basis == 'X' else 'X'}_ERROR({p}) " + " ".join(map(str, ancillas)))
        lines.append(f"M{'X' if basis == 'X' else ''} " + " ".join(map(str, ancillas)))
        if not first:
            for k in range(3):
                lines.append(f"DETECTOR rec[-{3 - k}] rec[-{6 - k}]")

    check_round("Z", True)
    lines.append(f"T {data}")
    lines.append(f"Z_ERROR({p}) {data}")
    for r in range(rounds):
        check_round(checks, r == 0 and checks == "X")
    lines.append(f"T_DAG {data}")
    lines.append(f"DEPOLARIZE1({p}) {data}")
    lines.append(f"MX {data}")
    for check in STEANE_CHECKS:
        lines.append("DETECTOR " + " ".join(f"rec[-{7 - d}]" for d in check))
    lines.append("OBSERVABLE_INCLUDE(0) " + " ".join(f"rec[-{7 - d}]" for d in range(7)))
    return "\n".join(lines) + "\n"


def circuits() -> list[tuple[str, str, bool]]:
    """(name, text, post-select every detector?)"""
    return [
        ("study: surface d=3, R_X(0.08)", study_circuit(), True),
        ("brickwork n=20 T=8", magic_brickwork(20, 4, 8, 1e-3), False),
        ("brickwork n=20 T=16", magic_brickwork(20, 4, 16, 1e-3), False),
        ("brickwork n=20 T=24", magic_brickwork(20, 4, 24, 1e-3), False),
        ("Steane T sandwich, Z checks", steane_t_layer("Z"), False),
        ("Steane T sandwich, X checks", steane_t_layer("X"), False),
    ]


def compile_with(text: str, postselect: bool, pass_names):
    manager = quarvo.HirPassManager()
    for name in pass_names:
        manager.add(getattr(quarvo, name)())
    mask = [1] * quarvo.parse(text).num_detectors if postselect else []
    return quarvo.compile(text, postselection_mask=mask, hir_passes=manager)


def time_sampling(program, shots: int, repeats: int) -> tuple[float, float]:
    """Lowest wall seconds and lowest CPU seconds over the calls."""
    best_wall, best_cpu = float("inf"), float("inf")
    for _ in range(repeats):
        cpu0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        if program.has_postselection:
            quarvo.sample_survivors(program, shots, seed=SEED)
        else:
            quarvo.sample(program, shots, seed=SEED)
        wall = time.perf_counter() - t0
        cpu1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
        best_wall, best_cpu = min(best_wall, wall), min(best_cpu, cpu)
    return best_wall, best_cpu


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shots", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args(argv)
    print(f"quarvo {quarvo.__version__}, {quarvo.svm_backend()} build, {args.shots} shots per call, "
          f"best of {args.repeats}, load average {os.getloadavg()[0]:.2f} at start")
    print("| circuit | HIR passes | peak rank | instructions | CPU us/shot | shots/s (wall) | CPU speed-up |")
    print("|---|---|---|---|---|---|---|")
    for name, text, postselect in circuits():
        base_cpu = None
        for label, pass_names in PASS_SETS.items():
            program = compile_with(text, postselect, pass_names)
            wall, cpu = time_sampling(program, args.shots, args.repeats)
            base_cpu = base_cpu or cpu
            print(f"| {name} | {label} | {program.peak_rank} | {len(program)} | {1e6 * cpu / args.shots:.2f} | "
                  f"{args.shots / wall:,.0f} | {base_cpu / cpu:.2f}x |", flush=True)
    print(f"load average {os.getloadavg()[0]:.2f} at end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
