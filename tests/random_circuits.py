"""The random-circuit generator of the Python tests: flat circuit text over every gate family.

With the default budget the circuits stay small enough for the exact branch enumeration of
`dense_reference` (a bounded number of measurements and noise channels, few qubits); other budgets drop
families or lift the bounds for tests that only trace or lower the circuits.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from dense_reference import CLIFFORD_1Q, CLIFFORD_2Q


@dataclasses.dataclass
class Budget:
    num_qubits: int = 4
    num_ops: int = 14
    max_measurements: int = 5
    max_noise: int = 3
    noise: bool = True
    feedback: bool = True
    resets: bool = True
    exp_vals: bool = True
    annotations: bool = True
    spp: bool = True               # SPP / SPP_DAG with inverted terms
    max_product_len: int = 3       # terms of MPP, R_PAULI, SPP and EXP_VAL products
    hadamard_layer: bool = False   # start with H on every qubit, away from the trivial frame
    clifford: bool = False         # Clifford gates, Pauli measurements, noise and records only (no probes)


def _angle(rng) -> float:
    return round(float(rng.uniform(-2, 2)), 6)


def _product(rng, n: int, max_len: int = 3, inversions: bool = False) -> str:
    size = int(rng.integers(1, min(max_len, n) + 1))
    qubits = rng.choice(n, size=size, replace=False)
    inv = (lambda: "!" if rng.random() < 0.3 else "") if inversions else (lambda: "")
    return "*".join(f"{inv()}{'XYZ'[int(rng.integers(3))]}{int(q)}" for q in qubits)


def random_circuit(seed: int, budget: Budget | None = None) -> str:
    """Returns circuit text that uses (a random selection of) every gate family."""
    b = budget or Budget()
    rng = np.random.default_rng(seed)
    n = b.num_qubits
    lines: list[str] = [f"H {' '.join(map(str, range(n)))}"] if b.hadamard_layer else []
    records = 0
    noise = 0
    observables = 0

    def q():
        return int(rng.integers(n))

    def pair():
        a, c = rng.choice(n, size=2, replace=False)
        return int(a), int(c)

    def inv():
        return "!" if rng.random() < 0.3 else ""

    kinds = ["c1", "c2", "t", "rot", "u3", "rot2", "rpauli", "meas", "mpp", "mxx", "mpad", "mr", "reset",
             "feedback", "noise1", "noise2", "expval", "detector", "observable", "spp"]
    weights = np.array([5, 5, 3, 3, 1, 2, 2, 2, 1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 1, 2], dtype=float)
    if not b.spp:
        weights[-1] = 0
    if b.clifford:
        for name in ("t", "rot", "u3", "rot2", "rpauli", "expval", "spp"):
            weights[kinds.index(name)] = 0
    # What a kind falls back to when its budget is spent.
    no_noise, no_feedback = ("c1", "c2") if b.clifford else ("t", "rot")
    for _ in range(b.num_ops):
        kind = rng.choice(kinds, p=weights / weights.sum())
        if kind in ("meas", "mpp", "mxx", "mpad", "mr") and records >= b.max_measurements:
            kind = "c1"
        if kind in ("noise1", "noise2") and (not b.noise or noise >= b.max_noise):
            kind = no_noise
        if kind == "reset" and (not b.resets or records >= b.max_measurements):
            kind = "c2"
        if kind == "feedback" and (not b.feedback or records == 0):
            kind = no_feedback
        if kind in ("detector", "observable") and (not b.annotations or records == 0):
            kind = "c1"
        if kind == "expval" and not b.exp_vals:
            kind = "c2"
        if n < 2 and kind in ("c2", "rot2", "mxx", "noise2"):
            kind = "c1"

        if kind == "c1":
            lines.append(f"{rng.choice(CLIFFORD_1Q)} {q()}")
        elif kind == "c2":
            a, c = pair()
            lines.append(f"{rng.choice(CLIFFORD_2Q)} {a} {c}")
        elif kind == "t":
            lines.append(f"{rng.choice(['T', 'T_DAG'])} {q()}")
        elif kind == "rot":
            lines.append(f"{rng.choice(['R_X', 'R_Y', 'R_Z'])}({_angle(rng)}) {q()}")
        elif kind == "u3":
            lines.append(f"U3({_angle(rng)}, {_angle(rng)}, {_angle(rng)}) {q()}")
        elif kind == "rot2":
            a, c = pair()
            lines.append(f"{rng.choice(['R_XX', 'R_YY', 'R_ZZ'])}({_angle(rng)}) {a} {c}")
        elif kind == "rpauli":
            lines.append(f"R_PAULI({_angle(rng)}) {_product(rng, n, b.max_product_len)}")
        elif kind == "meas":
            p = f"({round(float(rng.uniform(0, 0.2)), 4)})" if b.noise and rng.random() < 0.3 else ""
            lines.append(f"{rng.choice(['M', 'MX', 'MY'])}{p} {inv()}{q()}")
            records += 1
        elif kind == "mpp":
            lines.append(f"MPP {_product(rng, n, b.max_product_len)}")
            records += 1
        elif kind == "mxx":
            a, c = pair()
            lines.append(f"{rng.choice(['MXX', 'MYY', 'MZZ'])} {inv()}{a} {c}")
            records += 1
        elif kind == "mpad":
            lines.append(f"MPAD {inv()}{int(rng.integers(2))}")
            records += 1
        elif kind == "mr":
            lines.append(f"{rng.choice(['MR', 'MRX', 'MRY'])} {inv()}{q()}")
            records += 1
        elif kind == "reset":
            lines.append(f"{rng.choice(['R', 'RX', 'RY'])} {q()}")
        elif kind == "feedback":
            k = int(rng.integers(1, records + 1))
            lines.append(f"{rng.choice(['CX', 'CZ'])} rec[-{k}] {q()}")
        elif kind == "noise1":
            p = round(float(rng.uniform(0.02, 0.3)), 4)
            gate = rng.choice(["X_ERROR", "Y_ERROR", "Z_ERROR", "DEPOLARIZE1", "PAULI_CHANNEL_1"])
            if gate == "PAULI_CHANNEL_1":
                px, py, pz = (round(float(v), 4) for v in rng.uniform(0, 0.1, size=3))
                lines.append(f"PAULI_CHANNEL_1({px}, {py}, {pz}) {q()}")
            else:
                lines.append(f"{gate}({p}) {q()}")
            noise += 1
        elif kind == "noise2":
            a, c = pair()
            if rng.random() < 0.5:
                lines.append(f"DEPOLARIZE2({round(float(rng.uniform(0.05, 0.3)), 4)}) {a} {c}")
            else:
                probs = rng.uniform(0, 0.02, size=15) * (rng.random(15) < 0.5)
                lines.append(f"PAULI_CHANNEL_2({', '.join(str(round(float(v), 4)) for v in probs)}) {a} {c}")
            noise += 1
        elif kind == "expval":
            lines.append(f"EXP_VAL {_product(rng, n, b.max_product_len)}")
        elif kind == "detector":
            ks = sorted(set(int(rng.integers(1, records + 1)) for _ in range(int(rng.integers(1, 3)))))
            lines.append("DETECTOR " + " ".join(f"rec[-{k}]" for k in ks))
        elif kind == "spp":
            products = " ".join(_product(rng, n, b.max_product_len, inversions=True)
                                for _ in range(int(rng.integers(1, 3))))
            lines.append(f"{rng.choice(['SPP', 'SPP_DAG'])} {products}")
        elif kind == "observable":
            k = int(rng.integers(1, records + 1))
            index = int(rng.integers(0, observables + 1))
            observables = max(observables, index + 1)
            lines.append(f"OBSERVABLE_INCLUDE({index}) rec[-{k}]")
    if records == 0:
        lines.append(f"M {q()}")
    return "\n".join(lines) + "\n"


# Hand-written circuits that give the HIR optimisation passes work: T and rotation pairs on equal masks
# across commuting measurements, feedback and noise (which fuse), the same pairs blocked by anticommuting
# measurements, noise and probes (which must not fuse), and measurements that can move left across T gates
# but not across operations that read or flip their records.
PASS_WORK_CIRCUITS = (
    "H 0 1\nT 0\nM 1\nT 0\nH 0\nM 0\nDETECTOR rec[-1]\n",
    "H 0\nT 0\nZ_ERROR(0.2) 0\nT 0\nH 0\nM 0\n",
    "H 0\nT 0\nX_ERROR(0.2) 0\nT 0\nDEPOLARIZE1(0.1) 1\nH 0\nM 0\n",
    "H 0 1\nT 0\nCX 0 1\nDEPOLARIZE2(0.1) 0 1\nCX 0 1\nT 0\nH 0\nM 0 1\n",
    "H 0\nT 0\nX_ERROR(0.2) 0\nT 0\nS 0\nT 0\nH 0\nM 0\nEXP_VAL Y0\n",
    "H 0 1\nR_X(0.1) 0\nM 1\nCX rec[-1] 0\nR_X(0.4) 0\nT 0\nH 0\nM 0 1\n",
    "H 0\nR_Z(0.3) 0\nR_Z(1.45) 0\nH 0\nT_DAG 0\nH 0\nT_DAG 0\nMY 0\n",
    "H 0\nT 0\nMX 0\nT 0\nH 0\nM 0\n",
    "H 0\nT 0\nEXP_VAL Z1\nT 0\nEXP_VAL X0\nM 0\n",
    "H 0 2\nT 0\nM 1\nDETECTOR rec[-1]\nCX rec[-1] 2\nT 2\nM 2\nM(0.1) 0\nDETECTOR rec[-1] rec[-2]\n"
    "OBSERVABLE_INCLUDE(0) rec[-3]\nEXP_VAL X0\n",
    "H 0 1\nT 0\nT 1\nMR 1\nT 0\nH 0\nDEPOLARIZE1(0.1) 0\nM 0\nDETECTOR rec[-1]\nT 1\nMX 1\n",
    "H 0 1 2\nT 0 1 2\nCZ 0 1\nT_DAG 0\nM 0 1 2\nT 2\nH 2\nM 2\n",
    "H 0 1\nR_ZZ(0.3) 0 1\nPAULI_CHANNEL_2(0, 0, 0.1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.1) 0 1\n"
    "R_ZZ(0.2) 0 1\nMXX 0 1\nR_ZZ(0.25) 0 1\nM 0 1\n",
    "H 0\nS 0\nT 0\nT 0\nT 0\nT 0\nT 0\nM(0.05) 0\nMPP X0*Z1\nT 1\nT_DAG 1\nCZ rec[-1] 1\nMY 1\n",
    # A rotation on a fresh qubit at rank 6, where EXPAND_ROT starts to pay; every X measurement after the
    # CX fan-in anticommutes with it, so none runs ahead of it.
    "H 0 1 2 3 4 5\nT 0 1 2 3 4 5\nCX 0 1 2 3 4 5\nH 0 1 2 3 4 5\nT 0 1 2 3 4 5\nH 6\nR_Z(0.7) 6\n"
    "CX 0 6 1 6 2 6 3 6 4 6 5 6\nMX 0 1 2 3 4 5\nM 6\n",
)


def fusion_circuit(seed: int) -> str:
    """Returns circuit text shaped to give the bytecode fusion passes work.

    Qubits are first brought into superposition by a T-like gate (expand-then-T / T_DAG / rotation), then
    blocks follow: runs of single-qubit gates on one qubit, two-qubit tiles, Pauli-product rotations over
    several active qubits (fan-in and fan-out localisation), noise on several qubits at once (adjacent
    noise sites), and X-basis measurements of qubits below the top active axis (swap-then-measure). The
    measurement and noise budgets stay within reach of the exact reference.
    """
    rng = np.random.default_rng(seed)
    n = 3 + seed % 2
    lines: list[str] = []
    records = 0
    noise = 0

    def angle() -> float:
        return round(float(rng.uniform(0.05, 0.95)) * (1 if rng.random() < 0.5 else -1), 6)

    for q in range(n):
        kind = rng.choice(["T", "T_DAG", "R_Z", "R_X"])
        if kind == "R_X":
            lines.append(f"R_X({angle()}) {q}")
        else:
            lines.append(f"H {q}")
            lines.append(f"R_Z({angle()}) {q}" if kind == "R_Z" else f"{kind} {q}")

    single = ["H", "S", "S_DAG", "T", "T_DAG", "SQRT_X", "R_Z", "R_X"]
    for _ in range(int(rng.integers(4, 8))):
        block = rng.choice(["single", "single", "tile", "tile", "fan", "noise", "measure"])
        if block == "single":
            q = int(rng.integers(n))
            for _ in range(int(rng.integers(3, 7))):
                g = rng.choice(single)
                lines.append(f"{g}({angle()}) {q}" if g in ("R_Z", "R_X") else f"{g} {q}")
        elif block == "tile":
            a, b = (int(v) for v in rng.choice(n, size=2, replace=False))
            for _ in range(int(rng.integers(3, 7))):
                g = rng.choice(["CX", "CX_REV", "CZ", "SWAP", "T", "H", "R_ZZ", "R_Z"])
                if g == "CX_REV":
                    lines.append(f"CX {b} {a}")
                elif g in ("CX", "CZ", "SWAP"):
                    lines.append(f"{g} {a} {b}")
                elif g == "R_ZZ":
                    lines.append(f"R_ZZ({angle()}) {a} {b}")
                elif g == "R_Z":
                    lines.append(f"R_Z({angle()}) {rng.choice([a, b])}")
                else:
                    lines.append(f"{g} {rng.choice([a, b])}")
        elif block == "fan":
            size = int(rng.integers(3, n + 1))
            qubits = sorted(int(v) for v in rng.choice(n, size=size, replace=False))
            letters = rng.choice(["Z", "X"], size=size) if rng.random() < 0.5 else ["Z"] * size
            lines.append(f"R_PAULI({angle()}) " + "*".join(f"{p}{q}" for p, q in zip(letters, qubits)))
            # Y rotations anticommute with every later measurement, which keeps the fan's qubits active.
            lines += [f"R_Y({angle()}) {q}" for q in qubits if rng.random() < 0.7]
        elif block == "noise" and noise < 2:
            qubits = sorted(int(v) for v in rng.choice(n, size=int(rng.integers(2, 4)), replace=False))
            p = round(float(rng.uniform(0.03, 0.2)), 4)
            gate = rng.choice(["X_ERROR", "Z_ERROR", "DEPOLARIZE1"])
            lines.append(f"{gate}({p}) " + " ".join(str(q) for q in qubits))
            noise += 1
        elif block == "measure" and records < 2:
            lines.append(f"{rng.choice(['MX', 'MY', 'M'])} {int(rng.integers(n))}")
            records += 1
    lines.append("MX " + " ".join(str(q) for q in range(n - 1)))
    lines.append(f"M {n - 1}")
    lines.append(f"DETECTOR rec[-1] rec[-2]")
    lines.append(f"OBSERVABLE_INCLUDE(0) rec[-{n}]")
    lines.append(f"EXP_VAL X0*Z{n - 1}")
    return "\n".join(lines) + "\n"


def deferral_circuit(seed: int) -> str:
    """Returns circuit text whose lowered form has long runs of array CNOTs and T/T_DAG turns at rank 6.

    Six qubits are brought into superposition and turned, then CX and T/T_DAG gates in random order (with
    single-qubit noise and a conditional Pauli in between), X measurements of two qubits, more gates and X
    measurements of all (so that the turns show) with a detector: what the sampling loop gathers and
    applies in one pass.
    """
    rng = np.random.default_rng(seed)
    n = 6
    lines = [f"H {' '.join(map(str, range(n)))}", f"T {' '.join(map(str, range(n)))}"]

    def block(length: int) -> None:
        for _ in range(length):
            a, b = (int(v) for v in rng.choice(n, size=2, replace=False))
            g = rng.choice(["CX", "CX", "CX", "T", "T", "T_DAG", "S", "SWAP", "noise"])
            if g in ("CX", "SWAP"):
                lines.append(f"{g} {a} {b}")
            elif g == "noise":
                lines.append(f"X_ERROR(0.05) {a}" if rng.random() < 0.5 else f"Z_ERROR(0.05) {a}")
            else:
                lines.append(f"{g} {a}")

    block(40)
    lines.append("MX 0 1")
    lines.append("CZ rec[-1] 2")
    block(12)
    lines.append(f"MX {' '.join(map(str, range(n)))}")
    lines.append("DETECTOR rec[-1] rec[-2]")
    return "\n".join(lines) + "\n"


def late_check_circuits() -> list[tuple[str, tuple[int, ...]]]:
    """Returns (circuit text, post-selection mask) pairs whose post-selected detectors are written after
    later work but read records taken earlier (a measurement with readout noise, one after an X error, one
    midway), so that a sampler running each check as soon as its records are complete moves it across
    array work, active measurements and the long gathered runs of deferral_circuit."""
    small = ("H 0 1 2\nT 0 1 2\nCX 0 1\nDEPOLARIZE1(0.1) 0 1 2\nM(0.05) 1\nX_ERROR(0.2) 2\nM 2\nH 0\nT 0\n"
             "CX 0 2\nH 2\nT 2\nMX 0\nM 2\nDETECTOR rec[-4]\nDETECTOR rec[-3]\nDETECTOR rec[-2] rec[-1]\n"
             "OBSERVABLE_INCLUDE(0) rec[-1]\n")
    head, rest = deferral_circuit(7).split("\n", 2)[:2], deferral_circuit(7).split("\n", 2)[2]
    deep = "\n".join(head) + "\nX_ERROR(0.1) 6\nM 6\n" + rest + "DETECTOR rec[-9]\n"
    return [(small, (1, 0, 1)), (deep, (1, 1))]


def group_circuit(seed: int, part_sizes: tuple[int, ...] = (2, 2, 2), ops_per_part: int = 10,
                  noise: bool = True) -> str:
    """Returns circuit text made of independent parts on disjoint qubits, their gates interleaved at random,
    so that the active axes fall into several groups at once (see bytecode/active_group_pass.h).

    Each part prepares and turns all its qubits (H, T), then gates them (H, T, T_DAG, S, CX), measures one in Z or X mid-way and
    resets it (the group then shrinks, and a part measured out starts a new group later), may apply
    feedback from its own record, and ends measured in X and Z with a detector and an observable of its
    own. Depending on the seed the circuit ends with an EXP_VAL over a product of two parts' qubits (their
    axes then share one array from the start) or a late CX coupling two parts, and with a few noise
    channels.
    """
    rng = np.random.default_rng(seed)
    offsets = np.cumsum((0,) + part_sizes)
    streams: list[list[str]] = []
    for j, size in enumerate(part_sizes):
        qs = [int(offsets[j] + i) for i in range(size)]
        ops = [f"H {' '.join(map(str, qs))}", f"T {' '.join(map(str, qs))}"]
        for step in range(ops_per_part):
            g = rng.choice(["T", "T", "T_DAG", "S", "CX", "CX", "H"])
            if step == ops_per_part // 2:
                q = qs[int(rng.integers(size))]
                ops += [f"{'MX' if rng.random() < 0.5 else 'M'} {q}", f"R {q}", f"H {q}", f"T {q}"]
                if rng.random() < 0.5:
                    ops.append(f"CZ rec[-1] {qs[int(rng.integers(size))]}")
            elif g == "CX" and size > 1:
                a, c = rng.choice(qs, size=2, replace=False)
                ops.append(f"CX {a} {c}")
            else:
                ops.append(f"{g} {qs[int(rng.integers(size))]}")
            if noise and rng.random() < 0.04:
                ops.append(f"X_ERROR(0.05) {qs[int(rng.integers(size))]}")
        streams.append(ops)
    lines: list[str] = []
    cursors = [0] * len(streams)
    while any(c < len(s) for c, s in zip(cursors, streams)):
        live = [j for j, s in enumerate(streams) if cursors[j] < len(s)]
        j = live[int(rng.integers(len(live)))]
        lines.append(streams[j][cursors[j]])
        cursors[j] += 1
    if len(part_sizes) > 1 and seed % 3 == 1:
        lines.append(f"CX {int(offsets[0])} {int(offsets[1])}")
        lines.append(f"T {int(offsets[1])}")
    if len(part_sizes) > 1 and seed % 3 == 2:
        lines.append(f"EXP_VAL X{int(offsets[0])}*Y{int(offsets[1])}")
    for j, size in enumerate(part_sizes):
        qs = [int(offsets[j] + i) for i in range(size)]
        lines.append(f"H {qs[0]}")
        lines.append(f"M {' '.join(map(str, qs))}")
        lines.append(f"DETECTOR rec[-1] rec[-{size}]" if size > 1 else "DETECTOR rec[-1]")
        lines.append(f"OBSERVABLE_INCLUDE({j}) rec[-1]")
    return "\n".join(lines) + "\n"
