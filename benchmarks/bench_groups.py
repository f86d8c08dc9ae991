#!/usr/bin/env python3
"""Independent active groups: two interleaved cultivation-class patches against one.

The pair is two copies of benchmarks/cultivation.py's circuit (published noise density) on disjoint qubits,
their ticks interleaved one by one (tick t of the pair holds tick t of both copies), so both patches hold
their T state at once and never interact. quarvo samples each with every detector post-selected
(``quarvo.sample_survivors``, default sampler) on one thread: one patch, the pair as ``quarvo.compile`` makes
it (split into active groups, one array each) and, for reference, the pair on one array over all its active
axes (``quarvo.lower`` of the traced circuit, which does not group; fewer shots, it is slow). Figures are
CPU microseconds per shot (getrusage, user + system) next to wall time, best of ``--repeats``, the calls
taking turns so that a change of load reaches them alike; the load average is printed before and after.
Each call is one CompiledSampler's (its stream continues); the instructions per shot are its last call's
(``last_stats``). ``--tree 0`` switches the noiseless run tree off in all three.

Usage: bench_groups.py [--distances 3,5] [--repeats 5] [--shots3 100000] [--shots5 20000]
                       [--one-array-shots3 20000] [--one-array-shots5 200] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import quarvo  # noqa: E402
from cultivation import cultivation_circuit  # noqa: E402
from timing import interleaved_best  # noqa: E402

SEED = 20250601
_MEASURING = {"M", "MX", "MY", "MR", "MRX", "MRY"}


def _ticks(text: str) -> list[list[str]]:
    blocks: list[list[str]] = [[]]
    for line in text.splitlines():
        if line == "TICK":
            blocks.append([])
        elif line.strip() and not line.startswith("QUBIT_COORDS"):
            blocks[-1].append(line)
    return blocks


def interleaved_pair(text: str) -> str:
    """Two copies of `text` on disjoint qubits, tick t of the result holding tick t of both; detectors and
    observables keep their own copy's records (relative references are recomputed)."""
    qubits = 1 + max(int(t) for line in text.splitlines() if line.strip() and line.split()[0].split("(")[0]
                     not in ("DETECTOR", "OBSERVABLE_INCLUDE", "TICK", "QUBIT_COORDS") for t in line.split()[1:])
    copies = [_ticks(text), _ticks(text)]
    out: list[str] = []
    seen = [0, 0]  # records of each copy so far
    where: list[dict[int, int]] = [{}, {}]  # copy record -> pair record
    total = 0
    for t in range(max(len(c) for c in copies)):
        for c in range(2):
            for line in copies[c][t] if t < len(copies[c]) else []:
                head, *args = line.split()
                name = head.split("(")[0]
                if name in ("DETECTOR", "OBSERVABLE_INCLUDE"):
                    recs = [seen[c] + int(re.fullmatch(r"rec\[(-\d+)\]", a).group(1)) for a in args]
                    out.append(head + " " + " ".join(f"rec[{where[c][r] - total}]" for r in recs))
                    continue
                targets = [int(a) + c * qubits for a in args]
                if name in _MEASURING:
                    for _ in targets:
                        where[c][seen[c]] = total
                        seen[c] += 1
                        total += 1
                out.append(head + " " + " ".join(map(str, targets)))
        out.append("TICK")
    return "\n".join(out) + "\n"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--distances", default="3,5")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--shots3", type=int, default=100_000)
    ap.add_argument("--shots5", type=int, default=20_000)
    ap.add_argument("--one-array-shots3", type=int, default=20_000)
    ap.add_argument("--one-array-shots5", type=int, default=200)
    ap.add_argument("--tree", type=int, default=1, help="0: the samplers share no noiseless run")
    ap.add_argument("--json")
    args = ap.parse_args()
    quarvo.set_num_threads(1)
    print(f"load average before: {os.getloadavg()}  build: {quarvo.svm_backend()}")
    rows = []
    for d in map(int, args.distances.split(",")):
        shots = args.shots3 if d == 3 else args.shots5
        one = cultivation_circuit(d)
        two = interleaved_pair(one)
        one_array_shots = args.one_array_shots3 if d == 3 else args.one_array_shots5
        mask = [1] * two.count("DETECTOR")
        programs = {
            "one patch": (quarvo.compile(one, postselection_mask=[1] * one.count("DETECTOR")), shots),
            "pair, grouped": (quarvo.compile(two, postselection_mask=mask), shots),
            "pair, one array": (quarvo.lower(quarvo.trace(quarvo.parse(two)), postselection_mask=mask),
                                one_array_shots),
        }
        calls, samplers = {}, {}
        for name, (program, n) in programs.items():
            samplers[name] = quarvo.CompiledSampler(program, SEED, share_noiseless_run=args.tree == 1)
            samplers[name].sample_survivors(min(n, 200))  # warm-up
            calls[name] = lambda s=samplers[name], n=n: s.sample_survivors(n)
        best = interleaved_best(calls, args.repeats)
        first = len(rows)
        for name, (program, n) in programs.items():
            wall, cpu = best[name]
            rows.append({"distance": d, "circuit": name, "shots": n, "peak_rank": program.peak_rank,
                         "peak_group_rank": program.peak_group_rank, "group_slots": program.group_slots,
                         "cpu_us_per_shot": 1e6 * cpu / n, "wall_us_per_shot": 1e6 * wall / n,
                         "instructions_per_shot": samplers[name].last_stats.instructions / n})
        for r in rows[first + 1:]:
            r["ratio_cpu"] = r["cpu_us_per_shot"] / rows[first]["cpu_us_per_shot"]
            r["ratio_wall"] = r["wall_us_per_shot"] / rows[first]["wall_us_per_shot"]
    print(f"load average after: {os.getloadavg()}")
    print("| d | circuit | shots | peak rank | peak group rank | groups | instructions/shot | CPU us/shot | "
          "wall us/shot | / one patch, CPU | / one patch, wall |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        ratio = f"{r['ratio_cpu']:.2f}x | {r['ratio_wall']:.2f}x" if "ratio_cpu" in r else " | "
        print(f"| {r['distance']} | {r['circuit']} | {r['shots']} | {r['peak_rank']} | {r['peak_group_rank']} | "
              f"{max(r['group_slots'], 1)} | {r['instructions_per_shot']:.0f} | {r['cpu_us_per_shot']:.2f} | "
              f"{r['wall_us_per_shot']:.2f} | {ratio} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
