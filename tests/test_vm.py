"""The State class, execute() and the VM's module functions.

Outcomes of deterministic circuits are checked against stim (measurement records of the Clifford
circuit that the non-Clifford one equals) and expectation values against a small dense numpy reference.
"""

import os

import numpy as np
import pytest
import stim

import backends
import dense_reference
import quarvo
from quarvo import _quarvo_core as core


def state_for(program, seed=1, spare_slots=8):
    """A State large enough for `program`; reset records take slots after the visible ones."""
    return quarvo.State(peak_rank=program.peak_rank, num_measurements=program.num_measurements + spare_slots,
                        num_detectors=program.num_detectors, num_observables=program.num_observables,
                        num_exp_vals=program.num_exp_vals, seed=seed)


def run_once(text, seed=1, **compile_args):
    program = quarvo.compile(text, **compile_args)
    state = state_for(program, seed)
    quarvo.execute(program, state)
    return program, state


# ---- State -----------------------------------------------------------------------------------------

def test_state_constructor_is_keyword_only_with_defaults():
    s = quarvo.State(peak_rank=2, num_measurements=1)
    assert s.meas_record == [0]
    assert s.det_record == [] and s.obs_record == [] and s.exp_vals == []
    assert s.dust_clamps == 0
    with pytest.raises(TypeError):
        quarvo.State(2, 1)
    with pytest.raises(TypeError):
        quarvo.State(peak_rank=2)


@pytest.mark.parametrize("peak_rank, size", [(0, 1), (3, 8), (10, 1024), (17, 131072)])
def test_state_repr_reports_the_array_size(peak_rank, size):
    assert repr(quarvo.State(peak_rank=peak_rank, num_measurements=0)) == f"State(array_size={size})"


def test_state_rejects_impossible_ranks():
    with pytest.raises(ValueError, match=r"^peak_rank >= 63 would cause undefined behavior in 1ULL << peak_rank$"):
        quarvo.State(peak_rank=63, num_measurements=0)
    with pytest.raises(MemoryError):
        quarvo.State(peak_rank=62, num_measurements=0)
    with pytest.raises(TypeError):
        quarvo.State(peak_rank=-1, num_measurements=0)


def test_records_are_copies():
    s = quarvo.State(peak_rank=1, num_measurements=2, num_detectors=1, num_observables=1, num_exp_vals=1)
    s.meas_record.append(5)
    s.exp_vals[0] = 3.0
    assert s.meas_record == [0, 0]
    assert s.exp_vals == [0.0]


def test_reseed_makes_runs_repeat_and_keeps_records():
    program = quarvo.compile("H 0 1 2 3 4 5 6 7\nT 0\nM 0 1 2 3 4 5 6 7")
    state = state_for(program, seed=123)
    runs = []
    for _ in range(3):
        state.reseed(77)
        quarvo.execute(program, state)
        runs.append(state.meas_record)
        state.reseed(5)
        assert state.meas_record == runs[-1]  # reseed leaves the records alone
        state.reset()
    assert runs[0] == runs[1] == runs[2]
    fresh = state_for(program, seed=77)
    quarvo.execute(program, fresh)
    assert fresh.meas_record == runs[0]


def test_dust_clamps_accumulate_across_reset():
    # H T H leaves a superposition; its measurement branches are far from dust.
    program = quarvo.compile("H 0\nT 0\nH 0\nM 0")
    state = state_for(program)
    for _ in range(3):
        quarvo.execute(program, state)
        state.reset()
    assert state.dust_clamps == 0


# ---- Module functions ------------------------------------------------------------------------------

def test_backend_defaults_to_the_widest_build_the_cpu_runs():
    expected = backends.available_builds()[-1]
    if os.environ.get("QUARVO_FORCE_ISA", "").strip():
        pytest.skip("QUARVO_FORCE_ISA is set for this run")
    assert quarvo.svm_backend() == expected
    assert "Return the active SVM dispatch backend." in quarvo.svm_backend.__doc__


def test_thread_count_round_trips():
    before = quarvo.get_num_threads()
    try:
        quarvo.set_num_threads(1)
        assert quarvo.get_num_threads() == 1
        quarvo.set_num_threads(3)
        assert quarvo.get_num_threads() == 3
    finally:
        quarvo.set_num_threads(before)


def test_enumeration_sizes():
    assert core._num_optypes() == len(quarvo.OpType) == 9
    assert core._num_opcodes() == len(quarvo.Opcode)


def test_docstrings():
    assert quarvo.execute.__doc__.splitlines()[-1] == "Execute a compiled program, updating the state in-place."
    assert quarvo.State.__doc__ == "Schrodinger VM execution state"
    assert "Set the number of OpenMP threads for multi-core statevector operations." in quarvo.set_num_threads.__doc__
    assert "Return the current maximum number of OpenMP threads." in quarvo.get_num_threads.__doc__


# ---- Capacity check --------------------------------------------------------------------------------

TOO_SMALL = [
    # (circuit, State arguments, words expected in the message)
    ("H 0\nT 0\nM 0", dict(peak_rank=0, num_measurements=1), "peak_rank"),
    ("M 0 1 2", dict(peak_rank=0, num_measurements=2), "measurement slots"),
    ("M 0\nDETECTOR rec[-1]\nDETECTOR rec[-1]", dict(peak_rank=0, num_measurements=1, num_detectors=1), "detectors"),
    ("M 0\nOBSERVABLE_INCLUDE(1) rec[-1]", dict(peak_rank=0, num_measurements=1, num_observables=1), "observables"),
    ("H 0\nEXP_VAL X0\nEXP_VAL Z0", dict(peak_rank=0, num_measurements=0, num_exp_vals=1), "expectation values"),
    # Every qubit is touched: qubits no instruction acts on would be left out of the frame.
    ("X " + " ".join(map(str, range(71))) + "\nM 70", dict(peak_rank=0, num_measurements=1), "frame words"),
]


@pytest.mark.parametrize("text, kwargs, words", TOO_SMALL)
def test_a_too_small_state_raises_value_error_instead_of_writing_past_it(text, kwargs, words):
    program = quarvo.compile(text)
    state = quarvo.State(seed=1, **kwargs)
    with pytest.raises(ValueError, match=words):
        quarvo.execute(program, state)
    assert state.meas_record == [0] * kwargs["num_measurements"]  # nothing ran


def test_running_again_without_reset_is_refused_when_axes_are_still_active():
    program = quarvo.compile("H 0 1\nT 0 1\nEXP_VAL Z0")  # ends with two active axes
    assert program.peak_rank == 2
    state = state_for(program)
    quarvo.execute(program, state)
    with pytest.raises(ValueError, match=r"reset\(\)"):
        quarvo.execute(program, state)
    state.reset()
    quarvo.execute(program, state)


# ---- End to end ------------------------------------------------------------------------------------

# (quarvo circuit, Clifford circuit it equals) with deterministic measurements.
DETERMINISTIC = [
    ("X 0\nM 0", None),
    ("H 0\nS 0\nS 0\nH 0\nM 0", None),
    ("R 0 1 2\nX 1\nCX 1 2\nSWAP 0 2\nM 0 1 2", None),
    ("H 0\nCX 0 1\nCX 0 1\nH 0\nX 2\nH 2\nMX 2\nM 0 1", None),
    ("H 0\nT 0\nT_DAG 0\nH 0\nM 0", "H 0\nH 0\nM 0"),
    ("H 0\nT 0\nT 0\nT 0\nT 0\nH 0\nM 0", "H 0\nZ 0\nH 0\nM 0"),
    ("H 0\nT 0\nT 0\nMY 0", "H 0\nS 0\nMY 0"),
    ("H 0\nT 0\nCX 0 1\nCX 0 1\nT_DAG 0\nH 0\nM 0 1", "H 0\nH 0\nM 0 1"),
    ("H 0 1\nT 0\nT_DAG 1\nCZ 0 1\nT_DAG 0\nT 1\nCZ 0 1\nH 0 1\nM 0 1", "H 0 1\nCZ 0 1\nCZ 0 1\nH 0 1\nM 0 1"),
    ("H 0\nT 0\nT_DAG 0\nH 0\nX 0\nM 0\nCX rec[-1] 1\nM 1", "X 0\nM 0\nCX rec[-1] 1\nM 1"),
    ("X 0\nT 1\nT_DAG 1\nM 0 1\nDETECTOR rec[-1] rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-2]",
     "X 0\nM 0 1\nDETECTOR rec[-1] rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-2]"),
    ("R_Z(0.3) 0\nH 0\nR_Z(0.5) 0\nR_Z(-0.5) 0\nH 0\nM 0", "H 0\nH 0\nM 0"),
]


def stim_expectation(text):
    """Measurement, detector and observable records of a deterministic Clifford circuit, from stim."""
    circuit = stim.Circuit(text)
    samples = circuit.compile_sampler(seed=3).sample(8)
    assert (samples == samples[0]).all(), "test circuit is not deterministic"
    m = [int(b) for b in circuit.reference_sample()]
    obs = [0] * circuit.num_observables
    # Record lookbacks are relative to the instruction; replay them.
    measured = 0
    dets = []
    for inst in circuit.flattened():
        if inst.name in ("M", "MX", "MY", "MR", "MRX", "MRY", "MPP", "MXX", "MYY", "MZZ"):
            measured += len(inst.targets_copy()) // (2 if inst.name in ("MXX", "MYY", "MZZ") else 1)
        elif inst.name in ("DETECTOR", "OBSERVABLE_INCLUDE"):
            parity = 0
            for t in inst.targets_copy():
                parity ^= m[measured + t.value]
            if inst.name == "DETECTOR":
                dets.append(parity)
            else:
                obs[int(inst.gate_args_copy()[0])] ^= parity
    return m, dets, obs


@pytest.mark.parametrize("text, clifford", DETERMINISTIC)
@pytest.mark.parametrize("seed", [1, 2])
def test_deterministic_circuits_match_stim(text, clifford, seed):
    program, state = run_once(text, seed)
    m, d, o = stim_expectation(clifford or text)
    assert state.meas_record[: program.num_measurements] == m
    assert state.det_record == d
    assert state.obs_record == o


def test_entangled_outcomes_are_consistent():
    for seed in range(6):
        program, state = run_once("H 0\nT 0\nT_DAG 0\nCX 0 1\nCX 1 2\nM 0 1 2", seed)
        assert len(set(state.meas_record[:3])) == 1


def test_failed_post_selection_stops_the_shot():
    text = "X 0\nM 0\nDETECTOR rec[-1]\nX 1\nM 1\nDETECTOR rec[-1]"
    program, state = run_once(text, postselection_mask=[1, 0])
    assert state.meas_record[:2] == [1, 0]  # the second measurement never ran
    assert state.det_record == [0, 0]
    program, state = run_once(text, postselection_mask=[0, 1], expected_detectors=[1, 1])
    assert state.meas_record[:2] == [1, 1]  # both checks pass
    assert state.det_record == [0, 0]


# ---- Expectation values against a dense reference --------------------------------------------------

EXPECTATIONS = [
    ("H 0\nT 0", "X0"),
    ("H 0\nT 0", "Y0"),
    ("H 0\nT 0\nCX 0 1\nT 1", "X0*X1"),
    ("H 0 1\nT 0\nT_DAG 1\nH 1", "Z0*Y1"),
    ("H 0\nT 0\nX 2", "Z2"),
    ("H 0\nT 0\nH 0\nS 0", "X0"),
    ("H 0\nT 0\nSPP X0*!Y1\nT 1\nSPP_DAG Z0*X1", "Y0*Z1"),
]


@pytest.mark.parametrize("text, product", EXPECTATIONS)
def test_exp_val_matches_dense_reference(text, product):
    probe = f"{text}\nEXP_VAL {product}"
    want = dense_reference.exact_distribution(probe).exp_val_means[0]
    program, state = run_once(probe)
    assert state.exp_vals[0] == pytest.approx(want, abs=1e-12)


def test_threads_agree_at_large_rank():
    n = 19
    text = "\n".join([f"H {' '.join(map(str, range(n)))}", f"T {' '.join(map(str, range(n)))}",
                      "CX 0 18\nH 3 18\nEXP_VAL X0*Z5*Y18\nEXP_VAL Z1\n",
                      f"H {' '.join(map(str, range(n)))}", f"M {' '.join(map(str, range(n)))}"])
    program = quarvo.compile(text)
    assert program.peak_rank >= 18
    before = quarvo.get_num_threads()
    results = []
    try:
        for threads in (1, 2):
            quarvo.set_num_threads(threads)
            state = state_for(program, seed=11)
            quarvo.execute(program, state)
            results.append((state.meas_record, state.exp_vals))
    finally:
        quarvo.set_num_threads(before)
    assert results[0][0] == results[1][0]
    assert results[0][1] == pytest.approx(results[1][1], abs=1e-12)
