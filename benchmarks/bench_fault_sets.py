#!/usr/bin/env python3
"""Rare logical errors of cultivation-class circuits: fault_set_estimate against natural sampling.

Circuits: benchmarks/cultivation.py with ``noiseless_end=True`` (noise stops after the last logical
check; the last stabilizer round and the readout are the perfect final check), every detector
post-selected. For each p the estimator (``quarvo.fault_set_estimate``) and natural sampling
(``quarvo.sample_survivors``) report the logical error rate per accepted shot with standard errors and the
CPU time each took (getrusage, this process, all threads; the estimator's column excludes the
catalogue, listed once for all p and printed first); natural sampling's cost for +-30 % is
extrapolated from its measured per-shot CPU time: (1 - R) / (R * A * 0.3^2) shots. The 1-minute load
average is printed with every row because the machine may be shared.

Usage: bench_fault_sets.py [--distance 3] [--p 1e-3 2e-3 ...] [--max-weight 4] [--natural-shots N]
                           [--threads 2] [--max-sets N] [--shots-per-set N] [--seed S]
"""

from __future__ import annotations

import argparse
import math
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cultivation  # noqa: E402
import quarvo  # noqa: E402


def cpu_now() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--distance", type=int, default=3)
    ap.add_argument("--p", type=float, nargs="+", default=[1e-3, 2e-3, 3e-3, 4e-3, 5e-3])
    ap.add_argument("--max-weight", type=int, default=4)
    ap.add_argument("--natural-shots", type=int, default=20_000_000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--max-sets", type=int, default=100_000)
    ap.add_argument("--shots-per-set", type=int, default=64)
    ap.add_argument("--seed", type=int, default=20251218)
    args = ap.parse_args()
    quarvo.set_num_threads(args.threads)
    print(f"distance {args.distance}, max weight {args.max_weight}, {args.threads} threads, backend "
          f"{quarvo.svm_backend()}")
    # One catalogue for every p: the candidates depend on what each fault does, not on its probability.
    first = cultivation.cultivation_circuit(args.distance, args.p[0], noiseless_end=True)
    first_program = quarvo.compile(first)
    first_program = quarvo.compile(first, postselection_mask=[1] * first_program.num_detectors)
    c0, t0 = cpu_now(), time.perf_counter()
    catalogue = quarvo.fault_set_catalogue(first_program, first, max_weight=args.max_weight, threads=args.threads)
    print(f"catalogue: {catalogue!r}, {catalogue.harmless_faults} harmless outcomes, "
          f"{cpu_now() - c0:.1f} s CPU, {time.perf_counter() - t0:.1f} s wall, load {os.getloadavg()[0]:.2f}")
    print("p | estimator R +- se (CPU s, wall s) | natural R +- se (shots, CPU s) | |diff|/se | natural CPU s for "
          "+-30 % | load")
    for p in args.p:
        text = cultivation.cultivation_circuit(args.distance, p, noiseless_end=True)
        program = quarvo.compile(text)
        program = quarvo.compile(text, postselection_mask=[1] * program.num_detectors)
        c0, t0 = cpu_now(), time.perf_counter()
        est = quarvo.fault_set_estimate(program, catalogue=catalogue, seed=args.seed, threads=args.threads,
                                        max_sets=args.max_sets, shots_per_set=args.shots_per_set)
        est_cpu, est_wall = cpu_now() - c0, time.perf_counter() - t0
        r, se = est.logical_error_rate, est.logical_error_rate_stderr
        nat = ""
        diff = ""
        need = math.nan
        if args.natural_shots:
            c0 = cpu_now()
            res = quarvo.sample_survivors(program, args.natural_shots, seed=args.seed + 1)
            nat_cpu = cpu_now() - c0
            acc = res.passed_shots
            nr = res.logical_errors / acc if acc else math.nan
            nse = math.sqrt(max(res.logical_errors, 1)) / acc if acc else math.nan
            nat = f"{nr:.3e} +- {nse:.2e} ({args.natural_shots:,} shots, {nat_cpu:.1f} s)"
            diff = f"{abs(r - nr) / math.hypot(se, nse):.2f}"
            per_shot = nat_cpu / args.natural_shots
        else:
            c0 = cpu_now()
            quarvo.sample_survivors(program, 1_000_000, seed=args.seed + 1)
            per_shot = (cpu_now() - c0) / 1_000_000
        if r > 0:
            need = (1 - r) / (r * est.acceptance_rate * 0.3 ** 2) * per_shot
        print(f"{p:g} | {r:.3e} +- {se:.2e} ({est_cpu:.1f}, {est_wall:.1f}) | {nat} | {diff} | {need:.3g} | "
              f"{os.getloadavg()[0]:.2f}")
        print(f"    acceptance {est.acceptance_rate:.4f}, unsampled mass {est.unsampled_mass:.2e}, unresolved "
              f"{est.unresolved_mass:.2e}, harmless faults {est.harmless_faults}, exact branch rule "
              f"{est.exact_branch_rule}")
        for w in est.weights:
            print(f"    w={w.weight}: P={w.probability:.3e} candidates={w.candidates:,} mass={w.candidate_mass:.3e} "
                  f"evaluated={w.evaluated:,} exhaustive={w.exhaustive} hits={w.hits} "
                  f"error={w.error_rate:.3e} +- {w.error_rate_stderr:.1e}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
