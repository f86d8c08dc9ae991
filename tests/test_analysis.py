"""Dense statevectors, exact basis-state probabilities and exact record probabilities.

References: `dense_reference`'s gate unitaries applied to a statevector for unitary circuits over every gate
family, the stim package for wide Clifford circuits, and `dense_reference` for the distribution of
measurement records.
"""

from __future__ import annotations

import itertools
import math

import numpy as np
import pytest
import stim

import dense_reference
import quarvo
import random_circuits
from quarvo import _quarvo_core as core

def reference_state(text: str, n: int) -> np.ndarray:
    """Final state of a unitary circuit from |0...0> (EXP_VAL probes ignored); qubit q is bit q."""
    psi = np.zeros(1 << n, dtype=complex)
    psi[0] = 1
    for ins in dense_reference.parse_flat(text):
        unitaries = dense_reference.instruction_unitaries(ins, n)
        if unitaries is None and ins.name != "EXP_VAL":
            raise ValueError(ins.name)
        for u in unitaries or ():
            psi = u @ psi
    return psi


def unitary_circuit(seed: int, n: int) -> str:
    budget = random_circuits.Budget(num_qubits=n, num_ops=12 + 2 * n, max_measurements=0, noise=False,
                                    feedback=False, resets=False, annotations=False, exp_vals=True)
    lines = random_circuits.random_circuit(seed, budget).splitlines()
    return "\n".join(ln for ln in lines if not ln.startswith("M ")) + "\n"


def all_indices(n: int) -> list[int]:
    return list(range(1 << n))


@pytest.mark.parametrize("seed", range(24))
def test_basis_probabilities_equal_the_dense_reference(seed):
    n = 2 + seed % 9
    text = unitary_circuit(seed, n)
    program = quarvo.compile(text)
    want = np.abs(reference_state(text, program.num_qubits)) ** 2
    got = quarvo.basis_probabilities(program, all_indices(program.num_qubits))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12, err_msg=text)
    assert abs(got.sum() - 1) < 1e-12

    # The dense statevector agrees up to a global phase, within its single-precision Clifford matrix.
    state = quarvo.State(peak_rank=program.peak_rank, num_measurements=0, num_exp_vals=program.num_exp_vals)
    quarvo.execute(program, state)
    v = quarvo.get_statevector(program, state)
    assert v.dtype == np.complex128 and v.shape == (1 << program.num_qubits,)
    np.testing.assert_allclose(np.abs(v) ** 2, got, atol=1e-6)
    overlap = abs(np.vdot(reference_state(text, program.num_qubits), v))
    assert overlap == pytest.approx(1, abs=1e-6)


def test_input_forms_agree():
    program = quarvo.compile("H 0\nT 0\nCX 0 1\nR_Y(0.3) 2\n")
    by_index = quarvo.basis_probabilities(program, [0, 1, 3, 4, 7])
    by_string = quarvo.basis_probabilities(program, ["000", "100", "110", "001", "111"])
    by_rows = quarvo.basis_probabilities(program, np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 0, 1], [1, 1, 1]]))
    by_array = quarvo.basis_probabilities(program, np.array([0, 1, 3, 4, 7]))
    for other in (by_string, by_rows, by_array):
        np.testing.assert_array_equal(by_index, other)
    assert quarvo.basis_probabilities(program, "111") == by_index[4]
    assert quarvo.basis_probabilities(program, 7) == by_index[4]
    assert quarvo.basis_probabilities(program, []).shape == (0,)
    empty = quarvo.compile("")  # no qubits: one basis state, probability 1
    np.testing.assert_array_equal(quarvo.basis_probabilities(empty, [0, 0]), [1, 1])
    assert quarvo.basis_probabilities(empty, "") == 1
    for bad in (["01"], ["0a1"], [8], [-1], np.array([[0, 2, 0]]), np.array([[0, 1]])):
        with pytest.raises(ValueError):
            quarvo.basis_probabilities(program, bad)
    with pytest.raises(TypeError):
        quarvo.basis_probabilities(program, [0.5])


def stim_probability(sim: stim.TableauSimulator, bits) -> float:
    """P(bits) of the simulator's stabilizer state, by measuring qubit after qubit (post-selecting)."""
    sim = sim.copy()
    p = 1.0
    for q, b in enumerate(bits):
        z = sim.peek_z(q)
        if z == 0:
            p /= 2
            sim.postselect_z(q, desired_value=bool(b))
        elif (z == -1) != bool(b):
            return 0.0
    return p


def relabelled_lines(text: str, labels) -> list[str]:
    """The unitary circuit `text` with qubit q renamed labels[q], one line per instruction."""
    out = []
    for ins in dense_reference.parse_flat(text):
        head = ins.name + (f"({', '.join(repr(a) for a in ins.args)})" if ins.args else "")
        if ins.name in ("R_PAULI", "EXP_VAL"):
            targets = ["*".join(f"{letter}{labels[q]}" for letter, q in product) for product in ins.targets]
        elif ins.name in ("SPP", "SPP_DAG"):
            targets = [("!" if p.negated else "") + "*".join(f"{letter}{labels[q]}" for letter, q in p.terms)
                       for p in ins.targets]
        else:
            targets = [str(labels[q]) for q in ins.targets]
        out.append(f"{head} {' '.join(targets)}")
    return out


@pytest.mark.parametrize("seed", range(4))
def test_wide_low_rank_circuits_against_stim_and_the_dense_reference(seed):
    """A 6-qubit non-Clifford circuit interleaved with a wide random Clifford circuit on the other qubits,
    labels scattered over two or more words: P(b) is the product of the two parts' probabilities."""
    rng = np.random.default_rng(seed)
    n = 70 + 20 * seed
    small_n = 6
    labels = [int(v) for v in rng.permutation(n)]
    small_q, wide_q = labels[:small_n], labels[small_n:]
    small_text = unitary_circuit(100 + seed, small_n)
    wide = stim.Circuit()
    wide_lines = []
    for _ in range(3 * n):
        if rng.random() < 0.5:
            gate = str(rng.choice(["H", "S", "S_DAG", "SQRT_X", "X", "C_XYZ"]))
            targets = [int(rng.integers(len(wide_q)))]
        else:
            gate = str(rng.choice(["CX", "CZ", "CY", "SWAP", "ISWAP"]))
            targets = [int(v) for v in rng.choice(len(wide_q), size=2, replace=False)]
        wide.append(gate, targets)
        wide_lines.append(f"{gate} {' '.join(str(wide_q[t]) for t in targets)}")
    small_lines = relabelled_lines(small_text, small_q)
    merged = [line for pair in itertools.zip_longest(small_lines, wide_lines) for line in pair if line]
    program = quarvo.compile("\n".join(merged) + f"\nI {n - 1}\n")
    assert program.num_qubits == n

    small_probs = np.abs(reference_state(small_text, small_n)) ** 2
    sim = stim.TableauSimulator()
    sim.do(wide)
    rows, want = [], []
    for trial in range(24):
        # Half of the wide parts drawn from the support (probability > 0), half uniformly at random.
        if trial % 2 == 0:
            s = sim.copy()
            wide_bits = [int(s.measure(q)) for q in range(len(wide_q))]
        else:
            wide_bits = [int(v) for v in rng.integers(0, 2, size=len(wide_q))]
        small_index = int(rng.integers(1 << small_n))
        bits = np.zeros(n, dtype=np.uint8)
        bits[wide_q] = wide_bits
        bits[small_q] = [(small_index >> j) & 1 for j in range(small_n)]
        rows.append(bits)
        want.append(small_probs[small_index] * stim_probability(sim, wide_bits))
    got = quarvo.basis_probabilities(program, np.array(rows))
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-14)
    assert any(w > 0 for w in want) and any(w == 0 for w in want)


def test_pure_state_and_shape_errors():
    with pytest.raises(ValueError, match="requires pure-state evolution"):
        quarvo.basis_probabilities(quarvo.compile("H 0\nM 0\n"), [0])
    assert quarvo.basis_probabilities(quarvo.compile("H 0\nEXP_VAL X0\n"), [0]) == pytest.approx(0.5)
    with pytest.raises(TypeError):
        core._basis_probabilities_from_bitmasks(quarvo.compile("H 0\n"), np.zeros(1, dtype=np.uint64))
    with pytest.raises(RuntimeError, match="Statevector expansion limited to 10 qubits"):
        program = quarvo.compile("H 10\n")
        quarvo.get_statevector(program, quarvo.State(peak_rank=program.peak_rank, num_measurements=0))


def measuring_circuit(seed: int) -> str:
    budget = random_circuits.Budget(num_qubits=2 + seed % 4, num_ops=10 + seed % 7, max_measurements=5,
                                    noise=False, feedback=True, resets=False, annotations=False, exp_vals=True)
    text = random_circuits.random_circuit(seed, budget)
    # Measure-and-reset gates create hidden records; measure only.
    return "\n".join(ln.replace("MRX", "MX").replace("MRY", "MY").replace("MR", "M") for ln in text.splitlines())


@pytest.mark.parametrize("seed", range(16))
def test_record_probabilities_equal_the_dense_reference(seed):
    text = measuring_circuit(seed)
    program = quarvo.compile(text)
    m = program.num_measurements
    exact = dense_reference.marginal(dense_reference.exact_distribution(text), "measurements")
    records = np.array(list(itertools.product((0, 1), repeat=m)), dtype=np.uint8)
    got = quarvo.record_probabilities(program, records)
    want = np.array([exact.get(tuple(int(v) for v in r), 0.0) for r in records])
    np.testing.assert_allclose(got, want, atol=1e-12, err_msg=text)
    assert abs(got.sum() - 1) < 1e-12
    logs = quarvo.record_probabilities(program, records, return_log=True)
    lowest = -1.7976931348623157e308
    assert np.all((logs == lowest) == (want < 1e-300)), text
    np.testing.assert_allclose(np.exp(logs), got)


def test_record_probability_forms_and_errors():
    program = quarvo.compile("H 0\nM 0\nCX rec[-1] 1\nM 1\n")
    assert quarvo.record_probabilities(program, "11") == pytest.approx(0.5)
    assert quarvo.record_probabilities(program, [0, 1]) == 0.0
    assert quarvo.record_probabilities(program, [0, 1], return_log=True) == -1.7976931348623157e308
    np.testing.assert_allclose(quarvo.record_probabilities(program, ["00", "11", "10"]), [0.5, 0.5, 0])
    assert quarvo.record_probabilities(program, np.zeros((0, 2), dtype=np.uint8)).shape == (0,)
    with pytest.raises(ValueError, match="record bytes must be 0 or 1"):
        quarvo.record_probabilities(program, [[0, 2]])
    with pytest.raises(ValueError, match="record buffer length"):
        quarvo.record_probabilities(program, [[0, 1, 1]])
    with pytest.raises(ValueError, match="hidden measurement slots"):
        quarvo.record_probabilities(quarvo.compile("M 0\nR 0\nM 0\n"), [[0, 0]])
    with pytest.raises(ValueError, match="requires pure-state evolution with measurements"):
        quarvo.record_probabilities(quarvo.compile("X_ERROR(0.1) 0\nM 0\n"), [[0]])
