"""Detector and observable statistics agree with stim's own sampler on stim-generated noisy codes."""


import numpy as np
import pytest
import stim

import quarvo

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


@pytest.mark.parametrize("task,distance,p", CODES)
def test_generated_code_statistics_match_stim(task, distance, p):
    circuit = stim.Circuit.generated(task, distance=distance, rounds=distance,
                                     after_clifford_depolarization=p, before_measure_flip_probability=p,
                                     after_reset_flip_probability=p, before_round_data_depolarization=p)
    ours = quarvo.sample(quarvo.compile(str(circuit)), SHOTS, seed=distance)
    dets, obs = circuit.compile_detector_sampler(seed=distance).sample(SHOTS, separate_observables=True)
    assert ours.detectors.shape == dets.shape and ours.observables.shape == obs.shape
    _rates_agree(ours.detectors, dets, "detector")
    _rates_agree(ours.observables, obs, "observable")
    # A joint statistic: how many detectors fire per shot.
    _rates_agree((ours.detectors.sum(axis=1) == 0)[:, None], (dets.sum(axis=1) == 0)[:, None], "silent shots")
    # Detectors are deterministic without noise, so normalisation leaves these circuits unchanged.
    normalised = quarvo.sample(quarvo.compile(str(circuit), normalize_syndromes=True), 100, seed=1)
    assert np.array_equal(normalised.detectors, quarvo.sample(quarvo.compile(str(circuit)), 100, seed=1).detectors)
