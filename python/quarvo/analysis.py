"""Exact probabilities and stratified rare-event estimation on top of the native core.

* ``basis_probabilities`` and ``record_probabilities``: exact probabilities of computational basis states
  (unitary programs) and of whole measurement records (noiseless programs that measure).
* ``fault_count_distribution``: the exact distribution of the number of faults K of a program, a
  Poisson-binomial distribution over its independent fault sites.
* ``stratified_estimate``: the logical error rate of a (usually post-selected) program estimated by
  sampling the strata K = k with ``sample_k_survivors`` and weighting them with P(K = k).
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Iterable, Sequence

import numpy as np

from quarvo import _quarvo_core
from quarvo._quarvo_core import Program
from quarvo._api import _check_count, _check_program, _check_real, _check_seed
from quarvo._progress import Progress, ProgressArgument

__all__ = [
    "basis_probabilities",
    "record_probabilities",
    "fault_count_distribution",
    "stratified_estimate",
    "StratifiedEstimate",
    "Stratum",
    "StratumUnit",
    "run_stratum_unit",
]


# ---- exact probabilities ----------------------------------------------------------------------------------

def _bits_from_string(text: str, width: int, what: str) -> list[int]:
    if len(text) != width or any(c not in "01" for c in text):
        raise ValueError(f"{what} {text!r} must be a string of exactly {width} characters '0' or '1'")
    return [1 if c == "1" else 0 for c in text]


def _pack_rows(bits: np.ndarray, num_qubits: int) -> np.ndarray:
    """(rows, n) 0/1 array -> (rows, ceil(n / 64)) uint64 words; qubit q is bit q % 64 of word q // 64."""
    words = (num_qubits + 63) // 64
    padded = np.zeros((bits.shape[0], words * 64), dtype=np.uint8)
    padded[:, :num_qubits] = bits
    packed = np.packbits(padded, axis=1, bitorder="little")
    return np.ascontiguousarray(packed).view("<u8").astype(np.uint64, copy=False).reshape(bits.shape[0], words)


def _index_to_words(index: int, num_qubits: int) -> list[int]:
    if isinstance(index, (bool, np.bool_)) or not isinstance(index, (int, np.integer)):
        raise TypeError(f"basis state indices must be integers, got {type(index).__name__}")
    index = int(index)
    if index < 0 or index >> num_qubits:
        raise ValueError(f"basis state index {index} is outside 0 .. 2**{num_qubits} - 1")
    words = (num_qubits + 63) // 64
    return [(index >> (64 * w)) & 0xFFFFFFFFFFFFFFFF for w in range(words)]


def _basis_masks(states, num_qubits: int) -> tuple[np.ndarray, bool]:
    """The basis states as packed uint64 rows, and whether a single state was given."""
    words = (num_qubits + 63) // 64
    if isinstance(states, str):
        return _pack_rows(np.array([_bits_from_string(states, num_qubits, "basis state")], dtype=np.uint8),
                          num_qubits), True
    if isinstance(states, (int, np.integer)) and not isinstance(states, (bool, np.bool_)):
        return np.array([_index_to_words(states, num_qubits)], dtype=np.uint64).reshape(1, words), True
    if isinstance(states, np.ndarray):
        array = states
    else:
        items = list(states)
        if not items:
            return np.zeros((0, words), dtype=np.uint64), False
        if all(isinstance(s, str) for s in items):
            bits = np.array([_bits_from_string(s, num_qubits, "basis state") for s in items], dtype=np.uint8)
            return _pack_rows(bits.reshape(len(items), num_qubits), num_qubits), False
        if all(isinstance(s, (int, np.integer)) and not isinstance(s, (bool, np.bool_)) for s in items):
            return np.array([_index_to_words(s, num_qubits) for s in items],
                            dtype=np.uint64).reshape(len(items), words), False
        array = np.asarray(items)
    if array.ndim == 1 and array.dtype.kind in "iu":
        return np.array([_index_to_words(s, num_qubits) for s in array.tolist()],
                        dtype=np.uint64).reshape(len(array), words), False
    if array.ndim == 2 and array.dtype.kind in "biu":
        if array.shape[1] != num_qubits:
            raise ValueError(f"basis state rows must have one 0/1 entry per qubit ({num_qubits}), "
                             f"got {array.shape[1]}")
        if array.size and not np.isin(array, (0, 1)).all():
            raise ValueError("basis state rows must hold only 0 and 1")
        return _pack_rows(array.astype(np.uint8), num_qubits), False
    raise TypeError("basis states must be bit strings, integer indices, or a 2-D array of 0/1 rows")


def basis_probabilities(program: Program, states: Any) -> Any:
    """Exact probabilities of computational basis states of the state a unitary program prepares.

    The program must be unitary apart from EXP_VAL probes (no measurements, resets, feedback, noise,
    detectors or observables); it starts from |0...0>. Nothing of size 2**num_qubits is formed, so wide
    programs work as long as their non-Clifford rank stays small.

    Args:
        program: a Program from quarvo.compile().
        states: the basis states, in one of three forms:
            * bit strings, character q being the value of qubit q ("01" is qubit 0 = 0, qubit 1 = 1);
            * integer indices, bit q of the index being qubit q (little-endian, as in get_statevector);
            * a 2-D array of 0/1 rows with one column per qubit.
          A single bit string or integer is accepted too.

    Returns:
        A float64 array with one probability per state, or a float for a single state.

    Raises:
        ValueError: for a program that is not unitary or has no final tableau, and for malformed states.
        TypeError: for states of an unsupported type.
    """
    masks, single = _basis_masks(states, _check_program(program, "basis_probabilities()").num_qubits)
    out = _quarvo_core._basis_probabilities_from_bitmasks(program, masks)
    return float(out[0]) if single else out


def _record_rows(records, width: int) -> tuple[np.ndarray, bool]:
    if isinstance(records, str):
        return np.array([_bits_from_string(records, width, "record")], dtype=np.uint8).reshape(1, width), True
    if not isinstance(records, np.ndarray):
        items = list(records)
        if items and all(isinstance(r, str) for r in items):
            rows = np.array([_bits_from_string(r, width, "record") for r in items], dtype=np.uint8)
            return rows.reshape(len(items), width), False
        records = np.asarray(items) if items else np.zeros((0, width), dtype=np.uint8)
    array = records
    if array.dtype.kind not in "biu":
        raise TypeError("records must be 0/1 integers or booleans, or strings of '0' and '1'")
    single = array.ndim == 1
    if single:
        array = array.reshape(1, -1)
    if array.ndim != 2:
        raise ValueError("records must be a 2-D array with one row per record")
    if array.size and not np.isin(array, (0, 1)).all():
        raise ValueError("record_probabilities() record bytes must be 0 or 1; each represents one measurement "
                         "outcome.")
    return np.ascontiguousarray(array, dtype=np.uint8), single


def record_probabilities(program: Program, records: Any, return_log: bool = False) -> Any:
    """Exact probabilities of whole measurement records of a noiseless program.

    Each record is one outcome (0 or 1) per measurement of the program, in record order. The program is run
    once per record with every measurement forced to the record's outcome; the probabilities of the forced
    outcomes multiply to the record's probability.

    Args:
        program: a Program without noise, detectors, observables, post-selection or resets, with at least
            one measurement (classical feedback is allowed).
        records: a 2-D array of 0/1 rows with one column per measurement, a list of such rows, or strings
            of '0' and '1' (character j is measurement j). A single record gives a single value.
        return_log: return natural logarithms instead. Impossible records then give the lowest finite
            double, -1.7976931348623157e308; linear probabilities of impossible records are 0.

    Returns:
        A float64 array with one value per record, or a float for a single record.

    Raises:
        ValueError: for an unsupported program and for records of the wrong width or with values other than
            0 and 1.
    """
    rows, single = _record_rows(records, _check_program(program, "record_probabilities()").num_measurements)
    if rows.shape[0] == 0 and rows.shape[1] != program.num_measurements:
        rows = np.zeros((0, program.num_measurements), dtype=np.uint8)
    logs = _quarvo_core._record_probabilities_from_records(program, rows)
    out = logs if return_log else np.exp(logs)
    return float(out[0]) if single else out


# ---- the fault-count distribution ------------------------------------------------------------------------

def _combine(a: tuple[np.ndarray, np.ndarray], b: tuple[np.ndarray, np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """Distribution of X + Y from those of independent X and Y, each given as (pmf[0..K], sf[0..K]) with
    sf[m] = P(. > m). Only sums of non-negative terms: no cancellation, however small the values."""
    size = len(a[0])
    pmf = np.convolve(a[0], b[0])[:size]
    sf = a[1] + np.convolve(a[0], b[1])[:size]
    return pmf, sf


def _identical_sites(p: float, count: int, max_k: int) -> tuple[np.ndarray, np.ndarray]:
    """Truncated binomial(count, p) by binary powering of one site's distribution."""
    size = max_k + 1
    base_pmf = np.zeros(size)
    base_sf = np.zeros(size)
    base_pmf[0] = 1.0 - p
    if size > 1:
        base_pmf[1] = p
    base_sf[0] = p
    base = (base_pmf, base_sf)
    result = (np.eye(1, size).ravel(), np.zeros(size))
    while count:
        if count & 1:
            result = _combine(result, base)
        count >>= 1
        if count:
            base = _combine(base, base)
    return result


def fault_count_distribution(probabilities: Iterable[float], max_k: int) -> tuple[np.ndarray, float]:
    """Exact distribution of the number of firing sites among independent sites (Poisson-binomial).

    Sites with equal probabilities are grouped and combined by binary powering; groups are combined by
    truncated convolution. Both the probabilities P(K = k) and the tail P(K > max_k) are computed as sums
    of non-negative terms only, so tiny values (P(K = 30) ~ 1e-40, tails of 1e-15) keep full relative
    precision for tens of thousands of sites; the cost is O(G * max_k^2 * log N) for G distinct values.

    Args:
        probabilities: per-site fault probabilities, e.g. ``program.noise_site_probabilities``.
        max_k: the largest fault count of interest.

    Returns:
        ``(pmf, tail)``: pmf[k] = P(K = k) for k = 0 .. max_k, and tail = P(K > max_k).
    """
    max_k = _check_count("max_k", max_k)
    p = np.asarray(list(probabilities) if not isinstance(probabilities, np.ndarray) else probabilities,
                   dtype=np.float64).ravel()
    if p.size and (not np.all(np.isfinite(p)) or p.min() < 0 or p.max() > 1):
        raise ValueError("fault probabilities must lie in [0, 1]")
    size = max_k + 1
    dist = (np.eye(1, size).ravel(), np.zeros(size))
    values, counts = np.unique(p[(p > 0) & (p < 1)], return_counts=True)
    for value, count in zip(values.tolist(), counts.tolist()):
        dist = _combine(dist, _identical_sites(value, count, max_k))
    certain = int(np.count_nonzero(p >= 1))
    pmf, sf = dist
    if certain:
        shifted_pmf = np.zeros(size)
        shifted_sf = np.ones(size)
        if certain < size:
            shifted_pmf[certain:] = pmf[:size - certain]
            shifted_sf[certain:] = sf[:size - certain]
        pmf, sf = shifted_pmf, shifted_sf
    return pmf, float(sf[max_k])


# ---- stratified estimation -------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Stratum:
    """The shots of one stratum K = k."""
    k: int
    probability: float  # P(K = k)
    shots: int
    passed: int         # shots that survived post-selection
    errors: int         # surviving shots with at least one observable flipped

    @property
    def acceptance_rate(self) -> float:
        """Fraction of this stratum's shots that survived post-selection (nan without shots)."""
        return self.passed / self.shots if self.shots else math.nan

    @property
    def logical_error_rate(self) -> float:
        """Logical errors per surviving shot of this stratum (nan without survivors)."""
        return self.errors / self.passed if self.passed else math.nan


@dataclasses.dataclass(frozen=True)
class StratifiedEstimate:
    """Result of ``stratified_estimate``; rates are per shot of the natural noise model.

    ``acceptance_rate`` is P(accepted), ``error_rate`` is P(accepted and logical error) and
    ``logical_error_rate`` is their ratio, the logical error rate per accepted shot. Each comes with a
    standard error. ``unsampled_mass`` is the total probability P(K = k) of the strata that were not
    sampled (k above ``max_k``, or strata given no shots); the true acceptance and error rates lie in
    [estimate, estimate + unsampled_mass] up to sampling error, which bounds what was left out.
    ``unresolved_mass`` bounds what the sampled strata may hide: the sum over strata with k >=
    ``min_fault_weight`` that showed no error of P(K = k) * min(1, 3 / n_k), the rule-of-three 95 %
    upper bound of the error probability they contribute.
    """
    acceptance_rate: float
    acceptance_rate_stderr: float
    error_rate: float
    error_rate_stderr: float
    logical_error_rate: float
    logical_error_rate_stderr: float
    unsampled_mass: float
    unresolved_mass: float
    max_k: int
    strata: tuple[Stratum, ...]

    @property
    def total_shots(self) -> int:
        return sum(s.shots for s in self.strata)

    @property
    def total_errors(self) -> int:
        return sum(s.errors for s in self.strata)

    @property
    def relative_stderr(self) -> float:
        """Standard error of the logical error rate relative to the rate (inf while it is 0)."""
        if self.logical_error_rate > 0:
            return self.logical_error_rate_stderr / self.logical_error_rate
        return math.inf


def _unresolved(s: Stratum) -> float:
    """Rule-of-three upper bound of the error probability a stratum without errors may hide."""
    return s.probability * min(1.0, 3.0 / s.shots) if s.shots and not s.errors else 0.0


def _combine_strata(strata: Sequence[Stratum], unsampled: float, max_k: int,
                    min_fault_weight: int) -> StratifiedEstimate:
    a = b = var_a = var_b = cov = 0.0
    unresolved = sum(_unresolved(s) for s in strata if s.k >= min_fault_weight)
    for s in strata:
        if s.shots == 0:
            continue
        w = s.probability
        ak = s.passed / s.shots
        bk = s.errors / s.shots
        a += w * ak
        b += w * bk
        var_a += w * w * ak * (1 - ak) / s.shots
        var_b += w * w * bk * (1 - bk) / s.shots
        cov += w * w * bk * (1 - ak) / s.shots
    if a > 0:
        r = b / a
        var_r = max(var_b - 2 * r * cov + r * r * var_a, 0.0) / (a * a)
    else:
        r, var_r = math.nan, math.nan
    return StratifiedEstimate(a, math.sqrt(var_a), b, math.sqrt(var_b), r, math.sqrt(var_r), unsampled,
                              unresolved, max_k, tuple(strata))


def _neyman_weights(strata: Sequence[Stratum], ratio: float) -> np.ndarray:
    """P(K = k) times the plug-in standard deviation of a shot's contribution Y - R X to the linearised
    ratio estimator (Y: accepted with an error, X: accepted)."""
    out = np.zeros(len(strata))
    r = ratio if math.isfinite(ratio) else 0.0
    for i, s in enumerate(strata):
        if s.shots == 0:
            continue
        ak = s.passed / s.shots
        bk = s.errors / s.shots
        mean = bk - r * ak
        var = bk * (1 - r) ** 2 + (ak - bk) * r * r - mean * mean
        out[i] = s.probability * math.sqrt(max(var, 0.0))
    return out


def _allocate(strata: Sequence[Stratum], round_shots: int, spent: int, est: "StratifiedEstimate",
              min_fault_weight: int) -> np.ndarray:
    """Shots per stratum for the next round.

    One part of the round follows Neyman allocation of the cumulative budget (strata whose shots vary
    most, weighted by P(K = k), get the most). The rest explores the strata with k >= min_fault_weight
    that have shown no error yet, in proportion to the error probability they may still hide
    (P(K = k) * 3 / n_k): all of the round while no error has been seen, otherwise the share
    U / (U + SE) (at most nine tenths) for a hidden bound U and the error rate's standard error SE.
    """
    weights = _neyman_weights(strata, est.logical_error_rate)
    potential = np.array([_unresolved(s) if s.k >= min_fault_weight else 0.0 for s in strata])
    if weights.sum() <= 0:
        explore_fraction = 1.0
    elif potential.sum() <= 0:
        explore_fraction = 0.0
    else:
        u = potential.sum()
        explore_fraction = min(0.9, u / (u + est.error_rate_stderr))
    if potential.sum() <= 0:
        potential = np.array([s.probability if s.k >= min_fault_weight else 0.0 for s in strata])
        if potential.sum() <= 0:
            potential = np.ones(len(strata))
    alloc = explore_fraction * round_shots * potential / potential.sum()
    if weights.sum() > 0:
        shots = np.array([s.shots for s in strata], dtype=float)
        neyman = (1 - explore_fraction) * round_shots
        goal = (spent + neyman) * weights / weights.sum()
        deficit = np.maximum(goal - shots, 0.0)
        if deficit.sum() >= neyman:
            alloc += neyman * deficit / deficit.sum()
        else:
            # Fill every deficit, then spread the rest in proportion to the weights.
            alloc += deficit + (neyman - deficit.sum()) * weights / weights.sum()
    out = np.floor(alloc).astype(np.int64)
    out[int(np.argmax(alloc))] += round_shots - int(out.sum())
    return out


def _choose_max_k(probabilities: np.ndarray, tail_mass: float) -> int:
    """The smallest k with P(K > k) <= tail_mass (at most the number of sites)."""
    n = len(probabilities)
    mean = float(np.sum(probabilities))
    guess = min(n, int(mean + 10 * math.sqrt(mean) + 10))
    while True:
        pmf, tail = fault_count_distribution(probabilities, guess)
        if tail <= tail_mass or guess >= n:
            break
        guess = min(n, 2 * guess)
    # P(K > k) = sum of pmf above k plus the tail above guess: sums of non-negative terms only.
    above = np.concatenate([np.cumsum(pmf[::-1])[::-1][1:], [0.0]]) + tail
    return int(np.argmax(above <= tail_mass)) if np.any(above <= tail_mass) else guess


@dataclasses.dataclass(frozen=True)
class StratumUnit:
    """A piece of work of the stratified estimator: ``shots`` shots of stratum K = ``k`` from one seed."""
    k: int
    shots: int
    seed: int


def run_stratum_unit(program, unit: StratumUnit, decoder=None) -> tuple[int, int]:
    """(passed, errors) of one unit: its surviving shots, and those with a logical error.

    Without a decoder an error is any observable flipped; with one (a callable from bit-packed detection
    events to bit-packed predicted observable flips, e.g. ``quarvo.decoding.DemDecoder``) it is a
    prediction that differs from the observables.
    """
    if decoder is None:
        res = _quarvo_core.sample_k_survivors(program, unit.shots, unit.k, seed=unit.seed)
        return res.passed_shots, res.logical_errors
    res = _quarvo_core.sample_k_survivors(program, unit.shots, unit.k, seed=unit.seed, keep_records=True,
                                          bit_packed=True, skip=["measurements", "exp_vals"])
    from quarvo.decoding import count_logical_errors

    return res.passed_shots, count_logical_errors(res.detectors, res.observables, decoder)[0]


def stratified_estimate(program: Program, *, max_k: int | None = None, target_rse: float | None = None,
                        max_shots: int = 10_000_000, min_shots: int = 1000, tail_mass: float = 1e-12,
                        min_errors: int = 10, min_fault_weight: int = 1,
                        seed: int | None = None, decoder=None,
                        progress: ProgressArgument = False) -> StratifiedEstimate:
    """Estimates acceptance and logical error rate of a program by sampling its fault-count strata.

    Estimator. The program's N fault sites (``program.noise_site_probabilities``) fire independently, so
    the number of faults K is Poisson-binomial; P(K = k) is computed exactly (``fault_count_distribution``).
    For each stratum k = 0 .. max_k, ``sample_k_survivors`` draws shots with exactly k faults, the faulty
    sites drawn from their exact conditional distribution given K = k. With n_k shots, a_k accepted and
    e_k accepted with a logical error (any observable flipped):

        acceptance      A = sum_k P(K=k) a_k / n_k
        error rate      B = sum_k P(K=k) e_k / n_k     (accepted and wrong)
        logical error   R = B / A                      (per accepted shot)

    A and B are unbiased over the sampled strata; their standard errors are those of independent
    binomial strata, and R's is the delta-method (linearised ratio) standard error including the
    covariance of A and B. R is consistent but slightly biased for small samples, like every ratio
    estimator. Standard errors are plug-in estimates: they are unreliable while few errors have been
    seen (zero errors give a standard error of zero), hence ``min_errors``.

    Assumptions: faults are the program's independent fault sites (true for every noise channel and
    readout error of the circuit); strata above max_k are not sampled, and their total probability is
    reported as ``unsampled_mass`` -- the true A and B exceed the estimates by at most that much.

    Strata in which no error was observed contribute zero to B and to its standard error (plug-in), as in
    every subset-sampling scheme: an error probability below about 1/n_k in stratum k stays invisible,
    and with P(K=k) falling steeply in k, a low stratum with rare errors can outweigh a high stratum
    with frequent ones. ``unresolved_mass`` bounds this hidden part (rule of three, 95 %) over the strata
    with k >= ``min_fault_weight``; strata below it are assumed never to fail -- noiseless shots by
    default; pass the circuit's fault distance (the fewest faults that can cause an undetected logical
    error) when it is known, so that no effort goes into proving lower strata error-free.

    Allocation. Every stratum first gets ``min_shots`` shots; further shots go out in rounds that double
    the total. Part of each round follows Neyman allocation (P(K=k) times the stratum's plug-in standard
    deviation of the linearised ratio), so the strata that produce the errors get most of it; the rest
    explores the strata (k >= ``min_fault_weight``) without errors so far, in proportion to the error
    probability they may hide, P(K=k) * 3 / n_k; its share is U / (U + SE) for the total hidden bound U
    and B's standard error SE (all of the round before the first error). Sampling stops when the relative standard error of R is
    at most ``target_rse`` with at least ``min_errors`` errors seen and ``unresolved_mass`` at most
    ``target_rse`` * B, or when the budget ``max_shots`` is spent.

    Args:
        program: a compiled Program, usually with post-selection (without, A is 1).
        max_k: largest stratum sampled. By default it starts as the smallest k with P(K > k) <=
            ``tail_mass`` and grows once errors are seen, until P(K > max_k) is below a thousandth of the
            estimated error rate B.
        target_rse: stop once the relative standard error of the logical error rate is at most this.
        max_shots: shot budget over all strata.
        min_shots: shots of every stratum in the first round.
        tail_mass: probability left to the strata above the initial default max_k.
        min_errors: errors required before ``target_rse`` may stop sampling.
        min_fault_weight: strata with fewer faults are assumed never to produce a logical error (they are
            still sampled, for the acceptance rate and in case they do).
        seed: seed of all shot streams; None draws from entropy.
        progress: report the shots spent against ``max_shots`` (True: tqdm when installed, else a line on
            standard error; or a callable taking (done, total)); the estimate does not change.
        decoder: None (a logical error is any observable flipped on a surviving shot: post-selected
            circuits), or a callable from the surviving shots' bit-packed detection events to bit-packed
            predicted observable flips (``quarvo.decoding.DemDecoder.for_circuit(circuit)`` decodes with
            pymatching); an error is then a misprediction. Decoded shots are sampled in units of at
            most 65536 shots (each from its own seed), so the records in memory stay bounded.

    ``quarvo.distributed.stratified_estimate`` runs the same rounds with their units spread over a Dask
    cluster.


    Raises:
        TypeError: a program that is not a compiled Program, or a count that is not an integer.
        ValueError: target_rse not a finite positive number, tail_mass outside (0, 1), max_shots or
            min_shots below 1, max_k, min_errors or min_fault_weight below 0, a bad seed.

    Returns:
        A StratifiedEstimate with the rates, standard errors, per-stratum figures and unsampled mass.
    """
    _check_program(program, "stratified_estimate()")
    target_rse = None if target_rse is None else _check_real("target_rse", target_rse, 0.0)
    tail_mass = _check_real("tail_mass", tail_mass, 0.0, 1.0)
    max_shots, min_shots = _check_count("max_shots", max_shots, 1), _check_count("min_shots", min_shots, 1)
    min_errors, min_fault_weight = _check_count("min_errors", min_errors), _check_count("min_fault_weight", min_fault_weight)
    seed = _check_seed(seed)
    return _stratified_estimate(program, max_k=max_k, target_rse=target_rse, max_shots=max_shots,
                                min_shots=min_shots, tail_mass=tail_mass, min_errors=min_errors,
                                min_fault_weight=min_fault_weight, seed=seed, progress=progress,
                                # Decoding keeps the records of a unit's survivors: bound their memory.
                                unit_shots=1 << 30 if decoder is None else 1 << 16,
                                run_units=lambda units: [run_stratum_unit(program, u, decoder) for u in units])


def _stratified_estimate(program, *, max_k, target_rse, max_shots, min_shots, tail_mass, min_errors,
                         min_fault_weight, seed, unit_shots: int, run_units,
                         progress: ProgressArgument = False) -> StratifiedEstimate:
    """The estimator of ``stratified_estimate``. Each batch of shots (the pilots of new strata, a round's
    allocation) becomes a list of ``StratumUnit``s of at most ``unit_shots`` shots, each with its own seed
    drawn in order from the seeded generator; ``run_units(units)`` returns their (passed, errors) in the
    same order, so a seed's result depends on ``unit_shots`` but not on where or in what order the units
    ran."""
    probabilities = np.asarray(program.noise_site_probabilities, dtype=np.float64)
    n = len(probabilities)
    adaptive = max_k is None
    max_k = _choose_max_k(probabilities, tail_mass) if adaptive else _check_count("max_k", max_k)
    report = Progress(progress, max_shots, "quarvo.stratified_estimate")
    done = 0
    ones = int(np.count_nonzero(probabilities >= 1))
    zeros = int(np.count_nonzero(probabilities <= 0))
    strata: dict[int, Stratum] = {}
    tail = 1.0
    rng = np.random.default_rng(seed)

    def run(batch: list[tuple[int, int]]) -> None:
        """Samples shots of the strata of (k, shots) pairs, as units run by ``run_units``."""
        units = []
        for k, shots in batch:
            while shots > 0:
                chunk = min(shots, unit_shots)
                units.append(StratumUnit(k, chunk, int(rng.integers(1 << 63))))
                shots -= chunk
        nonlocal done
        for unit, (passed, errors) in zip(units, run_units(units)):
            s = strata[unit.k]
            strata[unit.k] = Stratum(unit.k, s.probability, s.shots + unit.shots, s.passed + passed,
                                     s.errors + errors)
            done += unit.shots
        report.update(done)

    def extend_to(new_max_k: int) -> None:
        """Adds the strata up to new_max_k (at most N) that have positive probability."""
        nonlocal max_k, tail
        max_k = min(new_max_k, n)
        pmf, tail = fault_count_distribution(probabilities, max_k)
        for k in range(max_k + 1):
            if k not in strata and pmf[k] > 0 and ones <= k <= n - zeros:
                strata[k] = Stratum(k, float(pmf[k]), 0, 0, 0)

    def estimate() -> StratifiedEstimate:
        sampled = [strata[k] for k in sorted(strata)]
        unsampled = tail + sum(s.probability for s in sampled if s.shots == 0)
        return _combine_strata(sampled, unsampled, max_k, min_fault_weight)

    extend_to(max_k)
    spent = 0
    pilot = min(min_shots, max(1, max_shots // max(len(strata), 1)))

    def pilot_new_strata() -> None:
        nonlocal spent
        batch = []
        for k in sorted(strata):
            if strata[k].shots == 0 and spent + pilot <= max_shots:
                batch.append((k, pilot))
                spent += pilot
        run(batch)

    pilot_new_strata()
    result = estimate()
    while spent < max_shots:
        # By default the strata grow until what they leave out is below a thousandth of the error rate.
        if adaptive and max_k < n and result.error_rate > 0 and tail > 1e-3 * result.error_rate:
            extend_to(_choose_max_k(probabilities, 1e-3 * result.error_rate))
            pilot_new_strata()
            result = estimate()
            continue
        if (target_rse is not None and result.total_errors >= min_errors
                and result.relative_stderr <= target_rse
                and result.unresolved_mass <= target_rse * result.error_rate):
            break
        ks = sorted(strata)
        round_shots = min(max(spent, pilot * len(ks)), max_shots - spent)
        alloc = _allocate([strata[k] for k in ks], round_shots, spent, result, min_fault_weight)
        run([(k, add) for k, add in zip(ks, alloc.tolist()) if add > 0])
        spent += round_shots
        result = estimate()
    report.close()
    return result
