"""The result object of the samplers."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

__all__ = ["SampleResult"]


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

    A result unpacks into its three record arrays: ``m, d, o = quarvo.sample(program, 1000)``.
    """

    __slots__ = ("measurements", "detectors", "observables", "total_shots", "passed_shots", "logical_errors",
                 "observable_ones", "exp_vals")

    measurements: np.ndarray | None
    detectors: np.ndarray | None
    observables: np.ndarray | None
    total_shots: int | None
    passed_shots: int | None
    logical_errors: int | None
    observable_ones: np.ndarray | None
    exp_vals: np.ndarray | None

    def __init__(self, measurements: np.ndarray | None, detectors: np.ndarray | None,
                 observables: np.ndarray | None, total_shots: int | None, passed_shots: int | None,
                 logical_errors: int | None, observable_ones: np.ndarray | None, exp_vals: np.ndarray | None):
        self.measurements = measurements
        self.detectors = detectors
        self.observables = observables
        self.total_shots = total_shots
        self.passed_shots = passed_shots
        self.logical_errors = logical_errors
        self.observable_ones = observable_ones
        self.exp_vals = exp_vals

    @property
    def discards(self) -> int | None:
        """Shots discarded by post-selection, or None for a result without post-selection counters."""
        if self.total_shots is None or self.passed_shots is None:
            return None
        return self.total_shots - self.passed_shots

    def __iter__(self) -> Iterator[np.ndarray | None]:
        yield self.measurements
        yield self.detectors
        yield self.observables

    def __repr__(self) -> str:
        def shape(a: np.ndarray | None) -> object:
            return None if a is None else a.shape

        parts = [f"measurements={shape(self.measurements)}", f"detectors={shape(self.detectors)}",
                 f"observables={shape(self.observables)}"]
        if self.exp_vals is not None and self.exp_vals.size:
            parts.append(f"exp_vals={self.exp_vals.shape}")
        if self.total_shots is not None:
            parts.append(f"total_shots={self.total_shots}, passed_shots={self.passed_shots}, "
                         f"discards={self.discards}, logical_errors={self.logical_errors}")
        return "SampleResult(" + ", ".join(parts) + ")"
