"""quarvo as a sinter sampler: sinter.collect with worker processes against quarvo sampled directly."""

import math

import numpy as np
import pytest

import quarvo

stim = pytest.importorskip("stim")
sinter = pytest.importorskip("sinter")
pymatching = pytest.importorskip("pymatching")

from quarvo.sinter_sampler import QuarvoSampler, sinter_samplers  # noqa: E402


def tagged_circuit():
    """A repetition-code memory plus a magic-state check: stim reads S[T] as S, so the check is
    deterministic for stim's error model, while quarvo applies T and the check fires with
    probability sin^2(pi/8)."""
    circuit = stim.Circuit.generated("repetition_code:memory", distance=3, rounds=3,
                                     before_round_data_depolarization=0.04, before_measure_flip_probability=0.01)
    q = circuit.num_qubits
    circuit += stim.Circuit(f"RX {q}\nS[T] {q}\nS_DAG {q}\nMX {q}\nDETECTOR rec[-1]")
    return circuit


def direct_counts(circuit, mask, shots, seed):
    """Discards and decoding errors of quarvo's own samples, decoded with pymatching on stim's model."""
    program = quarvo.compile(circuit, normalize_syndromes=True)
    r = quarvo.sample(program, shots, seed=seed, bit_packed=True, skip="measurements")
    keep = ~np.any(r.detectors & mask, axis=1)
    matching = pymatching.Matching.from_detector_error_model(circuit.detector_error_model())
    predictions = matching.decode_batch(r.detectors[keep], bit_packed_shots=True, bit_packed_predictions=True)
    errors = int(np.count_nonzero(np.any(predictions ^ r.observables[keep], axis=1)))
    return shots - int(keep.sum()), errors


def close(a, n_a, b, n_b):
    """Two binomial proportions agree within five standard errors."""
    pa, pb = a / n_a, b / n_b
    p = (a + b) / (n_a + n_b)
    sigma = math.sqrt(max(p * (1 - p), 1e-9) * (1 / n_a + 1 / n_b))
    return abs(pa - pb) <= 5 * sigma


def test_sinter_collect_with_two_workers_matches_quarvo_sampled_directly():
    circuit = tagged_circuit()
    last = circuit.num_detectors - 1
    mask = np.packbits(np.arange(circuit.num_detectors) == last, bitorder="little")
    task = sinter.Task(circuit=circuit, decoder="quarvo", postselection_mask=mask, json_metadata={"d": 3})
    stats = sinter.collect(num_workers=2, tasks=[task], custom_decoders=sinter_samplers(), max_shots=40_000,
                           max_errors=10**9)
    assert len(stats) == 1
    s = stats[0]
    assert s.shots >= 40_000 and s.decoder == "quarvo"
    discards, errors = direct_counts(circuit, mask, 40_000, seed=5)
    # Tags honoured: the magic-state check discards sin^2(pi/8) or cos^2(pi/8) of the shots (the
    # noiseless reference shot fixes which outcome counts as 0), where S would discard none.
    p_t = math.sin(math.pi / 8) ** 2
    assert min(abs(s.discards / s.shots - p_t), abs(s.discards / s.shots - (1 - p_t))) < 0.02
    assert close(s.discards, s.shots, discards, 40_000)
    assert close(s.errors, s.shots - s.discards, errors, 40_000 - discards)
    assert 0 < s.errors


def test_sampler_without_tags_matches_stim_decoding_rates():
    circuit = stim.Circuit.generated("repetition_code:memory", distance=3, rounds=2,
                                     before_round_data_depolarization=0.05)
    task = sinter.Task(circuit=circuit, decoder="quarvo")
    compiled = QuarvoSampler().compiled_sampler_for_task(task)
    total = sinter.AnonTaskStats()
    for _ in range(5):
        total += compiled.sample(4000)
    reference = sinter.collect(num_workers=1, tasks=[sinter.Task(circuit=circuit, decoder="pymatching")],
                               max_shots=20_000)[0]
    assert total.shots == 20_000 and total.discards == 0
    assert close(total.errors, total.shots, reference.errors, reference.shots)


def test_task_sampler_post_selects_in_the_program_with_the_counts_of_numpy_post_selection():
    """The task's postselection mask becomes checks of the compiled program, so discarded shots stop
    there; shots, discards and errors keep their meaning (compared with masking sample()'s rows)."""
    circuit = tagged_circuit()
    mask = np.packbits(np.arange(circuit.num_detectors) % 3 == 2, bitorder="little")
    task = sinter.Task(circuit=circuit, decoder="quarvo", postselection_mask=mask)
    compiled = QuarvoSampler(batch_size=4096).compiled_sampler_for_task(task)
    assert compiled.program.has_postselection
    total = sinter.AnonTaskStats()
    for _ in range(5):
        batch = compiled.sample(10_000)
        assert batch.shots == 4096 and batch.discards == compiled.sampler.last_stats.discarded
        total += batch
    discards, errors = direct_counts(circuit, mask, 20_000, seed=3)
    assert 0 < discards < 20_000 and 0 < total.errors
    assert close(total.discards, total.shots, discards, 20_000)
    assert close(total.errors, total.shots - total.discards, errors, 20_000 - discards)
