"""k-fault importance sampling: the drawn fault sets, stratified estimates and the fault-count law.

The distribution of which sites fire given K = k is compared (G-test) with the exact conditional
Poisson-binomial distribution, enumerated here over all k-subsets, on both fault-draw paths (equal
probabilities: uniform subsets; unequal: weighted sequential draw). Stratified estimates, weighted with
the exact P(K = k), are compared with natural sampling of the same programs and with closed forms.
"""

from __future__ import annotations

import collections
import itertools
import math

import numpy as np
import pytest
from scipy import stats as scipy_stats

import quarvo
import random_circuits
from stats import g_test_pvalue, row_counts

ALPHA = 1e-5


# ---- which sites fire -------------------------------------------------------------------------------

def flip_circuit(x_probs, channel, readout_probs) -> tuple[str, list[float], float]:
    """Each fault site flips its own record bit: X_ERROR sites on qubits 0.., one PAULI_CHANNEL_1 site
    (visible only through its X and Y parts), then readout-noise sites on further qubits."""
    lines = [f"X_ERROR({p}) {q}" for q, p in enumerate(x_probs)]
    c = len(x_probs)
    lines.append(f"PAULI_CHANNEL_1({channel[0]}, {channel[1]}, {channel[2]}) {c}")
    lines.append("M " + " ".join(str(q) for q in range(c + 1)))
    for j, p in enumerate(readout_probs):
        lines.append(f"M({p}) {c + 1 + j}")
    site_probs = list(x_probs) + [sum(channel)] + list(readout_probs)
    visible = (channel[0] + channel[1]) / sum(channel)
    return "\n".join(lines) + "\n", site_probs, visible


def exact_conditional_records(site_probs, channel_site, visible, k) -> dict:
    """P(record | K = k): subsets weighted by their odds products; the channel site flips its bit with
    probability `visible` when it fires."""
    odds = [p / (1 - p) for p in site_probs]
    out = collections.defaultdict(float)
    total = 0.0
    for subset in itertools.combinations(range(len(site_probs)), k):
        w = math.prod(odds[s] for s in subset)
        total += w
        bits = [0] * len(site_probs)
        for s in subset:
            bits[s] = 1
        if channel_site in subset:
            out[tuple(bits)] += w * visible
            bits[channel_site] = 0
            out[tuple(bits)] += w * (1 - visible)
        else:
            out[tuple(bits)] += w
    return {key: v / total for key, v in out.items()}


CASES = [
    # (x probs, channel, readout probs): all equal (permutation path), then unequal (weighted path)
    ([0.03] * 4, (0.01, 0.01, 0.01), [0.03, 0.03]),
    ([0.01, 0.05, 0.002, 0.2], (0.02, 0.01, 0.03), [0.1, 0.004]),
    ([0.3, 0.001, 0.001, 0.02, 0.02], (0.05, 0.0, 0.05), [0.5]),
]


@pytest.mark.parametrize("case", range(len(CASES)))
@pytest.mark.parametrize("k", [1, 2, 3, 5])
def test_fault_sets_follow_the_conditional_distribution(case, k):
    x_probs, channel, readout = CASES[case]
    text, site_probs, visible = flip_circuit(x_probs, channel, readout)
    program = quarvo.compile(text)
    np.testing.assert_allclose(program.noise_site_probabilities, site_probs, rtol=1e-12)
    m = quarvo.sample_k(program, 20000, k, seed=100 + 7 * case + k).measurements
    want = exact_conditional_records(site_probs, len(x_probs), visible, k)
    pvalue = g_test_pvalue(row_counts(m), want)
    assert pvalue > ALPHA, (case, k, pvalue)
    if channel[0] + channel[1] == sum(channel):
        assert np.all(m.sum(axis=1) == k)


def test_sample_k_edge_cases():
    program = quarvo.compile("X_ERROR(0.1) 0 1 2\nM(0.2) 0 1\n")
    assert len(program.noise_site_probabilities) == 5
    assert quarvo.compile("H 0\nM 0\n").noise_site_probabilities.shape == (0,)
    with pytest.raises(ValueError, match=r"^k \(6\) exceeds total fault sites \(5\)$"):
        quarvo.sample_k(program, 10, 6)
    zero = quarvo.sample_k(program, 500, 0, seed=1)
    assert zero.measurements.shape == (500, 2) and not zero.measurements.any()
    a = quarvo.sample_k(program, 50, 2, seed=3).measurements
    b = quarvo.sample_k(program, 50, 2, seed=3).measurements
    np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="zero probability mass"):
        quarvo.sample_k(quarvo.compile("X_ERROR(1) 0\nM 0\n"), 10, 0)

    post = quarvo.compile("X_ERROR(0.1) 0 1\nM 0 1\nDETECTOR rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-1]\n",
                          postselection_mask=[1])
    with pytest.raises(ValueError, match=r"sample_k\(\) cannot be used with post-selected programs"):
        quarvo.sample_k(post, 10, 1)
    r = quarvo.sample_k_survivors(post, 1000, 1, seed=2)
    assert r.total_shots == 1000 and r.measurements.shape == (0, 2)
    assert r.logical_errors == r.passed_shots and 400 < r.passed_shots < 600
    assert r.observable_ones.dtype == np.uint64 and r.discards == 1000 - r.passed_shots
    kept = quarvo.sample_k_survivors(post, 1000, 1, seed=2, keep_records=True)
    assert kept.passed_shots == r.passed_shots and kept.measurements.shape == (r.passed_shots, 2)
    with pytest.raises(TypeError):
        quarvo.sample_k_survivors(post, 10, 1, keep_records=1)


# ---- the fault-count distribution -------------------------------------------------------------------

def brute_force_pmf(p) -> np.ndarray:
    pmf = np.array([1.0])
    for v in p:
        pmf = np.convolve(pmf, [1 - v, v])
    return pmf


def test_fault_count_distribution_is_exact():
    rng = np.random.default_rng(5)
    p = np.concatenate([rng.uniform(0, 0.3, 20), [0.1] * 7, [0.0, 1.0, 1.0]])
    full = brute_force_pmf(p)
    for max_k in (0, 3, 12, 40):
        pmf, tail = quarvo.fault_count_distribution(p, max_k)
        want = np.zeros(max_k + 1)
        want[:min(max_k + 1, len(full))] = full[:max_k + 1]
        np.testing.assert_allclose(pmf, want, rtol=1e-12, atol=1e-300)
        assert tail == pytest.approx(full[max_k + 1:].sum(), rel=1e-12, abs=1e-300)

    # Tens of thousands of sites, deep tails: full relative precision against scipy's binomial law.
    for n, q, max_k in ((30000, 1e-3, 90), (20000, 1e-4, 30)):
        pmf, tail = quarvo.fault_count_distribution(np.full(n, q), max_k)
        np.testing.assert_allclose(pmf, scipy_stats.binom.pmf(np.arange(max_k + 1), n, q), rtol=1e-9)
        assert tail == pytest.approx(scipy_stats.binom.sf(max_k, n, q), rel=1e-9)
    # Two groups: the convolution of two binomials.
    p = np.concatenate([np.full(20000, 1e-3), np.full(10000, 4e-4)])
    pmf, tail = quarvo.fault_count_distribution(p, 60)
    a = scipy_stats.binom.pmf(np.arange(200), 20000, 1e-3)
    b = scipy_stats.binom.pmf(np.arange(200), 10000, 4e-4)
    want = np.convolve(a, b)
    np.testing.assert_allclose(pmf, want[:61], rtol=1e-9)
    assert tail == pytest.approx(want[61:].sum(), rel=1e-8)


# ---- stratified estimates ---------------------------------------------------------------------------

def scaled_noise(text: str, scale: float) -> str:
    """Multiplies every noise and readout probability of `text` by `scale`."""
    out = []
    for line in text.splitlines():
        if line.startswith(("X_ERROR", "Y_ERROR", "Z_ERROR", "DEPOLARIZE", "PAULI_CHANNEL", "M(", "MX(", "MY(")):
            head, rest = line.split("(", 1)
            args, tail = rest.split(")", 1)
            values = ", ".join(repr(round(float(a) * scale, 6)) for a in args.split(","))
            line = f"{head}({values}){tail}"
        out.append(line)
    return "\n".join(out) + "\n"


def stratified_rates(program, shots_per_stratum: int, seed: int):
    """Acceptance, detector and observable rates per accepted shot, from every stratum weighted exactly.
    Returns (acceptance, its stderr, rates over the records of accepted shots, their stderrs)."""
    p = program.noise_site_probabilities
    pmf, tail = quarvo.fault_count_distribution(p, len(p))
    assert tail == 0.0
    a = var_a = 0.0
    sums = var = 0.0
    for k in range(len(p) + 1):
        if pmf[k] == 0:
            continue
        r = quarvo.sample_k_survivors(program, shots_per_stratum, k, seed=seed + k, keep_records=True)
        rows = np.concatenate([r.detectors, r.observables], axis=1).astype(float)
        ak = r.passed_shots / shots_per_stratum
        a += pmf[k] * ak
        var_a += pmf[k] ** 2 * ak * (1 - ak) / shots_per_stratum
        # Per shot: the record when accepted, 0 when discarded.
        per_shot = np.zeros((shots_per_stratum, rows.shape[1]))
        per_shot[:len(rows)] = rows
        sums = sums + pmf[k] * per_shot.mean(axis=0)
        var = var + pmf[k] ** 2 * per_shot.var(axis=0) / shots_per_stratum
    return a, math.sqrt(var_a), sums, np.sqrt(var)


def natural_rates(program, shots: int, seed: int):
    r = quarvo.sample_survivors(program, shots, seed=seed, keep_records=True)
    rows = np.concatenate([r.detectors, r.observables], axis=1).astype(float)
    per_shot = np.zeros((shots, rows.shape[1]))
    per_shot[:len(rows)] = rows
    a = r.passed_shots / shots
    return a, math.sqrt(a * (1 - a) / shots), per_shot.mean(axis=0), per_shot.std(axis=0) / math.sqrt(shots)


STRATIFIED_CASES = [(seed, scale, post) for seed in (1, 4, 7, 10) for scale, post in ((0.25, False), (1.0, True),
                                                                                     (2.0, False))]


@pytest.mark.parametrize("seed, scale, post", STRATIFIED_CASES)
def test_stratified_rates_agree_with_natural_sampling(seed, scale, post):
    budget = random_circuits.Budget(num_qubits=3 + seed % 2, num_ops=16, max_noise=4, resets=False)
    text = scaled_noise(random_circuits.random_circuit(seed, budget), scale)
    kwargs = {"postselection_mask": [1]} if post and "DETECTOR" in text else {}
    program = quarvo.compile(text, **kwargs)
    if len(program.noise_site_probabilities) > 12:
        pytest.skip("too many strata for this check")
    a1, sa1, r1, s1 = stratified_rates(program, 4000, 1000 * seed)
    a2, sa2, r2, s2 = natural_rates(program, 60000, 7 + seed)
    assert abs(a1 - a2) <= 5 * math.hypot(sa1, sa2) + 1e-12, text
    bound = 5 * np.hypot(s1, s2) + 1e-12
    assert np.all(np.abs(r1 - r2) <= bound), (r1, r2, bound, text)


def repetition_code(d: int, p_flip: float, p_readout: float, postselect: bool) -> tuple[str, dict]:
    """d bits, each flipped independently (X_ERROR) and read with readout noise; q is the net flip chance.
    Post-selected: detectors compare neighbours, the observable is bit 0 -- accepted shots are all-0 or
    all-1. Otherwise: the observable is the parity of all bits but the last (whose flips are harmless faults)."""
    lines = [f"X_ERROR({p_flip}) " + " ".join(map(str, range(d))), f"M({p_readout}) " + " ".join(map(str, range(d)))]
    q = p_flip * (1 - p_readout) + p_readout * (1 - p_flip)
    if postselect:
        lines += [f"DETECTOR rec[-{j + 1}] rec[-{j + 2}]" for j in range(d - 1)]
        lines.append(f"OBSERVABLE_INCLUDE(0) rec[-{d}]")
        accept = q ** d + (1 - q) ** d
        exact = {"acceptance": accept, "logical": q ** d / accept}
    else:
        lines.append("OBSERVABLE_INCLUDE(0) " + " ".join(f"rec[-{j + 1}]" for j in range(1, d)))
        exact = {"acceptance": 1.0, "logical": (1 - (1 - 2 * q) ** (d - 1)) / 2}
    return "\n".join(lines) + "\n", exact


@pytest.mark.parametrize("d, p_flip, p_readout, postselect", [
    (5, 0.02, 0.01, True),
    (3, 0.05, 0.05, True),
    (5, 0.001, 0.002, False),
])
def test_stratified_estimate_lands_on_the_closed_form(d, p_flip, p_readout, postselect):
    text, exact = repetition_code(d, p_flip, p_readout, postselect)
    program = quarvo.compile(text, postselection_mask=[1] * (d - 1) if postselect else [])
    # Post-selected, an undetected logical error needs an odd number of flips on each of the d bits.
    weight = d if postselect else 1
    est = quarvo.stratified_estimate(program, max_shots=400_000, min_shots=2000, min_fault_weight=weight, seed=17)
    assert est.unresolved_mass < 1e-3 * exact["logical"]
    assert est.unsampled_mass <= 1e-12 and est.unsampled_mass < 1e-3 * exact["logical"]
    assert abs(est.logical_error_rate - exact["logical"]) <= 2 * est.logical_error_rate_stderr, (est, exact)
    assert abs(est.acceptance_rate - exact["acceptance"]) <= 3 * est.acceptance_rate_stderr + 1e-12
    assert est.total_shots == 400_000
    assert est.total_errors > 100
    assert sum(s.probability for s in est.strata) + est.unsampled_mass == pytest.approx(1, rel=1e-12)


def t_gate_distance3_circuit(p: float) -> str:
    """Distance-3 bit-flip code carrying T-rotated noise: every data qubit goes through H, T, depolarising
    noise, T_DAG, H (so noise acts on superpositions between non-Clifford gates), then two rounds of parity checks with
    measurement noise; every detector is post-selected and the observable is data qubit 0."""
    lines = []
    for rnd in range(2):
        lines += ["H 0 1 2", "T 0 1 2", f"DEPOLARIZE1({p}) 0 1 2", "T_DAG 0 1 2", "H 0 1 2",
                  "CX 0 3 1 3 1 4 2 4", f"DEPOLARIZE2({p}) 0 3 1 4", f"M({p}) 3 4", "R 3 4"]
        if rnd == 0:
            lines += ["DETECTOR rec[-2]", "DETECTOR rec[-1]"]
        else:
            lines += ["DETECTOR rec[-2] rec[-4]", "DETECTOR rec[-1] rec[-3]"]
    lines += [f"M({p}) 0 1 2", "DETECTOR rec[-3] rec[-2] rec[-5]", "DETECTOR rec[-2] rec[-1] rec[-4]",
              "OBSERVABLE_INCLUDE(0) rec[-3]"]
    return "\n".join(lines) + "\n"


def test_stratified_estimate_of_a_t_gate_code_agrees_with_natural_sampling():
    text = t_gate_distance3_circuit(0.04)
    program = quarvo.compile(text, postselection_mask=[1] * 6)
    assert program.peak_rank > 0
    est = quarvo.stratified_estimate(program, max_shots=600_000, min_shots=2000, seed=23)
    nat = quarvo.sample_survivors(program, 1_000_000, seed=29)
    r = nat.logical_errors / nat.passed_shots
    se = math.sqrt(r * (1 - r) / nat.passed_shots)
    assert nat.logical_errors > 100 and est.total_errors > 100
    assert est.unsampled_mass < 1e-3 * r
    assert abs(est.logical_error_rate - r) <= 4 * math.hypot(se, est.logical_error_rate_stderr), (est, r, se)
    accept = nat.passed_shots / nat.total_shots
    se_a = math.sqrt(accept * (1 - accept) / nat.total_shots)
    assert abs(est.acceptance_rate - accept) <= 4 * math.hypot(se_a, est.acceptance_rate_stderr)


def test_stratified_estimate_with_a_decoder_hook_agrees_with_natural_decoded_sampling():
    stim = pytest.importorskip("stim")
    pytest.importorskip("sinter")
    pymatching = pytest.importorskip("pymatching")
    from quarvo.decoding import DemDecoder

    circuit = stim.Circuit.generated("repetition_code:memory", distance=3, rounds=3,
                                     before_round_data_depolarization=0.03, before_measure_flip_probability=0.01)
    program = quarvo.compile(circuit, normalize_syndromes=True)
    est = quarvo.stratified_estimate(program, max_shots=200_000, min_shots=2000, seed=31, min_fault_weight=2,
                                     decoder=DemDecoder.for_circuit(circuit))
    nat = quarvo.sample(program, 400_000, seed=37, bit_packed=True, skip=("measurements", "exp_vals"))
    matching = pymatching.Matching.from_detector_error_model(circuit.detector_error_model(decompose_errors=True))
    predictions = matching.decode_batch(nat.detectors, bit_packed_shots=True, bit_packed_predictions=True)
    errors = int(np.count_nonzero(np.any(predictions ^ nat.observables, axis=1)))
    r = errors / 400_000
    se = math.sqrt(r * (1 - r) / 400_000)
    assert errors > 300 and est.total_errors > 100
    assert abs(est.logical_error_rate - r) <= 4 * math.hypot(se, est.logical_error_rate_stderr), (est, r, se)
    # Without the hook an error is any flipped observable: far more often than a decoding failure.
    raw = quarvo.stratified_estimate(program, max_shots=20_000, min_shots=2000, seed=31)
    assert raw.logical_error_rate > 5 * est.logical_error_rate
