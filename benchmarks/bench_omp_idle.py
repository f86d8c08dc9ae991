#!/usr/bin/env python3
"""CPU cost of the OpenMP team on a rank-18 circuit (the smallest rank whose kernels use the team).

Each configuration runs in a fresh process (the OpenMP runtime reads its idle policy once, at load):
quarvo's default and explicit GOMP_SPINCOUNT values (300000 is libgomp's own default, what quarvo ran
with before it bounded the spin), each on 1 and 2 threads. Reports wall and CPU seconds (getrusage, all
threads) per shot, best of --repeats, and the load average.

Usage: bench_omp_idle.py [--shots 40] [--repeats 3] [--rank 18] [--spincounts 300000,10000,0]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import gc, json, resource, sys, time
import quarvo
rank, shots, repeats, threads = map(int, sys.argv[1:5])
lines = [f"H {' '.join(map(str, range(rank)))}", f"T {' '.join(map(str, range(rank)))}"]
for layer in range(6):
    lines.append("CX " + " ".join(f"{q} {(q + 1 + layer) % rank}" for q in range(0, rank - 1, 2)))
    lines.append(f"T {' '.join(map(str, range(rank)))}")
    lines.append(f"H {' '.join(map(str, range(rank)))}")
lines.append(f"DEPOLARIZE1(0.001) {' '.join(map(str, range(rank)))}")
lines.append(f"M {' '.join(map(str, range(rank)))}")
program = quarvo.compile("\n".join(lines))
quarvo.set_num_threads(threads)
quarvo.sample(program, 2, seed=1)
best_wall = best_cpu = float("inf")
for _ in range(repeats):
    gc.collect()
    u = resource.getrusage(resource.RUSAGE_SELF)
    c0, w0 = u.ru_utime + u.ru_stime, time.perf_counter()
    quarvo.sample(program, shots, seed=1)
    w = time.perf_counter() - w0
    u = resource.getrusage(resource.RUSAGE_SELF)
    best_wall, best_cpu = min(best_wall, w), min(best_cpu, u.ru_utime + u.ru_stime - c0)
print(json.dumps({"peak_rank": program.peak_rank, "wall": best_wall / shots, "cpu": best_cpu / shots}))
"""


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shots", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rank", type=int, default=18)
    parser.add_argument("--spincounts", default="300000,10000,0",
                        help="explicit GOMP_SPINCOUNT values to compare (300000 is libgomp's own default)")
    args = parser.parse_args(argv)
    print(f"load average before {os.getloadavg()}")
    print("| idle policy | threads | peak rank | wall ms/shot | CPU ms/shot | CPU/wall |")
    print("|---|---|---|---|---|---|")
    configs = [("quarvo default", {})] + [(f"GOMP_SPINCOUNT={c}", {"GOMP_SPINCOUNT": c})
                                          for c in args.spincounts.split(",") if c]
    for label, extra in configs:
        for threads in (1, 2):
            env = {k: v for k, v in os.environ.items() if k not in ("GOMP_SPINCOUNT", "OMP_WAIT_POLICY")}
            env.update(extra)
            out = subprocess.run([sys.executable, "-c", CHILD, str(args.rank), str(args.shots), str(args.repeats),
                                  str(threads)], env=env, capture_output=True, text=True, check=True)
            r = json.loads(out.stdout)
            print(f"| {label} | {threads} | {r['peak_rank']} | {r['wall'] * 1e3:.2f} | {r['cpu'] * 1e3:.2f} | "
                  f"{r['cpu'] / r['wall']:.2f} |")
    print(f"load average after {os.getloadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
