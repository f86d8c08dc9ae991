"""Fault signatures, the candidate enumerator and fault_set_estimate against exact references."""

import itertools
import math

import numpy as np
import pytest

import quarvo
from quarvo import _quarvo_core as core


def _setup(text):
    program = quarvo.compile(text)
    program = quarvo.compile(text, postselection_mask=[1] * program.num_detectors)
    hir = core.trace(quarvo.parse(text))
    return program, hir, core._fault_signatures(hir)


# Small circuits with T gates between faults and checks, few records (exact evaluation), post-selected.
T_CIRCUITS = {
    "t_between_checks": """
        R 0 1 2
        DEPOLARIZE1(0.01) 0 1
        H 0
        T 0
        DEPOLARIZE1(0.01) 0
        CX 0 1
        DEPOLARIZE2(0.01) 0 1
        CX 0 1
        T_DAG 0
        H 0
        X_ERROR(0.01) 1
        M 1
        DETECTOR rec[-1]
        DEPOLARIZE1(0.01) 0 2
        CX 0 2
        M(0.01) 0 2
        DETECTOR rec[-1] rec[-2]
        OBSERVABLE_INCLUDE(0) rec[-2]
    """,
    "reset_inside": """
        R 0 1
        H 0
        T 0
        DEPOLARIZE2(0.02) 0 1
        CX 0 1
        DEPOLARIZE1(0.02) 0 1
        CX 0 1
        M 1
        DETECTOR rec[-1]
        R 1
        X_ERROR(0.02) 1
        T_DAG 0
        H 0
        DEPOLARIZE1(0.02) 0
        M 0 1
        DETECTOR rec[-1]
        OBSERVABLE_INCLUDE(0) rec[-2]
    """,
}


@pytest.mark.parametrize("name", sorted(T_CIRCUITS))
def test_enumerator_lists_every_set_that_can_fail(name):
    """Brute force over all fault sets of weight <= 3: every set with g > 0 is a candidate."""
    text = T_CIRCUITS[name]
    program, hir, sig = _setup(text)
    post = [1] * sig.num_detectors
    found = core._enumerate_candidates(sig, post, 3, 1)
    cls = [c if c != 2**32 - 1 else None for c in found["class_of_row"]]
    listed = [set(map(tuple, a.tolist())) for a in found["candidates"]]
    site_of = quarvo._fault_set_estimate._site_map(program, hir)
    rows = range(len(sig.fault_site))
    assert quarvo.evaluate_fault_set(program, [], exact=True)[0].logical_error == 0  # deterministic observable
    failing = 0
    for w in (1, 2, 3):
        for combo in itertools.combinations(rows, w):
            sites = [sig.fault_site[r] for r in combo]
            if len(set(sites)) < w:
                continue
            faults = [(site_of[sig.fault_site[r]], sig.fault_channel[r]) for r in combo]
            g = quarvo.evaluate_fault_set(program, faults, exact=True)[0].logical_error
            if g <= 1e-12:
                continue
            failing += 1
            # A set with harmless faults fails as its other faults do; the rest must be listed.
            core_classes = tuple(sorted(cls[r] for r in combo if cls[r] is not None))
            assert core_classes, (combo, g)
            assert core_classes in listed[len(core_classes) - 1], (combo, g)
            assert core._is_candidate(sig, post, list(combo))
    assert failing > 0


def test_pick_rule_matches_t_conjugation():
    """One X fault before T then a Z measurement in the X basis: the branch that picks Z flips the record."""
    text = "R 0\nH 0\nX_ERROR(0.1) 0\nT 0\nH 0\nM 0\nOBSERVABLE_INCLUDE(0) rec[-1]\n"
    hir = core.trace(quarvo.parse(text))
    sig = core._fault_signatures(hir)
    f, p = sig.fault_rows(), sig.pick_rows()
    assert f["crossings"].tolist() == [[1]] and f["observables"].tolist() == [[0]]
    assert p["observables"].tolist() == [[1]]
    # The flip has probability sin^2(pi/8) only through the picked branch.
    program = quarvo.compile(text)
    g = quarvo.evaluate_fault_set(program, [(0, 0)], exact=True)[0].logical_error
    assert g == pytest.approx(math.sin(math.pi / 8) ** 2)


def _repetition(d, p, rounds=1):
    """Bit-flip repetition code, data flips then one round of parity checks, data read out; all post-selected."""
    data = list(range(d))
    lines = [f"R {' '.join(map(str, range(2 * d - 1)))}", f"X_ERROR({p}) {' '.join(map(str, data))}"]
    for i in range(d - 1):
        lines.append(f"CX {i} {d + i} {i + 1} {d + i}")
    lines.append(f"M {' '.join(str(d + i) for i in range(d - 1))}")
    lines.append(f"M {' '.join(map(str, data))}")
    for i in range(d - 1):
        lines.append(f"DETECTOR rec[-{2 * d - 1 - i}]")
    for i in range(d - 1):
        lines.append(f"DETECTOR rec[-{d - i}] rec[-{d - i - 1}]")
    lines.append(f"OBSERVABLE_INCLUDE(0) rec[-{d}]")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("d,p", [(3, 0.05), (4, 0.1)])
def test_repetition_code_closed_form(d, p):
    """Post-selected: only all d flips pass with a logical error; P = p^d, acceptance p^d + (1-p)^d."""
    text = _repetition(d, p)
    program, _, _ = _setup(text)
    est = quarvo.fault_set_estimate(program, text, max_weight=d, seed=1, threads=2, acceptance_shots=200_000)
    assert est.error_rate == pytest.approx(p ** d, rel=1e-9)
    assert est.error_rate_stderr == 0
    acc = p ** d + (1 - p) ** d
    assert abs(est.acceptance_rate - acc) < 5 * est.acceptance_rate_stderr
    assert [w.candidates for w in est.weights] == [0] * (d - 1) + [1]


def test_clifford_circuit_equals_exact_enumeration():
    """On a Clifford circuit every candidate fails with g = 1: the sum is the undetected-logical mass."""
    text = """
        R 0 1 2 3 4
        DEPOLARIZE1(0.02) 0 1 2
        CX 0 3 1 3 1 4 2 4
        DEPOLARIZE2(0.02) 0 3 1 4
        M(0.02) 3 4
        M 0 1 2
        DETECTOR rec[-5]
        DETECTOR rec[-4]
        DETECTOR rec[-1] rec[-2] rec[-4]
        OBSERVABLE_INCLUDE(0) rec[-3]
    """
    program, hir, sig = _setup(text)
    est = quarvo.fault_set_estimate(program, text, max_weight=4, seed=2, threads=2, acceptance_shots=1000)
    sites = program.noise_sites()
    # Exact: every assignment of at most 4 faults, weighted by its probability, with g from evaluation.
    total = 0.0
    outcomes = [[None] + list(range(len(s.outcomes))) for s in sites]
    p_none = [1 - sum(q for _, q in s.outcomes) for s in sites]
    for w in range(1, 5):
        for chosen in itertools.combinations(range(len(sites)), w):
            for pick in itertools.product(*(range(len(sites[i].outcomes)) for i in chosen)):
                faults = list(zip(chosen, pick))
                g = quarvo.evaluate_fault_set(program, faults, exact=True)[0].logical_error
                if g == 0:
                    continue
                prob = math.prod(sites[i].outcomes[c][1] for i, c in faults)
                prob *= math.prod(p_none[i] for i in range(len(sites)) if i not in chosen)
                total += prob * g
    # Harmless faults are marginalised, so the estimator's weight-<=4 sum covers every set whose relevant
    # part has weight <= 4; the brute force stops at 4 faults in all. They agree up to weight-5 terms.
    assert est.error_rate == pytest.approx(total, rel=2e-3)


def test_decoder_hook_on_repetition_code():
    """Majority vote on a distance-3 bit-flip code: the decoded logical error is 3p^2(1-p) + p^3."""
    p = 0.03
    text = f"R 0 1 2\nX_ERROR({p}) 0 1 2\nM 0 1 2\nDETECTOR rec[-3] rec[-2]\nDETECTOR rec[-2] rec[-1]\n" \
           "OBSERVABLE_INCLUDE(0) rec[-3]\n"
    program = quarvo.compile(text)

    def majority(dets):
        return (dets[:, :1] & (1 - dets[:, 1:2])).astype(np.uint8)

    est = quarvo.fault_set_estimate(program, text, max_weight=3, seed=3, threads=1, shots_per_set=4,
                                    decoder=majority)
    assert est.acceptance_rate == 1
    assert est.logical_error_rate == pytest.approx(3 * p * p * (1 - p) + p ** 3, rel=1e-9)
    assert [w.candidates for w in est.weights] == [0, 3, 1]
    # A decoder that never corrects fails on every set that flips the observable, weight 1 included.
    never = quarvo.fault_set_estimate(program, text, max_weight=3, seed=3, threads=1, shots_per_set=4,
                                      decoder=lambda d: np.zeros((len(d), 1), np.uint8))
    assert never.logical_error_rate == pytest.approx(p, rel=1e-9)


@pytest.mark.parametrize("name", sorted(T_CIRCUITS))
def test_pair_matching_lists_what_the_rule_accepts(name):
    """Weight 4 (pairs of pairs through the zone-keyed hash) equals the branch rule over every multiset."""
    _, _, sig = _setup(T_CIRCUITS[name])
    post = [1] * sig.num_detectors
    found = core._enumerate_candidates(sig, post, 4, 2)
    members = found["members"]
    listed = set(map(tuple, found["candidates"][3].tolist()))
    expected = set()
    for combo in itertools.combinations_with_replacement(range(len(members)), 4):
        if any(combo.count(k) > len(members[k]) for k in set(combo)):
            continue
        rows = [members[k][combo[:i].count(k)] for i, k in enumerate(combo)]
        if core._is_candidate(sig, post, rows):
            expected.add(combo)
    assert listed == expected and expected


def test_catalogue_reweighted_at_another_noise_strength():
    """One catalogue serves every p of a circuit: reweighting equals listing again, and other circuits are refused."""
    text = T_CIRCUITS["t_between_checks"]
    other = text.replace("0.01", "0.03")
    program, _, _ = _setup(text)
    program_3, _, _ = _setup(other)
    cat = quarvo.fault_set_catalogue(program, text, max_weight=3, threads=1)
    kwargs = dict(seed=4, threads=1, acceptance_shots=1000)
    fresh = quarvo.fault_set_estimate(program_3, other, max_weight=3, **kwargs)
    reused = quarvo.fault_set_estimate(program_3, catalogue=cat, **kwargs)
    assert reused.error_rate == pytest.approx(fresh.error_rate, rel=1e-12) and fresh.error_rate > 0
    assert [w.candidates for w in reused.weights] == list(cat.candidates)
    with pytest.raises(ValueError, match="other noise sites"):
        quarvo.fault_set_estimate(_setup(T_CIRCUITS["reset_inside"])[0], catalogue=cat)


def test_seeded_estimate_is_the_same_on_any_threads_and_on_a_dask_cluster():
    """Evaluation units and their seeds do not depend on where they run; sampled sets included."""
    text = T_CIRCUITS["t_between_checks"]
    program, _, _ = _setup(text)
    cat = quarvo.fault_set_catalogue(program, text, max_weight=3, threads=1)
    # exact=None with few records sums exactly; a tiny exhaustive limit makes every weight sampled.
    kwargs = dict(catalogue=cat, seed=11, acceptance_shots=1000, exhaustive_limit=1, max_sets=3000)
    one = quarvo.fault_set_estimate(program, threads=1, **kwargs)
    two = quarvo.fault_set_estimate(program, threads=2, **kwargs)
    assert one == two and one.error_rate > 0
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, processes=False, threads_per_worker=2, dashboard_address=None) as c, \
            distributed.Client(c) as client:
        on_cluster = quarvo.fault_set_estimate(program, threads=1, client=client, **kwargs)
    assert on_cluster == one
