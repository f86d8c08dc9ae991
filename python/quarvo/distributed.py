"""Spread a sampling study over every core of a Dask cluster: ``collect`` and ``stratified_estimate``.

Needs Dask's scheduler (``pip install quarvo[distributed]``); ``distributed`` is imported only when a
function here runs, so ``quarvo.distributed`` imports without it.

``collect(tasks, client=..., max_shots=..., max_errors=..., seed=...)`` is sinter's ``collect`` on a
cluster: tasks are ``sinter.Task``s, (circuit, json_metadata) pairs or mappings with sinter.Task's field
names (for circuits with T gates stim cannot read), results are ``sinter.TaskStats``
(shots, errors, discards, seconds; a record with the same fields when sinter is not installed), and
``save_resume_filepath`` is a CSV in sinter's format that ``sinter plot`` and ``sinter combine`` read.

Units. A task's work goes out in units: unit i of a task is ``shots_i`` shots of the task's compiled
``Program`` (sent to the cluster once per task, as the result of a small task the scheduler can recompute
if the worker holding it dies) from the seed ``unit_seed(seed, strong_id, unit_shots, i)``. Every unit has
``unit_shots`` shots except the last one a run needs, which has what is left of ``max_shots``; units are
numbered 0, 1, 2, ... and a task's units are its shots, in any order. The seed mixing function is

    unit_seed(seed, task_key, unit_shots, i) = first 8 bytes, little-endian, of
        blake2b(f"quarvo-unit/{seed}/{task_key}/{unit_shots}/{i}".encode("utf-8"), digest_size=8)

with ``task_key`` the task's strong id (sinter's hash of circuit, decoder, model, masks and metadata). A
unit samples in chunks of at most 65536 shots, chunk j from ``(unit seed + j * 0x9E3779B97F4A7C15) mod
2**64``, so a unit's memory stays bounded while decoding. Totals therefore depend on (seed, unit_shots,
max_shots) only: not on how many workers ran the units, nor in what order, nor on where a run was
interrupted and resumed (as long as ``max_errors`` does not stop it: which units are in flight when a task
reaches ``max_errors`` depends on timing, as in sinter).

Unit size. Units are sized in seconds, not shots: with ``unit_shots=None`` a worker first times the task
(at least 0.2 s of shots, decoding included; these calibration shots are not counted), giving a rate r
shots/s, and

    unit_shots = 2**floor(log2(r * unit_seconds)), at most max_shots / 8 (rounded up to a power of two),
                 at least 64.

The power of two keeps the size stable under small changes of the measured rate, and the max_shots / 8
cap spreads even a short task over several workers. The scheduler and client spend a fixed cost c per unit
(about 2 ms; see benchmarks/README.md "Distributed sampling"), and a worker loses about c per unit, so the
share of worker time lost is about c / unit_seconds, and N workers keep the scheduler busy a fraction
N * c / unit_seconds. The default ``unit_seconds=10`` keeps the loss near 0.02 % and the scheduler's load
near 20 % for N = 1,000; under 1 % loss needs unit_seconds >= 100 c, and the scheduler keeps up while
N * c / unit_seconds stays well below 1. The size chosen is recorded in the CSV,
so a resumed task keeps its units; pass ``unit_shots`` for totals reproducible across machines.

Merging and faults. Results are merged by unit key (task, unit index): a unit counts once, however many
times it ran. A worker killed mid-unit loses that unit's run; the scheduler runs it again elsewhere
(``distributed.scheduler.allowed-failures`` times) and the result counts once. Every finished unit is
appended to the CSV at once, one row per unit (sinter folds rows of a task together), and flushed, so an
interrupted client (Ctrl-C, a killed job) leaves every finished unit in the file; running collect again
with the same file skips the finished units and runs exactly the missing ones. A row's unit key is the
custom count ``"quarvo_unit:<unit_shots>:<i>": 0``, a zero count that sinter drops when it folds rows.
Rows of the task without a key (e.g. written by ``sinter collect``) count towards ``max_shots`` and
``max_errors``. ``max_errors`` stops a task across the whole cluster: once a task has that many errors
no new unit of it is started; units already running still count (once).

Errors. A task whose circuit does not compile, whose model cannot be built, or one of whose units raises
on a worker reports that exception and gets no further units; the other tasks go on. ``collect`` then
raises ``CollectError`` after the rest have finished: its ``results`` hold, per task in order, the stats
or the exception (and ``stats`` the stats collected before any failure). With ``return_exceptions=True``
``collect`` returns that list instead.

Decoding. ``decoders`` names them as ``quarvo.sinter_sampler`` does, so CSV rows of ``quarvo collect``
and of ``sinter collect --decoders quarvo`` are the same tasks: ``quarvo`` decodes with pymatching,
``quarvo-<name>`` with sinter's built-in decoder <name>, on the detector error model stim builds from the
circuit's Clifford stand-in (``quarvo.decoding``); ``quarvo-vacuous`` predicts no flip (a post-selected
circuit's error is its observable flipped; no records are kept, which is fastest). ``custom_decoders``
maps further names to ``sinter.Decoder``s (or ``quarvo.sinter_sampler.QuarvoSampler``s, so
``sinter_samplers()`` works as it is). A task's ``postselection_mask`` is compiled into the program (shots
end at the first failed check and count as discards), ``postselected_observables_mask`` discards
mispredicted shots, as in sinter.

``stratified_estimate(program, client=..., ...)`` is ``quarvo.stratified_estimate`` with the units of
every round (at most ``unit_shots`` shots of one stratum each) spread over the cluster; it returns what
the in-process estimator computes from the same units and seed.
"""

from __future__ import annotations

import collections
import collections.abc
import csv
import dataclasses
import hashlib
import json
import math
import os
import pickle
import sys
import time
import uuid
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

import quarvo
from quarvo import analysis
from quarvo.decoding import DemDecoder, count_logical_errors, stand_in_detector_error_model

__all__ = ["CollectError", "DemDecoder", "TaskStats", "collect", "stratified_estimate", "unit_seed",
           "unit_shots_for_rate"]

_CHUNK_SHOTS = 1 << 16
_CHUNK_STRIDE = 0x9E3779B97F4A7C15
_UNIT_KEY_PREFIX = "quarvo_unit:"
_CALIBRATION_SECONDS = 0.2
_MAX_UNIT_SHOTS = 2**32 - 1


def _require_distributed():
    try:
        import distributed
    except ImportError as e:
        raise ImportError("quarvo.distributed needs Dask's distributed scheduler; install it with "
                          "`pip install quarvo[distributed]` (or `pip install distributed`)") from e
    return distributed


# ---- seeds and unit sizes --------------------------------------------------------------------------------

def unit_seed(seed: int, task_key: str, unit_shots: int, unit_index: int) -> int:
    """The seed of unit ``unit_index`` of a task (see the module's documentation for the formula)."""
    text = f"quarvo-unit/{int(seed)}/{task_key}/{int(unit_shots)}/{int(unit_index)}".encode("utf-8")
    return int.from_bytes(hashlib.blake2b(text, digest_size=8).digest(), "little")


def _chunk_seed(seed: int, chunk: int) -> int:
    return (seed + chunk * _CHUNK_STRIDE) % 2**64


def unit_shots_for_rate(rate: float, unit_seconds: float, max_shots: int) -> int:
    """Shots per unit for a measured rate (shots per second): 2**floor(log2(rate * unit_seconds)), at most
    max_shots / 8 rounded up to a power of two, at least 64."""
    target = max(rate * unit_seconds, 1.0)
    size = 1 << int(math.floor(math.log2(target)))
    cap = 1 << max(0, math.ceil(math.log2(max(1, math.ceil(max_shots / 8)))))
    return int(min(max(64, min(size, cap)), 1 << 31))


# ---- sinter's statistics and CSV rows --------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class TaskStats:
    """The fields of ``sinter.TaskStats``, for installations without sinter (collect returns sinter's own
    class when sinter is installed)."""
    strong_id: str
    decoder: str
    json_metadata: Any
    shots: int = 0
    errors: int = 0
    discards: int = 0
    seconds: float = 0.0
    custom_counts: collections.Counter = dataclasses.field(default_factory=collections.Counter)

    def to_csv_line(self) -> str:
        return _csv_line(self.shots, self.errors, self.discards, self.seconds, self.decoder, self.strong_id,
                         self.json_metadata, self.custom_counts)


_CSV_HEADER_FALLBACK = ("     shots,    errors,  discards, seconds,decoder,strong_id,json_metadata,"
                        "custom_counts")


def _escape(value: Any) -> str:
    import io

    out = io.StringIO()
    csv.writer(out).writerow([value])
    return out.getvalue().strip()


def _csv_line(shots, errors, discards, seconds, decoder, strong_id, json_metadata, custom_counts) -> str:
    """A row as sinter writes it (sinter's own writer is used when sinter is installed)."""
    seconds = f"{seconds:0.3f}" if seconds < 1 else f"{seconds:0.2f}" if seconds < 10 else f"{seconds:0.1f}"
    meta = _escape(json.dumps(json_metadata, separators=(",", ":"), sort_keys=True))
    counts = _escape(json.dumps(dict(custom_counts), separators=(",", ":"), sort_keys=True)) if custom_counts else ""
    return (f"{_escape(shots):>10},{_escape(errors):>10},{_escape(discards):>10},{_escape(seconds):>8},"
            f"{_escape(decoder)},{_escape(strong_id)},{meta},{counts}")


def _sinter():
    try:
        import sinter
    except ImportError:
        return None
    return sinter


def _stats_class():
    sinter = _sinter()
    return sinter.TaskStats if sinter is not None else TaskStats


def _csv_header() -> str:
    sinter = _sinter()
    return sinter.CSV_HEADER if sinter is not None else _CSV_HEADER_FALLBACK


def _unit_key(unit_shots: int, index: int) -> str:
    return f"{_UNIT_KEY_PREFIX}{unit_shots}:{index}"


def _parse_unit_key(custom_counts: dict) -> tuple[int, int] | None:
    for key in custom_counts:
        if key.startswith(_UNIT_KEY_PREFIX):
            size, index = key[len(_UNIT_KEY_PREFIX):].split(":")
            return int(size), int(index)
    return None


@dataclasses.dataclass
class _Counts:
    shots: int = 0
    errors: int = 0
    discards: int = 0
    seconds: float = 0.0

    def add(self, shots: int, errors: int, discards: int, seconds: float) -> None:
        self.shots += shots
        self.errors += errors
        self.discards += discards
        self.seconds += seconds


@dataclasses.dataclass
class _ExistingTask:
    units: dict = dataclasses.field(default_factory=dict)   # (unit_shots, index) -> shots
    counts: _Counts = dataclasses.field(default_factory=_Counts)


def _read_existing(path: str) -> dict[str, _ExistingTask]:
    """Rows of a sinter CSV by strong id: keyed units and the totals of all rows (keyed or not)."""
    out: dict[str, _ExistingTask] = {}
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return out
    with open(path, newline="") as f:
        reader = csv.DictReader(f)
        reader.fieldnames = [name.strip() for name in (reader.fieldnames or [])]
        for row in reader:
            if row.get("strong_id") is None or row.get("shots") is None:
                continue
            entry = out.setdefault(row["strong_id"].strip(), _ExistingTask())
            counts_text = (row.get("custom_counts") or "").strip()
            key = _parse_unit_key(json.loads(counts_text)) if counts_text else None
            shots = int(row["shots"])
            if key is not None:
                if key in entry.units:
                    continue  # a unit counts once, even if a file holds it twice
                entry.units[key] = shots
            entry.counts.add(shots, int(row["errors"]), int(row["discards"]), float(row["seconds"]))
    return out


# ---- what runs on the workers ----------------------------------------------------------------------------

@dataclasses.dataclass
class _Payload:
    """What a worker needs to run a task's units: sent once per task."""
    program: Any
    decoder: Any                      # None: no decoding; else a callable predictor (DemDecoder)
    postselected_observables_mask: Any
    threads: int

    @property
    def keeps_records(self) -> bool:
        return self.decoder is not None or self.postselected_observables_mask is not None


def _gather_one(future) -> Any:
    try:
        return future.result()
    except Exception as e:  # noqa: BLE001 -- reported as the task's error
        return e


def _cancelled(future) -> BaseException:
    return RuntimeError(f"unit {future.key} was cancelled (status {future.status})")


def _identity(value):
    return value


def _load_payload(blob: bytes) -> "_Payload":
    # The client sends the pickle, so it holds no compiled program while the study runs.
    return pickle.loads(blob)


def _sample_unit(program, shots: int, seed: int, keep_records: bool):
    """The one call by which units sample: post-selected shots of ``program`` with bit-packed detection
    events and observable flips of the survivors (when kept) and the survivor counters."""
    return quarvo.sample_survivors(program, shots, seed=seed, keep_records=keep_records, bit_packed=True,
                                   skip=("measurements", "exp_vals"))


def _run_unit(payload: _Payload, shots: int, seed: int) -> tuple[int, int, int, float]:
    """(shots, errors, discards, seconds) of one unit."""
    start = time.perf_counter()
    quarvo.set_num_threads(payload.threads)
    errors = discards = 0
    done = 0
    chunk = 0
    while done < shots:
        n = min(_CHUNK_SHOTS, shots - done)
        res = _sample_unit(payload.program, n, _chunk_seed(seed, chunk), payload.keeps_records)
        discards += res.discards
        if payload.keeps_records:
            e, d = count_logical_errors(res.detectors, res.observables, payload.decoder,
                                        payload.postselected_observables_mask)
            errors += e
            discards += d
        else:
            errors += res.logical_errors
        done += n
        chunk += 1
    return shots, errors, discards, time.perf_counter() - start


def _measure_rate(payload: _Payload, seed: int) -> float:
    """Shots per second of a unit of this task on this worker (calibration shots are not counted)."""
    shots = 256
    while True:
        _, _, _, seconds = _run_unit(payload, shots, seed)
        if seconds >= _CALIBRATION_SECONDS or shots >= 1 << 24:
            return shots / max(seconds, 1e-9)
        shots *= 4 if seconds < _CALIBRATION_SECONDS / 8 else 2


def _run_stratum_unit(program, unit: analysis.StratumUnit, decoder, threads: int) -> tuple[int, int]:
    quarvo.set_num_threads(threads)
    return analysis.run_stratum_unit(program, unit, decoder)


def _measure_stratum_rate(program, k: int, decoder, threads: int) -> float:
    shots = 256
    while True:
        start = time.perf_counter()
        _run_stratum_unit(program, analysis.StratumUnit(k, shots, 1), decoder, threads)
        seconds = time.perf_counter() - start
        if seconds >= _CALIBRATION_SECONDS or shots >= 1 << 24:
            return shots / max(seconds, 1e-9)
        shots *= 4 if seconds < _CALIBRATION_SECONDS / 8 else 2


# ---- tasks ----------------------------------------------------------------------------------------------

class CollectError(RuntimeError):
    """Some tasks of ``collect`` failed; the others finished.

    Attributes:
        results: per task (in the order ``collect`` returns them) its stats, or the exception it raised.
        stats: the stats of every task, a failed task's holding what it finished before it failed.
        failures: {position: exception} of the failed tasks.
    """

    def __init__(self, results: list, stats: list, descriptions: list[str]):
        self.results = results
        self.stats = stats
        self.failures = {i: r for i, r in enumerate(results) if isinstance(r, BaseException)}
        lines = [f"{len(self.failures)} of {len(results)} tasks failed (the others finished):"]
        for i, e in self.failures.items():
            lines.append(f"  task {i} ({descriptions[i]}): {type(e).__name__}: {e}")
        super().__init__("\n".join(lines))


@dataclasses.dataclass
class _Task:
    position: int
    circuit: Any                 # stim.Circuit, or text stim cannot read
    decoder_name: str
    decoder_spec: Any            # None (no decoding) or what DemDecoder takes
    dem: Any                     # the task's own model, or None
    postselection_mask: Any
    postselected_observables_mask: Any
    json_metadata: Any
    strong_id: str = ""
    unit_shots: int | None = None
    done: dict = dataclasses.field(default_factory=dict)       # unit index -> shots (of this unit size)
    running: dict = dataclasses.field(default_factory=dict)    # unit index -> shots
    counts: _Counts = dataclasses.field(default_factory=_Counts)
    next_index: int = 0
    error: BaseException | None = None
    payload: Any = None          # the future holding the _Payload
    calibrating: bool = False

    def description(self) -> str:
        return f"decoder {self.decoder_name}, json_metadata {json.dumps(self.json_metadata)}"


def _resolve_decoder_name(name: str, custom_decoders: dict | None) -> Any:
    """What decodes for a decoder name: None (no decoding) or a decoder DemDecoder takes."""
    if custom_decoders and name in custom_decoders:
        return custom_decoders[name]
    if name == "quarvo":
        return "pymatching"
    if name == "quarvo-vacuous":
        return None
    if name.startswith("quarvo-"):
        sinter = _sinter()
        inner = name[len("quarvo-"):]
        if sinter is not None and inner in sinter.BUILT_IN_DECODERS:
            return inner
    raise ValueError(f"unknown decoder {name!r}: use 'quarvo' (pymatching), 'quarvo-<name>' for a sinter "
                     f"built-in decoder <name>, 'quarvo-vacuous' (no decoding), or a name of custom_decoders")


def _as_stim(circuit: Any) -> Any:
    """A ``stim.Circuit`` for the circuit when stim can read it, else its text (quarvo-only gates)."""
    try:
        import stim
    except ImportError:
        return quarvo.circuit_text(circuit)
    if isinstance(circuit, stim.Circuit):
        return circuit
    try:
        return stim.Circuit(str(circuit))
    except ValueError:
        return str(circuit)


def _strong_id(task: _Task, dem_text: str) -> str:
    """sinter's strong id of the task (sinter computes it when the circuit is a stim circuit)."""
    sinter = _sinter()
    if sinter is not None and not isinstance(task.circuit, str):
        import stim

        return sinter.Task(circuit=task.circuit, decoder=task.decoder_name,
                           detector_error_model=stim.DetectorErrorModel(dem_text),
                           postselection_mask=task.postselection_mask,
                           postselected_observables_mask=task.postselected_observables_mask,
                           json_metadata=task.json_metadata).strong_id()
    value = {"circuit": str(task.circuit), "decoder": task.decoder_name, "decoder_error_model": dem_text,
             "postselection_mask": None if task.postselection_mask is None
             else [int(e) for e in task.postselection_mask],
             "json_metadata": task.json_metadata}
    if task.postselected_observables_mask is not None:
        value["postselected_observables_mask"] = [int(e) for e in task.postselected_observables_mask]
    return hashlib.sha256(json.dumps(value).encode("utf8")).hexdigest()


_TASK_FIELDS = {"circuit", "json_metadata", "decoder", "detector_error_model", "postselection_mask",
                "postselected_observables_mask"}


def _normalise_tasks(tasks: Iterable[Any], decoders: Sequence[str] | None,
                     custom_decoders: dict | None) -> list[_Task]:
    out: list[_Task] = []
    sinter = _sinter()
    for task in tasks:
        if sinter is not None and isinstance(task, sinter.Task):
            circuit, meta, dem = task.circuit, task.json_metadata, task.detector_error_model
            mask, obs_mask = task.postselection_mask, task.postselected_observables_mask
            names = [task.decoder] if task.decoder is not None else list(decoders or ["quarvo-pymatching"])
        elif isinstance(task, collections.abc.Mapping):
            unknown = set(task) - _TASK_FIELDS
            if unknown or "circuit" not in task:
                raise ValueError(f"a task given as a mapping needs 'circuit' and may have "
                                 f"{sorted(_TASK_FIELDS - {'circuit'})}; got {sorted(task)}")
            circuit, meta, dem = task["circuit"], task.get("json_metadata"), task.get("detector_error_model")
            mask, obs_mask = task.get("postselection_mask"), task.get("postselected_observables_mask")
            names = [task["decoder"]] if task.get("decoder") is not None else list(decoders or ["quarvo-pymatching"])
        else:
            try:
                circuit, meta = task
            except (TypeError, ValueError):
                raise TypeError("tasks must be sinter.Task objects, (circuit, json_metadata) pairs or "
                                f"mappings, got {type(task).__name__}") from None
            dem, mask, obs_mask = None, None, None
            names = list(decoders or ["quarvo-pymatching"])
        for name in names:
            out.append(_Task(len(out), circuit, name, _resolve_decoder_name(name, custom_decoders), dem,
                             None if mask is None else np.asarray(mask, dtype=np.uint8),
                             None if obs_mask is None else np.asarray(obs_mask, dtype=np.uint8), meta))
    return out


def _prepare(task: _Task, optimize: bool, threads: int) -> _Payload:
    """Fills the task's strong id and returns its payload (raises for a task that cannot run)."""
    task.circuit = _as_stim(task.circuit)
    dem_text = ""
    if task.dem is not None:
        dem_text = str(task.dem)
    elif not isinstance(task.circuit, str):
        try:
            dem_text = str(stand_in_detector_error_model(task.circuit))
        except (ValueError, ImportError):
            if task.decoder_spec is not None:
                raise
    elif task.decoder_spec is not None:
        raise ValueError("decoding needs a circuit stim can read (write T as S[T] and T_DAG as S_DAG[T])")
    task.strong_id = _strong_id(task, dem_text)
    program = quarvo.compile(task.circuit, **_compile_options(task, optimize))
    decoder = None if task.decoder_spec is None else DemDecoder(dem_text, task.decoder_spec)
    return _Payload(program, decoder, task.postselected_observables_mask, threads)


def _compile_options(task: _Task, optimize: bool) -> dict:
    options: dict = {"normalize_syndromes": True}
    if task.postselection_mask is not None:
        num_detectors = _num_detectors(task.circuit)
        flags = np.unpackbits(task.postselection_mask, bitorder="little", count=num_detectors)
        options["postselection_mask"] = flags.tolist()
    if optimize:
        options["hir_passes"] = quarvo.default_hir_pass_manager()
        options["bytecode_passes"] = quarvo.default_bytecode_pass_manager()
    return options


def _num_detectors(circuit: Any) -> int:
    if not isinstance(circuit, str):
        return circuit.num_detectors
    return quarvo.compile(circuit).num_detectors


# ---- the client's loop -----------------------------------------------------------------------------------

class _LocalClient:
    """A LocalCluster of one single-threaded worker process per core, for client=None."""

    def __enter__(self):
        distributed = _require_distributed()
        self.cluster = distributed.LocalCluster(n_workers=os.cpu_count() or 1, threads_per_worker=1,
                                                processes=True, dashboard_address=None)
        self.client = distributed.Client(self.cluster)
        return self.client

    def __exit__(self, *exc):
        self.client.close()
        self.cluster.close()


class _Progress:
    def __init__(self, progress: bool | Callable):
        self.callback = progress if callable(progress) else None
        self.print = progress is True
        self.last = 0.0

    def update(self, tasks: list[_Task], stats: Callable[[], list], force: bool = False) -> None:
        if self.callback is not None and not force:
            self.callback(stats())
        now = time.monotonic()
        if self.print and (force or now - self.last >= 5.0):
            self.last = now
            running = sum(len(t.running) for t in tasks)
            lines = [f"quarvo collect: {running} units running"]
            for t in tasks:
                state = ("failed" if t.error is not None else "calibrating" if t.calibrating
                         else "running" if t.running else "done" if t.unit_shots else "waiting")
                lines.append(f"  {state:>11} {t.counts.shots:>12} shots {t.counts.errors:>8} errors "
                             f"{t.counts.discards:>12} discards  {t.description()}")
            print("\n".join(lines), file=sys.stderr, flush=True)


def collect(tasks: Iterable[Any], *, client: Any = None, max_shots: int, max_errors: int | None = None,
            seed: int | None = None, unit_shots: int | None = None, unit_seconds: float = 10.0,
            save_resume_filepath: str | os.PathLike | None = None, progress: bool | Callable = True,
            decoders: Sequence[str] | None = None, custom_decoders: dict | None = None,
            optimize: bool = True, threads_per_unit: int = 1, max_units_in_flight: int | None = None,
            return_exceptions: bool = False) -> list:
    """Samples and decodes tasks on a Dask cluster until each has ``max_shots`` shots or ``max_errors``
    errors, in units merged into sinter's statistics (see the module's documentation).

    Args:
        tasks: ``sinter.Task``s (their decoder, model, masks and metadata are honoured; without a decoder
            every name of ``decoders`` makes a task), (circuit, json_metadata) pairs, or mappings with
            sinter.Task's field names (``circuit``, ``json_metadata``, ``decoder``, ``postselection_mask``,
            ``postselected_observables_mask``, ``detector_error_model``). A circuit is a ``stim.Circuit``
            or circuit text; text stim cannot read (T gates not written as ``S[T]``) runs without decoding
            only. Masks are bit-packed uint8 arrays, as in sinter.
        client: a ``distributed.Client``; None starts a LocalCluster of one worker process per core for the
            call.
        max_shots: shots per task.
        max_errors: stop a task, across the cluster, once it has this many errors (None: no limit).
        seed: the seed of all unit streams; None draws one from entropy.
        unit_shots: shots per unit; None sizes units from a measured rate to ``unit_seconds``.
        unit_seconds: the wall time a unit should take on one worker thread.
        save_resume_filepath: a sinter CSV: existing rows count (finished units are skipped), every
            finished unit is appended as it arrives.
        progress: True prints a status to standard error every few seconds; a callable is called with
            the current stats list after each merged unit; False is silent.
        decoders: decoder names for tasks without one (default ``["quarvo-pymatching"]``; ``quarvo`` is its alias).
        custom_decoders: {name: sinter.Decoder or QuarvoSampler} for further decoder names.
        optimize: compile with the default HIR and bytecode pass pipelines (faster sampling).
        threads_per_unit: OpenMP threads of one unit (1 for one worker thread per core).
        max_units_in_flight: units submitted at a time (default: twice the cluster's threads, re-read
            as the cluster grows or shrinks).
        return_exceptions: return, per task, its stats or its exception instead of raising
            ``CollectError``.

    Returns:
        One ``sinter.TaskStats`` per task (per task and decoder), in order, including what the CSV held.

    Raises:
        CollectError: some tasks failed (after the others finished); ``.results`` and ``.stats`` hold
            what was collected.
        ValueError: bad arguments or an unknown decoder name.
        ImportError: ``distributed`` is not installed.
    """
    distributed = _require_distributed()
    if max_shots is None or int(max_shots) < 0:
        raise ValueError("max_shots must be a non-negative integer")
    if unit_shots is not None and not 1 <= int(unit_shots) <= _MAX_UNIT_SHOTS:
        raise ValueError(f"unit_shots must be between 1 and {_MAX_UNIT_SHOTS}")
    if unit_seconds <= 0:
        raise ValueError("unit_seconds must be positive")
    if seed is None:
        seed = int.from_bytes(os.urandom(8), "little")
    collection = _Collection(distributed, client, _normalise_tasks(tasks, decoders, custom_decoders),
                             int(max_shots), max_errors, int(seed), unit_shots, unit_seconds,
                             save_resume_filepath, progress, optimize, threads_per_unit, max_units_in_flight,
                             return_exceptions)
    if client is None:
        with _LocalClient() as collection.client:
            return collection.run()
    return collection.run()


class _Collection:
    def __init__(self, distributed, client, tasks, max_shots, max_errors, seed, unit_shots, unit_seconds,
                 path, progress, optimize, threads, max_in_flight, return_exceptions):
        self.distributed = distributed
        self.client = client
        self.tasks: list[_Task] = tasks
        self.max_shots = max_shots
        self.max_errors = max_errors
        self.seed = seed
        self.unit_shots = None if unit_shots is None else int(unit_shots)
        self.unit_seconds = unit_seconds
        self.path = None if path is None else os.fspath(path)
        self.progress = _Progress(progress)
        self.optimize = optimize
        self.threads = int(threads)
        self.fixed_window = max_in_flight
        self.return_exceptions = return_exceptions
        self.token = uuid.uuid4().hex[:12]
        self.futures: dict = {}          # key -> (kind, task, index, shots)
        self.window = 2
        self.window_read = -math.inf
        self.csv = None

    # -- set-up --

    def _start_tasks(self, existing: dict[str, _ExistingTask]) -> None:
        for task in self.tasks:
            try:
                payload = _prepare(task, self.optimize, self.threads)
            except Exception as e:  # noqa: BLE001 -- a task that cannot run reports why; the rest go on
                task.error = e
                if not task.strong_id:
                    task.strong_id = f"failed-{task.position}"
                continue
            old = existing.get(task.strong_id)
            if old is not None:
                task.counts = dataclasses.replace(old.counts)
                if old.units:
                    sizes = collections.Counter(size for size, _ in old.units)
                    task.unit_shots = sizes.most_common(1)[0][0]
                    task.done = {i: n for (size, i), n in old.units.items() if size == task.unit_shots}
            if task.unit_shots is None:
                task.unit_shots = self.unit_shots
            if not self._wants_units(task, count_running=False):
                continue
            task.payload = self.client.submit(_load_payload, pickle.dumps(payload),
                                              key=f"quarvo-task-{self.token}-{task.position}", pure=False)
            del payload
            if task.unit_shots is None:
                task.calibrating = True
                key = f"quarvo-calibrate-{self.token}-{task.position}"
                seed = unit_seed(self.seed, task.strong_id, 0, 2**64 - 1)
                self._submit(key, ("calibrate", task, None, 0), _measure_rate, task.payload, seed)

    def _wants_units(self, task: _Task, count_running: bool = True) -> bool:
        if task.error is not None:
            return False
        if self.max_errors is not None and task.counts.errors >= self.max_errors:
            return False
        planned = task.counts.shots + (sum(task.running.values()) if count_running else 0)
        return planned < self.max_shots

    # -- submission --

    def _submit(self, key: str, info: tuple, fn, *args) -> None:
        future = self.client.submit(fn, *args, key=key, pure=False)
        self.futures[future.key] = (info, future)
        self.completed.add(future)

    def _refresh_window(self) -> None:
        if self.fixed_window is not None:
            self.window = max(1, int(self.fixed_window))
            return
        now = time.monotonic()
        if now - self.window_read >= 2.0:
            self.window_read = now
            threads = sum(self.client.nthreads().values())
            self.window = max(2, 2 * threads)

    def _next_unit(self, task: _Task) -> tuple[int, int] | None:
        if task.unit_shots is None or not self._wants_units(task):
            return None
        remaining = self.max_shots - task.counts.shots - sum(task.running.values())
        while task.next_index in task.done or task.next_index in task.running:
            task.next_index += 1
        return task.next_index, min(task.unit_shots, remaining)

    def _fill(self) -> None:
        self._refresh_window()
        while sum(len(t.running) for t in self.tasks) < self.window:
            candidates = [t for t in self.tasks if t.payload is not None and not t.calibrating
                          and self._next_unit(t) is not None]
            if not candidates:
                return
            task = min(candidates, key=lambda t: (len(t.running), t.counts.shots, t.position))
            index, shots = self._next_unit(task)
            task.running[index] = shots
            key = f"quarvo-unit-{self.token}-{task.position}-{task.unit_shots}-{index}"
            self._submit(key, ("unit", task, index, shots), _run_unit, task.payload, shots,
                         unit_seed(self.seed, task.strong_id, task.unit_shots, index))

    # -- results --

    def _write_row(self, task: _Task, index: int, shots: int, errors: int, discards: int,
                   seconds: float) -> None:
        if self.csv is None:
            return
        counts = collections.Counter({_unit_key(task.unit_shots, index): 0})
        stats = _stats_class()(strong_id=task.strong_id, decoder=task.decoder_name,
                               json_metadata=task.json_metadata, shots=shots, errors=errors, discards=discards,
                               seconds=seconds, custom_counts=counts)
        self.csv.write(stats.to_csv_line() + "\n")
        self.csv.flush()

    def _gather(self, futures: list) -> list:
        """(future, result or exception) of finished futures, the results fetched in one request."""
        failed = [f for f in futures if f.status != "finished"]
        done = [f for f in futures if f.status == "finished"]
        values = self.client.gather(done, errors="skip") if done else []
        out = list(zip(done, values)) if len(values) == len(done) else [(f, _gather_one(f)) for f in done]
        for f in failed:
            try:
                out.append((f, f.exception() if f.status == "error" else _cancelled(f)))
            except Exception as e:  # noqa: BLE001 -- whatever ended the unit is the task's error
                out.append((f, e))
        return out

    def _handle(self, future, value) -> None:
        """Merges a finished future: ``value`` is its result, or the exception that ended it."""
        entry = self.futures.pop(future.key, None)
        future.release()
        if entry is None:
            return
        (kind, task, index, shots), _ = entry
        if isinstance(value, BaseException):
            e = value
            if kind == "unit":
                task.running.pop(index, None)
            task.calibrating = False
            if task.error is None:
                task.error = e
                if self.progress.print:
                    print(f"quarvo collect: task {task.position} ({task.description()}) failed: "
                          f"{type(e).__name__}: {e}", file=sys.stderr, flush=True)
            return
        if kind == "calibrate":
            task.calibrating = False
            task.unit_shots = unit_shots_for_rate(value, self.unit_seconds, self.max_shots)
            return
        task.running.pop(index, None)
        if index in task.done:
            return  # never count a unit twice
        unit_shots_run, errors, discards, seconds = value
        task.done[index] = unit_shots_run
        task.counts.add(unit_shots_run, errors, discards, seconds)
        self._write_row(task, index, unit_shots_run, errors, discards, seconds)

    def stats(self) -> list:
        cls = _stats_class()
        return [cls(strong_id=t.strong_id, decoder=t.decoder_name, json_metadata=t.json_metadata,
                    shots=t.counts.shots, errors=t.counts.errors, discards=t.counts.discards,
                    seconds=t.counts.seconds) for t in self.tasks]

    def run(self) -> list:
        existing = _read_existing(self.path) if self.path is not None else {}
        if self.path is not None:
            fresh = not os.path.exists(self.path) or os.path.getsize(self.path) == 0
            self.csv = open(self.path, "a", newline="")
            if fresh:
                self.csv.write(_csv_header() + "\n")
                self.csv.flush()
        # The loop of our client: without futures to start with, as_completed would take the loop of the
        # process's default client, which need not be this one.
        self.completed = self.distributed.as_completed(loop=self.client.loop)
        try:
            self._start_tasks(existing)
            self._fill()
            while self.futures:
                for future, value in self._gather(self.completed.next_batch(block=True)):
                    self._handle(future, value)
                    self._fill()
                    self.progress.update(self.tasks, self.stats)
            self.progress.update(self.tasks, self.stats, force=True)
        finally:
            pending = [f for _, f in self.futures.values()]
            if pending:
                self.client.cancel(pending)
            for task in self.tasks:
                if task.payload is not None:
                    task.payload.release()
            if self.csv is not None:
                self.csv.close()
        stats = self.stats()
        results = [t.error if t.error is not None else s for t, s in zip(self.tasks, stats)]
        if self.return_exceptions:
            return results
        if any(t.error is not None for t in self.tasks):
            raise CollectError(results, stats, [t.description() for t in self.tasks])
        return stats


# ---- the stratified estimator ----------------------------------------------------------------------------

def stratified_estimate(program, *, client: Any = None, max_k: int | None = None,
                        target_rse: float | None = None, max_shots: int = 10_000_000, min_shots: int = 1000,
                        tail_mass: float = 1e-12, min_errors: int = 10, min_fault_weight: int = 1,
                        seed: int | None = None, decoder: Any = None, unit_shots: int | None = None,
                        unit_seconds: float = 2.0, threads_per_unit: int = 1) -> analysis.StratifiedEstimate:
    """``quarvo.stratified_estimate`` with each round's units spread over a Dask cluster.

    The arguments up to ``decoder`` are those of ``quarvo.stratified_estimate`` (``decoder``: a picklable
    callable from bit-packed detection events to bit-packed predicted observable flips, e.g.
    ``DemDecoder.for_circuit(circuit)``; it is compiled once per worker process). A round's allocation of
    shots to strata is split into units of at most ``unit_shots`` shots, each with its own seed drawn in
    order from the seeded generator, so the estimate equals what the in-process estimator computes from
    the same units (it depends on seed and unit_shots, not on the workers). With ``unit_shots=None`` a
    worker measures the rate r at the mean fault count and units get 2**floor(log2(r * unit_seconds))
    shots (at least 64). Rounds run one after the other (each round's allocation follows from the
    previous ones); the shots of a round double from round to round, so the later rounds, which hold
    most of the shots, fill the cluster. A unit that raises (after the scheduler's retries for lost
    workers) raises here.

    ``client`` is a ``distributed.Client``; None starts a LocalCluster of one worker process per core for
    the call.
    """
    _require_distributed()
    if client is None:
        with _LocalClient() as local:
            return stratified_estimate(program, client=local, max_k=max_k, target_rse=target_rse,
                                       max_shots=max_shots, min_shots=min_shots, tail_mass=tail_mass,
                                       min_errors=min_errors, min_fault_weight=min_fault_weight, seed=seed,
                                       decoder=decoder, unit_shots=unit_shots, unit_seconds=unit_seconds,
                                       threads_per_unit=threads_per_unit)
    token = uuid.uuid4().hex[:12]
    program_future = client.submit(_identity, program, key=f"quarvo-program-{token}", pure=False)
    counter = iter(range(1 << 62))
    try:
        if unit_shots is None:
            mean_k = int(round(float(np.sum(program.noise_site_probabilities))))
            rate = client.submit(_measure_stratum_rate, program_future, mean_k, decoder, threads_per_unit,
                                 key=f"quarvo-calibrate-{token}", pure=False).result()
            unit_shots = max(64, 1 << int(math.floor(math.log2(max(rate * unit_seconds, 1.0)))))

        def run_units(units: list) -> list:
            futures = [client.submit(_run_stratum_unit, program_future, unit, decoder, threads_per_unit,
                                     key=f"quarvo-stratum-{token}-{next(counter)}", pure=False)
                       for unit in units]
            try:
                return client.gather(futures)
            finally:
                client.cancel(futures)

        return analysis._stratified_estimate(program, max_k=max_k, target_rse=target_rse, max_shots=max_shots,
                                             min_shots=min_shots, tail_mass=tail_mass, min_errors=min_errors,
                                             min_fault_weight=min_fault_weight, seed=seed,
                                             unit_shots=int(unit_shots), run_units=run_units)
    finally:
        program_future.release()
