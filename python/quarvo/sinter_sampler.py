"""A ``sinter.Sampler`` that simulates each task's circuit with quarvo and decodes it with a sinter decoder.

The circuit of a sinter task is one stim circuit serving two readers: stim builds the detector error
model the decoder uses (reading ``S[T]`` as S), while quarvo simulates it with the tags honoured
(``S[T]`` is T, ``S_DAG[T]`` is T_DAG). Use it from Python::

    import sinter, quarvo.sinter_sampler
    stats = sinter.collect(tasks=tasks, decoders=["quarvo-pymatching"], num_workers=4, max_shots=10**6,
                           custom_decoders=quarvo.sinter_sampler.sinter_samplers())

or from the command line::

    sinter collect --circuits c.stim --decoders quarvo-pymatching --max_shots 1000000 --processes 4 \\
        --save_resume_filepath stats.csv \\
        --custom_decoders_module_function quarvo.sinter_sampler:sinter_samplers

Detection events and observable flips are taken relative to a noiseless reference shot
(``normalize_syndromes=True``), as stim's detector sampler reports them. Shots whose detection events hit
the task's ``postselection_mask`` are discarded, and so are shots whose mispredicted observables hit
``postselected_observables_mask``. Each task compiles one ``CompiledSampler`` that every batch reuses; the
detectors of the task's ``postselection_mask`` are compiled as post-selection checks, so a shot that fails
one stops there (early post-selection moves each check just after its last record) instead of running
to the end.

sinter names a custom decoder by its key in ``custom_decoders``, and that name is the CSV's ``decoder``
column: ``quarvo-<decoder>`` says that quarvo simulated and <decoder> decoded. ``quarvo`` is an alias of
``quarvo-pymatching`` kept for existing resume files.

A task whose detectors or observables are random without noise (see
``quarvo.NonDeterministicDetectorWarning``) is refused with a ValueError naming the task, the detector and
its circuit line, before any shot is decoded.
"""

from __future__ import annotations

import collections
import time
import warnings
from typing import Any

import numpy as np
import sinter

import quarvo
from quarvo._determinism import describe

__all__ = ["QuarvoSampler", "sinter_samplers"]


class QuarvoSampler(sinter.Sampler):  # type: ignore[misc]  # sinter has no type information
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


def _compile_task(task: sinter.Task, checks: list[int]) -> quarvo.Program:
    """The task's program, or a ValueError naming the task when a detector or observable that reaches the
    decoder is random without noise (pymatching would fail on it, or the error rate would mean nothing)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", quarvo.NonDeterministicDetectorWarning)
        program = quarvo.compile(task.circuit, postselection_mask=checks, normalize_syndromes=True)
    postselected = set()
    if task.postselected_observables_mask is not None:
        bits = np.unpackbits(np.asarray(task.postselected_observables_mask, dtype=np.uint8), bitorder="little")
        postselected = {int(j) for j in np.flatnonzero(bits)}
    for w in caught:
        if not isinstance(w.message, quarvo.NonDeterministicDetectorWarning):
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
            continue
        found = [a for a in w.message.found if not (a.kind == "observable" and a.index in postselected)]
        if found:
            raise ValueError(f"quarvo cannot sample the sinter task {_task_name(task)}: its circuit's "
                             f"{describe(found)}")
    return program


def _task_name(task: sinter.Task) -> str:
    if task.json_metadata is not None:
        return f"with json_metadata={task.json_metadata!r}"
    try:
        return f"with strong_id {task.strong_id()[:16]}..."
    except ValueError:  # no decoder set: no strong id
        return f"of {task.circuit.num_qubits} qubits and {task.circuit.num_detectors} detectors"


class _CompiledQuarvoSampler(sinter.CompiledSampler):  # type: ignore[misc]
    def __init__(self, task: sinter.Task, decoder: sinter.Decoder, batch_size: int):
        self.postselection_mask = task.postselection_mask
        checks: list[int] = []
        if self.postselection_mask is not None:
            num_detectors = task.circuit.num_detectors
            bits = np.unpackbits(np.asarray(self.postselection_mask, dtype=np.uint8), bitorder="little")
            checks = [int(b) for b in bits[:num_detectors]]
            checks += [0] * (num_detectors - len(checks))
        self.program = _compile_task(task, checks)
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
        assert result.discards is not None  # survivors always count
        discards = result.discards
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

    ``quarvo-<name>`` decodes with sinter's built-in decoder <name> (``quarvo-pymatching``, ...), and the
    name goes to the CSV's ``decoder`` column. ``quarvo`` is the same as ``quarvo-pymatching``, kept so
    that resume files written under that name still match their tasks.
    """
    samplers: dict[str, Any] = {f"quarvo-{name}": QuarvoSampler(name) for name in sinter.BUILT_IN_DECODERS}
    samplers["quarvo"] = samplers["quarvo-pymatching"]
    return samplers
