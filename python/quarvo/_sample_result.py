"""The result object of the samplers."""

from __future__ import annotations

from collections.abc import Iterator
from typing import SupportsIndex, overload

import numpy as np
import numpy.typing as npt

__all__ = ["SampleResult"]

# The record arrays are typed as arrays: the common use reads them straight away (``d.mean()``), and only a
# call that names one in ``skip`` gets None, which it asked for.
Records = npt.NDArray[np.uint8]


class SampleResult:
    """Records of a batch of shots.

    Attributes:
        measurements: uint8 array (rows, num_measurements) of measurement outcomes.
        detectors: uint8 array (rows, num_detectors) of detector parities.
        observables: uint8 array (rows, num_observables) of logical observables, normalised against the
            program's expected parities.
        exp_vals: float64 array (rows, num_exp_vals) of expectation values.

        With ``bit_packed=True`` the three record arrays hold rows in stim's b8 layout instead: shape
        (rows, ceil(width / 8)), bit j of a row in bit j % 8 of byte j // 8. An array named in the
        sampler's ``skip`` argument is None.
        total_shots, passed_shots, logical_errors, observable_ones: post-selection counters; None for
            results of ``sample`` (every shot is a row), filled for ``sample_survivors``.
        discards: shots discarded by post-selection (``total_shots - passed_shots``), None without counters.

    A result unpacks into its three record arrays, ``m, d, o = quarvo.sample(program, 1000)``, and indexes
    like that tuple: ``result[1]`` is ``result.detectors``, ``len(result)`` is 3.

    Record arrays are uint8 (0/1 bytes, or packed bytes with ``bit_packed=True``) where stim's samplers
    give bool: the bytes are raw parities that callers XOR, sum and hand to decoders as they are.
    ``result.detectors.astype(bool)`` gives stim's dtype.
    """

    __slots__ = ("measurements", "detectors", "observables", "total_shots", "passed_shots", "logical_errors",
                 "observable_ones", "exp_vals")

    measurements: Records
    detectors: Records
    observables: Records
    total_shots: int | None
    passed_shots: int | None
    logical_errors: int | None
    observable_ones: npt.NDArray[np.uint64] | None
    exp_vals: npt.NDArray[np.float64]

    def __init__(self, measurements: Records | None, detectors: Records | None, observables: Records | None,
                 total_shots: int | None, passed_shots: int | None, logical_errors: int | None,
                 observable_ones: npt.NDArray[np.uint64] | None, exp_vals: npt.NDArray[np.float64] | None):
        self.measurements = measurements  # type: ignore[assignment]  # None: skipped
        self.detectors = detectors  # type: ignore[assignment]
        self.observables = observables  # type: ignore[assignment]
        self.total_shots = total_shots
        self.passed_shots = passed_shots
        self.logical_errors = logical_errors
        self.observable_ones = observable_ones
        self.exp_vals = exp_vals  # type: ignore[assignment]

    @property
    def discards(self) -> int | None:
        """Shots discarded by post-selection, or None for a result without post-selection counters."""
        if self.total_shots is None or self.passed_shots is None:
            return None
        return self.total_shots - self.passed_shots

    def __iter__(self) -> Iterator[Records]:
        yield self.measurements
        yield self.detectors
        yield self.observables

    def __len__(self) -> int:
        return 3

    @overload
    def __getitem__(self, index: SupportsIndex) -> Records: ...

    @overload
    def __getitem__(self, index: slice) -> tuple[Records, ...]: ...

    def __getitem__(self, index: SupportsIndex | slice) -> Records | tuple[Records, ...]:
        """``(measurements, detectors, observables)[index]``, the tuple the result unpacks to."""
        return (self.measurements, self.detectors, self.observables)[index]

    def __repr__(self) -> str:
        def shape(a: npt.NDArray[np.generic] | None) -> object:
            return None if a is None else a.shape

        parts = [f"measurements={shape(self.measurements)}", f"detectors={shape(self.detectors)}",
                 f"observables={shape(self.observables)}"]
        if self.exp_vals is not None and self.exp_vals.size:
            parts.append(f"exp_vals={self.exp_vals.shape}")
        if self.total_shots is not None:
            parts.append(f"total_shots={self.total_shots}, passed_shots={self.passed_shots}, "
                         f"discards={self.discards}, logical_errors={self.logical_errors}")
        return "SampleResult(" + ", ".join(parts) + ")"
