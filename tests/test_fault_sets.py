"""Program.noise_sites() and quarvo.evaluate_fault_set(): the site table, closed forms on repetition codes,
T-gate branches against the dense reference, and forced evaluation summed over every fault configuration
against the noisy circuit's exact distribution."""

import itertools
import math
import pathlib
import pickle
import sys

import pytest

import dense_reference
import quarvo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import quarvo_codec  # noqa: E402

# ---- the site table ----------------------------------------------------------------------------------

TABLE_CIRCUIT = """X_ERROR(0.1) 5
DEPOLARIZE1(0.03) 0
CX 0 5
DEPOLARIZE2(0.015) 5 0
PAULI_CHANNEL_1(0.1, 0, 0.2) 0
E(0.1) X0 Z5
CX 0 5
ELSE_CORRELATED_ERROR(0.2) Y5
M 0 5
READOUT_NOISE(0.01) 1
MR !5
DETECTOR rec[-1]
"""

# stim's order IX, IY, ..., ZZ: the first target's (5) letter varies slowest.
TWO_QUBIT = tuple(" ".join(f"{a}{q}" for a, q in ((a, 5), (b, 0)) if a != "I")
                  for a in "IXYZ" for b in "IXYZ" if a + b != "II")
EXPECTED_TABLE = [
    (1, "X_ERROR", (5,), (("X5", 0.1),)),
    (2, "DEPOLARIZE1", (0,), tuple((f"{p}0", 0.01) for p in "XYZ")),
    (4, "DEPOLARIZE2", (5, 0), tuple((p, 0.001) for p in TWO_QUBIT)),
    (5, "PAULI_CHANNEL_1", (0,), (("X0", 0.1), ("Z0", 0.2))),  # the zero-probability channel is left out
    (6, "E/ELSE_CORRELATED_ERROR", (0, 5), (("X0 Z5", 0.1), ("Y5", 0.9 * 0.2))),
    (10, "READOUT_NOISE", (1,), (("FLIP", 0.01),)),  # targets: the measurement record
    (11, "MR", (2,), (("FLIP", 1.0),)),  # the inverted target's flip is a fault site of probability 1
]


def _same_pauli(a, b):
    return sorted(a.split()) == sorted(b.split())


def test_noise_sites_lists_every_fault_site_in_sampler_order():
    program = quarvo.compile(TABLE_CIRCUIT)
    sites = program.noise_sites()
    assert [s.index for s in sites] == list(range(len(EXPECTED_TABLE)))
    for site, (line, channel, targets, outcomes) in zip(sites, EXPECTED_TABLE):
        assert (site.line, site.channel, site.targets) == (line, channel, targets), site
        assert len(site.outcomes) == len(outcomes), site
        for (pauli, p), (want, want_p) in zip(site.outcomes, outcomes):
            assert _same_pauli(pauli, want) and p == pytest.approx(want_p, rel=1e-12), site
    # The probabilities are the k-fault sampler's, site for site.
    assert [sum(p for _, p in s.outcomes) for s in sites] == pytest.approx(
        [0.1, 0.03, 0.015, 0.3, 0.1 + 0.18, 0.01, 1.0], rel=1e-12)
    assert isinstance(sites[0], quarvo.NoiseSite)


def _v2_state(program):
    """The program's pickled state as version 2 wrote it: the same payload without the origins at its end."""
    state = quarvo_codec.decode_program(program.__getstate__())
    v3 = quarvo_codec.encode_program(state)
    state["noise_origins"], state["readout_origins"] = [], []
    payload = quarvo_codec.encode_program(state)[16:]
    assert v3[16:].startswith(payload)
    return quarvo_codec.frame(quarvo_codec.PROGRAM_MAGIC, 2, payload)


def test_origins_survive_pickling_and_older_pickles_still_load():
    program = quarvo.compile(TABLE_CIRCUIT)
    assert pickle.loads(pickle.dumps(program)).noise_sites() == program.noise_sites()
    old = type(program).__new__(type(program))
    old.__setstate__(_v2_state(program))
    assert str(old) == str(program)
    for site, new in zip(old.noise_sites(), program.noise_sites()):
        assert (site.index, site.line, site.channel) == (new.index, None, None)
        assert [p for _, p in site.outcomes] == [p for _, p in new.outcomes]
        if new.outcomes[0][0] != "FLIP":
            assert site.targets == () and all(pauli is None for pauli, _ in site.outcomes)
    # An old program still evaluates faults given by index.
    assert quarvo.evaluate_fault_set(old, [(0, 0)]) == quarvo.evaluate_fault_set(program, [(0, 0)])


@pytest.mark.parametrize("tamper", ["gate", "paulis"])
def test_tampered_origins_are_refused(tamper):
    program = quarvo.compile("X_ERROR(0.1) 0\nM 0\n")
    state = quarvo_codec.decode_program(program.__getstate__())
    if tamper == "gate":
        state["noise_origins"][0][1] = 9999
    else:
        state["noise_origins"][0][3].append(b"Z0")  # more Paulis than the site has channels
    obj = type(program).__new__(type(program))
    with pytest.raises(ValueError, match="noise origin"):
        obj.__setstate__(quarvo_codec.encode_program(state))


# ---- closed forms on a distance-3 repetition code ------------------------------------------------------

REPETITION = """X_ERROR(0.01) 0 1 2
X_ERROR(0.02) 0
CX 0 3 1 3 1 4 2 4
MR 3 4
DETECTOR rec[-2]
DETECTOR rec[-1]
X_ERROR(0.01) 0 1 2
CX 0 3 1 3 1 4 2 4
MR 3 4
DETECTOR rec[-2] rec[-4]
DETECTOR rec[-1] rec[-3]
M 0 1 2
DETECTOR rec[-3] rec[-2] rec[-5]
DETECTOR rec[-2] rec[-1] rec[-4]
OBSERVABLE_INCLUDE(0) rec[-1]
"""
# Sites 0-2: X on data qubits 0-2 before the first round, site 3 on qubit 0 again; sites 4-6: X on the
# data qubits before the second round.
REPETITION_CASES = [
    ([], 1.0, 0.0),
    ([(0, "X0")], 0.0, 0.0),                      # one flip: detected
    ([(5, 0)], 0.0, 0.0),
    ([(0, "X0"), (3, "X0")], 1.0, 0.0),           # the same flip twice: cancels
    ([(0, "X0"), (4, "X0")], 0.0, 0.0),           # ... but not across a round
    ([(0, 0), (1, 0), (2, 0)], 1.0, 1.0),         # every data qubit: an undetected logical flip
    ([(4, 0), (5, 0), (6, "X2")], 1.0, 1.0),
    ([(0, 0), (1, 0)], 0.0, 0.0),                 # two of three: detected
]


@pytest.mark.parametrize("exact", [None, False])
def test_repetition_code_closed_forms(exact):
    program = quarvo.compile(REPETITION, postselection_mask=[1] * 6, normalize_syndromes=True)
    results = quarvo.evaluate_fault_set(program, [c[0] for c in REPETITION_CASES], shots=200, seed=3, exact=exact)
    for (faults, acceptance, logical), r in zip(REPETITION_CASES, results):
        assert (r.acceptance, r.logical_error) == (acceptance, logical), faults
        assert r.exact == (exact is None) and (r.shots == 0) == r.exact
        assert r.acceptance_stderr == 0 and r.logical_error_stderr == 0  # deterministic either way
    # One set alone is a list of one result; the table's Pauli strings name the outcomes.
    assert quarvo.evaluate_fault_set(program, [(2, "X2")])[0].acceptance == 0.0
    assert quarvo.evaluate_fault_set(program, [])[0].acceptance == 1.0


# ---- T gates: a fault whose branches interfere -----------------------------------------------------------

T_CIRCUIT = """H 0
T 0
H 0
{noise}
T 0
H 0
M 0
DETECTOR rec[-1]
"""


def _dense_acceptance(text):
    dist = dense_reference.exact_distribution(text)
    return sum(p for (_, dets, _), p in dist.probs.items() if not any(dets))


@pytest.mark.parametrize("noise, pauli", [("X_ERROR(0.2) 0", "X"), ("DEPOLARIZE1(0.3) 0", "Z")])
def test_fault_before_t_matches_dense_reference_with_the_pauli_applied(noise, pauli):
    program = quarvo.compile(T_CIRCUIT.format(noise=noise), postselection_mask=[1])
    [clean, faulty] = quarvo.evaluate_fault_set(program, [[], [(0, pauli + "0")]])
    assert faulty.exact and 0 < faulty.acceptance < 1
    assert faulty.acceptance == pytest.approx(_dense_acceptance(T_CIRCUIT.format(noise=pauli + " 0")), abs=1e-12)
    assert clean.acceptance == pytest.approx(_dense_acceptance(T_CIRCUIT.format(noise="")), abs=1e-12)
    assert abs(faulty.acceptance - clean.acceptance) > 0.1
    # Sampled, the same set agrees within its standard error.
    [sampled] = quarvo.evaluate_fault_set(program, [(0, pauli + "0")], shots=20000, seed=11, exact=False)
    assert not sampled.exact and sampled.shots == 20000
    assert abs(sampled.acceptance - faulty.acceptance) < 5 * sampled.acceptance_stderr


# ---- forced faults summed against the same sites as ordinary noise -------------------------------------

# T gates, a reset (a hidden record), two-qubit channels and readout noise, with one post-selected
# detector and one observable.
NOISY = """R 0 1
H 0
T 0
X_ERROR(0.05) 0
CX 0 1
DEPOLARIZE2(0.03) 0 1
H 1
T 1
PAULI_CHANNEL_2(0, 0, 0, 0, 0, 0.04, 0, 0, 0, 0, 0, 0.1, 0, 0, 0) 0 1
H 0 1
M 0 1
READOUT_NOISE(0.02) 1
DETECTOR rec[-1]
OBSERVABLE_INCLUDE(0) rec[-2]
"""


def _outcome_sets(sites, max_faults):
    """Every fault set of at most max_faults faults, with its probability under independent sites."""
    total = [sum(p for _, p in s.outcomes) for s in sites]
    quiet = math.prod(1 - t for t in total)
    for k in range(max_faults + 1):
        for chosen in itertools.combinations(range(len(sites)), k):
            for outcomes in itertools.product(*(range(len(sites[i].outcomes)) for i in chosen)):
                weight = quiet
                for i, o in zip(chosen, outcomes):
                    weight *= sites[i].outcomes[o][1] / (1 - total[i])
                yield list(zip(chosen, outcomes)), weight


PIPELINES = {
    "plain": {},
    "optimised": {"hir_passes": quarvo.default_hir_pass_manager(),
                  "bytecode_passes": quarvo.default_bytecode_pass_manager()},  # noise blocks, fused gates
}


@pytest.mark.parametrize("pipeline", PIPELINES)
def test_forced_sets_weighted_by_their_probability_reproduce_the_noisy_circuit(pipeline):
    program = quarvo.compile(NOISY, postselection_mask=[1], **PIPELINES[pipeline])
    sets, weights = zip(*_outcome_sets(program.noise_sites(), max_faults=len(program.noise_sites())))
    results = quarvo.evaluate_fault_set(program, list(sets))
    assert all(r.exact for r in results)
    acceptance = sum(w * r.acceptance for w, r in zip(weights, results))
    logical = sum(w * r.logical_error for w, r in zip(weights, results))
    dist = dense_reference.exact_distribution(NOISY)
    want_acceptance = sum(p for (_, d, _), p in dist.probs.items() if not any(d))
    want_logical = sum(p for (_, d, o), p in dist.probs.items() if not any(d) and any(o))
    assert sum(weights) == pytest.approx(1, abs=1e-12)
    assert acceptance == pytest.approx(want_acceptance, abs=1e-12)
    assert logical == pytest.approx(want_logical, abs=1e-12)
    # At first order (no set beyond one fault) the sum is within the second-order mass of the truth.
    first = [(w, r) for s, w, r in zip(sets, weights, results) if len(s) <= 1]
    rest = 1 - sum(w for w, _ in first)
    assert abs(sum(w * r.acceptance for w, r in first) - want_acceptance) <= rest + 1e-12


def test_refuses_faults_the_program_cannot_apply():
    program = quarvo.compile(REPETITION, postselection_mask=[1] * 6)
    with pytest.raises(ValueError, match="at most 6"):
        quarvo.evaluate_fault_set(program, [(7, 0)])
    with pytest.raises(ValueError, match="cannot apply 'Z0'"):
        quarvo.evaluate_fault_set(program, [(0, "Z0")])
    with pytest.raises(ValueError, match="listed twice"):
        quarvo.evaluate_fault_set(program, [(0, 0), (0, "X0")])
    with pytest.raises(TypeError, match="Program"):
        quarvo.evaluate_fault_set(REPETITION, [])
    with pytest.raises(TypeError, match="pair"):
        quarvo.evaluate_fault_set(program, [[(0, 0, 1)]])
    big = quarvo.compile("M " + " ".join(map(str, range(13))) + "\nX_ERROR(0.1) 0\n")
    with pytest.raises(ValueError, match="more than 12"):
        quarvo.evaluate_fault_set(big, [], exact=True)
    [sampled] = quarvo.evaluate_fault_set(big, [(0, 0)], shots=10)
    assert not sampled.exact and sampled.shots == 10
