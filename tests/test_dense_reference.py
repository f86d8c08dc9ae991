"""The dense reference simulator itself agrees with stim on noisy Clifford circuits.

Every statistical check of quarvo leans on this reference, so it is first checked against an independent
implementation: stim's own sampler on random Clifford circuits with measurements in all bases, resets,
feedback and every noise channel.
"""

import numpy as np
import pytest
import stim

import dense_reference
import random_circuits
from stats import g_test_pvalue, row_counts

CLIFFORD_ONLY = random_circuits.Budget(num_qubits=4, num_ops=16, max_measurements=5, max_noise=3, exp_vals=False)


def clifford_version(text: str) -> str:
    """Drops the non-Clifford lines, which stim cannot run."""
    keep = []
    for line in text.splitlines():
        head = line.split("(")[0].split()[0]
        if head in ("T", "T_DAG", "R_X", "R_Y", "R_Z", "U3", "R_XX", "R_YY", "R_ZZ", "R_PAULI", "EXP_VAL"):
            continue
        if head == "MPAD" and "!" in line:  # stim has no inverted MPAD targets
            line = f"MPAD {1 - int(line.split('!')[1])}"
        keep.append(line)
    return "\n".join(keep) + "\n"


@pytest.mark.parametrize("seed", range(12))
def test_reference_matches_stim_sampler(seed):
    text = clifford_version(random_circuits.random_circuit(1000 + seed, CLIFFORD_ONLY))
    exact = dense_reference.exact_distribution(text)
    circuit = stim.Circuit(text)
    shots = 20000
    sampler = circuit.compile_sampler(seed=seed)
    records = sampler.sample(shots).astype(np.uint8)
    p = g_test_pvalue(row_counts(records), dense_reference.marginal(exact, "measurements"))
    assert p > 1e-4, (p, text)


def test_reference_basics():
    bell = dense_reference.exact_distribution("H 0\nCX 0 1\nM 0 1")
    assert bell.probs.keys() == {((0, 0), (), ()), ((1, 1), (), ())}
    t = dense_reference.exact_distribution("H 0\nT 0\nH 0\nM 0")
    assert t.probs[((1,), (), ())] == pytest.approx(np.sin(np.pi / 8) ** 2, abs=1e-12)
    u3 = dense_reference.exact_distribution("U3(0.5, 0.25, 0.125) 0\nEXP_VAL X0 Y0 Z0")
    assert u3.exp_val_means == pytest.approx([2 ** -0.5, 2 ** -0.5, 0.0], abs=1e-12)
    noisy = dense_reference.exact_distribution("X_ERROR(0.1) 0\nM(0.2) 0\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(1) rec[-1]")
    assert noisy.probs == pytest.approx({((0,), (0,), (0, 0)): 0.74, ((1,), (1,), (0, 1)): 0.26})


@pytest.mark.parametrize("gate,product", [("SPP", "X0*Y1*Z2"), ("SPP", "!X0*Y1*Z2"), ("SPP_DAG", "X0*!Y1*!Z2"),
                                          ("SPP", "Z1"), ("SPP_DAG", "!Y0*X2"), ("SPP", "Y2*X0")])
def test_spp_is_a_quarter_turn_about_its_product(gate, product):
    """SPP P = exp(-i (pi/4) P) up to global phase, P negated by an odd number of '!' terms: stim's unitary."""
    n = 3
    theirs = stim.Circuit(f"I {n - 1}\n{gate} {product}").to_tableau().to_unitary_matrix(endian="little")
    ours = dense_reference.text_unitary(f"{gate} {product}", n)
    k = np.unravel_index(np.argmax(np.abs(theirs)), theirs.shape)
    np.testing.assert_allclose(ours * (theirs[k] / ours[k]), theirs, atol=1e-6)
    angle = (0.5 if gate == "SPP" else -0.5) * (-1) ** product.count("!")
    letters = {int(t.lstrip("!")[1:]): t.lstrip("!")[0] for t in product.split("*")}
    word = "".join(letters.get(q, "I") for q in range(n))
    np.testing.assert_allclose(ours, dense_reference.rotation(word, angle), atol=1e-12)

