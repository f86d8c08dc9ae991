"""Decoding quarvo's samples: a sinter decoder on the model stim builds from a circuit's Clifford stand-in.

A circuit written for both simulators (``S[T]`` for T, see ``quarvo.parse``) gives stim a Clifford circuit
whose detector error model the decoder uses, while quarvo samples the circuit with the T gates. The model
is the one ``quarvo.sinter_sampler`` and sinter's own workers build, so a decoded ``quarvo.distributed``
study and a ``sinter collect --decoders quarvo`` study of the same task count the same thing.

``DemDecoder`` is the decoder hook of ``quarvo.stratified_estimate`` and of ``quarvo.distributed``: a
picklable callable from bit-packed detection events of surviving shots to bit-packed predicted observable
flips. It travels to worker processes as the model's text and the decoder's name, and compiles the
decoder once per process, on first use.
"""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["DemDecoder", "count_logical_errors", "stand_in_detector_error_model"]


def stand_in_detector_error_model(circuit: Any) -> Any:
    """The detector error model stim builds from ``circuit`` (a ``stim.Circuit`` or its text; stim reads
    ``S[T]`` as S), decomposed for matching when stim can, as sinter's workers build it."""
    import sinter
    import stim

    from quarvo.sinter_sampler import _detector_error_model

    if not isinstance(circuit, stim.Circuit):
        circuit = stim.Circuit(str(circuit))
    return _detector_error_model(sinter.Task(circuit=circuit))


def resolve_decoder(decoder: Any) -> Any:
    """A ``sinter.Decoder`` for ``decoder``: one of sinter's built-in names, a ``sinter.Decoder``, or a
    ``quarvo.sinter_sampler.QuarvoSampler`` (its decoder)."""
    from quarvo.sinter_sampler import QuarvoSampler, _resolve_decoder

    if isinstance(decoder, QuarvoSampler):
        decoder = decoder.decoder
    return _resolve_decoder(decoder)


class DemDecoder:
    """Predicts observable flips from detection events with a sinter decoder compiled for a model.

    Args:
        dem: a ``stim.DetectorErrorModel`` or its text.
        decoder: one of sinter's built-in decoder names ("pymatching", ...) or a ``sinter.Decoder``
            (which must pickle, as sinter requires of custom decoders).

    Calling it with a (shots, ceil(num_detectors / 8)) uint8 array of bit-packed detection events (stim's
    b8 layout, as ``quarvo.sample_survivors(..., bit_packed=True)`` returns them) gives the predicted
    observable flips, (shots, ceil(num_observables / 8)) uint8, bit-packed.
    """

    def __init__(self, dem: Any, decoder: Any = "pymatching"):
        self.dem_text = str(dem)
        self.decoder = decoder
        self._compiled = None

    @classmethod
    def for_circuit(cls, circuit: Any, decoder: Any = "pymatching") -> "DemDecoder":
        """The decoder for the model of ``circuit``'s Clifford stand-in (``stand_in_detector_error_model``)."""
        return cls(stand_in_detector_error_model(circuit), decoder)

    def __getstate__(self) -> dict:
        # A compiled decoder need not pickle; every process compiles its own.
        return {"dem_text": self.dem_text, "decoder": self.decoder, "_compiled": None}

    def __call__(self, detectors: np.ndarray) -> np.ndarray:
        if self._compiled is None:
            import stim

            dem = stim.DetectorErrorModel(self.dem_text)
            self._compiled = resolve_decoder(self.decoder).compile_decoder_for_dem(dem=dem)
        return self._compiled.decode_shots_bit_packed(bit_packed_detection_event_data=detectors)

    def __repr__(self) -> str:
        return f"DemDecoder(<model of {len(self.dem_text)} characters>, decoder={self.decoder!r})"


def count_logical_errors(detectors: np.ndarray, observables: np.ndarray, decoder: Any,
                         postselected_observables_mask: np.ndarray | None = None) -> tuple[int, int]:
    """(errors, discards) of surviving shots given their bit-packed detection events and observable flips.

    A shot is an error when the decoder's prediction differs from its observable flips in any observable;
    with ``decoder`` None the prediction is "no flip" (post-selected circuits read the observable as it
    is). A shot whose misprediction hits ``postselected_observables_mask`` (bit-packed, sinter's task
    field) is discarded instead, as sinter does.
    """
    if observables.shape[0] == 0:
        return 0, 0
    mistakes = observables
    if decoder is not None:
        predictions = np.asarray(decoder(detectors), dtype=np.uint8)
        mistakes = predictions[:, : observables.shape[1]] ^ observables
    discards = 0
    if postselected_observables_mask is not None:
        discarded = np.any(mistakes & np.asarray(postselected_observables_mask, dtype=np.uint8), axis=1)
        discards = int(np.count_nonzero(discarded))
        mistakes = mistakes[~discarded]
    return int(np.count_nonzero(np.any(mistakes != 0, axis=1))), discards
