"""Detector and observable statistics agree with stim's own sampler on stim-generated noisy codes and on
random Clifford circuits with noise, readout noise, feedback and post-selection, shot by shot and batched."""


import numpy as np
import pytest
import stim

import quarvo
import random_circuits

SHOTS = 50000

CODES = [
    ("repetition_code:memory", 3, 0.02),
    ("repetition_code:memory", 5, 0.005),
    ("surface_code:rotated_memory_x", 3, 0.01),
    ("surface_code:rotated_memory_z", 3, 0.005),
    ("surface_code:rotated_memory_z", 5, 0.01),
    ("surface_code:unrotated_memory_x", 3, 0.01),
    ("color_code:memory_xyz", 3, 0.01),
]


def _rates_agree(ours: np.ndarray, theirs: np.ndarray, what: str):
    """Column-wise flip rates agree within 5 standard errors of their difference."""
    a = ours.mean(axis=0)
    b = theirs.mean(axis=0)
    pooled = (a + b) / 2
    sigma = np.sqrt(np.maximum(pooled * (1 - pooled), 1.0 / SHOTS) * 2 / SHOTS)
    worst = int(np.argmax(np.abs(a - b) / sigma)) if len(a) else 0
    assert np.all(np.abs(a - b) <= 5 * sigma), (what, worst, a[worst], b[worst])


@pytest.mark.parametrize("batched", [False, True], ids=["shot_by_shot", "batched"])
@pytest.mark.parametrize("task,distance,p", CODES)
def test_generated_code_statistics_match_stim(task, distance, p, batched):
    circuit = stim.Circuit.generated(task, distance=distance, rounds=distance,
                                     after_clifford_depolarization=p, before_measure_flip_probability=p,
                                     after_reset_flip_probability=p, before_round_data_depolarization=p)
    sampler = quarvo.compile(str(circuit)).compile_sampler(distance, batched=batched)
    ours = sampler.sample(SHOTS)
    assert sampler.plan["batched"] == batched
    dets, obs = circuit.compile_detector_sampler(seed=distance).sample(SHOTS, separate_observables=True)
    assert ours.detectors.shape == dets.shape and ours.observables.shape == obs.shape
    _rates_agree(ours.detectors, dets, "detector")
    _rates_agree(ours.observables, obs, "observable")
    # A joint statistic: how many detectors fire per shot.
    _rates_agree((ours.detectors.sum(axis=1) == 0)[:, None], (dets.sum(axis=1) == 0)[:, None], "silent shots")
    # Detectors are deterministic without noise, so normalisation leaves these circuits unchanged.
    normalised = quarvo.sample(quarvo.compile(str(circuit), normalize_syndromes=True), 100, seed=1)
    assert np.array_equal(normalised.detectors, quarvo.sample(quarvo.compile(str(circuit)), 100, seed=1).detectors)


def _record_parities(circuit: stim.Circuit, measurements: np.ndarray):
    """Raw detector and observable parities of stim's measurement rows (stim's detector sampler reports
    them relative to a noiseless reference instead)."""
    dets, obs, seen = [], {}, 0
    for instruction in circuit.flattened():
        single = stim.Circuit()
        single.append(instruction)
        if instruction.name in ("DETECTOR", "OBSERVABLE_INCLUDE"):
            cols = [seen + t.value for t in instruction.targets_copy()]
            parity = np.bitwise_xor.reduce(measurements[:, cols], axis=1) if cols else np.zeros(len(measurements), bool)
            if instruction.name == "DETECTOR":
                dets.append(parity)
            else:
                k = int(instruction.gate_args_copy()[0])
                obs[k] = obs.get(k, np.zeros(len(measurements), bool)) ^ parity
        seen += single.num_measurements
    width = max(obs) + 1 if obs else 0
    as_rows = lambda cols: np.stack(cols, axis=1).astype(np.uint8) if cols else np.zeros((len(measurements), 0), np.uint8)
    return as_rows(dets), as_rows([obs.get(k, np.zeros(len(measurements), bool)) for k in range(width)])


@pytest.mark.parametrize("batched", [False, True], ids=["shot_by_shot", "batched"])
@pytest.mark.parametrize("seed", range(8))
def test_random_clifford_circuits_match_stim(seed, batched):
    """Noise of every channel, readout noise, resets, feedback, Pauli-product measurements; every other
    circuit post-selected on its first detector (stim's shots filtered by the same raw parity)."""
    budget = random_circuits.Budget(num_qubits=3 + seed % 3, num_ops=24, clifford=True, max_noise=6,
                                    max_measurements=8)
    # stim spells an inverted padding record as the other padding bit.
    text = random_circuits.random_circuit(500 + seed, budget).replace("MPAD !0", "MPAD 1").replace("MPAD !1", "MPAD 0")
    circuit = stim.Circuit(text)
    ref_meas = circuit.compile_sampler(seed=seed).sample(SHOTS).astype(np.uint8)
    ref_dets, ref_obs = _record_parities(circuit, ref_meas)
    mask = [1] + [0] * (circuit.num_detectors - 1) if seed % 2 and circuit.num_detectors else []
    sampler = quarvo.compile(text, postselection_mask=mask).compile_sampler(seed, batched=batched)
    ours = sampler.sample_survivors(SHOTS, keep_records=True)
    assert sampler.plan["batched"] == batched
    if mask:
        kept = ref_dets[:, 0] == 0
        ref_meas, ref_dets, ref_obs = ref_meas[kept], ref_dets[kept], ref_obs[kept]
        ref_dets[:, 0] = 0  # a post-selection check records 0
        _rates_agree(np.array([[ours.passed_shots / SHOTS]]), kept[:, None].astype(float), "survivors")
    assert ours.measurements.shape[1] == ref_meas.shape[1]
    _rates_agree(ours.measurements, ref_meas, "measurement")
    _rates_agree(ours.detectors, ref_dets, "detector")
    _rates_agree(ours.observables, ref_obs, "observable")
