"""The noise-site table of a program and the exact evaluation of given fault sets.

Fault sites are numbered as the k-fault sampler numbers them: the program's quantum noise sites first
(0 .. Q-1, in program order), then its readout-noise entries (Q .. N-1).
"""

from __future__ import annotations

import dataclasses
import re
from typing import Any, NamedTuple, Sequence

from quarvo import _quarvo_core
from quarvo._api import _check_count, _check_program, _check_seed, _type_name

__all__ = ["NoiseSite", "FaultSetResult", "noise_sites", "evaluate_fault_set"]

DEFAULT_SHOTS = 10_000
_MAX_EXACT_RECORDS = 12  # record slots up to which a set is summed over all 2^M records (native cap)

# The outcome string of a readout-noise site: it flips the record it names in `targets`.
READOUT_FLIP = "FLIP"


class NoiseSite(NamedTuple):
    """One fault site of a program (``Program.noise_sites()``).

    Attributes:
        index: the site's number, as ``evaluate_fault_set`` and the k-fault sampler use it.
        line: the circuit line of the noise instruction (of the chain's ``E`` for an ``E`` /
            ``ELSE_CORRELATED_ERROR`` chain); None when unknown (a program pickled by an older version).
        channel: the noise gate: ``X_ERROR``, ``DEPOLARIZE1``, ``PAULI_CHANNEL_2``, ``E`` (one product),
            ``E/ELSE_CORRELATED_ERROR`` (a chain), ``READOUT_NOISE``, or the measurement gate of an inverted
            target (a readout flip of probability 1); None when unknown.
        targets: the circuit qubits the site acts on; for readout noise, the measurement record it flips.
        outcomes: ``(pauli, probability)`` per outcome the site can apply, e.g. ``("X0 Z3", 0.001)``, Paulis
            on circuit qubits, space-separated; ``("FLIP", p)`` for readout noise. An ``ELSE`` outcome's
            probability is its share of the chain (its own probability times that no earlier member fired).
            The Pauli is None when unknown.
    """

    index: int
    line: int | None
    channel: str | None
    targets: tuple[int, ...]
    outcomes: tuple[tuple[str | None, float], ...]


@dataclasses.dataclass(frozen=True)
class FaultSetResult:
    """What one fault set does (``evaluate_fault_set``).

    Attributes:
        acceptance: probability that no post-selection check fires.
        logical_error: probability that no check fires and some normalised observable is 1.
        acceptance_stderr, logical_error_stderr: standard errors; 0 when exact.
        exact: summed over every measurement record instead of sampled.
        shots: shots sampled (0 when exact).
    """

    acceptance: float
    logical_error: float
    acceptance_stderr: float
    logical_error_stderr: float
    exact: bool
    shots: int


def noise_sites(program: Any) -> list[NoiseSite]:
    """The table of ``program``'s fault sites; see ``NoiseSite``."""
    program = _check_program(program, "noise_sites()")
    rows = _quarvo_core._noise_site_table(program)
    out = []
    for index, (line, gate, targets, outcomes) in enumerate(rows):
        channel = gate or None
        if gate == "E" and len(outcomes) > 1:
            channel = "E/ELSE_CORRELATED_ERROR"
        out.append(NoiseSite(index, line or None, channel, tuple(targets),
                             tuple((pauli or None, prob) for pauli, prob in outcomes)))
    return out


_FACTOR = re.compile(r"([XYZ])(\d+)")


def _pauli_key(text: str) -> tuple[tuple[int, str], ...] | None:
    """A Pauli string's factors sorted by qubit, so that "Z3 X0", "X0*Z3" and "X0 Z3" match; None if not one."""
    tokens = [t for t in re.split(r"[\s*]+", text.strip().upper()) if t]
    factors = []
    for token in tokens:
        m = _FACTOR.fullmatch(token)
        if m is None:
            return None
        factors.append((int(m.group(2)), m.group(1)))
    qubits = [q for q, _ in factors]
    if len(set(qubits)) != len(qubits):
        return None
    return tuple(sorted(factors))


def _outcome_index(site: NoiseSite, outcome: object, where: str) -> int:
    if isinstance(outcome, str):
        wanted = outcome.strip().upper()
        if wanted == READOUT_FLIP:
            matches = [i for i, (pauli, _) in enumerate(site.outcomes) if pauli == READOUT_FLIP]
        else:
            key = _pauli_key(wanted)
            matches = [] if key is None else [
                i for i, (pauli, _) in enumerate(site.outcomes)
                if pauli is not None and pauli != READOUT_FLIP and _pauli_key(pauli) == key]
        if not matches:
            listed = ", ".join(repr(p) for p, _ in site.outcomes) or "none"
            raise ValueError(f"{where}: noise site {site.index} ({site.channel}) cannot apply {outcome!r}; its "
                             f"outcomes are {listed}")
        return matches[0]
    return _check_count(f"{where}: the outcome index", outcome, maximum=max(len(site.outcomes) - 1, 0))


def _is_fault(value: object) -> bool:
    return (isinstance(value, (tuple, list)) and len(value) == 2 and not isinstance(value[0], (tuple, list))
            and not isinstance(value[1], (tuple, list)))


def evaluate_fault_set(program: Any, faults: Sequence[Any], *, shots: int | None = None, seed: int | None = None,
                       exact: bool | None = None) -> list[FaultSetResult]:
    """The probability of acceptance, and of acceptance with a logical error, of given fault sets.

    Each set's faults are applied exactly, with the outcome given, and no other noise fires; the
    probabilities are over the circuit's own random branches (measurement outcomes). The detectors and
    observables are judged against the program's own references: compile it with
    ``normalize_syndromes=True`` (or explicit expected parities) so that they come from the program
    without faults. All sets run on one copy of the program, compiled once.

    Args:
        program: a compiled ``quarvo.Program``.
        faults: one fault set, a list of ``(site, outcome)`` pairs, or a list of such lists. ``site`` is
            an index of ``program.noise_sites()``; ``outcome`` is the index into that site's ``outcomes``
            or its Pauli string (``"X0 Z3"``, factors in any order; ``"FLIP"`` for readout noise). A site
            may appear at most once per set (it applies one outcome).
        shots: shots per set when a set is sampled (default 10,000).
        seed: seed of the sampled shots (all sets continue one stream).
        exact: None: exact when the program has at most 12 measurement records (hidden reset records
            included), sampled otherwise; True: exact or ValueError; False: always sampled.

    Returns:
        One ``FaultSetResult`` per set, in order (a list of one for a single set).

    Exactness: the exact path runs the program once per possible measurement record (2^M records for M
    record slots), each measurement forced to the record's outcome, and sums the probabilities of the
    records that pass post-selection. Assumptions: the fault sites are the program's independent noise
    sites; an ``ELSE_CORRELATED_ERROR`` outcome fires where its chain's ``E`` stands.
    """
    program = _check_program(program, "evaluate_fault_set()")
    if not isinstance(faults, (list, tuple)):
        raise TypeError(f"faults must be a list of (site, outcome) pairs or a list of such lists, got "
                        f"{_type_name(faults)}")
    single = len(faults) == 0 or _is_fault(faults[0])
    sets = [faults] if single else list(faults)
    table = noise_sites(program)
    native_sets = []
    for s, fault_set in enumerate(sets):
        where = f"fault set {s}"
        if not isinstance(fault_set, (list, tuple)):
            raise TypeError(f"{where} must be a list of (site, outcome) pairs, got {_type_name(fault_set)}")
        pairs = []
        for fault in fault_set:
            if not _is_fault(fault):
                raise TypeError(f"{where}: a fault must be a (site, outcome) pair, got {fault!r}")
            site = _check_count(f"{where}: the noise site", fault[0], maximum=max(len(table) - 1, 0))
            if not table:
                raise ValueError(f"{where}: the program has no noise sites")
            pairs.append((site, _outcome_index(table[site], fault[1], where)))
        native_sets.append(pairs)
    n_shots = DEFAULT_SHOTS if shots is None else _check_count("shots", shots, minimum=1, maximum=2**32 - 1)
    if exact is not None and not isinstance(exact, bool):
        raise TypeError(f"exact must be True, False or None, got {_type_name(exact)}")
    limit = 0 if exact is False else _MAX_EXACT_RECORDS
    seed = _check_seed(seed)
    # The empty set on one shot says cheaply whether the sets would be sampled.
    if exact and not _quarvo_core._evaluate_fault_sets(program, [[]], 1, 0, limit)[0][4]:
        raise ValueError(f"evaluate_fault_set(exact=True): the program has more than {_MAX_EXACT_RECORDS} "
                         "measurement records; pass exact=None to sample it")
    rows = _quarvo_core._evaluate_fault_sets(program, native_sets, n_shots, seed, limit)
    return [FaultSetResult(a, e, sa, se, x, 0 if x else n_shots) for a, e, sa, se, x in rows]
