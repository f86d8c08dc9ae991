"""Every Pauli the trace writes is the Heisenberg image of the Pauli the circuit names.

Random circuits interleave Clifford gates (SPP included) with every mask-carrying operation. The image of
a Pauli P named after the Clifford prefix C is C^dagger P C; it is computed independently twice: with
stim's own tableau conjugation, and (for up to 4 qubits) densely from dense_reference's matrices.
"""

import numpy as np
import pytest
import stim

import dense_reference as ref
import quarvo
import random_circuits

MASKED = {"T_GATE", "MEASURE", "CONDITIONAL_PAULI", "PHASE_ROTATION", "EXP_VAL"}
CORRECTION = {"Z": "X", "X": "Z", "Y": "Z"}  # the Pauli a reset applies after outcome 1


def random_case(seed):
    """A circuit text from the shared generator, its width, and per mask-carrying operation
    (op type, [(letter, qubit)], extra sign, Clifford prefix as stim text lines)."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 9))
    budget = random_circuits.Budget(num_qubits=n, num_ops=int(rng.integers(0, 25)), max_measurements=10**6,
                                    noise=False, max_product_len=n)
    text = f"I {n - 1}\n" + random_circuits.random_circuit(seed, budget)  # fixes the circuit's width
    return n, text, expected_images(text)


def expected_images(text):
    """What each mask-carrying operation of the trace must hold, read from the reference's own parser."""
    prefix = []
    expected = []

    def emit(kind, terms, sign=False):
        expected.append((kind, terms, bool(sign), list(prefix)))

    for ins, line in zip(ref.parse_flat(text), [ln for ln in text.splitlines() if ln.strip()]):
        name, targets = ins.name, ins.targets
        qubits = [ref.qubit_of(t) for t in targets if not isinstance(t, (list, ref.SignedProduct))]
        pairs = list(zip(targets[::2], targets[1::2]))
        if ref.is_feedback(ins):
            emit("CONDITIONAL_PAULI", [(name[1], ref.qubit_of(targets[1]))])
        elif name in ref.CLIFFORD_1Q or name in ref.CLIFFORD_2Q or name in ("SPP", "SPP_DAG"):
            prefix.append(line)
        elif name in ("T", "T_DAG"):
            for q in qubits:
                emit("T_GATE", [("Z", q)])
        elif name in ref.ROTATIONS_1Q:
            for q in qubits:
                emit("PHASE_ROTATION", [(name[-1], q)])
        elif name == "U3":
            for q in qubits:
                for p in "ZYZ":
                    emit("PHASE_ROTATION", [(p, q)])
        elif name in ref.ROTATIONS_2Q:
            for a, b in pairs:
                emit("PHASE_ROTATION", [(name[-1], a), (name[-1], b)])
        elif name == "R_PAULI":
            emit("PHASE_ROTATION", targets[0])
        elif name in ("M", "MX", "MY"):
            for t in targets:
                emit("MEASURE", [(name[1:] or "Z", ref.qubit_of(t))], ref.is_inverted(t))
        elif name in ("MR", "MRX", "MRY", "R", "RX", "RY"):
            basis = name.lstrip("M")[1:] or "Z"
            for q in qubits:
                emit("MEASURE", [(basis, q)])
                emit("CONDITIONAL_PAULI", [(CORRECTION[basis], q)])
        elif name in ("MXX", "MYY", "MZZ"):
            for a, b in pairs:
                emit("MEASURE", [(name[1], ref.qubit_of(a)), (name[1], ref.qubit_of(b))],
                     ref.is_inverted(a) ^ ref.is_inverted(b))
        elif name == "MPAD":
            for t in targets:
                emit("MEASURE", [], ref.qubit_of(t) ^ ref.is_inverted(t))
        elif name == "MPP":
            for product in targets:
                emit("MEASURE", product)
        elif name == "EXP_VAL":
            for product in targets:
                emit("EXP_VAL", product)
    return expected


def stim_image(n, cliffords, terms, sign):
    circuit = stim.Circuit(f"I {n - 1}\n" + "\n".join(cliffords))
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
            u = ref.text_unitary("\n".join(cliffords), n)
            p = ref.signed_pauli_matrix("+" + "*".join(f"{l}{q}" for l, q in terms) if terms else "+I", n)
            image = (-1 if sign else 1) * u.conj().T @ p @ u
            np.testing.assert_allclose(ref.signed_pauli_matrix(op.pauli_string, n), image, atol=1e-9)
