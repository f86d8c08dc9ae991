"""Compile cost of wide circuits: it must follow the work in the circuit, not the highest qubit index.

Two families, each at growing width n:
  sparse  three lines acting on the highest qubits only ("H", "T" or "R_X", "M" on n-1), so all but a
          few of the n qubits are untouched;
  layer   one layer of gates touching every qubit: H on all, CX on pairs, DEPOLARIZE1 on all, M on all.
For each, the CPU time of quarvo.compile (best of several runs, getrusage of this process, next to wall
time) and, as a peer measured in the same run, the CPU time of stim parsing the same Clifford circuit
and compiling its sampler (stim.Circuit(...).compile_sampler(), which also simulates it once).

    PYTHONPATH=build/<name>/stage python benchmarks/bench_wide_compile.py [--repeats 3] [--max-layer 16384]
"""

import argparse
import os
import resource
import time

import quarvo


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def best_of(repeats, fn):
    best_cpu, best_wall = float("inf"), float("inf")
    for _ in range(repeats):
        c0, w0 = cpu_seconds(), time.perf_counter()
        fn()
        best_cpu = min(best_cpu, cpu_seconds() - c0)
        best_wall = min(best_wall, time.perf_counter() - w0)
    return best_cpu, best_wall


def sparse_text(n):
    q = n - 1
    return f"H {q}\nR_X(0.3) {q}\nM {q}\n"


def layer_text(n, noisy=True):
    qubits = " ".join(map(str, range(n)))
    lines = [f"H {qubits}", f"CX {qubits}"]
    if noisy:
        lines.append(f"DEPOLARIZE1(0.001) {qubits}")
    lines.append(f"M {qubits}")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--max-sparse", type=int, default=65536)
    ap.add_argument("--max-layer", type=int, default=16384)
    args = ap.parse_args()
    try:
        import stim
    except ImportError:
        stim = None
    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print("| family | qubits n | quarvo CPU s | quarvo wall s | stim CPU s | quarvo / stim |")
    print("|---|---|---|---|---|---|")
    n = 1024
    while n <= args.max_sparse:
        text = sparse_text(n)
        cpu, wall = best_of(args.repeats, lambda: quarvo.compile(text))
        peer = best_of(args.repeats, lambda: stim.Circuit(text.replace("R_X(0.3)", "S")).compile_sampler())[0] \
            if stim else float("nan")
        print(f"| sparse | {n} | {cpu:.4f} | {wall:.4f} | {peer:.4f} | {cpu / peer:.2f} |")
        n *= 2
    n = 1024
    while n <= args.max_layer:
        text = layer_text(n)
        cpu, wall = best_of(args.repeats, lambda: quarvo.compile(text))
        peer = best_of(args.repeats, lambda: stim.Circuit(text).compile_sampler())[0] if stim else float("nan")
        print(f"| layer | {n} | {cpu:.3f} | {wall:.3f} | {peer:.3f} | {cpu / peer:.2f} |")
        n *= 2
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
