#!/usr/bin/env python3
"""Rare logical errors: stratified k-fault estimation against natural sampling.

The circuit is a post-selected distance-5 bit-flip repetition code with T gates: every round, each data
qubit goes through H, T, H, depolarising noise, H, T_DAG, H (the T gates cancel without noise, so a fault
between them leaves a non-stabilizer superposition the VM has to simulate), then four parity checks with
CX noise, noisy measurement and noisy reset of the ancillas. All noise parameters are p = 1e-3; every
detector is post-selected and the observable is data qubit 0. An undetected logical error needs all five
data qubits flipped (a fault flips at most one data qubit), so the logical error rate per accepted shot is
of order p^5 -- far out of reach of natural sampling -- and the estimator is told that strata below 5
faults cannot fail (``min_fault_weight``).

The stratified estimate (``quarvo.stratified_estimate``) runs until the relative standard error of the
logical error rate is 30 %. Natural sampling is timed for a fixed number of shots; the time it would need
for the same precision is (1 - R) / (R * A * 0.3^2) shots at that rate (binomial errors among accepted
shots, R the logical error rate per accepted shot and A the acceptance rate, both from the stratified
estimate). Both timings report wall time and CPU time (getrusage, this process) and the natural rate is
the best of --repeats runs; the 1-minute load average is printed because the machine may be shared.

Usage: bench_stratified.py [--distance D] [--rounds R] [--p P] [--target 0.3] [--natural-shots N]
                           [--repeats N] [--seed S] [--min-fault-weight W]
"""

from __future__ import annotations

import argparse
import math
import os
import resource
import time

import quarvo


def repetition_t_circuit(d: int, rounds: int, p: float) -> str:
    data = [2 * i for i in range(d)]
    anc = [2 * i + 1 for i in range(d - 1)]
    q = " ".join
    lines = [f"R {q(map(str, data + anc))}", f"X_ERROR({p}) {q(map(str, data + anc))}"]
    for r in range(rounds):
        ds = q(map(str, data))
        lines += [f"H {ds}", f"T {ds}", f"H {ds}", f"DEPOLARIZE1({p}) {ds}", f"H {ds}", f"T_DAG {ds}", f"H {ds}"]
        left = q(f"{data[i]} {anc[i]}" for i in range(d - 1))
        right = q(f"{data[i + 1]} {anc[i]}" for i in range(d - 1))
        lines += [f"CX {left}", f"DEPOLARIZE2({p}) {left}", f"CX {right}", f"DEPOLARIZE2({p}) {right}"]
        lines += [f"M({p}) {q(map(str, anc))}"]
        for i in range(d - 1):
            back = d - 1 - i
            lines.append(f"DETECTOR rec[-{back}]" if r == 0 else f"DETECTOR rec[-{back}] rec[-{back + d - 1}]")
        lines += [f"R {q(map(str, anc))}", f"X_ERROR({p}) {q(map(str, anc))}"]
    lines.append(f"M({p}) {q(map(str, data))}")
    for i in range(d - 1):
        # data i and i+1 (records -d+i, -d+i+1) against the last round's ancilla i
        lines.append(f"DETECTOR rec[-{d - i}] rec[-{d - i - 1}] rec[-{d + (d - 1) - i}]")
    lines.append(f"OBSERVABLE_INCLUDE(0) rec[-{d}]")
    return "\n".join(lines) + "\n"


def timed(fn):
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    out = fn()
    wall = time.perf_counter() - t0
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return out, wall, cpu


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--distance", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--p", type=float, default=1e-3)
    ap.add_argument("--target", type=float, default=0.3)
    ap.add_argument("--natural-shots", type=int, default=2_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--max-shots", type=int, default=2_000_000_000)
    ap.add_argument("--seed", type=int, default=20250601)
    ap.add_argument("--min-fault-weight", type=int, default=None,
                    help="fewest faults that can cause an undetected logical error (default: the distance)")
    args = ap.parse_args()

    quarvo.set_num_threads(1)
    text = repetition_t_circuit(args.distance, args.rounds, args.p)
    program = quarvo.compile(text, postselection_mask=[1] * 1000)
    sites = len(program.noise_site_probabilities)
    print(f"circuit: distance {args.distance}, {args.rounds} rounds, p = {args.p}: {program.num_qubits} qubits, "
          f"{sites} fault sites, {program.num_detectors} post-selected detectors, peak rank {program.peak_rank}; "
          f"backend {quarvo.svm_backend()}, load {os.getloadavg()[0]:.2f}")

    best = None
    for i in range(args.repeats):
        res, wall, cpu = timed(lambda: quarvo.sample_survivors(program, args.natural_shots, seed=args.seed + i))
        if best is None or wall < best[1]:
            best = (res, wall, cpu)
    res, wall, cpu = best
    natural_rate = args.natural_shots / wall
    print(f"natural sampling: {args.natural_shots} shots in {wall:.2f} s wall, {cpu:.2f} s CPU "
          f"({natural_rate:,.0f} shots/s, best of {args.repeats}); accepted {res.passed_shots}, "
          f"logical errors {res.logical_errors}")

    weight = args.distance if args.min_fault_weight is None else args.min_fault_weight
    est, wall_s, cpu_s = timed(lambda: quarvo.stratified_estimate(program, target_rse=args.target,
                                                                  max_shots=args.max_shots, seed=args.seed,
                                                                  min_fault_weight=weight))
    print(f"stratified: R = {est.logical_error_rate:.3e} +- {est.logical_error_rate_stderr:.2e} "
          f"(relative {est.relative_stderr:.2f}), A = {est.acceptance_rate:.5f} +- "
          f"{est.acceptance_rate_stderr:.1e}, unsampled mass {est.unsampled_mass:.1e}, unresolved mass "
          f"{est.unresolved_mass:.1e} (k >= {weight}), max_k {est.max_k}")
    print(f"  {est.total_shots:,} shots, {est.total_errors} errors, {wall_s:.1f} s wall, {cpu_s:.1f} s CPU "
          f"({est.total_shots / wall_s:,.0f} shots/s)")
    for s in est.strata:
        print(f"  k={s.k:2d}  P={s.probability:.3e}  shots={s.shots:>12,}  passed={s.passed:>12,}  "
              f"errors={s.errors}")

    r, a = est.logical_error_rate, est.acceptance_rate
    if r > 0:
        needed = (1 - r) / (r * a * args.target ** 2)
        seconds = needed / natural_rate
        cpu_seconds = needed * cpu / args.natural_shots
        print(f"natural sampling to the same precision: {needed:.3e} shots = {seconds:.3e} s wall "
              f"({seconds / 3.156e7:.3e} years) at {natural_rate:,.0f} shots/s, {cpu_seconds:.3e} s CPU; "
              f"speed-up {seconds / wall_s:.3e} (wall), {cpu_seconds / cpu_s:.3e} (CPU)")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
