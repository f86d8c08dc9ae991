"""stim instructions beyond the basic gate set, down to the sampled distribution: correlated-error chains,
inverted product measurements and observables over Pauli targets; and rotation angles far beyond a turn."""

import numpy as np
import pytest

import quarvo

stim = pytest.importorskip("stim")

SHOTS = 40_000


def frequencies(rows):
    keys, counts = np.unique(np.asarray(rows, dtype=np.uint8), axis=0, return_counts=True)
    return {"".join(map(str, k)): c / len(rows) for k, c in zip(keys, counts)}


def assert_distribution(observed, exact, shots=SHOTS):
    """Every outcome within 6 standard deviations of its exact probability; no other outcome."""
    assert set(observed) <= set(exact), (observed, exact)
    for outcome, p in exact.items():
        sigma = max(np.sqrt(p * (1 - p) / shots), 1 / shots)
        assert abs(observed.get(outcome, 0.0) - p) < 6 * sigma, (outcome, observed, exact)


# (circuit, exact distribution of the measurement records). A chain E(p1) A, ELSE(p2) B, ... fires at most
# one member: A with p1, B with (1 - p1) p2, ...
CHAINS = [
    ("E(0.2) X0\nELSE_CORRELATED_ERROR(0.5) X1\nELSE_CORRELATED_ERROR(0.5) X2 X3\nM 0 1 2 3",
     {"1000": 0.2, "0100": 0.4, "0011": 0.2, "0000": 0.2}),
    # Cliffords between members; Z0 before H is X0 after it.
    ("H 0\nE(0.3) Z0 X1\nH 0\nTICK\nELSE_CORRELATED_ERROR(0.5) Y2\nM 0 1 2",
     {"110": 0.3, "001": 0.35, "000": 0.35}),
    # Repeated qubits multiply (X0 X0 is nothing), '*' joins terms, as in stim.
    ("E(0.25) X0 X0 X1\nELSE_CORRELATED_ERROR(0.5) X0*Y1\nM 0 1", {"01": 0.25, "11": 0.375, "00": 0.375}),
    # Inside a non-Clifford circuit: T ... T_DAG is the identity unless the Z0 error strikes between them.
    ("H 0\nT 0\nE(0.25) X1 Z0\nELSE_CORRELATED_ERROR(0.3333333333333333) X2\nT_DAG 0\nH 0\nM 0 1 2",
     {"110": 0.25, "001": 0.25, "000": 0.5}),
    # Two chains in a row are independent.
    ("E(0.5) X0\nM 0\nE(0.5) X1\nELSE_CORRELATED_ERROR(1) X2\nM 1 2",
     {"010": 0.25, "001": 0.25, "110": 0.25, "101": 0.25}),
]


@pytest.mark.parametrize("text,exact", CHAINS)
def test_correlated_error_chains_sample_stims_distribution(text, exact):
    ours = quarvo.sample(quarvo.compile(text), SHOTS, seed=11).measurements
    assert_distribution(frequencies(ours), exact)
    if "T" not in text.split():
        theirs = stim.Circuit(text).compile_sampler(seed=11).sample(SHOTS)
        assert_distribution(frequencies(theirs), exact)


def test_correlated_errors_in_a_noisy_code_match_stims_detection_statistics():
    base = stim.Circuit.generated("repetition_code:memory", distance=3, rounds=3,
                                  before_round_data_depolarization=0.0)
    noisy = stim.Circuit()
    for ins in base.flattened():
        noisy.append(ins)
        if ins.name == "TICK":
            noisy.append(stim.CircuitInstruction("E", [stim.target_x(0), stim.target_x(2)], [0.05]))
            noisy.append(stim.CircuitInstruction("ELSE_CORRELATED_ERROR", [stim.target_x(4)], [0.1]))
    d_stim, o_stim = noisy.compile_detector_sampler(seed=3).sample(SHOTS, separate_observables=True)
    program = quarvo.compile(str(noisy), normalize_syndromes=True)
    result = quarvo.sample(program, SHOTS, seed=3)
    for ours, theirs in ((result.detectors, d_stim), (result.observables, o_stim)):
        p = theirs.mean(axis=0)
        sigma = np.sqrt(np.maximum(p * (1 - p), 1e-4) / SHOTS)
        assert np.all(np.abs(ours.mean(axis=0) - p) < 6 * np.sqrt(2) * sigma)
    # Pairwise detector correlations carry the chain's exclusivity.
    both_ours = (result.detectors[:, :, None] & result.detectors[:, None, :]).mean(axis=0)
    both_stim = (d_stim[:, :, None] & d_stim[:, None, :]).mean(axis=0)
    assert np.all(np.abs(both_ours - both_stim) < 0.012)


def test_inverted_product_measurements_match_stim():
    text = "H 0\nCX 0 2\nMPP !X0*X2 X0*!X2 !Z0*Z2 Z0*Z2\nX_ERROR(0.3) 1\nMPP !Z1"
    ours = quarvo.sample(quarvo.compile(text), 2000, seed=5).measurements
    theirs = stim.Circuit(text).compile_sampler(seed=5).sample(2000)
    assert (ours[:, :4] == [1, 1, 1, 0]).all() and (theirs[:, :4] == [1, 1, 1, 0]).all()
    assert abs(ours[:, 4].mean() - 0.7) < 0.05 and abs(theirs[:, 4].mean() - 0.7) < 0.05


# Observables over Pauli targets: the product's value at that point. quarvo reports raw parities (stim
# reports flips against a noiseless reference, which normalize_syndromes=True gives here too).
OBSERVABLE_CASES = [
    ("X 0\nOBSERVABLE_INCLUDE(0) Z0", [1.0], [0.0]),
    ("H 0\nOBSERVABLE_INCLUDE(0) X0\nH 0\nM 0", [0.0], [0.0]),  # a deterministic product is left alone
    ("H 0\nCX 0 1\nX_ERROR(0.2) 1\nOBSERVABLE_INCLUDE(0) Z0 !Z1\nM 0", [0.8], [0.2]),
    ("H 0\nCX 0 1\nDEPOLARIZE2(0.3) 0 1\nOBSERVABLE_INCLUDE(0) X0 X1\nOBSERVABLE_INCLUDE(1) Z0 Z1\n"
     "M 0 1\nDETECTOR rec[-1] rec[-2]\nOBSERVABLE_INCLUDE(1) rec[-1]", [0.16, 0.5], [0.16, 0.5]),
]


@pytest.mark.parametrize("text,raw,normalised", OBSERVABLE_CASES)
def test_observables_over_pauli_targets(text, raw, normalised):
    for normalize, expected in ((False, raw), (True, normalised)):
        obs = quarvo.sample(quarvo.compile(text, normalize_syndromes=normalize), SHOTS, seed=2).observables
        assert np.allclose(obs.mean(axis=0), expected, atol=0.015), (normalize, obs.mean(axis=0))
    _, theirs = stim.Circuit(text).compile_detector_sampler(seed=2).sample(SHOTS, separate_observables=True)
    assert np.allclose(theirs.mean(axis=0), normalised, atol=0.015)


def test_an_observable_over_pauli_targets_follows_the_same_errors_as_the_measurement():
    text = ("H 0\nCX 0 1\nDEPOLARIZE2(0.3) 0 1\nOBSERVABLE_INCLUDE(0) Z0 Z1\nM 0 1\nDETECTOR rec[-1] rec[-2]")
    r = quarvo.sample(quarvo.compile(text, normalize_syndromes=True), 4000, seed=8)
    assert (r.observables[:, 0] == r.detectors[:, 0]).all()
    assert 0.1 < r.detectors.mean() < 0.25


# Rotations by whole numbers of turns (0 mod 4 half-turns) are the identity however large the angle; other
# angles act as their reduction. (circuit, the same circuit at the reduced angle)
LARGE_ANGLES = [
    ("R_X(1e17) 0", "R_X(0) 0"),
    ("H 0\nR_Z(1e16) 0\nH 0", "H 0\nH 0"),
    ("U3(1e300, 0, 0) 0", "U3(0, 0, 0) 0"),
    ("H 0 1\nR_PAULI(1e18) X0*Z1\nH 0 1", "H 0 1\nH 0 1"),
    ("R_XX(8e15) 0 1", "R_XX(0) 0 1"),
    ("R_X(1099511627776.25) 0", "R_X(0.25) 0"),
    ("H 1\nR_ZZ(-1099511627776.5) 0 1\nR_Y(4.75) 0", "H 1\nR_ZZ(-0.5) 0 1\nR_Y(0.75) 0"),
]


@pytest.mark.parametrize("text,reduced", LARGE_ANGLES)
def test_large_rotation_angles_act_as_their_reduction(text, reduced):
    states = list(range(4))
    ours = quarvo.basis_probabilities(quarvo.compile(text + "\nI 1"), states)
    want = quarvo.basis_probabilities(quarvo.compile(reduced + "\nI 1"), states)
    assert ours == pytest.approx(want, abs=1e-12)
    flips = quarvo.sample(quarvo.compile(text + "\nM 0"), 2000, seed=4).measurements.mean()
    assert flips == pytest.approx(want[1] + want[3], abs=0.06)
