"""Every Pauli the trace writes is the Heisenberg image of the Pauli the circuit names.

Random circuits interleave Clifford gates with every mask-carrying operation. The image of a Pauli P
named after the Clifford prefix C is C^dagger P C; it is computed independently twice: with stim's own
tableau conjugation, and (for up to 4 qubits) densely from gate_reference's matrices.
"""

import numpy as np
import pytest
import stim

import gate_reference as ref
import quarvo

MASKED = {"T_GATE", "MEASURE", "CONDITIONAL_PAULI", "PHASE_ROTATION", "EXP_VAL"}


def random_case(seed):
    """A circuit text and, per mask-carrying operation, (op type, [(letter, qubit)], extra sign, prefix)."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 9))
    lines = [f"I {n - 1}"]  # fixes the circuit's width
    cliffords = []  # (name, qubits) of the Clifford prefix so far
    expected = []
    measured = False

    def qubits(k):
        return [int(q) for q in rng.permutation(n)[:k]]

    def letter():
        return "XYZ"[int(rng.integers(3))]

    def angle():
        return round(float(rng.uniform(-2, 2)), 6)

    def emit(kind, terms, sign=False):
        expected.append((kind, terms, sign, list(cliffords)))

    kinds = ["C1", "C1", "C2", "C2", "T", "ROT", "U3", "RPP", "R_PAULI", "M", "MR", "R", "MPP", "MPP2", "EXP",
             "FEEDBACK"]
    for _ in range(int(rng.integers(0, 25))):
        kind = kinds[int(rng.integers(len(kinds)))]
        if kind == "C2" and n < 2 or kind in ("RPP", "MPP2") and n < 2:
            kind = "C1"
        if kind == "C1":
            name = ref.CLIFFORD_1Q[int(rng.integers(len(ref.CLIFFORD_1Q)))]
            (q,) = qubits(1)
            lines.append(f"{name} {q}")
            cliffords.append((name, [q]))
        elif kind == "C2":
            name = ref.CLIFFORD_2Q[int(rng.integers(len(ref.CLIFFORD_2Q)))]
            a, b = qubits(2)
            lines.append(f"{name} {a} {b}")
            cliffords.append((name, [a, b]))
        elif kind == "T":
            (q,) = qubits(1)
            name = "T" if rng.integers(2) else "T_DAG"
            lines.append(f"{name} {q}")
            emit("T_GATE", [("Z", q)])
        elif kind == "ROT":
            (q,) = qubits(1)
            p = letter()
            lines.append(f"R_{p}({angle()}) {q}")
            emit("PHASE_ROTATION", [(p, q)])
        elif kind == "U3":
            (q,) = qubits(1)
            lines.append(f"U3({angle()}, {angle()}, {angle()}) {q}")
            for p in "ZYZ":
                emit("PHASE_ROTATION", [(p, q)])
        elif kind == "RPP":
            a, b = qubits(2)
            p = letter()
            lines.append(f"R_{p}{p}({angle()}) {a} {b}")
            emit("PHASE_ROTATION", [(p, a), (p, b)])
        elif kind in ("R_PAULI", "MPP", "EXP"):
            terms = [(letter(), q) for q in qubits(int(rng.integers(1, n + 1)))]
            product = "*".join(f"{p}{q}" for p, q in terms)
            if kind == "R_PAULI":
                lines.append(f"R_PAULI({angle()}) {product}")
                emit("PHASE_ROTATION", terms)
            elif kind == "MPP":
                lines.append(f"MPP {product}")
                emit("MEASURE", terms)
                measured = True
            else:
                lines.append(f"EXP_VAL {product}")
                emit("EXP_VAL", terms)
        elif kind == "MPP2":
            a, b = qubits(2)
            p = letter()
            inv_a, inv_b = bool(rng.integers(2)), bool(rng.integers(2))
            lines.append(f"M{p}{p} {'!' * inv_a}{a} {'!' * inv_b}{b}")
            emit("MEASURE", [(p, a), (p, b)], inv_a ^ inv_b)
            measured = True
        elif kind == "M":
            (q,) = qubits(1)
            p = letter()
            inv = bool(rng.integers(2))
            lines.append(f"{ {'X': 'MX', 'Y': 'MY', 'Z': 'M'}[p]} {'!' * inv}{q}")
            emit("MEASURE", [(p, q)], inv)
            measured = True
        elif kind in ("MR", "R"):
            (q,) = qubits(1)
            p = letter()
            inv = kind == "MR" and bool(rng.integers(2))
            name = {"X": kind + "X", "Y": kind + "Y", "Z": kind}[p]
            lines.append(f"{name} {'!' * inv}{q}")
            emit("MEASURE", [(p, q)])
            emit("CONDITIONAL_PAULI", [("X" if p == "Z" else "Z", q)])
            measured = measured or kind == "MR"
        elif kind == "FEEDBACK" and measured:
            (q,) = qubits(1)
            gate = "CX" if rng.integers(2) else "CZ"
            lines.append(f"{gate} rec[-1] {q}")
            emit("CONDITIONAL_PAULI", [(gate[1], q)])
    return n, "\n".join(lines), expected


def stim_image(n, cliffords, terms, sign):
    circuit = stim.Circuit(f"I {n - 1}\n" + "\n".join(f"{name} {' '.join(map(str, qs))}" for name, qs in cliffords))
    pauli = stim.PauliString(n)
    for p, q in terms:
        pauli[q] = p
    image = stim.Tableau.from_circuit(circuit).inverse()(pauli)
    return -image if sign else image


def as_stim(text, n):
    """A mask text such as "-X0*Y3" as a stim.PauliString over n qubits."""
    pauli = stim.PauliString(n)
    if text[1:] != "I":
        for factor in text[1:].split("*"):
            pauli[int(factor[1:])] = factor[0]
    return -pauli if text[0] == "-" else pauli


@pytest.mark.parametrize("seed", range(150))
def test_masks_are_heisenberg_images(seed):
    n, text, expected = random_case(seed)
    h = quarvo.trace(quarvo.parse(text))
    got = [op for op in h if op.op_type.name in MASKED]
    assert [op.op_type.name for op in got] == [e[0] for e in expected], text
    for op, (kind, terms, sign, cliffords) in zip(got, expected):
        assert as_stim(op.pauli_string, n) == stim_image(n, cliffords, terms, sign), (text, kind, terms)
        if n <= 4:
            u = ref.circuit_unitary([(name, qs, ()) for name, qs in cliffords], n)
            p = ref.signed_pauli_matrix("+" + "*".join(f"{l}{q}" for l, q in terms) if terms else "+I", n)
            image = (-1 if sign else 1) * u.conj().T @ p @ u
            np.testing.assert_allclose(ref.signed_pauli_matrix(op.pauli_string, n), image, atol=1e-9)
