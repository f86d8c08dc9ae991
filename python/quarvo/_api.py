"""The public functions of quarvo: typed Python front doors to the native core.

They accept a ``stim.Circuit`` wherever circuit text is accepted (without importing stim), check the
arguments whose native conversion would only say "incompatible function arguments", and carry real
signatures for ``inspect`` and IDEs. The work happens in ``quarvo._quarvo_core``.
"""

from __future__ import annotations

import math
import operator
import warnings
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Union

from quarvo import _quarvo_core as _core
from quarvo._determinism import NonDeterministicDetectorWarning, describe, random_annotations
from quarvo._progress import ProgressArgument
from quarvo._quarvo_core import BytecodePassManager, Circuit, HirPassManager, Program
from quarvo._sample_result import SampleResult

if TYPE_CHECKING:
    import numpy as np
    import stim

    CircuitLike = Union[str, stim.Circuit]
    # One flag or parity per detector (observable): a sequence of ints or bools, or a NumPy array.
    FlagList = Union[Sequence[int], Sequence[bool], np.ndarray]
else:
    CircuitLike = Union[str, "stim.Circuit"]
    FlagList = Sequence[int]

__all__ = [
    "circuit_text",
    "compile",
    "parse",
    "sample",
    "sample_k",
    "sample_k_survivors",
    "sample_survivors",
    "set_num_threads",
]

_MAX_SHOTS = 2**32 - 1
_MAX_SEED = 2**64 - 1
_ARRAY_NAMES = ("measurements", "detectors", "observables", "exp_vals")


def _is_stim_circuit(value: object) -> bool:
    cls = type(value)
    return cls.__name__ == "Circuit" and cls.__module__.split(".")[0] == "stim"


def circuit_text(circuit: CircuitLike) -> str:
    """The circuit text of ``circuit``: a str as it is, or the text form of a ``stim.Circuit``.

    Any other value is returned unchanged, so that the native call reports the type error.
    """
    if _is_stim_circuit(circuit):
        return str(circuit)
    return circuit  # type: ignore[return-value]


def _type_name(value: object) -> str:
    cls = type(value)
    return cls.__name__ if cls.__module__ == "builtins" else f"{cls.__module__.split('.')[0]}.{cls.__qualname__}"


def _check_program(program: object, call: str) -> Program:
    """The program of a sampler or analysis call, or a TypeError that says how to get one."""
    if isinstance(program, Program):
        return program
    if isinstance(program, str) or _is_stim_circuit(program):
        hint = "; call quarvo.compile(text) first"
    elif isinstance(program, Circuit):
        hint = "; call quarvo.compile(circuit) first"
    else:
        hint = ""
    raise TypeError(f"{call} takes a compiled quarvo.Program{hint} (got {_type_name(program)})")


def _check_text(text: object, call: str, circuits: bool) -> str | Circuit:
    """Circuit text for ``call``: a str, a stim.Circuit's text, or (when ``circuits``) a quarvo.Circuit."""
    if isinstance(text, str) or (circuits and isinstance(text, Circuit)):
        return text
    if _is_stim_circuit(text):
        return str(text)
    accepted = "circuit text, a stim.Circuit or a quarvo.Circuit" if circuits else "circuit text or a stim.Circuit"
    hint = ""
    if isinstance(text, Circuit):
        hint = ": it is parsed already"
    elif isinstance(text, Program):
        hint = ": it is compiled already"
    raise TypeError(f"{call} takes {accepted}; got {_type_name(text)}{hint}")


def _check_count(name: str, value: object, minimum: int = 0, maximum: int | None = None) -> int:
    """An integer argument from ``minimum`` (and at most ``maximum``): TypeError for a non-integer (floats
    included), ValueError outside the range."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        n = operator.index(value)  # type: ignore[arg-type]  # any object: TypeError below
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {_type_name(value)}") from None
    if n < minimum or (maximum is not None and n > maximum):
        upper = "" if maximum is None else f" and at most {maximum}"
        raise ValueError(f"{name} must be at least {minimum}{upper}, got {n}")
    return n


def _check_real(name: str, value: object, low: float, high: float = math.inf, *, low_open: bool = True,
                high_open: bool = True) -> float:
    """A finite real argument in the interval from ``low`` to ``high`` (open ends unless told otherwise)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) and not hasattr(value, "__float__"):
        raise TypeError(f"{name} must be a real number, got {_type_name(value)}")
    x = float(value)
    inside = (x > low if low_open else x >= low) and (x < high if high_open else x <= high)
    if not math.isfinite(x) or not inside:
        interval = f"{'(' if low_open else '['}{low:g}, {high:g}{')' if high_open else ']'}"
        raise ValueError(f"{name} must be a finite number in {interval}, got {value!r}")
    return x


def _check_shots(shots: int) -> int:
    try:
        n = operator.index(shots)
    except TypeError:
        raise TypeError(f"shots must be an integer, got {type(shots).__name__}") from None
    if not 0 <= n <= _MAX_SHOTS:
        raise ValueError(f"shots must be between 0 and {_MAX_SHOTS}, got {n}")
    return n


def _check_k(k: int) -> int:
    try:
        n = operator.index(k)
    except TypeError:
        raise TypeError(f"k must be an integer, got {type(k).__name__}") from None
    if not 0 <= n <= _MAX_SHOTS:
        raise ValueError(f"k must be between 0 and {_MAX_SHOTS}, got {n}")
    return n


def _check_seed(seed: int | None) -> int | None:
    if seed is None:
        return None
    try:
        s = operator.index(seed)
    except TypeError:
        raise TypeError(f"seed must be an integer or None, got {type(seed).__name__}") from None
    if not 0 <= s <= _MAX_SEED:
        raise ValueError(f"seed must be between 0 and 2**64 - 1, got {s}")
    return s


def _check_skip(skip: str | Iterable[str]) -> list[str]:
    names = [skip] if isinstance(skip, str) else list(skip)
    for name in names:
        if name not in _ARRAY_NAMES:
            raise ValueError(f"skip: unknown array {name!r} (expected one of {', '.join(_ARRAY_NAMES)})")
    return names


def parse(text: CircuitLike, max_ops: int | None = None) -> Circuit:
    """Parse a quantum circuit from a string (or a ``stim.Circuit``).

    Args:
        text: circuit text in the stim format with quarvo's extensions (rotation angles in half-turns:
            ``R_Z(a)`` is exp(-i (pi/2) a Z), so ``R_Z(0.25)`` is T up to phase), or a ``stim.Circuit``.
        max_ops: limit on the number of parsed nodes after REPEAT unrolling (default 10,000,000).

    Tags: every instruction may carry stim's tag, ``NAME[tag](args) targets``; each node of the line keeps
    it (``AstNode.tag``). Tags change nothing, except the stand-ins for non-Clifford gates: ``S[T]`` is a T
    gate and ``S_DAG[T]`` a T_DAG gate, so one circuit serves stim (which reads them as S and S_DAG, e.g. to
    build a detector error model) and quarvo. ``SPP``/``SPP_DAG`` are Clifford Pauli-product rotations;
    ``HERALDED_ERASE``, ``HERALDED_PAULI_CHANNEL_1`` and ``sweep[k]`` targets are refused.

    Raises:
        ParseError: malformed text or an unsupported instruction; the message starts with the line number.
    """
    source = _check_text(text, "parse()", circuits=False)
    assert isinstance(source, str)
    if max_ops is None:
        return _core.parse(source)
    return _core.parse(source, _check_count("max_ops", max_ops, maximum=2**64 - 1))


def compile(
    stim_text: CircuitLike | Circuit,
    postselection_mask: FlagList = (),
    expected_detectors: FlagList = (),
    expected_observables: FlagList = (),
    normalize_syndromes: bool = False,
    hir_passes: HirPassManager | None = None,
    bytecode_passes: BytecodePassManager | None = None,
) -> Program:
    """Compile a quantum circuit string to executable bytecode.

    The pipeline parses the circuit, traces it through the Clifford front end into the Heisenberg IR,
    optionally runs HIR passes, lowers it to VM bytecode and optionally runs bytecode passes.

    Args:
        stim_text: the circuit: stim-format text, a ``stim.Circuit`` (its text is compiled) or a
            ``quarvo.Circuit`` from ``parse``. Rotation angles are in half-turns: ``R_X(a)`` is
            exp(-i (pi/2) a X).
        postselection_mask: one 0/1 flag (int or bool) per detector, or none; a 1 makes that detector a
            post-selection check that ends the shot early when its parity is non-zero. A list, tuple or
            NumPy array of exactly ``num_detectors`` entries: a bit-packed mask (sinter's form) is refused
            and must be unpacked first, ``np.unpackbits(mask, bitorder="little")[:num_detectors]``.
        expected_detectors: one reference parity (0 or 1) per detector; missing entries count as 0.
        expected_observables: one reference parity (0 or 1) per observable.
        normalize_syndromes: take the expected parities from a noiseless reference shot, so 0 means
            "matches the noiseless reference" (exclusive with explicit expected parities). The detectors
            and observables must then be deterministic without noise: the noiseless program is sampled (and
            checked exactly when it has no resets and few possible records), and one that takes both values
            raises a ``quarvo.NonDeterministicDetectorWarning`` naming it and its circuit line (a warning,
            so that a circuit that means it still compiles; post-selection checks are exempt: a random one
            only discards shots).
        hir_passes: an HirPassManager to run on the Heisenberg IR, or None.
        bytecode_passes: a BytecodePassManager to run on the lowered program, or None.

    Raises:
        ParseError: malformed text.
        TypeError: a circuit of another type, list entries of the wrong type (the message names the list
            and the position), pass managers of the wrong type.
        ValueError: normalize_syndromes=True together with expected parities; a postselection_mask whose
            length is not the number of detectors, parity lists longer than the detectors (observables).
        RuntimeError: circuits the VM cannot run (more than 65536 qubits, peak rank above 62).
    """
    source = _check_text(stim_text, "compile()", circuits=True)
    if not isinstance(normalize_syndromes, bool):
        raise TypeError(f"normalize_syndromes must be True or False, got {_type_name(normalize_syndromes)}")
    if hir_passes is not None and not isinstance(hir_passes, HirPassManager):
        raise TypeError(f"hir_passes must be a quarvo.HirPassManager or None (e.g. "
                        f"quarvo.default_hir_pass_manager()), got {_type_name(hir_passes)}")
    if bytecode_passes is not None and not isinstance(bytecode_passes, BytecodePassManager):
        raise TypeError(f"bytecode_passes must be a quarvo.BytecodePassManager or None (e.g. "
                        f"quarvo.default_bytecode_pass_manager()), got {_type_name(bytecode_passes)}")
    mask: Any = postselection_mask
    if normalize_syndromes:
        if isinstance(source, str):
            source = _core.parse(source)  # parsed once, for the check and the compilation
        if mask is not None and not isinstance(mask, (list, tuple)):
            try:
                mask = list(mask)  # read twice: by the compilation and by the check
            except TypeError:
                pass  # the compilation names the type
    # The native conversion takes any iterable of integers or bools; the stub says Sequence[int].
    detectors: Any = expected_detectors
    observables: Any = expected_observables
    program = _core.compile(source, mask, detectors, observables, normalize_syndromes, hir_passes, bytecode_passes)
    if normalize_syndromes:
        assert isinstance(source, Circuit)
        checks = {i for i, flag in enumerate(mask or ()) if flag}
        found = tuple(a for a in random_annotations(source)[0] if not (a.kind == "detector" and a.index in checks))
        if found:
            warnings.warn(NonDeterministicDetectorWarning("compile(normalize_syndromes=True): " + describe(list(found)),
                                                          found), stacklevel=2)
    return program


def _in_progress(program: Program, shots: int, seed: int | None, progress: ProgressArgument, method: str,
                 *args: Any, **kwargs: Any) -> SampleResult:
    """A sampler call with progress: chunks of whole stream blocks through a fresh CompiledSampler, whose
    first call is the module function's call."""
    from quarvo._compiled_sampler import CompiledSampler

    sampler = CompiledSampler(program, _check_seed(seed))
    result: SampleResult = getattr(sampler, method)(_check_shots(shots), *args, progress=progress, **kwargs)
    return result


def sample(
    program: Program,
    shots: int,
    seed: int | None = None,
    *,
    bit_packed: bool = False,
    skip: str | Iterable[str] = (),
    progress: ProgressArgument = False,
) -> SampleResult:
    """Run a compiled program ``shots`` times and return a SampleResult.

    Every shot is one row: ``.measurements`` (uint8, shots x num_measurements), ``.detectors`` (uint8,
    shots x num_detectors), ``.observables`` (uint8, shots x num_observables, normalised against the
    program's expected parities) and ``.exp_vals`` (float64, shots x num_exp_vals). The result unpacks as
    ``m, d, o = sample(program, shots)``.

    Args:
        program: a compiled Program without post-selection (use sample_survivors for those).
        shots: number of shots, 0 to 2**32 - 1.
        seed: seed of the shot stream, 0 to 2**64 - 1; None seeds from system entropy. A seeded call is
            reproducible for a given interpreter build, whatever the thread count.
        bit_packed: rows in stim's b8 layout: record arrays of shape (shots, ceil(width / 8)), bit j of a
            row in bit j % 8 of byte j // 8; ``stim.write_shot_data_file(..., bit_packed=True)`` takes
            them as they are.
        skip: arrays not to build (any of "measurements", "detectors", "observables", "exp_vals"); they
            are None in the result and take no memory.
        progress: False (default) runs silently; True shows progress (a tqdm bar when tqdm is installed,
            else a line on standard error); a callable is called as ``progress(done, total)``. The call
            then runs as consecutive calls of a fresh ``CompiledSampler`` of whole 1024-shot blocks, which
            draw exactly the streams of one call: the rows are the same as without progress.

    Shots run in blocks of 1024 in shot order; block b draws from the seeded generator advanced by b
    jumps of 2^128 steps (block 0 from the generator itself, so a call of at most 1024 shots is one
    stream). Below peak rank 18 the blocks run on up to ``get_num_threads()`` threads, each with its own
    state; the rows do not depend on the number of threads. A program the batched interpreter runs runs
    each block's shots 64-512 at a time in lockstep where the sampler's cost model expects that to be
    cheaper (``CompiledSampler``'s ``batched`` switch): the same distribution, other shots for a seed.

    Raises:
        TypeError: a program that is not a compiled Program (circuit text: call quarvo.compile first).
        ValueError: bad shots, seed or skip, or a post-selected program.
        MemoryError: the program's peak rank needs more memory than the machine has.
        KeyboardInterrupt: Ctrl-C during sampling (checked between shots).
    """
    p = _check_program(program, "sample()")
    names = _check_skip(skip)
    if progress is False:
        result: SampleResult = _core.sample(p, _check_shots(shots), _check_seed(seed), bit_packed=bit_packed,
                                            skip=names)
        return result
    return _in_progress(p, shots, seed, progress, "sample", bit_packed=bit_packed, skip=names)


def sample_survivors(
    program: Program,
    shots: int,
    seed: int | None = None,
    keep_records: bool = False,
    *,
    bit_packed: bool = False,
    skip: str | Iterable[str] = (),
    progress: ProgressArgument = False,
) -> SampleResult:
    """Sample shots and return results only for surviving (non-discarded) shots.

    Shots that fail a post-selection check are counted and dropped. The result always fills
    ``.total_shots``, ``.passed_shots``, ``.discards``, ``.logical_errors`` (surviving shots with any
    normalised observable set) and ``.observable_ones`` (uint64, one count per observable). The record
    arrays have one row per surviving shot when ``keep_records=True`` and 0 rows otherwise; shapes and
    layouts as in ``sample``.

    Args:
        program: a compiled Program (post-selected or not).
        shots: number of shots, 0 to 2**32 - 1.
        seed: seed of the shot stream, 0 to 2**64 - 1, or None for system entropy.
        keep_records: keep the records of surviving shots (True or False).
        bit_packed: record rows in stim's b8 layout, as in ``sample``.
        skip: record arrays not to build, as in ``sample``; the counters are always filled.
        progress: report progress, as in ``sample``; the result is the same as without.

    Shots run in the blocks and streams of ``sample`` (possibly on several threads); kept records are in
    shot order, and a seeded result does not depend on the number of threads.
    """
    p = _check_program(program, "sample_survivors()")
    names = _check_skip(skip)
    if progress is False:
        result: SampleResult = _core.sample_survivors(p, _check_shots(shots), _check_seed(seed), keep_records,
                                                      bit_packed=bit_packed, skip=names)
        return result
    return _in_progress(p, shots, seed, progress, "sample_survivors", keep_records, bit_packed=bit_packed,
                        skip=names)


def sample_k(
    program: Program,
    shots: int,
    k: int,
    seed: int | None = None,
    *,
    bit_packed: bool = False,
    skip: str | Iterable[str] = (),
) -> SampleResult:
    """Sample with exactly k forced faults per shot (importance sampling).

    Fault sites are the program's noise sites followed by its readout-noise entries
    (``program.noise_site_probabilities``). The faulty sites of every shot are drawn from the exact
    conditional Poisson-Binomial distribution of independent sites given K = k; when all site
    probabilities are equal an O(k) Fisher-Yates sampler draws a uniform k-subset instead. Results are
    conditioned on K = k: combine strata with the weights P(K = k), for post-selected circuits numerator
    and denominator separately, p_fail = sum_k P(K=k) errors_k / shots_k / sum_k P(K=k) passed_k / shots_k
    (``quarvo.stratified_estimate`` does all of this). Rows, shapes and layouts as in ``sample``.

    Args:
        program: a compiled Program without post-selection (use sample_k_survivors for those).
        shots: number of shots, 0 to 2**32 - 1.
        k: number of faults per shot.
        seed: seed of the shot stream, 0 to 2**64 - 1, or None for system entropy.
        bit_packed: record rows in stim's b8 layout, as in ``sample``.
        skip: arrays not to build, as in ``sample``; they are None in the result.

    Raises:
        ValueError: bad shots, k, seed or skip, a post-selected program, k above the number of fault
            sites, or a stratum K = k of zero probability mass.
        KeyboardInterrupt: Ctrl-C during sampling (checked between shots).
    """
    result: SampleResult = _core.sample_k(_check_program(program, "sample_k()"), _check_shots(shots), _check_k(k),
                                          _check_seed(seed), bit_packed=bit_packed, skip=_check_skip(skip))
    return result


def sample_k_survivors(
    program: Program,
    shots: int,
    k: int,
    seed: int | None = None,
    keep_records: bool = False,
    *,
    bit_packed: bool = False,
    skip: str | Iterable[str] = (),
) -> SampleResult:
    """Sample survivors with exactly k forced faults per shot.

    Draws the faults like ``sample_k`` and keeps only the shots that pass post-selection. The result
    always fills ``.total_shots``, ``.passed_shots``, ``.discards``, ``.logical_errors`` and
    ``.observable_ones``; the record arrays have one row per surviving shot when ``keep_records=True``
    and 0 rows otherwise; shapes and layouts as in ``sample``.

    Args:
        program: a compiled Program (post-selected or not).
        shots: number of shots, 0 to 2**32 - 1.
        k: number of faults per shot.
        seed: seed of the shot stream, 0 to 2**64 - 1, or None for system entropy.
        keep_records: keep the records of surviving shots (True or False).
        bit_packed: record rows in stim's b8 layout, as in ``sample``.
        skip: record arrays not to build, as in ``sample``; the counters are always filled.

    Raises:
        ValueError: bad arguments, k above the number of fault sites, or a stratum K = k of zero
            probability mass.
        KeyboardInterrupt: Ctrl-C during sampling (checked between shots).
    """
    result: SampleResult = _core.sample_k_survivors(_check_program(program, "sample_k_survivors()"),
                                                    _check_shots(shots), _check_k(k), _check_seed(seed), keep_records,
                                                    bit_packed=bit_packed, skip=_check_skip(skip))
    return result


def set_num_threads(num_threads: int) -> None:
    """Set the number of OpenMP threads for multi-core statevector operations.

    Below peak rank 18 the samplers split a call's shots into blocks that run on these threads, each with
    its own state (a seeded result does not depend on the thread count); from peak rank 18 (a statevector
    of 4 MB or more) each shot's statevector operations use them instead. With multiprocessing (for
    example sinter), set 1 per worker. Has no effect in a build without OpenMP.

    Raises:
        ValueError: num_threads below 1 or above what this machine can run.
    """
    try:
        n = operator.index(num_threads)
    except TypeError:
        raise TypeError(f"num_threads must be an integer, got {type(num_threads).__name__}") from None
    if n < 1:
        raise ValueError(f"set_num_threads: num_threads must be at least 1, got {n}")
    if n > 2**31 - 1:
        raise ValueError(f"set_num_threads: num_threads is too large, got {n}")
    _core.set_num_threads(n)
