"""The check that ``compile(..., normalize_syndromes=True)`` runs: detectors and observables must be
deterministic without noise.

Normalising compares every detector and observable with one noiseless reference shot. A detector whose
noiseless value is random (for example one that is deterministic in the Clifford reading of the circuit,
``S[T]`` read as S, but not with the T gates) then fires in about half the shots without any fault, and a
decoder given it fails.

The noiseless program is sampled (``_SHOTS`` shots, seed 0): a detector or observable that takes both
values is random for certain. When none does and the program allows exact record probabilities (no
resets), the probabilities of the distinct records seen are added up; once they reach 1 the shots have
seen every possible record, so the constant ones are deterministic exactly. Otherwise (resets, or more
possible records than the shots can cover) the check is statistical: a value whose rarer outcome has
probability p goes unseen with probability (1 - p) ** shots.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from quarvo import _quarvo_core as _core

__all__ = ["NonDeterministicDetectorWarning", "RandomAnnotation", "random_annotations", "describe"]

_SHOTS = 1024              # noiseless shots of the first look
_MAX_SHOTS = 16384         # noiseless shots at most, while the exact check may still close the support
_MAX_RECORD_BYTES = 64 << 20  # bit-packed measurement rows kept for the exact check
_COVERED = 1 - 1e-9        # total probability of the records seen that counts as all of them


@dataclasses.dataclass(frozen=True)
class RandomAnnotation:
    """A detector or observable that took both values in noiseless shots."""

    kind: str                # "detector" or "observable"
    index: int
    lines: tuple[int, ...]   # circuit lines of its DETECTOR / OBSERVABLE_INCLUDE instructions
    ones: int                # noiseless shots in which it was 1
    shots: int


class NonDeterministicDetectorWarning(UserWarning):
    """``compile(..., normalize_syndromes=True)`` found a detector or observable whose noiseless value is random.

    The message names each one with its circuit lines. Such a detector fires without any fault (stim
    refuses to build a detector error model for one; its Clifford reading of ``S[T]`` as S may hide it), so
    a decoder given it fails. Turn the warning into an error with
    ``warnings.simplefilter("error", quarvo.NonDeterministicDetectorWarning)``.

    Detectors that are post-selection checks are left out: a random check only discards shots (which
    outcome passes follows the noiseless reference shot), it never reaches a decoder. ``found`` holds the
    random detectors and observables, as ``RandomAnnotation`` records.
    """

    def __init__(self, message: str, found: tuple[RandomAnnotation, ...] = ()):
        super().__init__(message)
        self.found = found


def _noiseless_program(circuit: _core.Circuit) -> _core.Program:
    hir = _core.trace(circuit)
    passes = _core.HirPassManager()
    passes.add(_core.RemoveNoisePass())
    passes.run(hir)
    return _core.lower(hir)


def _varying_columns(rows: np.ndarray, width: int) -> np.ndarray:
    """Columns of bit-packed rows that are not the same in every row."""
    if rows.shape[0] == 0 or width == 0:
        return np.zeros(0, dtype=np.int64)
    varying = np.bitwise_or.reduce(rows ^ rows[0], axis=0)
    return np.flatnonzero(np.unpackbits(varying, count=width, bitorder="little"))


def _ones(rows: np.ndarray, column: int) -> int:
    return int(np.count_nonzero((rows[:, column // 8] >> (column % 8)) & 1))


def _support_is_covered(program: _core.Program, records: np.ndarray) -> bool | None:
    """Whether the distinct bit-packed records carry all the probability; None when it cannot be computed."""
    distinct = np.unique(records, axis=0)
    bits = np.unpackbits(distinct, axis=1, count=program.num_measurements, bitorder="little")
    try:
        logs = _core._record_probabilities_ignoring_annotations(  # type: ignore[attr-defined]  # private
            program, np.ascontiguousarray(bits))
    except ValueError:  # resets (hidden records) or other programs without exact record probabilities
        return None
    return float(np.exp(logs).sum()) >= _COVERED


def _annotation_lines(circuit: _core.Circuit) -> tuple[list[int], dict[int, tuple[int, ...]]]:
    """Source line of every detector in order, and the lines of each observable's OBSERVABLE_INCLUDEs:
    one pass over the nodes, whatever number of annotations turn out random."""
    detectors: list[int] = []
    observables: dict[int, list[int]] = {}
    for n in circuit.nodes:
        if n.gate == _core.GateType.DETECTOR:
            detectors.append(n.source_line)
        elif n.gate == _core.GateType.OBSERVABLE_INCLUDE:
            observables.setdefault(int(n.arg), []).append(n.source_line)
    return detectors, {k: tuple(v) for k, v in observables.items()}


def random_annotations(circuit: _core.Circuit) -> tuple[list[RandomAnnotation], bool]:
    """The detectors and observables of ``circuit`` that are random without noise, and whether the
    answer is exact (every possible noiseless record was seen) rather than statistical."""
    program = _noiseless_program(circuit)
    if program.num_detectors == 0 and program.num_observables == 0:
        return [], True
    width = program.num_measurements
    keep = ["exp_vals"] if width * _MAX_SHOTS // 8 <= _MAX_RECORD_BYTES else ["exp_vals", "measurements"]
    chunks: list[tuple[np.ndarray, np.ndarray, np.ndarray | None]] = []
    sampler = program.compile_sampler(seed=0)
    shots = _SHOTS
    exact = False
    while True:
        r = sampler.sample(shots, bit_packed=True, skip=keep)
        assert r.detectors is not None and r.observables is not None
        chunks.append((r.detectors, r.observables, r.measurements))
        dets = np.concatenate([c[0] for c in chunks])
        obs = np.concatenate([c[1] for c in chunks])
        found = [("detector", int(j), dets) for j in _varying_columns(dets, program.num_detectors)]
        found += [("observable", int(j), obs) for j in _varying_columns(obs, program.num_observables)]
        if found:
            break
        if "measurements" in keep or width == 0:
            break
        records = np.concatenate([c[2] for c in chunks if c[2] is not None])
        covered = _support_is_covered(program, records)
        if covered is None:
            break
        if covered:
            exact = True
            break
        if records.shape[0] >= _MAX_SHOTS:
            break
        shots = min(3 * records.shape[0], _MAX_SHOTS - records.shape[0])
    total = dets.shape[0]
    detector_lines, observable_lines = _annotation_lines(circuit) if found else ([], {})

    def lines(kind: str, j: int) -> tuple[int, ...]:
        if kind == "detector":
            return (detector_lines[j],) if j < len(detector_lines) else ()
        return observable_lines.get(j, ())

    out = [RandomAnnotation(kind, j, lines(kind, j), _ones(rows, j), total) for kind, j, rows in found]
    return out, exact or bool(out)


def describe(found: list[RandomAnnotation], limit: int = 5) -> str:
    """One message naming the random detectors and observables (the first ``limit`` of them)."""
    parts = []
    for a in found[:limit]:
        where = ""
        if a.lines:
            where = f" (line{'s' if len(a.lines) > 1 else ''} {', '.join(str(x) for x in a.lines[:8])}" \
                    f"{', ...' if len(a.lines) > 8 else ''})"
        parts.append(f"{a.kind} {a.index}{where} was 1 in {a.ones} of {a.shots} noiseless shots")
    more = f", and {len(found) - limit} more" if len(found) > limit else ""
    return ("not deterministic without noise: " + "; ".join(parts) + more +
            ". With normalize_syndromes=True each is compared with one noiseless shot, so it fires without any "
            "fault and a decoder given it fails (stim's Clifford reading of S[T] as S may call it deterministic)")
