"""CompiledSampler: what the shots of one program share, made once and reused by every call."""

from __future__ import annotations

import dataclasses
import operator
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from quarvo import _quarvo_core as _core
from quarvo._api import _check_k, _check_program, _check_seed, _check_shots, _check_skip
from quarvo._progress import Progress, ProgressArgument, chunk_shots
from quarvo._quarvo_core import Program
from quarvo._sample_result import SampleResult

__all__ = ["CompiledSampler", "SamplerStats"]

_SWITCHES = ("share_noiseless_run", "early_postselection", "step_over_noise_runs", "defer_array")


@dataclasses.dataclass(frozen=True)
class SamplerStats:
    """Where the shots of a sampler's latest call went.

    ``from_start + from_snapshot + final_state == shots``: every shot either ran from the start of the
    program, started from a snapshot of the noiseless run taken before its first fault, or (fault-free)
    replayed the explored draws and restored the final state of the noiseless run.

    Attributes:
        shots: shots of the call.
        from_start: shots run from the start of the program.
        from_snapshot: shots started from a snapshot of the noiseless run before their first fault.
        final_state: fault-free shots that restored the noiseless run's final state.
        discarded: shots that failed a post-selection check.
        discarded_early: of those, shots that stopped at a check early post-selection had moved up.
        instructions: instructions run (dispatched, gathered by the deferred array work, or in a run of
            frame gates); restores run none, noise runs stepped over are not counted.
        stepped_over: noise instructions passed over in runs that could not fire.
        threads: threads the call's shot blocks ran on.
        batches: batches run when shots ran batched (each counts its shots as ``from_start``, and its
            ``instructions`` once for the whole batch).
    """

    shots: int = 0
    from_start: int = 0
    from_snapshot: int = 0
    final_state: int = 0
    discarded: int = 0
    discarded_early: int = 0
    instructions: int = 0
    stepped_over: int = 0
    threads: int = 0
    batches: int = 0


def _check_switch(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, got {type(value).__name__}")
    return value


def _check_batched(batched: object) -> str:
    if batched is True:
        return "on"
    if batched is False:
        return "off"
    if batched == "auto":
        return "auto"
    raise ValueError(f"batched must be True, False or 'auto', got {batched!r}")


def _check_batch_width(width: int) -> int:
    try:
        n = operator.index(width)
    except TypeError:
        raise TypeError(f"batch_width must be an integer, got {type(width).__name__}") from None
    if n != 0 and not (64 <= n <= 512 and n % 64 == 0):
        raise ValueError(f"batch_width must be 0 (automatic) or a multiple of 64 from 64 to 512, got {n}")
    return n


def _check_threads(threads: int) -> int:
    try:
        n = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an integer, got {type(threads).__name__}") from None
    if not 0 <= n <= 2**31 - 1:
        raise ValueError(f"threads must be between 0 and 2**31 - 1, got {n}")
    return n


def _join(parts: list[SampleResult], shots: int) -> SampleResult:
    """One result from the results of consecutive calls, rows in order and counters added up."""
    first = parts[0]
    if len(parts) == 1:
        return first

    def rows(name: str) -> np.ndarray | None:
        arrays = [getattr(p, name) for p in parts]
        if arrays[0] is None:
            return None
        return np.concatenate(arrays, axis=0)

    def total(name: str) -> int | None:
        values = [getattr(p, name) for p in parts]
        return None if values[0] is None else sum(values)

    ones = None
    if first.observable_ones is not None:
        ones = np.zeros_like(first.observable_ones)
        for p in parts:
            assert p.observable_ones is not None
            ones += p.observable_ones
    return SampleResult(rows("measurements"), rows("detectors"), rows("observables"), total("total_shots"),
                        total("passed_shots"), total("logical_errors"), ones, rows("exp_vals"))


def _in_chunks(call: Callable[[int], SampleResult], shots: int, progress: ProgressArgument,
               what: str) -> SampleResult:
    """``call(shots)`` as calls of whole 1024-shot stream blocks, reporting after each one.

    A sampler's consecutive calls of whole blocks draw exactly the streams of one call, so the rows are
    those of a single call.
    """
    if progress is False or shots == 0:
        Progress(progress, shots, what)  # checks the argument
        return call(shots)
    chunk = chunk_shots(shots)
    parts: list[SampleResult] = []
    with Progress(progress, shots, what) as report:
        done = 0
        while done < shots:
            n = min(chunk, shots - done)
            parts.append(call(n))
            done += n
            report.update(done)
    return _join(parts, shots)


class CompiledSampler:
    """Samples one program again and again; made by ``program.compile_sampler(seed)``.

    The sampler builds once what every call of ``quarvo.sample`` would otherwise build again: the copy of a
    post-selected program whose checks sit just after their last record, the table of noise runs, and the
    tree of noiseless-run snapshots shots start from (sized for the shots the sampler has seen: it grows,
    at most about twice in cost, until it is what one large call would build).

    Consecutive calls continue one stream: a call's blocks of 1024 shots draw from the sampler's generator
    advanced by b jumps of 2^128 steps, after which the generator jumps past them. So the first call of a
    sampler compiled with seed s returns exactly ``quarvo.sample(program, shots, s)``, and later calls
    never repeat a stream. A seeded sampler's results do not depend on the thread count. The k-fault calls
    draw one stream each on the calling thread (the generator, which then jumps once).

    Switches (keyword arguments, all on by default, ``batched`` automatic), one per mechanism, for A/B
    measurement; with every switch off (``batched=False``) and ``threads=1`` a shot is a plain
    ``execute()`` of the program as written:

    - ``share_noiseless_run``: shots start from snapshots of the noiseless run (the tree);
    - ``early_postselection``: shots run the copy whose checks are moved up, so a discarded shot stops
      early (which shots survive for a seed changes; the distribution does not);
    - ``step_over_noise_runs``: runs of noise instructions that cannot fire are passed over whole;
    - ``defer_array``: array permutations and turns are gathered and applied in one pass (equal up to
      rounding);
    - ``threads``: most threads a call's shot blocks run on; 0 (default) means ``get_num_threads()``.
    - ``batched``: ``"auto"`` (default) runs natural-noise shots in batches of ``batch_width`` shots in
      lockstep (the Pauli frame and records as one bit per shot, many shots per word operation) where the
      program can be batched and the sampler's cost model expects batches to be cheaper; ``True`` batches
      wherever the program can be batched, ``False`` never. Batched results are equal in distribution to
      shot-by-shot ones, not the same shots for a seed; they still do not depend on the thread count. A
      program holding an opcode only the per-shot interpreter runs, or whose batch planes would be too
      large, and the k-fault calls, run shot by shot; ``plan["batch_note"]`` says what decided. The cost
      model batches low-rank programs (surface memories, cultivation at d = 3) and leaves high-rank ones
      (whose batch arrays leave the cache) and heavily post-selected ones (which per shot stop at their
      first failed check) shot by shot.
    - ``batch_width``: shots per batch, a multiple of 64 up to 512; 0 (default) lets the cost model pick
      it (512 for Clifford programs, narrower where a batch's arrays would leave the cache).

    ``last_stats`` says where the latest call's shots went and ``plan`` what the sampler decided.
    Calls on one sampler from several Python threads are safe: they run one at a time. The sampler keeps
    its Program alive; a Program changed after compile_sampler (by a pass manager) makes calls raise
    RuntimeError.
    """

    __slots__ = ("_native", "_program", "_seed")

    def __init__(
        self,
        program: Program,
        seed: int | None = None,
        *,
        share_noiseless_run: bool = True,
        early_postselection: bool = True,
        step_over_noise_runs: bool = True,
        defer_array: bool = True,
        threads: int = 0,
        batched: bool | str = "auto",
        batch_width: int = 0,
    ) -> None:
        self._program = _check_program(program, "CompiledSampler()")
        self._seed = _check_seed(seed)
        self._native = _core._CompiledSampler(  # type: ignore[attr-defined]  # private: not in the stub
            program,
            self._seed,
            _check_switch("share_noiseless_run", share_noiseless_run),
            _check_switch("early_postselection", early_postselection),
            _check_switch("step_over_noise_runs", step_over_noise_runs),
            _check_switch("defer_array", defer_array),
            _check_threads(threads),
            _check_batched(batched),
            _check_batch_width(batch_width),
        )

    @property
    def program(self) -> Program:
        """The Program this sampler runs."""
        return self._program

    def sample(self, shots: int, *, bit_packed: bool = False, skip: str | Iterable[str] = (),
               progress: ProgressArgument = False) -> SampleResult:
        """The next ``shots`` shots of the stream, one row per shot: as ``quarvo.sample``.

        Args:
            shots: number of shots, 0 to 2**32 - 1.
            bit_packed: record rows in stim's b8 layout, as in ``sample``.
            skip: arrays not to build, as in ``sample``; they are None in the result.
            progress: report progress, as in ``sample`` (the rows stay those of one call).

        Raises:
            ValueError: bad shots or skip, or a post-selected program (use sample_survivors).
            KeyboardInterrupt: Ctrl-C during sampling (checked between shots).
        """
        n = _check_shots(shots)
        names = _check_skip(skip)
        return _in_chunks(lambda m: self._native.sample(m, bit_packed, names), n, progress, "quarvo.sample")

    def sample_survivors(
        self, shots: int, keep_records: bool = False, *, bit_packed: bool = False, skip: str | Iterable[str] = (),
        progress: ProgressArgument = False,
    ) -> SampleResult:
        """The next ``shots`` shots, only the survivors of post-selection kept: as ``quarvo.sample_survivors``.

        Args:
            shots: number of shots, 0 to 2**32 - 1.
            keep_records: keep the records of surviving shots (True or False).
            bit_packed: record rows in stim's b8 layout, as in ``sample``.
            skip: record arrays not to build, as in ``sample``; the counters are always filled.
            progress: report progress, as in ``sample`` (the result stays that of one call).
        """
        n = _check_shots(shots)
        names = _check_skip(skip)
        return _in_chunks(lambda m: self._native.sample_survivors(m, keep_records, bit_packed, names), n, progress,
                          "quarvo.sample_survivors")

    def sample_k(
        self, shots: int, k: int, *, bit_packed: bool = False, skip: str | Iterable[str] = ()
    ) -> SampleResult:
        """``shots`` shots with exactly k forced faults each: as ``quarvo.sample_k``, rows as in ``sample``.

        Raises:
            ValueError: bad arguments, a post-selected program, k above the number of fault sites, or a
                stratum K = k of zero probability mass.
        """
        result: SampleResult = self._native.sample_k(_check_shots(shots), _check_k(k), bit_packed, _check_skip(skip))
        return result

    def sample_k_survivors(
        self,
        shots: int,
        k: int,
        keep_records: bool = False,
        *,
        bit_packed: bool = False,
        skip: str | Iterable[str] = (),
    ) -> SampleResult:
        """Survivors of ``shots`` shots with exactly k forced faults each: as ``quarvo.sample_k_survivors``.

        Shapes and layouts as in ``sample``; the counters are always filled.
        """
        result: SampleResult = self._native.sample_k_survivors(_check_shots(shots), _check_k(k), keep_records,
                                                               bit_packed, _check_skip(skip))
        return result

    @property
    def last_stats(self) -> SamplerStats:
        """Where the shots of the latest call went (all zero before the first call)."""
        return SamplerStats(**self._native.last_stats)

    @property
    def plan(self) -> dict[str, Any]:
        """What the sampler decided: which mechanisms run (switched on and useful for this program), the
        threads the latest call could use, the noiseless run tree (stretches, shots it was sized for,
        or why the latest call did not use one), and whether natural-noise shots run batched
        (``batched``, ``batch_width``, ``batch_note``: the switch, why the program cannot be batched, or
        the cost model's choice from its estimates ``per_shot_ns`` and ``batched_ns``)."""
        plan: dict[str, Any] = self._native.plan
        return plan

    def __repr__(self) -> str:
        return (f"<quarvo.CompiledSampler seed={self._seed!r} shots_seen={self._native.natural_shots_seen} "
                f"{self._native.plan_text} program={self._program!r}>")
