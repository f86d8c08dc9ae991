#!/usr/bin/env python3
"""Shot-batched execution against shot-by-shot execution and stim, on one core and then two.

Surface-code memories (``stim.Circuit.generated("surface_code:rotated_memory_x")``, d rounds, all four noise
parameters 1e-3) are sampled by stim's detector sampler (``compile_detector_sampler().sample(shots,
bit_packed=True)``) and by quarvo's equivalent (a compiled sampler's ``sample(shots, bit_packed=True,
skip="measurements")``: detectors and observables bit-packed), quarvo once shot by shot (``batched=False``,
before) and once batched (``batched=True``, after, at each width asked for), all in the same run. The
samplers are compiled once and take turns, one call each per round, so a change of load on the shared
machine reaches them alike; each figure is the best of ``--repeats`` rounds. CPU time per shot comes from
getrusage (user + system of the whole process) next to wall time; the load average is printed before and
after. ``instr/shot`` is the sampler's instruction count (``last_stats.instructions``) per shot: shot by
shot each instruction runs for one shot, batched for a whole batch (so each costs a few row operations of
width / 64 words); ``words/shot`` is that count times the words of a row, per shot. Then quarvo with two
threads against itself with one.

``--cultivation 3,5`` adds the cultivation circuits (benchmarks/cultivation.py, published noise density,
every detector post-selected, ``sample_survivors``) against stim's detector sampler on the Clifford stand-in
(T read as S, ``clifford_stand_in``), and ``--coherent 1`` the coherent-noise surface code
(examples/surface_code_coherent.stim: d = 3, 3 rounds, R_X(0.08) on every data qubit before each round,
depolarising noise 2e-3, every detector post-selected; peak rank 9) against stim on the same circuit
without its over-rotations. Each is timed shot by shot (``batched=False``: before), batched
(``batched=True`` at the width the cost model picks: after) and as ``batched="auto"`` picks, then auto on
two threads; the line after each circuit gives auto's choice and the cost model's estimates.

``--pipelines plain,optimised`` (the default) times these circuits compiled without passes and with the
default pass managers (``default_hir_pass_manager()``, ``default_bytecode_pass_manager()``).

Usage: bench_batched.py [--distances 3,5,7,11] [--repeats 5] [--widths 256,512] [--threads 1,2]
                        [--cultivation 3,5] [--coherent 1] [--pipelines plain,optimised] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would be charged to the samplers

import stim  # noqa: E402

import quarvo  # noqa: E402
from cultivation import clifford_stand_in, cultivation_circuit  # noqa: E402
from timing import interleaved_best  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")

SEED = 20261218
# Shots per call: enough for ~0.2 s of stim work per call.
SHOTS = {3: 1_000_000, 5: 400_000, 7: 150_000, 11: 40_000}


def surface_memory(distance: int) -> stim.Circuit:
    return stim.Circuit.generated("surface_code:rotated_memory_x", distance=distance, rounds=distance,
                                  after_clifford_depolarization=1e-3, before_round_data_depolarization=1e-3,
                                  before_measure_flip_probability=1e-3, after_reset_flip_probability=1e-3)


def measure_surface(distance: int, repeats: int, widths: list[int], threads: list[int]) -> list[dict]:
    shots = SHOTS.get(distance, 40_000)
    circuit = surface_memory(distance)
    stim_sampler = circuit.compile_detector_sampler(seed=SEED)
    stim_sampler.sample(1000, bit_packed=True)
    program = quarvo.compile(str(circuit))
    configs = {"shot by shot": {"batched": False}}
    configs.update({f"batched W={w}": {"batched": True, "batch_width": w} for w in widths})
    samplers = {}
    calls = {"stim": lambda: stim_sampler.sample(shots, bit_packed=True)}
    for t in threads:
        for name, switches in configs.items():
            if t != 1 and name == "shot by shot":
                continue
            s = program.compile_sampler(SEED, threads=t, **switches)
            s.sample(min(shots, 20_000), bit_packed=True, skip="measurements")  # warm-up: tree, tables
            # Shot by shot runs ~10x slower: a quarter of the shots keeps the rounds short.
            n = shots // 4 if name == "shot by shot" else shots
            samplers[(name, t)] = (s, n)
            calls[(name, t)] = lambda s=s, n=n: s.sample(n, bit_packed=True, skip="measurements")
    best = interleaved_best(calls, repeats)
    stim_wall, stim_cpu = best["stim"]
    rows = [{"distance": distance, "sampler": "stim", "threads": 1, "shots": shots,
             "cpu_us_per_shot": 1e6 * stim_cpu / shots, "wall_us_per_shot": 1e6 * stim_wall / shots}]
    one_core = {}
    for (name, t), (s, n) in samplers.items():
        wall, cpu = best[(name, t)]
        s.sample(n, bit_packed=True, skip="measurements")  # the stats of one call
        stats, plan = s.last_stats, s.plan
        words = plan["batch_width"] // 64 if plan["batched"] else 1
        row = {"distance": distance, "sampler": f"quarvo {name}", "threads": t, "shots": n,
               "cpu_us_per_shot": 1e6 * cpu / n, "wall_us_per_shot": 1e6 * wall / n,
               "instructions_per_shot": stats.instructions / n,
               "words_per_shot": stats.instructions * words / n,
               "batched": plan["batched"], "ratio_cpu": (stim_cpu / shots) / (cpu / n),
               "ratio_wall": (stim_wall / shots) / (wall / n)}
        if t == 1:
            one_core[name] = row
        elif name in one_core:
            row["speedup_wall"] = one_core[name]["wall_us_per_shot"] / row["wall_us_per_shot"]
        rows.append(row)
    return rows


def coherent_surface_code() -> str:
    with open(os.path.join(EXAMPLES, "surface_code_coherent.stim")) as f:
        return f.read().replace("{p}", "0.002").replace("{eps}", "0.08")


def without_rotations(text: str) -> str:
    """The circuit with its R_X over-rotations dropped: stim's peer for the coherent-noise code."""
    lines = [line for line in text.splitlines() if not line.strip().startswith("R_X(")]
    return "\n".join(lines) + "\n"


def compile_with(text: str, pipeline: str, **kwargs) -> "quarvo.Program":
    if pipeline == "optimised":
        kwargs.update(hir_passes=quarvo.default_hir_pass_manager(),
                      bytecode_passes=quarvo.default_bytecode_pass_manager())
    return quarvo.compile(text, **kwargs)


def measure_post_selected(name: str, distance: int, text: str, stand_in: str, shots: int, repeats: int,
                          threads: list[int], pipeline: str = "plain") -> list[dict]:
    """A post-selected circuit: stim's detector sampler on `stand_in` against quarvo's sample_survivors,
    shot by shot, batched and as "auto" chooses, on one thread and (auto) on more; the program compiled
    without passes ("plain") or with the default pass managers ("optimised")."""
    stim_circuit = stim.Circuit(stand_in)
    stim_sampler = stim_circuit.compile_detector_sampler(seed=SEED)
    stim_sampler.sample(1000, bit_packed=True)
    program = compile_with(text, pipeline, postselection_mask=[1] * quarvo.parse(text).num_detectors)
    configs = {("shot by shot", 1): {"batched": False, "threads": 1}, ("batched", 1): {"batched": True, "threads": 1}}
    configs.update({("auto", t): {"batched": "auto", "threads": t} for t in threads})
    samplers = {}
    calls = {"stim": lambda: stim_sampler.sample(shots, bit_packed=True)}
    for key, switches in configs.items():
        s = program.compile_sampler(SEED, **switches)
        s.sample_survivors(min(shots, 20_000))  # warm-up: tree, tables
        samplers[key] = s
        calls[key] = lambda s=s: s.sample_survivors(shots)
    best = interleaved_best(calls, repeats)
    stim_wall, stim_cpu = best["stim"]
    rows = [{"circuit": name, "distance": distance, "sampler": "stim", "threads": 1, "shots": shots,
             "cpu_us_per_shot": 1e6 * stim_cpu / shots, "wall_us_per_shot": 1e6 * stim_wall / shots}]
    one_core = None
    for (config, t), s in samplers.items():
        wall, cpu = best[(config, t)]
        r = s.sample_survivors(shots)  # the stats of one call
        stats, plan = s.last_stats, s.plan
        words = plan["batch_width"] // 64 if plan["batched"] else 1
        label = config if pipeline == "plain" else f"{config} ({pipeline})"
        row = {"circuit": name, "distance": distance, "sampler": f"quarvo {label}", "threads": t, "shots": shots,
               "pipeline": pipeline,
               "cpu_us_per_shot": 1e6 * cpu / shots, "wall_us_per_shot": 1e6 * wall / shots,
               "instructions_per_shot": stats.instructions / shots,
               "words_per_shot": stats.instructions * words / shots,
               "batched": plan["batched"], "batch_width": plan["batch_width"], "batch_note": plan["batch_note"],
               "per_shot_ns": plan["per_shot_ns"], "batched_ns": plan["batched_ns"],
               "discard_rate": 1 - r.passed_shots / shots, "peak_rank": program.peak_rank,
               "ratio_cpu": (stim_cpu / shots) / (cpu / shots), "ratio_wall": (stim_wall / shots) / (wall / shots)}
        if config == "auto" and t == 1:
            one_core = row
        elif config == "auto" and one_core is not None:
            row["speedup_wall"] = one_core["wall_us_per_shot"] / row["wall_us_per_shot"]
        rows.append(row)
    return rows


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--distances", default="3,5,7,11")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--widths", default="256,512")
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("--cultivation", default="3,5")
    parser.add_argument("--coherent", type=int, default=1)
    parser.add_argument("--pipelines", default="plain,optimised")
    parser.add_argument("--json", default=None)
    args = parser.parse_args(argv)
    ints = lambda text: [int(x) for x in text.split(",") if x]
    print(f"load average before: {os.getloadavg()}, quarvo {quarvo.__version__} ({quarvo.svm_backend()}), "
          f"stim {stim.__version__}", flush=True)
    rows = []
    print(f"{'d':>3} {'sampler':<22} {'thr':>3} {'CPU us/shot':>11} {'wall us/shot':>12} {'quarvo/stim':>11} "
          f"{'instr/shot':>10} {'words/shot':>10}")
    for d in ints(args.distances):
        plan = quarvo.compile(str(surface_memory(d))).compile_sampler(SEED).plan
        print(f"    auto: {'batched' if plan['batched'] else 'shot by shot'} (W = {plan['batch_width']}; "
              f"estimates {plan['per_shot_ns'] / 1000:.3f} us shot by shot, {plan['batched_ns'] / 1000:.3f} us "
              f"batched)", flush=True)
        for r in measure_surface(d, args.repeats, ints(args.widths), ints(args.threads)):
            rows.append(r)
            ratio = f"{r['ratio_cpu']:.2f}" if "ratio_cpu" in r else ""
            extra = f" (2 threads: {r['speedup_wall']:.2f}x wall)" if "speedup_wall" in r else ""
            print(f"{d:>3} {r['sampler']:<22} {r['threads']:>3} {r['cpu_us_per_shot']:>11.3f} "
                  f"{r['wall_us_per_shot']:>12.3f} {ratio:>11} {r.get('instructions_per_shot', 0):>10.1f} "
                  f"{r.get('words_per_shot', 0):>10.1f}{extra}", flush=True)
    post_selected = [(f"cultivation d={d}", d, cultivation_circuit(d), None, 200_000 if d == 3 else 20_000)
                     for d in ints(args.cultivation)]
    if args.coherent:
        post_selected.append(("coherent surface d=3", 3, coherent_surface_code(), "rotations", 100_000))
    for (name, d, text, stand_in, shots), pipeline in ((c, p) for c in post_selected
                                                       for p in args.pipelines.split(",")):
        peer = without_rotations(text) if stand_in == "rotations" else clifford_stand_in(text)
        rows_here = measure_post_selected(name, d, text, peer, shots, args.repeats, ints(args.threads), pipeline)
        print(f"{name}, {pipeline} (load {os.getloadavg()[0]:.1f})")
        for r in rows_here:
            rows.append(r)
            ratio = f"{r['ratio_cpu']:.2f}" if "ratio_cpu" in r else ""
            extra = f" (2 threads: {r['speedup_wall']:.2f}x wall)" if "speedup_wall" in r else ""
            discard = f" discard {r['discard_rate']:.3f}" if "discard_rate" in r else ""
            print(f"{d:>3} {r['sampler']:<34} {r['threads']:>3} {r['cpu_us_per_shot']:>11.3f} "
                  f"{r['wall_us_per_shot']:>12.3f} {ratio:>11} {r.get('instructions_per_shot', 0):>10.1f} "
                  f"{r.get('words_per_shot', 0):>10.1f}{discard}{extra}", flush=True)
        auto = next(r for r in rows_here if r["sampler"].startswith("quarvo auto") and r["threads"] == 1)
        print(f"    auto: {'batched' if auto['batched'] else 'shot by shot'} (W = {auto['batch_width']}; "
              f"{auto['batch_note']}; estimates {auto['per_shot_ns'] / 1000:.3f} us shot by shot, "
              f"{auto['batched_ns'] / 1000:.3f} us batched)", flush=True)
    print(f"load average after: {os.getloadavg()}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
