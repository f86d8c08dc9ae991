#!/usr/bin/env python3
"""Cultivation-class benchmark circuits: a T state checked inside a triangular (6.6.6) color code.

The circuit, built from first principles (no published circuit file is read):

1. Injection and encoding. One data qubit is prepared in |T> = T H |0>, the others in |0>; a CNOT
   encoder (logical fan-out from the injected qubit, then one fan-out per X-type plaquette from its pivot
   qubit, which was put in |+>) spreads it into the code, giving the logical T state.
2. Stabilizer rounds. Every plaquette has a Z ancilla (R, CX data->ancilla, M) and an X ancilla (RX,
   CX ancilla->data, MX); all Z checks are measured before the X checks, so they never interleave. The
   first round's outcomes are deterministic (+1, the encoder makes a code state with positive signs);
   later rounds are compared with the previous one.
3. Logical checks. The magic layer puts T on one side of the (bipartite) hexagonal lattice and T_DAG on the
   other; it maps the logical operator (X_L + Y_L)/sqrt2, whose +1 eigenstate is the logical T state, to
   X on every data qubit (up to stabilizers). A check is: magic layer / X^n parity on a check ancilla (RX,
   CX ancilla->every data qubit, MX) / inverse magic layer. Its outcome is a detector (0 without noise).
   Between the layers the state leaves the code space: the peak rank is the number of data qubits minus
   the number of Z checks (4 at d = 3, 10 at d = 5).
4. Final readout. A last magic layer and MX on every data qubit: the parity of all outcomes is the
   logical check value, emitted as observable 0 (0 without noise). Single X plaquettes are not
   deterministic after a magic layer, so the readout adds no further detectors.

Noise, as dense as in published cultivation circuits: the circuit is a sequence of ticks, and every tick
puts noise on every qubit: DEPOLARIZE2(p) after each CX, X_ERROR(p) (Z_ERROR for the X basis) after each
reset and before each measurement, DEPOLARIZE1(p) on every other qubit, idle ones included (at d = 3
about 500 noise sites, ~60 % of shots fault-free at p = 1e-3). ``idle_noise=False`` keeps the sparser
noise of earlier tables (noise only on the qubits a tick acts on), which flatters a sampler several-fold. Every detector is meant to
be post-selected (pass ``postselection_mask=[1] * num_detectors`` to ``quarvo.compile``).

``clifford_stand_in`` reads T as S and T_DAG as S_DAG: the same circuit with a logical |+i> state and a
Y-type check, deterministic under stim, used as the stim peer's circuit.

Which side takes T follows from the code: the side larger by 3 mod 4 (odd-weight Z logicals then pick up
the phase that makes the layer map (X_L + Y_L)/sqrt2 to X^n). ``check`` verifies the result: the code's
parameters, stim's detector error model of the stand-in, and noiseless quarvo shots with no detector or
observable ever set.

Usage: cultivation.py [--distance 3|5] [--noise P] [--clifford] [--check]
"""

from __future__ import annotations

import argparse
import itertools
import sys

import numpy as np


# ---------------------------------------------------------------------------------------------------------
# The code


def color_code(distance: int):
    """Triangular 6.6.6 color code: (data coordinates, plaquettes as lists of data indices).

    Points (a, b) of a triangular lattice with a, b >= 0 and a + b <= 3 (d - 1) / 2; those with
    (a - b) = 1 mod 3 are plaquette centres, the others data qubits; a plaquette holds its lattice
    neighbours."""
    if distance < 3 or distance % 2 == 0:
        raise ValueError("distance must be odd and at least 3")
    size = 3 * (distance - 1) // 2
    points = [(a, b) for b in range(size + 1) for a in range(size + 1 - b)]
    data = [p for p in points if (p[0] - p[1]) % 3 != 1]
    index = {p: i for i, p in enumerate(data)}
    plaquettes = []
    for a, b in points:
        if (a - b) % 3 != 1:
            continue
        neighbours = [(a + dx, b + dy) for dx, dy in _DIRECTIONS]
        plaquettes.append([index[q] for q in neighbours if q in index])
    return data, plaquettes


# A plaquette's neighbours by direction on the triangular lattice, and the order in which a round's check
# ancillas visit them. Every plaquette uses the same order (a translation-invariant schedule); the X
# ancilla follows the Z ancilla one step behind, and with this order every Z check commutes with every X
# check it overlaps (stim's detector error model of the stand-in checks it at d = 3 and 5).
_DIRECTIONS = [(1, 0), (0, 1), (-1, 1), (-1, 0), (0, -1), (1, -1)]
_VISIT_ORDER = (0, 1, 2, 5, 4, 3)


def round_schedule(distance: int, z_anc, x_anc) -> list[tuple[int, int]]:
    """The CX gates of one stabilizer round, in order: (data, Z ancilla) and (X ancilla, data) pairs,
    the X ancilla of each plaquette one direction behind its Z ancilla."""
    data, _ = color_code(distance)
    index = {p: i for i, p in enumerate(data)}
    size = 3 * (distance - 1) // 2
    centres = [(a, b) for b in range(size + 1) for a in range(size + 1 - b) if (a - b) % 3 == 1]
    pairs = []
    for step in range(len(_VISIT_ORDER) + 1):
        for i, (a, b) in enumerate(centres):
            if step < len(_VISIT_ORDER):
                dx, dy = _DIRECTIONS[_VISIT_ORDER[step]]
                if (a + dx, b + dy) in index:
                    pairs.append((index[(a + dx, b + dy)], z_anc[i]))
            if step > 0:
                dx, dy = _DIRECTIONS[_VISIT_ORDER[step - 1]]
                if (a + dx, b + dy) in index:
                    pairs.append((x_anc[i], index[(a + dx, b + dy)]))
    return pairs


def _row_reduce(rows: np.ndarray):
    """Reduced row echelon form over GF(2): (reduced rows, pivot column of each row)."""
    m = rows.copy() % 2
    pivots = []
    r = 0
    for c in range(m.shape[1]):
        hit = [i for i in range(r, m.shape[0]) if m[i, c]]
        if not hit:
            continue
        m[[r, hit[0]]] = m[[hit[0], r]]
        for i in range(m.shape[0]):
            if i != r and m[i, c]:
                m[i] ^= m[r]
        pivots.append(c)
        r += 1
        if r == m.shape[0]:
            break
    return m[:r], pivots


def check_code(distance: int) -> None:
    """Raises unless the plaquettes define a [[n, 1, distance]] self-dual CSS code."""
    data, plaquettes = color_code(distance)
    n = len(data)
    h = np.zeros((len(plaquettes), n), dtype=np.uint8)
    for i, plaq in enumerate(plaquettes):
        h[i, plaq] = 1
    if any((h[i] & h[j]).sum() % 2 for i in range(len(h)) for j in range(len(h))):
        raise AssertionError("plaquettes overlap on an odd number of qubits")
    reduced, _ = _row_reduce(h)
    if n - 2 * len(reduced) != 1:
        raise AssertionError("code does not encode one qubit")
    # Lowest weight of a Z-type logical: a vector in ker(H) outside rowspace(H).
    rank = len(reduced)
    for w in range(1, distance):
        for support in itertools.combinations(range(n), w):
            v = np.zeros(n, dtype=np.uint8)
            v[list(support)] = 1
            if (h @ v % 2).any():
                continue
            if len(_row_reduce(np.vstack([h, v]))[0]) > rank:
                raise AssertionError(f"logical operator of weight {w} < {distance}")


# ---------------------------------------------------------------------------------------------------------
# The circuit


class _Builder:
    """Emits the circuit tick by tick. With `idle_noise` (the default, as in published cultivation
    circuits) every tick ends with noise on every qubit: DEPOLARIZE2(p) on the pairs of its two-qubit
    gates, X_ERROR / Z_ERROR(p) on the qubits it resets or measures, DEPOLARIZE1(p) on all others, idle
    ones included. Without it, noise follows only the gates, resets and measurements themselves."""

    def __init__(self, p: float, num_qubits: int, idle_noise: bool = True):
        self.p = p
        self.num_qubits = num_qubits
        self.idle_noise = idle_noise
        self.lines: list[str] = []
        self.num_measurements = 0

    def _noise(self, name: str, qubits) -> None:
        qubits = list(qubits)
        if self.p > 0 and qubits:
            self.lines.append(f"{name}({self.p}) " + " ".join(map(str, qubits)))

    def _end_tick(self, busy) -> None:
        """Depolarises the qubits this tick left without noise (all of them with idle noise)."""
        if self.idle_noise:
            busy = set(busy)
            self._noise("DEPOLARIZE1", [q for q in range(self.num_qubits) if q not in busy])
        self.lines.append("TICK")

    def tick(self, *, gates=(), resets=(), measures=(), cx=()) -> list[int]:
        """One tick on disjoint qubits: `gates` and `resets` / `measures` are (name or basis, qubits)
        pairs, `cx` a list of (control, target) pairs. Returns the record indices of the measured
        qubits, in the order given."""
        busy: list[int] = []
        records: list[int] = []
        for basis, qubits in measures:
            qubits = list(qubits)
            self._noise("X_ERROR" if basis == "Z" else "Z_ERROR", qubits)
            self.lines.append(("M" if basis == "Z" else "MX") + " " + " ".join(map(str, qubits)))
            records += range(self.num_measurements, self.num_measurements + len(qubits))
            self.num_measurements += len(qubits)
            busy += qubits
        for basis, qubits in resets:
            qubits = list(qubits)
            self.lines.append(("R" if basis == "Z" else "RX") + " " + " ".join(map(str, qubits)))
            self._noise("X_ERROR" if basis == "Z" else "Z_ERROR", qubits)
            busy += qubits
        for name, qubits in gates:
            self.lines.append(f"{name} " + " ".join(map(str, qubits)))
            if not self.idle_noise:
                self._noise("DEPOLARIZE1", qubits)
        if cx:
            flat = [q for pair in cx for q in pair]
            self.lines.append("CX " + " ".join(map(str, flat)))
            self._noise("DEPOLARIZE2", flat)
            busy += flat
        self._end_tick(busy)
        return records

    def gate(self, name: str, qubits) -> None:
        self.tick(gates=[(name, qubits)])

    def reset(self, basis: str, qubits) -> None:
        self.tick(resets=[(basis, qubits)])

    def measure(self, basis: str, qubits) -> list[int]:
        """Measures qubits; returns their absolute record indices."""
        return self.tick(measures=[(basis, qubits)])

    @staticmethod
    def pack(pairs) -> list[list[tuple[int, int]]]:
        """CX gates in the given order, packed greedily into layers that keep each qubit's gate order."""
        layers: list[list[tuple[int, int]]] = []
        depth: dict[int, int] = {}
        for c, t in pairs:
            layer = max(depth.get(c, 0), depth.get(t, 0))
            if layer == len(layers):
                layers.append([])
            layers[layer].append((c, t))
            depth[c] = depth[t] = layer + 1
        return layers

    def cx_layers(self, pairs) -> None:
        for layer in self.pack(pairs):
            self.tick(cx=layer)

    def detector(self, records) -> None:
        refs = " ".join(f"rec[{r - self.num_measurements}]" for r in records)
        self.lines.append(f"DETECTOR {refs}")

    def observable(self, records) -> None:
        refs = " ".join(f"rec[{r - self.num_measurements}]" for r in records)
        self.lines.append(f"OBSERVABLE_INCLUDE(0) {refs}")


def cultivation_circuit(distance: int, p: float = 1e-3, checks: int | None = None,
                        clifford: bool = False, idle_noise: bool = True, noiseless_end: bool = False) -> str:
    """Stim-format text of the distance-`distance` cultivation-class circuit (see the module docstring).

    `checks` logical H_XY checks (default: distance - 1), each followed by a stabilizer round; with
    `clifford` T reads as S and T_DAG as S_DAG (the stim stand-in); `idle_noise=False` gives the sparser
    noise of earlier benchmark tables (noise only after gates, resets and measurements). `noiseless_end`
    stops the noise after the last logical check: the last stabilizer round and the readout are then the
    perfect final check of published cultivation circuits, and the observable fails only on a wrong logical
    state that every check missed (with a noisy end, one readout fault flips it)."""
    if checks is None:
        checks = distance - 1
    t_gate, t_dag = ("S", "S_DAG") if clifford else ("T", "T_DAG")
    data, plaquettes = color_code(distance)
    n = len(data)
    z_anc = [n + i for i in range(len(plaquettes))]
    x_anc = [n + len(plaquettes) + i for i in range(len(plaquettes))]
    check_anc = n + 2 * len(plaquettes)
    b = _Builder(p, check_anc + 1, idle_noise)
    for i, (x, y) in enumerate(data):
        b.lines.append(f"QUBIT_COORDS({x + 0.5 * y}, {y * 0.866}) {i}")

    # Encoder: pivots of the X checks in reduced form, a logical X avoiding every pivot, and an injection
    # qubit on that logical's support.
    h = np.zeros((len(plaquettes), n), dtype=np.uint8)
    for i, plaq in enumerate(plaquettes):
        h[i, plaq] = 1
    rows, pivots = _row_reduce(h)
    logical = np.ones(n, dtype=np.uint8)
    for row, piv in zip(rows, pivots):
        if logical[piv]:
            logical ^= row
    support = [int(q) for q in np.flatnonzero(logical)]
    inject = support[0]

    b.reset("Z", range(n))
    b.tick(gates=[("H", [inject] + [q for q in pivots if q != inject])])
    b.gate(t_gate, [inject])
    encoder = [(inject, q) for q in support[1:]]
    for row, piv in zip(rows, pivots):
        encoder += [(piv, int(q)) for q in np.flatnonzero(row) if q != piv]
    b.cx_layers(encoder)

    previous: dict[tuple[str, int], int] = {}
    ancilla_resets = [("Z", z_anc), ("X", x_anc)]

    def stabilizer_round(reset_done: bool) -> None:
        """Z and X checks of every plaquette in one pass (`round_schedule`)."""
        if not reset_done:
            b.tick(resets=ancilla_resets)
        b.cx_layers(round_schedule(distance, z_anc, x_anc))
        recs = b.tick(measures=[("Z", z_anc), ("X", x_anc)])
        zrec, xrec = recs[:len(z_anc)], recs[len(z_anc):]
        for basis, recs in (("Z", zrec), ("X", xrec)):
            for i, r in enumerate(recs):
                prev = previous.get((basis, i))
                b.detector([r] if prev is None else [r, prev])
                previous[(basis, i)] = r

    # The hexagonal lattice is bipartite; the check layer puts T on one side and T_DAG on the other, so that
    # it acts on every plaquette (4 or 6 qubits, half on each side) with phases that cancel. The side
    # taking T is the one larger by 3 mod 4: then the layer turns the logical (X_L + Y_L)/sqrt2 of the
    # injected T state into X^n (up to stabilizers) and the check is deterministic.
    side_a = [i for i, (x, y) in enumerate(data) if (x - y) % 3 == 0]
    side_b = [i for i, (x, y) in enumerate(data) if (x - y) % 3 == 2]
    t_side, dag_side = (side_a, side_b) if (len(side_a) - len(side_b)) % 4 == 3 else (side_b, side_a)

    def magic_layer(forward: bool) -> list[tuple[str, list[int]]]:
        return [(t_gate if forward else t_dag, t_side), (t_dag if forward else t_gate, dag_side)]

    def logical_check() -> list[int]:
        """Magic layer, X^n parity on the check ancilla, inverse magic layer; the next round's ancilla
        resets share the last tick."""
        b.tick(gates=magic_layer(True), resets=[("X", [check_anc])])
        b.cx_layers([(check_anc, q) for q in range(n)])
        return b.tick(gates=magic_layer(False), measures=[("X", [check_anc])], resets=ancilla_resets)

    stabilizer_round(reset_done=False)
    for _ in range(checks):
        b.detector(logical_check())
        if noiseless_end and _ == checks - 1:
            b.p = 0.0
        stabilizer_round(reset_done=True)
    b.tick(gates=magic_layer(True))
    final = b.measure("X", range(n))
    b.observable(final)
    return "\n".join(b.lines) + "\n"


def clifford_stand_in(text: str) -> str:
    """The circuit with T read as S and T_DAG as S_DAG."""
    out = []
    for line in text.splitlines():
        head, _, rest = line.partition(" ")
        head = {"T": "S", "T_DAG": "S_DAG"}.get(head, head)
        out.append(f"{head} {rest}" if rest else head)
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------------------------------------
# Checks


def check(distance: int, shots: int = 2000) -> dict:
    """Checks the code, the stim stand-in and noiseless quarvo shots; returns a summary."""
    import quarvo
    import stim

    check_code(distance)
    text = cultivation_circuit(distance)
    noiseless = cultivation_circuit(distance, p=0)
    stand_in = stim.Circuit(clifford_stand_in(text))
    stand_in.detector_error_model()  # raises on a non-deterministic detector or observable
    ref = stim.Circuit(clifford_stand_in(noiseless)).compile_detector_sampler().sample(
        64, append_observables=True)
    if ref.any():
        raise AssertionError("stim stand-in fires a detector or observable without noise")
    program = quarvo.compile(noiseless)
    batch = quarvo.sample(program, shots, seed=1)
    if np.asarray(batch.detectors).any() or np.asarray(batch.observables).any():
        raise AssertionError("noiseless quarvo shots fire a detector or the observable")
    noisy = quarvo.compile(text, postselection_mask=[1] * stand_in.num_detectors)
    return {"distance": distance, "qubits": noisy.num_qubits, "instructions": noisy.num_instructions,
            "peak_rank": noisy.peak_rank, "detectors": noisy.num_detectors,
            "lines": len(text.splitlines())}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--distance", type=int, default=3)
    parser.add_argument("--noise", type=float, default=1e-3)
    parser.add_argument("--check", action="store_true", help="verify determinism and print a summary")
    parser.add_argument("--clifford", action="store_true", help="print the stim stand-in")
    args = parser.parse_args(argv)
    if args.check:
        print(check(args.distance))
        return 0
    sys.stdout.write(cultivation_circuit(args.distance, args.noise, clifford=args.clifford))
    return 0


if __name__ == "__main__":
    sys.exit(main())
