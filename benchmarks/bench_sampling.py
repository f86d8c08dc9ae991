#!/usr/bin/env python3
"""Sampling throughput of quarvo against peers measured in the same run.

Two groups of cases:

* Clifford: rotated surface-code memory experiments (stim's generator, distance d = 3, 5, 7, 11, d rounds,
  all four noise parameters 1e-3) sampled by ``quarvo.sample(quarvo.compile(text), shots)`` and by stim's
  compiled detector sampler, in calls of 10k and of 100k shots. Compile time is reported separately from
  sampling time, and quarvo is also timed on one OpenMP thread (stim's sampler is single-threaded).
* Non-Clifford: a brickwork family of noisy Clifford+T circuits (H layers, CX entanglers, a handful of T
  gates, depolarizing noise, measurement of every qubit) at 12, 20 and 28 qubits, sampled by quarvo, by
  bloqade-tsim (a low-magic stabilizer-rank sampler) and by a dense state-vector trajectory sampler built
  on qulacs (10 shots instead of 20k at 28 qubits, where one trajectory takes about a minute), plus a
  T-count sweep at 20 qubits against bloqade-tsim.

quarvo runs under each of ``--pipelines``: "plain" (``compile(text)``, unfused bytecode) and "optimised"
(``compile(text, hir_passes=quarvo.default_hir_pass_manager(),
bytecode_passes=quarvo.default_bytecode_pass_manager())``); each row names its pipeline and the number of
instructions one shot executes (the program length).

Every timing is the best of ``--repeats`` (default 3) runs, because the machine has two cores that other
work may share; quarvo rows also give the process CPU time (getrusage) of the best run. Ratios are quarvo shots/s divided by peer shots/s measured in the same process and run.
Before anything is timed, every sampler is checked against an exact density-matrix reference on tiny
circuits of the same shape (including the phase convention of T, T_DAG and R_Z).

Usage: bench_sampling.py [--quick] [--json out.json] [--repeats N] [--cases clifford,magic,sweep] [--t-counts 16,24]
                         [--sizes 12,20,28] [--distances 3,5,7,11] [--pipelines plain,optimised]
                         [--no-check]
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import math
import os
import platform
import resource
import sys
import time

import numpy as np

import quarvo

SEED = 20250601
NOISE = 1e-3


# ---------------------------------------------------------------------------------------------------------
# Timing helpers


def best_of(fn, repeats: int):
    """Runs fn() `repeats` times; returns (best seconds, list of all seconds, last result)."""
    times = []
    result = None
    for _ in range(repeats):
        result = None
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), times, result


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def best_of_with_cpu(fn, repeats: int):
    """As best_of; also returns the process CPU seconds of the fastest run (all threads)."""
    times, cpus = [], []
    result = None
    for _ in range(repeats):
        result = None
        gc.collect()
        c0, t0 = cpu_seconds(), time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        cpus.append(cpu_seconds() - c0)
    best = min(range(repeats), key=times.__getitem__)
    return times[best], times, cpus[best], result


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


# ---------------------------------------------------------------------------------------------------------
# quarvo pipelines

PIPELINES = ("plain", "optimised")


def pipeline_arguments(pipeline: str) -> dict:
    """compile() arguments: none for "plain", both default pass managers for "optimised"."""
    if pipeline == "plain":
        return {}
    return {"hir_passes": quarvo.default_hir_pass_manager(),
            "bytecode_passes": quarvo.default_bytecode_pass_manager()}


def compile_quarvo(text: str, pipeline: str):
    return quarvo.compile(text, **pipeline_arguments(pipeline))


# ---------------------------------------------------------------------------------------------------------
# Circuits


def surface_code_circuit(distance: int):
    import stim

    return stim.Circuit.generated("surface_code:rotated_memory_z", distance=distance, rounds=distance,
                                  after_clifford_depolarization=NOISE, before_round_data_depolarization=NOISE,
                                  before_measure_flip_probability=NOISE, after_reset_flip_probability=NOISE)


def magic_brickwork(n: int, rounds: int, num_magic: int, p: float, gate: str = "T") -> str:
    """A noisy Clifford+T brickwork circuit on n qubits.

    H on every qubit, then `rounds` rounds of: a CX brickwork layer (alternating offset) with two-qubit
    depolarizing noise on its pairs, `num_magic / rounds` non-Clifford gates on qubits spread over the
    register, S on one qubit (so that the outcome distribution depends on the sign of the T phase), H on
    every qubit and single-qubit depolarizing noise. The circuit ends with a readout flip on every qubit and
    a measurement of every qubit. `gate` is "T" (T gates, alternating with T_DAG) or "R_Z(a)" for a
    rotation by a half-turns.
    """
    qubits = " ".join(str(q) for q in range(n))
    lines = [f"H {qubits}", f"DEPOLARIZE1({p}) {qubits}"]
    per_round = [num_magic // rounds + (1 if r < num_magic % rounds else 0) for r in range(rounds)]
    for r in range(rounds):
        pairs = " ".join(f"{q} {q + 1}" for q in range(r % 2, n - 1, 2))
        lines.append(f"CX {pairs}")
        lines.append(f"DEPOLARIZE2({p}) {pairs}")
        k = per_round[r]
        targets = sorted({(r * 3 + 1 + (j * n) // max(k, 1)) % n for j in range(k)})
        for j, q in enumerate(targets):
            if gate == "T":
                lines.append(f"{'T' if (r + j) % 2 == 0 else 'T_DAG'} {q}")
            else:
                lines.append(f"{gate} {q}")
        lines.append(f"S {(r * 5) % n}")
        lines.append(f"H {qubits}")
        lines.append(f"DEPOLARIZE1({p}) {qubits}")
    lines.append(f"X_ERROR({p}) {qubits}")
    lines.append(f"M {qubits}")
    return "\n".join(lines) + "\n"


# Tiny circuits of the checked gate set; their distributions depend on the sign of every phase.
SIGN_CHECKS = {
    "t-sign": "H 0 1\nT 0\nT_DAG 1\nS 0 1\nH 0 1\nDEPOLARIZE1(0.05) 0 1\nM 0 1\n",
    "rz-sign": "H 0 1 2\nR_Z(0.3) 0\nR_Z(-0.2) 1\nR_Z(0.7) 2\nS 0 1 2\nCX 0 2\nH 0 1 2\nX_ERROR(0.03) 1\nM 0 1 2\n",
}


def parse_text(text: str):
    """Parses the stim-style subset used here into (name, args, targets) tuples."""
    out = []
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        head, *rest = line.split()
        args: tuple[float, ...] = ()
        if "(" in head:
            name, arg_text = head.split("(", 1)
            args = tuple(float(a) for a in arg_text.rstrip(")").split(","))
        else:
            name = head
        out.append((name, args, [int(t) for t in rest]))
    return out


# ---------------------------------------------------------------------------------------------------------
# Exact reference for the tiny checks: a dense density matrix (qubit q is bit q of the basis index).

_H = np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2)
_PAULIS = [np.eye(2, dtype=complex), np.array([[0, 1], [1, 0]], dtype=complex),
           np.array([[0, -1j], [1j, 0]], dtype=complex), np.array([[1, 0], [0, -1]], dtype=complex)]


def _single_qubit_unitary(name: str, args) -> np.ndarray:
    if name == "H":
        return _H
    if name == "S":
        return np.diag([1, 1j])
    if name == "T":
        return np.diag([1, np.exp(1j * math.pi / 4)])
    if name == "T_DAG":
        return np.diag([1, np.exp(-1j * math.pi / 4)])
    if name == "R_Z":
        a = args[0]
        return np.diag([np.exp(-1j * math.pi * a / 2), np.exp(1j * math.pi * a / 2)])
    raise ValueError(f"no reference unitary for {name}")


def _embed(u: np.ndarray, qubits, n: int) -> np.ndarray:
    k = len(qubits)
    dim = 1 << n
    m = np.zeros((dim, dim), dtype=complex)
    for b in range(dim):
        s = sum(((b >> q) & 1) << j for j, q in enumerate(qubits))
        base = b
        for q in qubits:
            base &= ~(1 << q)
        for s2 in range(1 << k):
            b2 = base
            for j, q in enumerate(qubits):
                b2 |= ((s2 >> j) & 1) << q
            m[b2, b] += u[s2, s]
    return m


_CX = np.array([[1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0], [0, 1, 0, 0]], dtype=complex)  # control = bit 0


def exact_distribution(text: str) -> np.ndarray:
    """Probability of each outcome integer (bit j = j-th measurement) of a circuit with terminal M."""
    ops = parse_text(text)
    n = 1 + max(max(t) for _, _, t in ops)
    rho = np.zeros((1 << n, 1 << n), dtype=complex)
    rho[0, 0] = 1
    measured: list[int] = []

    def unitary(m):
        nonlocal rho
        rho = m @ rho @ m.conj().T

    def mixture(terms):
        nonlocal rho
        rho = sum(w * (m @ rho @ m.conj().T) for w, m in terms)

    for name, args, targets in ops:
        if measured and name != "M":
            raise ValueError("reference supports terminal measurements only")
        if name in ("H", "S", "T", "T_DAG", "R_Z"):
            for q in targets:
                unitary(_embed(_single_qubit_unitary(name, args), [q], n))
        elif name in ("CX", "CNOT"):
            for c, t in zip(targets[::2], targets[1::2]):
                unitary(_embed(_CX, [c, t], n))
        elif name == "X_ERROR":
            for q in targets:
                mixture([(1 - args[0], np.eye(1 << n)), (args[0], _embed(_PAULIS[1], [q], n))])
        elif name == "DEPOLARIZE1":
            for q in targets:
                mixture([(1 - args[0], np.eye(1 << n))] +
                        [(args[0] / 3, _embed(_PAULIS[i], [q], n)) for i in (1, 2, 3)])
        elif name == "DEPOLARIZE2":
            for a, b in zip(targets[::2], targets[1::2]):
                terms = [(1 - args[0], np.eye(1 << n))]
                for i in range(16):
                    if i:
                        u = np.kron(_PAULIS[i >> 2], _PAULIS[i & 3])  # bit 0 of the index is qubit a
                        terms.append((args[0] / 15, _embed(u, [a, b], n)))
                mixture(terms)
        elif name == "M":
            measured.extend(targets)
        else:
            raise ValueError(f"reference does not support {name}")
    diag = np.real(np.diag(rho))
    probs = np.zeros(1 << len(measured))
    for b in range(1 << n):
        x = sum(((b >> q) & 1) << j for j, q in enumerate(measured))
        probs[x] += diag[b]
    return probs


def outcome_integers(bits: np.ndarray) -> np.ndarray:
    bits = np.asarray(bits, dtype=np.int64)
    return (bits << np.arange(bits.shape[1], dtype=np.int64)).sum(axis=1)


def chi_square_pvalue(counts: np.ndarray, probs: np.ndarray) -> tuple[float, float]:
    """(p-value, total variation distance) of observed counts against the exact probabilities."""
    shots = counts.sum()
    if np.any((probs <= 1e-12) & (counts > 0)):
        return 0.0, 1.0
    expected = probs * shots
    keep = expected >= 5
    obs = list(counts[keep]) + [counts[~keep].sum()]
    exp = list(expected[keep]) + [expected[~keep].sum()]
    if exp[-1] < 5:  # fold the small-expectation remainder into the smallest kept bin
        obs, exp = obs[:-1], exp[:-1]
        if obs:
            j = int(np.argmin(exp))
            obs[j] += counts[~keep].sum()
            exp[j] += expected[~keep].sum()
    obs_a, exp_a = np.array(obs, dtype=float), np.array(exp, dtype=float)
    stat = float(((obs_a - exp_a) ** 2 / exp_a).sum())
    dof = max(len(obs_a) - 1, 1)
    from scipy.stats import chi2

    tvd = 0.5 * float(np.abs(counts / shots - probs).sum())
    return float(chi2.sf(stat, dof)), tvd


# ---------------------------------------------------------------------------------------------------------
# Samplers. Each returns a uint8 array (shots, num_measurements) so the checks can compare them.


class QuarvoSampler:
    def __init__(self, text: str, pipeline: str = "plain"):
        self.name = "quarvo" if pipeline == "plain" else f"quarvo/{pipeline}"
        self.pipeline = pipeline
        self.compile_seconds, self.program = timed(lambda: compile_quarvo(text, pipeline))

    def sample(self, shots: int, seed: int) -> np.ndarray:
        return quarvo.sample(self.program, shots, seed=seed).measurements


class TsimSampler:
    """bloqade-tsim's measurement sampler; one batch of all shots, so a fixed seed reproduces."""

    name = "bloqade-tsim"

    def __init__(self, text: str, seed: int):
        import tsim

        self.compile_seconds, self.sampler = timed(lambda: tsim.Circuit(text).compile_sampler(seed=seed))
        self.warmup_seconds = None

    def warm_up(self, shots: int) -> None:
        """The first call for a batch shape JIT-compiles the JAX program; this runs it untimed."""
        self.warmup_seconds, _ = timed(lambda: self.sample(shots, 0))

    def sample(self, shots: int, seed: int) -> np.ndarray:  # seed fixed at construction
        return np.asarray(self.sampler.sample(shots, batch_size=shots), dtype=np.uint8)


class QulacsTrajectorySampler:
    """Noisy trajectories on qulacs state vectors.

    Pauli noise is drawn per shot from a seeded generator; shots whose noise draws coincide share one
    trajectory (at low noise most shots draw no error at all), and each distinct trajectory is simulated
    once on a dense state vector from which all of its shots are sampled (exact, because every measurement
    is terminal). This is the same trajectory grouping qulacs's own NoiseSimulator performs, but seeded.
    X_ERROR directly before the terminal measurements is applied as a classical flip of the outcome bits.
    Distinct trajectories are simulated in order of their first error, starting from a cached copy of
    the noiseless state at that point, so the common error-free prefix is simulated once.
    """

    name = "qulacs"

    def __init__(self, text: str):
        t0 = time.perf_counter()
        import qulacs
        from qulacs import gate as qg

        self._qulacs = qulacs
        self._qg = qg
        ops = parse_text(text)
        self.n = 1 + max(max(t) for _, _, t in ops)
        # Terminal region: trailing X_ERROR / M instructions.
        tail = len(ops)
        while tail > 0 and ops[tail - 1][0] in ("M", "X_ERROR"):
            tail -= 1
        self.measured: list[int] = []
        self.flip_probs: list[float] = []
        pending_flip: dict[int, float] = {}
        for name, args, targets in ops[tail:]:
            if name == "X_ERROR":
                for q in targets:
                    f = pending_flip.get(q, 0.0)
                    pending_flip[q] = f * (1 - args[0]) + (1 - f) * args[0]
            else:
                for q in targets:
                    self.measured.append(q)
                    self.flip_probs.append(pending_flip.pop(q, 0.0))
        # Body: a list of steps; each step is ("gate", qulacs gate) or ("loc", location index).
        self.steps: list[tuple[str, object]] = []
        self.loc_prob: list[float] = []
        self.loc_qubits: list[tuple[int, ...]] = []
        for name, args, targets in ops[:tail]:
            if name == "M":
                raise ValueError("the trajectory sampler needs terminal measurements")
            if name == "H":
                self.steps += [("gate", qg.H(q)) for q in targets]
            elif name == "S":
                self.steps += [("gate", qg.S(q)) for q in targets]
            elif name == "T":
                self.steps += [("gate", qg.T(q)) for q in targets]
            elif name == "T_DAG":
                self.steps += [("gate", qg.Tdag(q)) for q in targets]
            elif name == "R_Z":
                # quarvo R_Z(a) = exp(-i pi a Z / 2); qulacs RotZ(theta) = exp(-i theta Z / 2).
                self.steps += [("gate", qg.RotZ(q, math.pi * args[0])) for q in targets]
            elif name in ("CX", "CNOT"):
                self.steps += [("gate", qg.CNOT(c, t)) for c, t in zip(targets[::2], targets[1::2])]
            elif name in ("DEPOLARIZE1", "X_ERROR"):
                for q in targets:
                    self.steps.append(("loc", len(self.loc_prob)))
                    self.loc_prob.append(args[0])
                    self.loc_qubits.append((q,) if name == "DEPOLARIZE1" else (-1 - q,))
            elif name == "DEPOLARIZE2":
                for a, b in zip(targets[::2], targets[1::2]):
                    self.steps.append(("loc", len(self.loc_prob)))
                    self.loc_prob.append(args[0])
                    self.loc_qubits.append((a, b))
            else:
                raise ValueError(f"no qulacs translation for {name}")
        self.loc_step = [i for i, (kind, _) in enumerate(self.steps) if kind == "loc"]
        self.compile_seconds = time.perf_counter() - t0

    def _pauli_gates(self, loc: int, pauli: int):
        qg = self._qg
        qubits = self.loc_qubits[loc]
        if qubits[0] < 0:  # X_ERROR inside the body
            return [qg.X(-1 - qubits[0])]
        out = []
        for j, q in enumerate(qubits):
            p = (pauli >> (2 * j)) & 3
            if p:
                out.append((qg.X, qg.Y, qg.Z)[p - 1](q))
        return out

    def _run(self, state, start: int, stop: int, errors: dict[int, int]):
        for kind, item in self.steps[start:stop]:
            if kind == "gate":
                item.update_quantum_state(state)
            elif item in errors:
                for g in self._pauli_gates(item, errors[item]):
                    g.update_quantum_state(state)

    def sample(self, shots: int, seed: int) -> np.ndarray:
        rng = np.random.default_rng(seed)
        num_loc = len(self.loc_prob)
        # Error draws: which locations fire per shot, and which non-identity Pauli each one applies.
        hits_shot, hits_loc = np.nonzero(rng.random((shots, num_loc)) < np.asarray(self.loc_prob))
        sizes = np.array([len(self.loc_qubits[l]) if self.loc_qubits[l][0] >= 0 else 0 for l in hits_loc])
        paulis = np.where(sizes == 2, rng.integers(1, 16, size=len(hits_loc)),
                          rng.integers(1, 4, size=len(hits_loc)))
        per_shot: dict[int, list[tuple[int, int]]] = {}
        for s, l, p in zip(hits_shot.tolist(), hits_loc.tolist(), paulis.tolist()):
            per_shot.setdefault(s, []).append((l, p))
        groups: dict[tuple, list[int]] = {}
        for s in range(shots):
            groups.setdefault(tuple(per_shot.get(s, ())), []).append(s)

        out = np.zeros((shots, len(self.measured)), dtype=np.uint8)
        qulacs = self._qulacs
        state = None  # allocated on the first trajectory with an error (4 GiB at 28 qubits)
        prefix = None  # the noiseless state advanced to step `prefix_step`
        prefix_step = 0
        # Trajectories in order of their first error step; the error-free one last.
        def first_step(key):
            return self.loc_step[key[0][0]] if key else len(self.steps)

        shift = np.array(self.measured, dtype=np.int64)
        for key in sorted(groups, key=first_step):
            members = groups[key]
            start = first_step(key)
            if prefix is None:
                prefix = qulacs.QuantumState(self.n)
                prefix.set_zero_state()
            self._run(prefix, prefix_step, start, {})
            prefix_step = start
            if key:
                if state is None:
                    state = qulacs.QuantumState(self.n)
                state.load(prefix)
                self._run(state, start, len(self.steps), dict(key))
                final = state
            else:
                final = prefix
            draws = np.array(final.sampling(len(members), int(rng.integers(1 << 31))), dtype=np.int64)
            out[members] = ((draws[:, None] >> shift[None, :]) & 1).astype(np.uint8)
        flips = rng.random((shots, len(self.measured))) < np.asarray(self.flip_probs)
        out ^= flips.astype(np.uint8)
        return out


# ---------------------------------------------------------------------------------------------------------
# Checks


def run_checks(check_shots: int) -> list[dict]:
    """Compares every sampler with the exact distribution on tiny circuits; raises on disagreement."""
    circuits = dict(SIGN_CHECKS)
    circuits["brickwork-t-4q"] = magic_brickwork(4, 3, 4, 0.02)
    circuits["brickwork-rz-4q"] = magic_brickwork(4, 3, 3, 0.02, gate="R_Z(0.3)")
    results = []
    failures = []
    for name, text in circuits.items():
        probs = exact_distribution(text)
        samplers = [QuarvoSampler(text, p) for p in PIPELINES]
        for sampler in samplers + [TsimSampler(text, SEED), QulacsTrajectorySampler(text)]:
            bits = sampler.sample(check_shots, SEED)
            counts = np.bincount(outcome_integers(bits), minlength=len(probs))
            pvalue, tvd = chi_square_pvalue(counts, probs)
            results.append({"circuit": name, "sampler": sampler.name, "shots": check_shots,
                            "p_value": pvalue, "tvd": tvd})
            status = "ok" if pvalue > 1e-4 else "MISMATCH"
            print(f"  check {name:16s} {sampler.name:13s} p={pvalue:8.4f} tvd={tvd:.4f} {status}", flush=True)
            if pvalue <= 1e-4:
                failures.append(f"{name}/{sampler.name}")
    if failures:
        raise SystemExit("samplers disagree with the exact distribution: " + ", ".join(failures))
    return results


# ---------------------------------------------------------------------------------------------------------
# Cases


def set_quarvo_threads(n: int | None):
    if hasattr(quarvo, "set_num_threads"):
        quarvo.set_num_threads(n if n is not None else os.cpu_count() or 1)


# Shots per sampling call of the Clifford cases. stim's throughput falls with the size of one call once its
# output no longer fits in cache (and fresh output pages are slow to fault in on this machine); quarvo's
# stays flat, so both a moderate and a large call are measured.
CLIFFORD_SHOTS = (10_000, 100_000)
CLIFFORD_SHOTS_QUICK = (10_000,)


def clifford_cases(quick: bool, repeats: int, distances, pipelines) -> list[dict]:
    rows = []
    for d in distances:
        circuit = surface_code_circuit(d)
        text = str(circuit)
        programs = {}
        for pipeline in pipelines:
            q_compile, _, program = best_of(lambda: compile_quarvo(text, pipeline), repeats)
            programs[pipeline] = (q_compile, program)
        s_compile, _, sampler = best_of(lambda: circuit.compile_detector_sampler(seed=SEED), repeats)
        for shots in (CLIFFORD_SHOTS_QUICK if quick else CLIFFORD_SHOTS):
            s_best, s_times, (s_det, s_obs) = best_of(
                lambda: sampler.sample(shots, separate_observables=True), repeats)
            for pipeline, (q_compile, program) in programs.items():
                set_quarvo_threads(1)
                q1_best, q1_times, _ = best_of(lambda: quarvo.sample(program, shots, seed=SEED), repeats)
                set_quarvo_threads(None)
                q_best, q_times, q_cpu, result = best_of_with_cpu(
                    lambda: quarvo.sample(program, shots, seed=SEED), repeats)
                row = {
                    "group": "clifford", "case": f"surface d={d}", "peer": "stim", "pipeline": pipeline,
                    "instructions": len(program),
                    "quarvo_threads": os.cpu_count() or 1, "shots": shots, "peer_shots": shots,
                    "quarvo_compile_s": q_compile, "quarvo_sample_s": q_best, "quarvo_times": q_times,
                    "quarvo_cpu_s": q_cpu,
                    "quarvo_1thread_times": q1_times, "quarvo_1thread_shots_per_s": shots / q1_best,
                    "peer_compile_s": s_compile, "peer_sample_s": s_best, "peer_times": s_times,
                    "quarvo_shots_per_s": shots / q_best, "peer_shots_per_s": shots / s_best,
                    "peak_rank": program.peak_rank,
                    "quarvo_detector_rate": float(result.detectors.mean()),
                    "peer_detector_rate": float(np.mean(s_det)),
                    "quarvo_observable_rate": float(result.observables.mean()),
                    "peer_observable_rate": float(np.mean(s_obs)),
                }
                row["ratio"] = row["quarvo_shots_per_s"] / row["peer_shots_per_s"]
                rows.append(row)
                print_row(row)
    return rows


MAGIC_ROUNDS = 4
MAGIC_T_COUNT = 8
# Shots per non-Clifford case (all samplers), and the reduced count of the dense peer at 28 qubits, where
# one state vector is 4 GiB and every distinct noise trajectory costs a minute.
MAGIC_SHOTS = 20_000
MAGIC_SHOTS_QUICK = 2_000
# The T-count sweep at 20 qubits (against bloqade-tsim only: the dense peer's cost does not depend on it).
SWEEP_QUBITS = 20
SWEEP_T_COUNTS = (16, 24)
DENSE_SHOTS_28 = 10
DENSE_SHOTS_28_QUICK = 2


def _agreement(row: dict, q_bits: np.ndarray, p_bits: np.ndarray) -> None:
    """Records the fraction of 1 outcomes of both samplers and warns when they differ by > 5 sigma."""
    a, b = float(q_bits.mean()), float(p_bits.mean())
    sigma = math.sqrt(0.25 / q_bits.size + 0.25 / p_bits.size)
    row["quarvo_ones_rate"], row["peer_ones_rate"] = a, b
    if abs(a - b) > 5 * sigma:
        print(f"  WARNING: {row['case']}: quarvo and {row['peer']} disagree on the rate of ones "
              f"({a:.4f} vs {b:.4f})", flush=True)


def magic_cases(quick: bool, repeats: int, cases, pipelines) -> list[dict]:
    """cases: (qubits, T count, run the dense peer?) triples of the brickwork family."""
    rows = []
    shots = MAGIC_SHOTS_QUICK if quick else MAGIC_SHOTS
    for n, t_count, dense in cases:
        text = magic_brickwork(n, MAGIC_ROUNDS, t_count, NOISE)
        case = f"brickwork n={n} T={t_count}"
        bases = []  # one per pipeline: quarvo's measurements and bits
        for pipeline in pipelines:
            q = QuarvoSampler(text, pipeline)
            q_best, q_times, q_cpu, q_bits = best_of_with_cpu(lambda: q.sample(shots, SEED), repeats)
            bases.append(({"group": "non-clifford", "case": case, "pipeline": pipeline,
                           "instructions": len(q.program), "quarvo_threads": os.cpu_count() or 1,
                           "shots": shots, "quarvo_compile_s": q.compile_seconds, "quarvo_sample_s": q_best,
                           "quarvo_times": q_times, "quarvo_cpu_s": q_cpu, "quarvo_shots_per_s": shots / q_best,
                           "peak_rank": q.program.peak_rank}, q_bits))

        t = TsimSampler(text, SEED)
        t.warm_up(shots)
        t_best, t_times, t_bits = best_of(lambda: t.sample(shots, SEED), repeats)
        for base, q_bits in bases:
            # The JIT compilation of the first call counts as compile time: first call minus a steady call.
            row = dict(base, peer="bloqade-tsim", peer_shots=shots,
                       peer_compile_s=t.compile_seconds + max(0.0, t.warmup_seconds - t_best),
                       peer_construct_s=t.compile_seconds, peer_first_call_s=t.warmup_seconds,
                       peer_sample_s=t_best, peer_times=t_times, peer_shots_per_s=shots / t_best)
            row["ratio"] = row["quarvo_shots_per_s"] / row["peer_shots_per_s"]
            _agreement(row, q_bits, t_bits)
            rows.append(row)
            print_row(row)

        if not dense:
            continue
        # The dense peer's cost is one 2^n state-vector run per distinct noise trajectory.
        dense_shots = shots if n < 28 else (DENSE_SHOTS_28_QUICK if quick else DENSE_SHOTS_28)
        d = QulacsTrajectorySampler(text)
        d_best, d_times, d_bits = best_of(lambda: d.sample(dense_shots, SEED), repeats)
        for base, q_bits in bases:
            row = dict(base, peer="qulacs (dense trajectories)", peer_shots=dense_shots,
                       peer_compile_s=d.compile_seconds, peer_sample_s=d_best, peer_times=d_times,
                       peer_shots_per_s=dense_shots / d_best)
            row["ratio"] = row["quarvo_shots_per_s"] / row["peer_shots_per_s"]
            _agreement(row, q_bits, d_bits)
            rows.append(row)
            print_row(row)
        del d
        gc.collect()
    return rows


# ---------------------------------------------------------------------------------------------------------
# Output


def fmt_rate(x: float) -> str:
    if x >= 1e6:
        return f"{x / 1e6:.2f}M"
    if x >= 1e3:
        return f"{x / 1e3:.1f}k"
    return f"{x:.3g}"


def fmt_ratio(x: float) -> str:
    return f"{x:.3g}x"


def print_row(row: dict):
    print(f"  {row['case']:20s} {row['pipeline']:9s} {row['instructions']:>6d} instr {row['shots']:>7d} shots "
          f"vs {row['peer']:28s} quarvo "
          f"{fmt_rate(row['quarvo_shots_per_s'])}/s  peer {fmt_rate(row['peer_shots_per_s'])}/s  "
          f"ratio {fmt_ratio(row['ratio'])}  peak_rank {row['peak_rank']}", flush=True)


def table(rows: list[dict]) -> str:
    head = ["case", "pipeline", "instr/shot", "peer", "shots/call (peer)", "peak rank", "quarvo compile",
            "peer compile", "quarvo shots/s", "quarvo 1 thr", "quarvo CPU us/shot", "peer shots/s", "quarvo/peer"]
    body = []
    for r in rows:
        shots = f"{r['shots']}" + (f" ({r['peer_shots']})" if r["peer_shots"] != r["shots"] else "")
        one = fmt_rate(r["quarvo_1thread_shots_per_s"]) if "quarvo_1thread_shots_per_s" in r else "-"
        body.append([r["case"], r["pipeline"], str(r["instructions"]), r["peer"], shots, str(r["peak_rank"]),
                     f"{r['quarvo_compile_s'] * 1e3:.1f} ms", f"{r['peer_compile_s'] * 1e3:.1f} ms",
                     fmt_rate(r["quarvo_shots_per_s"]), one, f"{r['quarvo_cpu_s'] / r['shots'] * 1e6:.2f}",
                     fmt_rate(r["peer_shots_per_s"]), fmt_ratio(r["ratio"])])
    widths = [max(len(x) for x in col) for col in zip(head, *body)]
    lines = ["| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |" for row in body]
    return "\n".join(lines)


def versions() -> dict:
    out = {"python": platform.python_version(), "quarvo": quarvo.__version__,
           "quarvo_backend": quarvo.svm_backend() if hasattr(quarvo, "svm_backend") else "unknown",
           "numpy": np.__version__}
    for module, key in (("stim", "stim"), ("tsim", "bloqade-tsim"), ("jax", "jax"), ("qulacs", "qulacs")):
        try:
            out[key] = __import__(module).__version__
        except Exception:  # noqa: BLE001 - a missing peer is reported, not fatal here
            out[key] = "missing"
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="short smoke run (few shots, one dense repeat)")
    ap.add_argument("--json", metavar="PATH", help="also write all measurements to this JSON file")
    ap.add_argument("--repeats", type=int, default=None, help="timings per measurement, best kept (default 3)")
    ap.add_argument("--t-counts", default=",".join(str(t) for t in SWEEP_T_COUNTS),
                    help="T counts of the sweep at 20 qubits (default %(default)s)")
    ap.add_argument("--cases", default="clifford,magic,sweep",
                    help="comma-separated groups: clifford, magic (T=8 at --sizes qubits), sweep (T count)")
    ap.add_argument("--sizes", default=None,
                    help="qubit counts of the non-Clifford cases (default 12,20,28; 12,20 with --quick)")
    ap.add_argument("--distances", default=None,
                    help="surface-code distances of the Clifford cases (default 3,5,7,11; 3,5 with --quick)")
    ap.add_argument("--pipelines", default=",".join(PIPELINES),
                    help="quarvo pipelines to time: plain (no passes), optimised (default pass managers)")
    ap.add_argument("--no-check", action="store_true", help="skip the distribution checks")
    args = ap.parse_args(argv)
    repeats = args.repeats or (1 if args.quick else 3)
    groups = set(args.cases.split(","))
    pipelines = args.pipelines.split(",")
    if not set(pipelines) <= set(PIPELINES):
        ap.error(f"--pipelines takes a comma-separated subset of {','.join(PIPELINES)}")

    info = versions()
    info.update({"date": datetime.date.today().isoformat(), "cpus": os.cpu_count(), "repeats": repeats,
                 "quick": args.quick, "machine": platform.machine(), "noise": NOISE, "seed": SEED})
    print("sampling benchmark:", ", ".join(f"{k}={v}" for k, v in info.items()), flush=True)

    checks = []
    if not args.no_check:
        print("distribution checks against an exact density matrix:", flush=True)
        checks = run_checks(4_000 if args.quick else 20_000)

    rows: list[dict] = []
    if "clifford" in groups:
        print("Clifford (surface code) cases:", flush=True)
        distances = args.distances or ("3,5" if args.quick else "3,5,7,11")
        rows += clifford_cases(args.quick, repeats, [int(d) for d in distances.split(",")], pipelines)
    if "magic" in groups:
        print("non-Clifford (brickwork) cases:", flush=True)
        sizes = args.sizes or ("12,20" if args.quick else "12,20,28")
        rows += magic_cases(args.quick, repeats, [(int(n), MAGIC_T_COUNT, True) for n in sizes.split(",")],
                            pipelines)
    if "sweep" in groups:
        print(f"T-count sweep at {SWEEP_QUBITS} qubits (quarvo vs bloqade-tsim):", flush=True)
        t_counts = [int(t) for t in args.t_counts.split(",") if t]
        rows += magic_cases(args.quick, repeats, [(SWEEP_QUBITS, t, False) for t in t_counts], pipelines)

    print()
    print(f"best of {repeats}; shots/s = shots / best sampling time; compile times are separate.")
    print(table(rows))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"info": info, "checks": checks, "rows": rows}, f, indent=1)
        print(f"wrote {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
