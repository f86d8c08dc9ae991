#!/usr/bin/env python3
"""Distributed sampling: throughput of ``quarvo.distributed.collect`` on 1 and 2 worker processes, the
cost of a unit to the scheduler, and the wall time of the d = 5 cultivation study on 100 and 1,000 cores.

1. Scaling. The d = 5 cultivation circuit of benchmarks/cultivation.py (every detector post-selected,
   ``quarvo-vacuous``: a shot's error is its observable flipped) runs through ``collect`` on a
   LocalCluster of 1 and then 2 single-threaded worker processes, ``--shots`` shots in units of
   ``--unit-shots``, both from the same seed (so both runs sample the same shots), ``--repeats`` times
   each, taking turns (best wall time counts). Reported: wall-clock
   shots per second (cluster start-up excluded), the speed-up of 2 workers over 1, and shots per CPU
   second of the workers (getrusage of each worker process, read before and after), the robust figure
   on a shared machine.
2. Cost per unit. ``--tiny-units`` units of one shot each through ``collect`` on 2 workers: wall time per
   unit, all of it overhead (client, scheduler, transfer), with 256 units in flight (the throughput of
   client and scheduler, what a large cluster sees) and with the default 4 (a round trip each); and the
   same number of no-op Dask tasks submitted at once, for Dask's own per-task cost.
3. Projection. The per-core rate of d = 5 (shots per CPU second from 1.) and its acceptance (measured
   here) give the shots and core-seconds that estimate the logical error rate R per accepted shot to
   +- 30 %: (1 - R) / (R * A * 0.3^2) shots (binomial errors among accepted shots), with R = 3.5e-9 and
   A = 14 % (the published d = 5 figures) and with A as measured on our circuit. Wall time on N cores
   is core-seconds / (N * efficiency), with the efficiency of 1. and the unit overhead of 2.

Usage: bench_distributed.py [--shots N] [--unit-shots N] [--repeats N] [--tiny-units N] [--distance 5]
                            [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import distributed  # noqa: E402

import quarvo  # noqa: E402
from quarvo import distributed as qd  # noqa: E402
from cultivation import cultivation_circuit  # noqa: E402

SEED = 20250601
RATE_D5 = 3.5e-9      # logical errors per accepted shot, d = 5 cultivation at p = 1e-3 (published)
ACCEPT_D5 = 0.14      # its acceptance
TARGET_RSE = 0.3


def worker_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def noop(i):
    return i


def task_for(distance: int) -> dict:
    text = cultivation_circuit(distance)
    num_detectors = quarvo.compile(text).num_detectors
    mask = [0] * ((num_detectors + 7) // 8)
    for k in range(num_detectors):
        mask[k // 8] |= 1 << (k % 8)
    import numpy as np

    return {"circuit": text, "json_metadata": {"d": distance}, "postselection_mask": np.array(mask, np.uint8),
            "decoder": "quarvo-vacuous"}


def scaling_run(workers: int, task: dict, shots: int, unit_shots: int) -> dict:
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(workers)
        # Warm the workers (imports, compilation of the payload) outside the timed run.
        qd.collect([task], client=client, max_shots=unit_shots, seed=SEED + 1, unit_shots=unit_shots, progress=False)
        cpu0 = sum(client.run(worker_cpu_seconds).values())
        t0 = time.perf_counter()
        (stats,) = qd.collect([task], client=client, max_shots=shots, seed=SEED, unit_shots=unit_shots,
                              progress=False)
        wall = time.perf_counter() - t0
        cpu = sum(client.run(worker_cpu_seconds).values()) - cpu0
    return {"workers": workers, "shots": stats.shots, "discards": stats.discards, "errors": stats.errors,
            "wall_s": wall, "worker_cpu_s": cpu, "shots_per_s": stats.shots / wall,
            "shots_per_cpu_s": stats.shots / cpu}


def unit_cost(task: dict, units: int) -> dict:
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(2)
        qd.collect([task], client=client, max_shots=4, seed=SEED + 1, unit_shots=1, progress=False)
        t0 = time.perf_counter()
        qd.collect([task], client=client, max_shots=units, seed=SEED, unit_shots=1, progress=False)
        per_unit = (time.perf_counter() - t0) / units
        # With many units in flight (as on a large cluster: two per worker thread) the figure is the
        # throughput of client and scheduler, not the round trip of one unit.
        t0 = time.perf_counter()
        qd.collect([task], client=client, max_shots=units, seed=SEED + 2, unit_shots=1, progress=False,
                   max_units_in_flight=256)
        per_unit_pipelined = (time.perf_counter() - t0) / units
        t0 = time.perf_counter()
        client.gather(client.map(noop, range(units), pure=False))
        per_task = (time.perf_counter() - t0) / units
    return {"units": units, "collect_s_per_unit_4_in_flight": per_unit,
            "collect_s_per_unit": per_unit_pipelined, "dask_s_per_task": per_task}


def acceptance(distance: int, shots: int) -> float:
    text = cultivation_circuit(distance)
    n = quarvo.compile(text).num_detectors
    program = quarvo.compile(text, postselection_mask=[1] * n, hir_passes=quarvo.default_hir_pass_manager(),
                             bytecode_passes=quarvo.default_bytecode_pass_manager())
    r = quarvo.sample_survivors(program, shots, seed=SEED)
    return r.passed_shots / r.total_shots


def projection(rate_per_core: float, efficiency: float, accept: float) -> dict:
    shots = (1 - RATE_D5) / (RATE_D5 * accept * TARGET_RSE ** 2)
    core_s = shots / rate_per_core
    return {"acceptance": accept, "shots": shots, "core_seconds": core_s,
            "wall_s_100": core_s / (100 * efficiency), "wall_s_1000": core_s / (1000 * efficiency)}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--distance", type=int, default=5)
    parser.add_argument("--shots", type=int, default=2_000_000)
    parser.add_argument("--unit-shots", type=int, default=1 << 17)
    parser.add_argument("--tiny-units", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--acceptance-shots", type=int, default=1_000_000)
    parser.add_argument("--json", default=None)
    args = parser.parse_args(argv)
    out: dict = {"load_before": os.getloadavg()[0], "cpus": os.cpu_count()}
    task = task_for(args.distance)
    # 1 and 2 workers take turns, so that a change of load on the shared machine reaches both alike; the
    # best wall time of each counts.
    trials = [scaling_run(w, task, args.shots, args.unit_shots) for _ in range(args.repeats) for w in (1, 2)]
    runs = [min((t for t in trials if t["workers"] == w), key=lambda t: t["wall_s"]) for w in (1, 2)]
    out["trials"] = trials
    out["scaling"] = runs
    assert (runs[0]["errors"], runs[0]["discards"]) == (runs[1]["errors"], runs[1]["discards"])
    out["speedup"] = runs[1]["shots_per_s"] / runs[0]["shots_per_s"]
    out["unit_cost"] = unit_cost(task_for(3), args.tiny_units)
    c = out["unit_cost"]["collect_s_per_unit"]
    unit_s = args.unit_shots / runs[0]["shots_per_cpu_s"]
    # Overhead model: a worker loses about c per unit; the scheduler is busy N c / T of the time.
    out["overhead"] = {
        "unit_seconds_of_the_runs": unit_s,
        "c_s": c,
        "min_unit_s_for_1pct_loss": 100 * c,
        "min_unit_s_scheduler_half_busy_1000_workers": 2 * 1000 * c,
        "loss_at_10s_units": c / 10,
        "scheduler_load_1000_workers_10s_units": 1000 * c / 10,
    }
    efficiency = 1 - c / 10  # default 10 s units
    rate = runs[0]["shots_per_cpu_s"]
    measured_accept = acceptance(args.distance, args.acceptance_shots)
    out["projection_published_acceptance"] = projection(rate, efficiency, ACCEPT_D5)
    out["projection_measured_acceptance"] = projection(rate, efficiency, measured_accept)
    out["load_after"] = os.getloadavg()[0]
    for r in runs:
        print(f"{r['workers']} worker(s): {r['shots']} shots in {r['wall_s']:.2f} s wall: {r['shots_per_s']:,.0f} "
              f"shots/s; {r['shots_per_cpu_s']:,.0f} shots per worker CPU second")
    print(f"speed-up 2 vs 1 workers: {out['speedup']:.2f}x")
    u = out["unit_cost"]
    print(f"cost per unit: collect {u['collect_s_per_unit'] * 1e3:.2f} ms with 256 in flight, "
          f"{u['collect_s_per_unit_4_in_flight'] * 1e3:.2f} ms with 4 (one round trip), Dask no-op task "
          f"{u['dask_s_per_task'] * 1e3:.2f} ms ({u['units']} units)")
    o = out["overhead"]
    print(f"units >= {o['min_unit_s_for_1pct_loss']:.2f} s keep the per-unit loss under 1 %; 1,000 workers keep "
          f"the scheduler half busy at {o['min_unit_s_scheduler_half_busy_1000_workers']:.2f} s units; at 10 s: "
          f"loss {o['loss_at_10s_units'] * 100:.3f} %, scheduler load {o['scheduler_load_1000_workers_10s_units'] * 100:.1f} %")
    for name in ("projection_published_acceptance", "projection_measured_acceptance"):
        p = out[name]
        print(f"{name}: A = {p['acceptance']:.3f}: {p['shots']:.3g} shots, {p['core_seconds']:.3g} core-s; "
              f"100 cores {p['wall_s_100'] / 60:.1f} min, 1,000 cores {p['wall_s_1000'] / 60:.1f} min")
    print(f"load average {out['load_before']:.1f} before, {out['load_after']:.1f} after, {out['cpus']} CPUs")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
