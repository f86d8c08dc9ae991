"""A ``sinter.Sampler`` that simulates each task's circuit with quarvo and decodes it with a sinter decoder.

The circuit of a sinter task is one stim circuit serving two readers: stim builds the detector error
model the decoder uses (reading ``S[T]`` as S), while quarvo simulates it with the tags honoured
(``S[T]`` is T, ``S_DAG[T]`` is T_DAG). Use it from Python::

    import sinter, quarvo.sinter_sampler
    stats = sinter.collect(tasks=tasks, decoders=["quarvo"], num_workers=4, max_shots=10**6,
                           custom_decoders=quarvo.sinter_sampler.sinter_samplers())

or from the command line::

    sinter collect --circuits c.stim --decoders quarvo --max_shots 1000000 --processes 4 \\
        --save_resume_filepath stats.csv \\
        --custom_decoders_module_function quarvo.sinter_sampler:sinter_samplers

Detection events and observable flips are taken relative to a noiseless reference shot
(``normalize_syndromes=True``), as stim's detector sampler reports them. Shots whose detection events hit
the task's ``postselection_mask`` are discarded, and so are shots whose mispredicted observables hit
``postselected_observables_mask``. Each task compiles one ``CompiledSampler`` that every batch reuses; the
detectors of the task's ``postselection_mask`` are compiled as post-selection checks, so a shot that fails
one stops there (early post-selection moves each check just after its last record) instead of running
to the end.
"""

from __future__ import annotations

import collections
import time
from typing import Any

import numpy as np
import sinter

import quarvo

__all__ = ["QuarvoSampler", "sinter_samplers"]


class QuarvoSampler(sinter.Sampler):
    """Samples a task's circuit with quarvo, then decodes with a sinter decoder (pymatching by default).

    Args:
        decoder: a ``sinter.Decoder``, or the name of one of sinter's built-in decoders.
        batch_size: most shots sampled per call to the native sampler.
    """

    def __init__(self, decoder: sinter.Decoder | str = "pymatching", batch_size: int = 4096):
        self.decoder = decoder
        self.batch_size = batch_size

    def compiled_sampler_for_task(self, task: sinter.Task) -> sinter.CompiledSampler:
        return _CompiledQuarvoSampler(task, _resolve_decoder(self.decoder), self.batch_size)

    def __repr__(self) -> str:
        return f"QuarvoSampler(decoder={self.decoder!r}, batch_size={self.batch_size})"


def _resolve_decoder(decoder: sinter.Decoder | str) -> sinter.Decoder:
    if isinstance(decoder, str):
        return sinter.BUILT_IN_DECODERS[decoder]
    return decoder


def _detector_error_model(task: sinter.Task) -> Any:
    """The task's model, or the one sinter's workers would build for it (stim reads S[T] as S)."""
    if task.detector_error_model is not None:
        return task.detector_error_model
    try:
        return task.circuit.detector_error_model(decompose_errors=True, approximate_disjoint_errors=True)
    except ValueError:
        return task.circuit.detector_error_model(approximate_disjoint_errors=True)


class _CompiledQuarvoSampler(sinter.CompiledSampler):
    def __init__(self, task: sinter.Task, decoder: sinter.Decoder, batch_size: int):
        self.postselection_mask = task.postselection_mask
        checks: list[int] = []
        if self.postselection_mask is not None:
            num_detectors = task.circuit.num_detectors
            bits = np.unpackbits(np.asarray(self.postselection_mask, dtype=np.uint8), bitorder="little")
            checks = [int(b) for b in bits[:num_detectors]]
            checks += [0] * (num_detectors - len(checks))
        self.program = quarvo.compile(task.circuit, postselection_mask=checks, normalize_syndromes=True)
        self.sampler = self.program.compile_sampler()
        self.decoder = decoder.compile_decoder_for_dem(dem=_detector_error_model(task))
        self.postselected_observables_mask = task.postselected_observables_mask
        self.batch_size = batch_size

    def sample(self, suggested_shots: int) -> sinter.AnonTaskStats:
        t0 = time.monotonic()
        shots = max(1, min(suggested_shots, self.batch_size))
        # Shots that fail a check of the postselection mask are counted and dropped by the sampler.
        result = self.sampler.sample_survivors(shots, keep_records=True, bit_packed=True,
                                               skip=("measurements", "exp_vals"))
        dets, obs = result.detectors, result.observables
        discards = int(result.discards)
        predictions = self.decoder.decode_shots_bit_packed(bit_packed_detection_event_data=dets)
        mistakes = predictions[:, : obs.shape[1]] ^ obs
        if self.postselected_observables_mask is not None:
            discarded = np.any(mistakes & self.postselected_observables_mask, axis=1)
            discards += int(np.count_nonzero(discarded))
            mistakes = mistakes[~discarded]
        errors = int(np.count_nonzero(np.any(mistakes != 0, axis=1)))
        return sinter.AnonTaskStats(shots=shots, errors=errors, discards=discards,
                                    seconds=time.monotonic() - t0, custom_counts=collections.Counter())


def sinter_samplers() -> dict[str, Any]:
    """The samplers this module offers to ``sinter collect --custom_decoders_module_function``.

    ``quarvo`` decodes with pymatching; ``quarvo-<name>`` with any of sinter's built-in decoders.
    """
    samplers: dict[str, Any] = {"quarvo": QuarvoSampler("pymatching")}
    for name in sinter.BUILT_IN_DECODERS:
        samplers[f"quarvo-{name}"] = QuarvoSampler(name)
    return samplers
