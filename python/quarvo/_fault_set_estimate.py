"""Rare logical errors of post-selected circuits, summed over the fault sets that can cause them.

A logical failure of a circuit whose detectors are all post-selected needs a fault set that no detector
sees. ``fault_set_estimate`` lists, weight by weight, every set of faults (one per noise site) that has a
branch flipping no post-selected detector and some observable (a *candidate*; every other set provably
has no accepted logical error), and sums P(set) * g(set) over the candidates, g being the set's exact
probability of an accepted logical error (``evaluate_fault_set``). Small lists are evaluated in full;
large ones are sampled in proportion to their probability.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import itertools
import math
import os
from typing import Any, Sequence

import numpy as np

from quarvo import _quarvo_core
from quarvo._api import _check_count, _check_program, _check_seed, _type_name, circuit_text

__all__ = ["FaultWeight", "FaultSetEstimate", "FaultSetCatalogue", "fault_set_catalogue", "fault_set_estimate"]


@dataclasses.dataclass(frozen=True)
class FaultWeight:
    """One weight of ``fault_set_estimate``: the sets of exactly ``weight`` relevant faults.

    Attributes:
        weight: number of relevant faults in each set.
        probability: P(exactly ``weight`` relevant faults fire), from the site probabilities.
        candidates: number of candidate fault sets of this weight.
        candidate_mass: their total probability (each set: its faults' probabilities times, for every
            other site, the probability that it applies no relevant fault).
        evaluated: sets evaluated (all of them when ``exhaustive``, else a sample drawn in proportion to
            probability).
        exhaustive: every candidate set was evaluated.
        hits: evaluated sets with a non-zero accepted logical error.
        error_rate, error_rate_stderr: this weight's contribution to P(accepted and logical error).
    """

    weight: int
    probability: float
    candidates: int
    candidate_mass: float
    evaluated: int
    exhaustive: bool
    hits: int
    error_rate: float
    error_rate_stderr: float


@dataclasses.dataclass(frozen=True)
class FaultSetEstimate:
    """Result of ``fault_set_estimate``; rates are per shot of the natural noise model.

    ``error_rate`` is P(accepted and logical error) summed over candidate sets up to ``max_weight``;
    ``acceptance_rate`` is P(accepted), measured by natural sampling (``acceptance_shots`` shots);
    ``logical_error_rate`` is their ratio, the logical error rate per accepted shot, as natural sampling
    reports it. Standard errors combine the sampling of candidate sets, of their shots and of the
    acceptance. ``unsampled_mass`` is P(more than ``max_weight`` relevant faults): the sets left out, whose
    error contribution lies in [0, unsampled_mass]. ``unresolved_mass`` is the candidate mass of weights
    that were sampled without a single hit (their contribution may hide below it).
    """

    acceptance_rate: float
    acceptance_rate_stderr: float
    error_rate: float
    error_rate_stderr: float
    logical_error_rate: float
    logical_error_rate_stderr: float
    unsampled_mass: float
    unresolved_mass: float
    max_weight: int
    weights: tuple[FaultWeight, ...]
    exact_branch_rule: bool
    harmless_faults: int

    @property
    def relative_stderr(self) -> float:
        """Standard error of the logical error rate relative to the rate (inf while it is 0)."""
        if self.logical_error_rate > 0:
            return self.logical_error_rate_stderr / self.logical_error_rate
        return math.inf


def _postselected(program: Any) -> list[int]:
    flags = [0] * program.num_detectors
    for ins in program:
        if str(ins.opcode).endswith("OP_POSTSELECT"):
            flags[ins.as_dict()["detector_index"]] = 1
    return flags


def _site_map(program: Any, hir: Any) -> list[int]:
    """Program fault-site index of each HIR fault site (matched by circuit line, targets and Paulis)."""
    queues: dict[tuple, list[int]] = {}
    for site in program.noise_sites():
        key = (site.line or 0, tuple(site.targets), tuple(p or "" for p, _ in site.outcomes))
        queues.setdefault(key, []).append(site.index)
    out = []
    for line, targets, paulis in _quarvo_core._hir_fault_origins(hir):
        key = (line, tuple(targets), tuple(paulis))
        q = queues.get(key)
        if not q:
            raise ValueError("fault_set_estimate(): the circuit does not match the program (noise site at line "
                             f"{line} has no counterpart); pass the circuit the program was compiled from")
        out.append(q.pop(0))
    return out


class _Catalogue:
    """Signatures, classes and candidates of one circuit; reweighted per noise strength by the caller."""

    def __init__(self, program: Any, circuit: Any, max_weight: int, threads: int, all_detectors: bool = False):
        text = circuit_text(circuit)
        self.hir = _quarvo_core.trace(_quarvo_core.parse(text))
        self.sig = _quarvo_core._fault_signatures(self.hir)
        self.postselected = _postselected(program)
        # A decoded circuit reads every detector: classes then keep them all apart (and none is listed).
        mask = [1] * program.num_detectors if all_detectors else self.postselected
        found = _quarvo_core._enumerate_candidates(self.sig, mask, 0 if all_detectors else max_weight, threads)
        self.members = found["members"]
        rows = np.asarray(found["class_of_row"], dtype=np.int64)
        self.class_of_row = np.where(rows == 2**32 - 1, -1, rows)  # -1: harmless (empty signature)
        self.exact_branch_rule = bool(found["exact_branch_rule"])
        self.candidates = [np.asarray(a) for a in found["candidates"]]
        site_of_hir = _site_map(program, self.hir)
        table = program.noise_sites()
        rows_site = np.asarray(self.sig.fault_site, dtype=np.int64)
        rows_channel = np.asarray(self.sig.fault_channel, dtype=np.int64)
        self.row_site = np.asarray(site_of_hir, dtype=np.int64)[rows_site]
        self.row_channel = rows_channel
        self.row_prob = np.array([table[s].outcomes[c][1] for s, c in zip(self.row_site, rows_channel)])
        self.num_sites = len(table)
        self.harmless = int(np.sum(self.class_of_row < 0))
        self.max_weight = max_weight
        self.outcomes = [tuple(p for p, _ in site.outcomes) for site in table]

    def reweighted(self, program: Any) -> "_Catalogue":
        """The same catalogue with the fault probabilities of `program` (the same circuit at another noise
        strength: the signatures, and so the candidates, do not depend on the probabilities)."""
        table = program.noise_sites()
        if len(table) != self.num_sites or [tuple(p for p, _ in s.outcomes) for s in table] != self.outcomes:
            raise ValueError("fault_set_estimate(): the catalogue was built for a circuit with other noise sites")
        if self.postselected != _postselected(program):
            raise ValueError("fault_set_estimate(): the catalogue was built with other post-selected detectors")
        out = object.__new__(_Catalogue)
        out.__dict__.update(self.__dict__)
        out.row_prob = np.array([table[s].outcomes[c][1] for s, c in zip(self.row_site, self.row_channel)])
        return out


class FaultSetCatalogue:
    """The candidate fault sets of a circuit (``fault_set_catalogue``), reusable at any noise strength.

    Attributes:
        max_weight: the largest weight listed.
        candidates: candidate class multisets per weight (weight 1 first).
        classes: number of fault classes (faults with equal signatures).
        harmless_faults: fault outcomes with an empty signature (marginalised).
        exact_branch_rule: False when some rotation's pick crosses a later rotation (the list is then a
            superset, still complete).
    """

    def __init__(self, catalogue: _Catalogue):
        self._catalogue = catalogue
        self.max_weight = catalogue.max_weight
        self.candidates = tuple(len(c) for c in catalogue.candidates)
        self.classes = len(catalogue.members)
        self.harmless_faults = catalogue.harmless
        self.exact_branch_rule = catalogue.exact_branch_rule

    def __repr__(self) -> str:
        return (f"FaultSetCatalogue(max_weight={self.max_weight}, classes={self.classes}, "
                f"candidates={self.candidates})")


def fault_set_catalogue(program: Any, circuit: Any, *, max_weight: int = 4,
                        threads: int | None = None) -> FaultSetCatalogue:
    """Lists the candidate fault sets of ``circuit`` up to ``max_weight`` once, for ``fault_set_estimate``
    (``catalogue=``) at several noise strengths of the same circuit: the candidates depend on what each
    fault does, not on its probability. Arguments as for ``fault_set_estimate``."""
    program = _check_program(program, "fault_set_catalogue()")
    max_weight = _check_count("max_weight", max_weight, minimum=1, maximum=8)
    threads = (os.cpu_count() or 1) if threads is None else _check_count("threads", threads, minimum=1)
    return FaultSetCatalogue(_Catalogue(program, circuit, max_weight, threads))


def _weight_distribution(p: np.ndarray, max_weight: int) -> np.ndarray:
    """P(exactly k of independent events with probabilities p fire), k = 0 .. max_weight."""
    dist = np.zeros(max_weight + 1)
    dist[0] = 1.0
    for q in p:
        dist[1:] = dist[1:] * (1 - q) + dist[:-1] * q
        dist[0] *= 1 - q
    return dist


def fault_set_estimate(program: Any, circuit: Any = None, *, target_rse: float | None = None,
                       max_weight: int | None = None, seed: int | None = None, threads: int | None = None,
                       shots_per_set: int = 64, max_sets: int = 200_000, exhaustive_limit: int = 100_000,
                       acceptance_shots: int = 1_000_000, decoder: Any = None,
                       catalogue: FaultSetCatalogue | None = None, client: Any = None) -> FaultSetEstimate:
    """The logical error rate of a post-selected circuit from its candidate fault sets.

    Args:
        program: the compiled ``quarvo.Program`` (its post-selected detectors are the ones that count;
            detector and observable references must be the noiseless ones, as ``evaluate_fault_set``
            requires).
        circuit: the circuit text (or ``stim.Circuit`` / ``quarvo.Circuit``) the program was compiled from;
            its HIR gives the fault signatures. Not needed with ``catalogue``.
        target_rse: stop drawing the sets of a sampled weight once that weight's relative standard error
            is below this (and it has at least 10 hits); default: draw ``max_sets / max_weight`` per weight.
        max_weight: largest weight listed (default 4); sets of more relevant faults are left to
            ``unsampled_mass``. Weights up to 3 are listed by a search whose last class is found by a
            hash lookup; from 4 on, pairs of class pairs are matched through a hash. RuntimeError when a
            weight from 4 on leaves too many matches to the branch rule (about 1e9 tests): the
            distance-5 cultivation-class circuit does at weight 4; lower ``max_weight`` then.
        seed: seed of the set draws and of their shots.
        threads: evaluation threads (default: all cores); the enumeration uses the same number.
        shots_per_set: shots per evaluated set when the program has too many records to sum exactly (a
            sampled weight); an exhaustively evaluated weight spreads the shots of a sampled weight (or more)
            over its sets in proportion to their probability, at least this many each.
        max_sets: sets drawn over all sampled weights (max_sets / max_weight per weight).
        exhaustive_limit: weights with at most this many candidate fault sets evaluate every one (each
            with its exact probability); larger ones are sampled.
        acceptance_shots: natural-sampling shots that measure the acceptance rate.
        catalogue: a ``fault_set_catalogue`` of the same circuit (any noise strength): its candidates are
            reweighted with ``program``'s probabilities instead of listed again; ``max_weight`` defaults
            to, and may not exceed, the catalogue's.
        client: a Dask ``distributed.Client``: the set evaluations run on its cluster as keyed units of
            512 sets (the program is scattered to every worker once); the estimate is the one computed
            in process for the same seed (units and their seeds do not depend on where they run).
        decoder: for a decoded circuit, a callable taking a uint8 array of detector bits (one row per
            shot, one column per detector of the program, normalised: 0 is the noiseless value) and
            returning the predicted observable flips (one row per shot, one column per observable). A
            shot fails when it passes post-selection and its observables differ from the prediction.
            Candidates are then the fault sets with a branch that passes post-selection and whose
            syndrome the decoder reads wrongly; every multiset of fault classes up to ``max_weight`` is
            examined and every fault set evaluated (``shots_per_set`` decoded shots each), so this path
            is meant for small circuits.

    Returns:
        A ``FaultSetEstimate``.

    Assumptions: the noise sites are independent (each applies at most one of its outcomes, with the
    probabilities of ``program.noise_sites()``). Faults whose signature is empty (no detector, no
    observable, no rotation crossed) leave every set's g unchanged and are marginalised exactly; the
    weight of a set counts only the others. Prefer ``stratified_estimate`` when failures are not rare
    among shots with a few faults (it needs no candidate list and handles decoded circuits), and
    natural sampling when the rate is above about 1e-6.
    """
    program = _check_program(program, "fault_set_estimate()")
    if catalogue is not None and not isinstance(catalogue, FaultSetCatalogue):
        raise TypeError(f"catalogue must be a FaultSetCatalogue, got {_type_name(catalogue)}")
    default_weight = 4 if catalogue is None else catalogue.max_weight
    max_weight = default_weight if max_weight is None else _check_count("max_weight", max_weight, minimum=1,
                                                                         maximum=default_weight if catalogue else 8)
    seed = _check_seed(seed)
    threads = (os.cpu_count() or 1) if threads is None else _check_count("threads", threads, minimum=1)
    if target_rse is not None and not (isinstance(target_rse, (int, float)) and target_rse > 0):
        raise ValueError(f"target_rse must be a positive number, got {target_rse!r}")
    if decoder is not None:
        if circuit is None:
            raise TypeError("fault_set_estimate(decoder=...) needs the circuit the program was compiled from")
        return _decoded_estimate(program, circuit, decoder, max_weight, seed, threads, shots_per_set,
                                 acceptance_shots)
    if catalogue is not None:
        cat = catalogue._catalogue.reweighted(program)
    elif circuit is None:
        raise TypeError("fault_set_estimate() needs the circuit the program was compiled from (or a catalogue)")
    else:
        cat = _Catalogue(program, circuit, max_weight, threads)
    return _estimate(program, cat, target_rse, max_weight, seed, _Runner(threads, client), shots_per_set, max_sets,
                     exhaustive_limit, acceptance_shots)


# Sets per evaluation unit. Fixed, so that a seeded estimate does not depend on the thread count or on
# where the units run: unit i of a call is seeded with the call's seed + i.
_UNIT_SETS = 512


def _evaluate_unit(program: Any, sets: list, shots: int, seed: int) -> list:
    return _quarvo_core._evaluate_fault_sets(program, sets, shots, seed, 12)


class _Runner:
    """Runs evaluation units on a local thread pool (the native calls release the interpreter lock) or,
    with a Dask client, as keyed tasks on its cluster."""

    def __init__(self, threads: int, client: Any = None):
        self.threads = threads
        self.client = client
        self._program = None
        self._scattered = None
        self._calls = 0
        self._token = os.urandom(6).hex()

    def run(self, program: Any, units: list, shots: int, seed: int) -> list:
        if self.client is None:
            with concurrent.futures.ThreadPoolExecutor(max_workers=self.threads) as pool:
                return list(pool.map(lambda iu: _evaluate_unit(program, iu[1], shots, seed + iu[0]),
                                     enumerate(units)))
        if self._program is not program:
            self._program = program
            self._scattered = self.client.scatter(program, broadcast=True)
        self._calls += 1
        keys = [f"quarvo-fault-sets-{self._token}-{self._calls}-{i}" for i in range(len(units))]
        futures = self.client.map(_evaluate_unit, [self._scattered] * len(units), units,
                                  [shots] * len(units), [seed + i for i in range(len(units))], key=keys,
                                  pure=False)
        return self.client.gather(futures)


def _evaluate(program: Any, sets: list[list[tuple[int, int]]], shots: int, seed: int, runner: "_Runner"):
    """(logical_error, exact) per set, in units of _UNIT_SETS sets."""
    if not sets:
        return np.zeros(0), np.zeros(0, dtype=bool)
    units = [sets[i:i + _UNIT_SETS] for i in range(0, len(sets), _UNIT_SETS)]
    rows = [r for part in runner.run(program, units, shots, seed) for r in part]
    return np.array([r[1] for r in rows]), np.array([r[4] for r in rows], dtype=bool)


def _draw_and_evaluate(program, cat, srt, prob, members, odds, class_mass, count, rng, shots, runner):
    """g of `count` sets drawn in proportion to probability: a class multiset by its mass, then a member
    of each class by its odds; a draw that puts two faults on one site is no set and counts as zero."""
    w = srt.shape[1]
    picks = rng.choice(len(srt), size=count, p=prob)
    sets, keep = [], []
    for idx in picks:
        chosen = []
        for k in srt[idx]:
            m = members[k]
            chosen.append(int(m[rng.choice(len(m), p=odds[m] / class_mass[k])]) if len(m) > 1 else int(m[0]))
        ok = len(set(chosen)) == w and len(set(cat.row_site[chosen].tolist())) == w
        keep.append(ok)
        if ok:
            sets.append([(int(cat.row_site[r]), int(cat.row_channel[r])) for r in chosen])
    g = np.zeros(count)
    g[np.flatnonzero(keep)] = _evaluate(program, sets, shots, int(rng.integers(2**62)), runner)[0]
    return g


def _estimate(program, cat, target_rse, max_weight, seed, runner, shots_per_set, max_sets, exhaustive_limit,
              acceptance_shots) -> FaultSetEstimate:
    rng = np.random.default_rng(seed)
    # Relevant probability per site: the outcomes in some class.
    relevant = cat.class_of_row >= 0
    p_rel = np.zeros(cat.num_sites)
    np.add.at(p_rel, cat.row_site[relevant], cat.row_prob[relevant])
    p_rel = np.minimum(p_rel, 1 - 1e-15)
    p0 = float(np.exp(np.sum(np.log1p(-p_rel))))
    odds = cat.row_prob / (1 - p_rel[cat.row_site])  # a fault's factor against its site staying clean
    members = [np.asarray(m, dtype=np.int64) for m in cat.members]
    class_mass = np.array([odds[m].sum() for m in members])
    log_class_mass = np.log(np.maximum(class_mass, 1e-300))
    dist = _weight_distribution(p_rel, max_weight)
    unsampled = max(0.0, 1.0 - float(dist.sum()))

    weights = []
    total, var = 0.0, 0.0
    unresolved = 0.0
    for w in range(1, max_weight + 1):
        cands = cat.candidates[w - 1]
        n = len(cands)
        if n == 0:
            weights.append(FaultWeight(w, float(dist[w]), 0, 0.0, 0, True, 0, 0.0, 0.0))
            continue
        # Mass of each class multiset: prod over its classes k of (class mass)^m_k / m_k!, times p0; sets
        # that would put two faults on one site are drawn and count as zero.
        srt = np.sort(cands, axis=1)
        logm = log_class_mass[srt].sum(axis=1)
        eq = np.zeros(n)
        for j in range(1, w):
            same = srt[:, j] == srt[:, j - 1]
            # length of the current run of equal classes ending at j
            if j == 1:
                runlen = np.where(same, 2, 1)
            else:
                runlen = np.where(same, runlen + 1, 1)
            eq += np.where(same, np.log(runlen), 0.0)
        mass = np.exp(logm - eq) * p0
        cand_mass = float(mass.sum())
        # Every fault set of the weight, when there are few: exact masses, one evaluation each.
        sizes = np.array([len(m) for m in members])
        expansions = float(np.exp(np.log(np.maximum(sizes[srt], 1)).sum(axis=1)).sum())
        exhaustive = expansions <= exhaustive_limit
        if exhaustive:
            sets, scale = [], []
            for row in srt:
                for combo in itertools.product(*(members[k] for k in row)):
                    # one ordering per set: members of a repeated class in increasing row order
                    if any(row[i] == row[i + 1] and combo[i] >= combo[i + 1] for i in range(w - 1)):
                        continue
                    sites = cat.row_site[list(combo)]
                    if len(set(sites.tolist())) < w:
                        continue
                    sets.append([(int(cat.row_site[r]), int(cat.row_channel[r])) for r in combo])
                    scale.append(p0 * float(np.prod(odds[list(combo)])))
            scale = np.array(scale)
            # Shots per set in proportion to its probability (at least shots_per_set), fixed before any
            # shot runs, so each set's g stays an unbiased mean; sampled only when not summed exactly.
            budget = shots_per_set * max(len(sets), max_sets // max_weight)
            want = np.maximum(shots_per_set, budget * scale / max(float(scale.sum()), 1e-300))
            shots = (2 ** np.ceil(np.log2(want))).astype(np.int64)
            shots = np.minimum(shots, 1 << 20)
            g = np.zeros(len(sets))
            exact = np.zeros(len(sets), dtype=bool)
            for n_shots in np.unique(shots):
                idx = np.flatnonzero(shots == n_shots)
                g[idx], exact[idx] = _evaluate(program, [sets[i] for i in idx], int(n_shots),
                                               int(rng.integers(2**62)), runner)
            contrib = scale * g
            err = float(contrib.sum())
            se = float(np.sqrt(np.sum(np.where(exact, 0.0, scale ** 2 * g * (1 - g) / shots))))
        else:
            count = max(1, max_sets // max_weight)
            batch = max(1, min(count, 4096))
            g = np.zeros(0)
            while len(g) < count:
                g = np.concatenate([g, _draw_and_evaluate(program, cat, srt, mass / cand_mass, members, odds,
                                                          class_mass, min(batch, count - len(g)), rng,
                                                          shots_per_set, runner)])
                if target_rse is not None and np.sum(g > 0) >= 10:
                    mean = float(g.mean())
                    if float(g.std(ddof=1)) / math.sqrt(len(g)) <= target_rse * mean:
                        break
            sets = g
            err = cand_mass * float(g.mean())
            se = cand_mass * float(g.std(ddof=1) / math.sqrt(len(g))) if len(g) > 1 else err
        hits = int(np.sum(g > 0))
        if hits == 0 and not exhaustive:
            unresolved += cand_mass * min(1.0, 3.0 / len(g))
        weights.append(FaultWeight(w, float(dist[w]), n, cand_mass, len(sets), exhaustive, hits, err, se))
        total += err
        var += se * se
    acc = _quarvo_core.sample_survivors(program, acceptance_shots, int(rng.integers(2**62)))
    a = acc.passed_shots / acceptance_shots
    a_se = math.sqrt(max(a * (1 - a), 1e-300) / acceptance_shots)
    err_se = math.sqrt(var)
    rate = total / a if a > 0 else math.nan
    rate_se = rate * math.sqrt((err_se / total) ** 2 + (a_se / a) ** 2) if total > 0 and a > 0 else math.nan
    return FaultSetEstimate(a, a_se, total, err_se, rate, rate_se, unsampled, unresolved, max_weight,
                            tuple(weights), cat.exact_branch_rule, cat.harmless)


def _decoded_estimate(program, circuit, decoder, max_weight, seed, threads, shots, acceptance_shots):
    """fault_set_estimate with a decoder: every class multiset examined branch by branch (small circuits)."""
    rng = np.random.default_rng(seed)
    cat = _Catalogue(program, circuit, max_weight, threads, all_detectors=True)
    rows = cat.sig.fault_rows()
    picks = cat.sig.pick_rows()
    post = np.asarray(cat.postselected, dtype=bool)
    members = [np.asarray(m, dtype=np.int64) for m in cat.members]
    rep = [int(m[0]) for m in members]
    D, O, C = (np.asarray(rows[k], dtype=np.uint8)[rep] for k in ("detectors", "observables", "crossings"))
    PD, PO = np.asarray(picks["detectors"], dtype=np.uint8), np.asarray(picks["observables"], dtype=np.uint8)

    def predict(syndromes: np.ndarray) -> np.ndarray:
        if len(syndromes) == 0:
            return np.zeros((0, program.num_observables), dtype=np.uint8)
        pred = np.asarray(decoder(np.ascontiguousarray(syndromes, dtype=np.uint8)), dtype=np.uint8)
        return pred.reshape(len(syndromes), program.num_observables) & 1

    relevant = cat.class_of_row >= 0
    p_rel = np.zeros(cat.num_sites)
    np.add.at(p_rel, cat.row_site[relevant], cat.row_prob[relevant])
    p_rel = np.minimum(p_rel, 1 - 1e-15)
    p0 = float(np.exp(np.sum(np.log1p(-p_rel))))
    odds = cat.row_prob / (1 - p_rel[cat.row_site])
    dist = _weight_distribution(p_rel, max_weight)
    weights, total, var = [], 0.0, 0.0
    # The fault-free shot can fail too (a decoder that misreads the empty syndrome); it is weight 0.
    for w in range(0, max_weight + 1):
        cands = []
        for combo in itertools.combinations_with_replacement(range(len(members)), w):
            if any(combo.count(k) > len(members[k]) for k in set(combo)):
                continue
            d = np.bitwise_xor.reduce(D[list(combo)], axis=0) if w else np.zeros(D.shape[1], np.uint8)
            o = np.bitwise_xor.reduce(O[list(combo)], axis=0) if w else np.zeros(O.shape[1], np.uint8)
            c = np.bitwise_xor.reduce(C[list(combo)], axis=0) if w else np.zeros(C.shape[1], np.uint8)
            crossed = np.flatnonzero(c)
            if len(crossed) > 16:
                raise ValueError("fault_set_estimate(decoder=...): a fault set crosses more than 16 rotations; "
                                 "the decoded path enumerates branches and is meant for small circuits")
            bits = (np.arange(2 ** len(crossed))[:, None] >> np.arange(len(crossed))) & 1
            bd = d ^ (bits @ PD[crossed] & 1).astype(np.uint8)
            bo = o ^ (bits @ PO[crossed] & 1).astype(np.uint8)
            ok = ~(bd[:, post].any(axis=1)) if post.any() else np.ones(len(bd), dtype=bool)
            if ok.any() and (predict(bd[ok]) != bo[ok]).any(axis=1).any():
                cands.append(combo)
        sets, scale = [], []
        for combo in cands:
            for faults in itertools.product(*(members[k] for k in combo)):
                if any(combo[i] == combo[i + 1] and faults[i] >= faults[i + 1] for i in range(w - 1)):
                    continue
                if len(set(cat.row_site[list(faults)].tolist())) < w:
                    continue
                sets.append([(int(cat.row_site[r]), int(cat.row_channel[r])) for r in faults])
                scale.append(p0 * float(np.prod(odds[list(faults)])) if w else p0)
        g = np.zeros(len(sets))
        if sets:
            results = _quarvo_core._sample_fault_set_shots(program, sets, shots, int(rng.integers(2**62)))
            for i, (n, accepted, dets, obs) in enumerate(results):
                if accepted:
                    g[i] = float(np.sum((predict(np.asarray(dets)) != np.asarray(obs)).any(axis=1))) / n
        scale = np.asarray(scale)
        err = float(np.sum(scale * g))
        se = float(np.sqrt(np.sum(scale ** 2 * g * (1 - g) / shots)))
        if w:
            mass = float(np.sum(scale))
            weights.append(FaultWeight(w, float(dist[w]), len(cands), mass, len(sets), True,
                                       int(np.sum(g > 0)), err, se))
        total += err
        var += se * se
    if post.any():
        acc = _quarvo_core.sample_survivors(program, acceptance_shots, int(rng.integers(2**62)))
        a = acc.passed_shots / acceptance_shots
        a_se = math.sqrt(max(a * (1 - a), 1e-300) / acceptance_shots)
    else:
        a, a_se = 1.0, 0.0
    err_se = math.sqrt(var)
    rate = total / a if a > 0 else math.nan
    rate_se = math.hypot(err_se / a, rate * a_se / a) if a > 0 else math.nan
    return FaultSetEstimate(a, a_se, total, err_se, rate, rate_se, max(0.0, 1.0 - float(dist.sum())), 0.0,
                            max_weight, tuple(weights), cat.exact_branch_rule, cat.harmless)
