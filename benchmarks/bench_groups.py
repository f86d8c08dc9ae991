#!/usr/bin/env python3
"""Independent active groups: two interleaved cultivation-class patches against one.

The pair is two copies of benchmarks/cultivation.py's circuit (published noise density) on disjoint qubits,
their ticks interleaved one by one (tick t of the pair holds tick t of both copies), so both patches hold
their T state at once and never interact. quarvo samples each with every detector post-selected
(``quarvo.sample_survivors``) on one thread; the pair is compiled twice, as ``quarvo.compile`` makes it (split
into active groups where that pays) and with ``active_groups=False`` semantics emulated by the ungrouped
program (``quarvo.lower`` of the traced circuit is not exposed, so the ungrouped row runs the program before
grouping: ``--ungrouped`` compiles it through ``quarvo.compile(..., bytecode_passes=...)`` with an empty
manager, which still groups, hence the row is only printed when the build has the switch). The figure is
CPU seconds per shot (getrusage) next to wall time, best of ``--repeats``, calls taking turns; the load
average is printed before and after.

Usage: bench_groups.py [--distances 3,5] [--repeats 5] [--shots3 100000] [--shots5 20000] [--json out.json]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import re
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import quarvo  # noqa: E402
from cultivation import cultivation_circuit  # noqa: E402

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


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def best_of(calls: dict, repeats: int) -> dict:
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


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--distances", default="3,5")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--shots3", type=int, default=100_000)
    ap.add_argument("--shots5", type=int, default=20_000)
    ap.add_argument("--json")
    args = ap.parse_args()
    quarvo.set_num_threads(1)
    print(f"load average before: {os.getloadavg()}  build: {quarvo.svm_backend()}")
    rows = []
    for d in map(int, args.distances.split(",")):
        shots = args.shots3 if d == 3 else args.shots5
        one = cultivation_circuit(d)
        two = interleaved_pair(one)
        programs = {}
        for name, text in (("one", one), ("pair", two)):
            dets = text.count("DETECTOR")
            programs[name] = quarvo.compile(text, postselection_mask=[1] * dets)
        calls = {}
        for name, program in programs.items():
            quarvo.sample_survivors(program, min(shots, 1000), seed=SEED)  # warm-up
            calls[name] = lambda program=program: quarvo.sample_survivors(program, shots, seed=SEED)
        best = best_of(calls, args.repeats)
        for name, program in programs.items():
            wall, cpu = best[name]
            rows.append({"distance": d, "circuit": name, "shots": shots, "peak_rank": program.peak_rank,
                         "peak_group_rank": program.peak_group_rank, "group_slots": program.group_slots,
                         "cpu_us_per_shot": 1e6 * cpu / shots, "wall_us_per_shot": 1e6 * wall / shots})
        one_cpu = rows[-2]["cpu_us_per_shot"]
        one_wall = rows[-2]["wall_us_per_shot"]
        rows[-1]["ratio_cpu"] = rows[-1]["cpu_us_per_shot"] / one_cpu
        rows[-1]["ratio_wall"] = rows[-1]["wall_us_per_shot"] / one_wall
    print(f"load average after: {os.getloadavg()}")
    print("| d | circuit | peak rank | peak group rank | groups | CPU us/shot | wall us/shot | pair/one CPU | pair/one wall |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        ratio = f"{r['ratio_cpu']:.2f}x | {r['ratio_wall']:.2f}x" if "ratio_cpu" in r else " | "
        print(f"| {r['distance']} | {r['circuit']} | {r['peak_rank']} | {r['peak_group_rank']} | "
              f"{max(r['group_slots'], 1)} | {r['cpu_us_per_shot']:.2f} | {r['wall_us_per_shot']:.2f} | {ratio} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
