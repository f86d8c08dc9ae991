"""Command line ``quarvo collect``: sinter's ``collect`` flags, sampled by quarvo on a Dask cluster.

    quarvo collect --circuits c1.stim c2.stim --decoders quarvo-pymatching --max_shots 1000000 --max_errors 100 \\
        --scheduler tcp://10.0.0.1:8786 --save_resume_filepath stats.csv --seed 1

Without ``--scheduler`` (or ``--scheduler_file``) a LocalCluster of ``--processes`` worker processes runs
on this machine. Results go to ``--save_resume_filepath`` (sinter's CSV, one row per unit, resumed when
run again) and, without it or with ``--also_print_results_to_stdout``, to standard output as sinter's CSV
(one row per task). The exit status is 1 when a task failed (the others finish).
"""

from __future__ import annotations

import argparse
import importlib
import math
import os
import sys
from collections.abc import Sequence
from typing import Any

import numpy as np

import quarvo

__all__ = ["main"]


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="quarvo collect", description=__doc__.split("\n\n")[0])
    p.add_argument("--circuits", nargs="+", required=True, help="circuit files to sample (and decode)")
    p.add_argument("--decoders", nargs="+", default=["quarvo-pymatching"],
                   help="decoders: quarvo-<sinter built-in> (default quarvo-pymatching; quarvo is its "
                        "alias), quarvo-vacuous (no decoding), or names from --custom_decoders_module_function")
    p.add_argument("--custom_decoders_module_function", nargs="+", default=[],
                   help='"module:function" returning a dict from names to sinter.Decoder instances')
    p.add_argument("--max_shots", type=int, required=True, help="shots per task")
    p.add_argument("--max_errors", type=int, default=None,
                   help="stop a task once it has this many errors (across the whole cluster)")
    p.add_argument("--scheduler", default=None, help="address of a running Dask scheduler, tcp://host:port")
    p.add_argument("--scheduler_file", default=None, help="a Dask scheduler file (dask scheduler "
                                                         "--scheduler-file), instead of --scheduler")
    p.add_argument("--processes", default="auto",
                   help='worker processes of the local cluster without --scheduler ("auto": one per CPU)')
    p.add_argument("--save_resume_filepath", default=None,
                   help="sinter CSV: existing rows count and finished units are skipped; every finished "
                        "unit is appended")
    p.add_argument("--seed", type=int, default=None, help="seed of all units (default: system entropy)")
    p.add_argument("--unit_shots", type=int, default=None,
                   help="shots per unit (default: sized from a measured rate to --unit_seconds)")
    p.add_argument("--unit_seconds", type=float, default=10.0, help="target seconds per unit (default 10)")
    p.add_argument("--postselect_detectors_with_non_zero_4th_coord", action="store_true",
                   help="discard shots in which a detector with a non-zero 4th coordinate fires")
    p.add_argument("--postselected_detectors_predicate", default="False",
                   help="python expression of index, coords and metadata: detectors to post-select "
                        '(e.g. "True" for all, "coords[2] == 0")')
    p.add_argument("--postselected_observables_predicate", default="False",
                   help="python expression of index and metadata: observables whose misprediction "
                        "discards the shot")
    p.add_argument("--metadata_func", default="{}",
                   help='python expression of path and circuit giving the json metadata; "auto" is '
                        "sinter.comma_separated_key_values(path)")
    p.add_argument("--no_optimize", action="store_true", help="compile without the pass pipelines")
    p.add_argument("--quiet", action="store_true", help="no progress on standard error")
    p.add_argument("--also_print_results_to_stdout", action="store_true",
                   help="print the per-task results even when writing to a file")
    return p


def _lambda(params: str, expression: str, name: str):
    namespace: dict = {"math": math, "np": np}
    try:
        import sinter
    except ImportError:
        pass
    else:
        namespace["sinter"] = sinter
    code = compile(f"lambda {params}: {expression}", filename=f"{name}:command_line_arg", mode="eval")
    return eval(code, namespace)


def _detector_coords(circuit: Any, num_detectors: int) -> dict[int, tuple]:
    if isinstance(circuit, str):
        return {k: () for k in range(num_detectors)}  # circuits stim cannot read: no coordinates
    coords = circuit.get_detector_coordinates()
    return {k: tuple(coords.get(k, ())) for k in range(num_detectors)}


def _packed_mask(flags: list[bool], width: int) -> np.ndarray | None:
    if not any(flags):
        return None
    mask = np.zeros(math.ceil(width / 8), dtype=np.uint8)
    for k, on in enumerate(flags):
        if on:
            mask[k // 8] |= 1 << (k % 8)
    return mask


def tasks_from_args(args: argparse.Namespace) -> list[dict]:
    """The tasks of the circuit files, as mappings ``quarvo.distributed.collect`` takes."""
    from quarvo.distributed import _as_stim

    metadata_expr = "sinter.comma_separated_key_values(path)" if args.metadata_func == "auto" else args.metadata_func
    metadata_func = _lambda("*, path, circuit", metadata_expr, "metadata_func")
    if args.postselect_detectors_with_non_zero_4th_coord:
        if args.postselected_detectors_predicate != "False":
            raise ValueError("give --postselect_detectors_with_non_zero_4th_coord or "
                             "--postselected_detectors_predicate, not both")
        detectors_predicate = lambda index, metadata, coords: len(coords) > 3 and coords[3]  # noqa: E731
    else:
        detectors_predicate = _lambda("index, metadata, coords", args.postselected_detectors_predicate,
                                      "postselected_detectors_predicate")
    observables_predicate = _lambda("index, metadata", args.postselected_observables_predicate,
                                    "postselected_observables_predicate")
    tasks = []
    for path in args.circuits:
        with open(path, encoding="utf-8") as f:
            circuit = _as_stim(f.read())
        metadata = metadata_func(path=path, circuit=circuit)
        if isinstance(circuit, str):
            shape = quarvo.compile(circuit)
            num_detectors, num_observables = shape.num_detectors, shape.num_observables
        else:
            num_detectors, num_observables = circuit.num_detectors, circuit.num_observables
        coords = _detector_coords(circuit, num_detectors)
        tasks.append({
            "circuit": circuit,
            "json_metadata": metadata,
            "postselection_mask": _packed_mask(
                [bool(detectors_predicate(k, metadata, coords[k])) for k in range(num_detectors)],
                num_detectors),
            "postselected_observables_mask": _packed_mask(
                [bool(observables_predicate(k, metadata)) for k in range(num_observables)], num_observables),
        })
    return tasks


def _custom_decoders(entries: Sequence[str]) -> dict:
    out: dict = {}
    for entry in entries:
        module, _, function = entry.partition(":")
        if not function:
            raise ValueError(f'--custom_decoders_module_function {entry!r}: expected "module:function"')
        out.update(getattr(importlib.import_module(module), function)())
    return out


def _client(args: argparse.Namespace):
    from quarvo.distributed import _require_distributed

    distributed = _require_distributed()
    if args.scheduler is not None and args.scheduler_file is not None:
        raise ValueError("give --scheduler or --scheduler_file, not both")
    if args.scheduler is not None:
        return distributed.Client(args.scheduler), None
    if args.scheduler_file is not None:
        return distributed.Client(scheduler_file=args.scheduler_file), None
    processes = (os.cpu_count() or 1) if args.processes == "auto" else int(args.processes)
    cluster = distributed.LocalCluster(n_workers=processes, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    return distributed.Client(cluster), cluster


def main(argv: Sequence[str] | None = None) -> int:
    """Runs ``quarvo collect`` with the arguments after the mode name; returns the exit status."""
    from quarvo import distributed as qd

    args = _parser().parse_args(argv)
    client = cluster = None
    try:
        tasks = tasks_from_args(args)
        client, cluster = _client(args)
        results = qd.collect(tasks, client=client, max_shots=args.max_shots, max_errors=args.max_errors,
                             seed=args.seed, unit_shots=args.unit_shots, unit_seconds=args.unit_seconds,
                             save_resume_filepath=args.save_resume_filepath, progress=not args.quiet,
                             decoders=args.decoders,
                             custom_decoders=_custom_decoders(args.custom_decoders_module_function),
                             optimize=not args.no_optimize, return_exceptions=True)
    except KeyboardInterrupt:
        print("\nquarvo collect: interrupted (finished units are in the CSV)", file=sys.stderr)
        return 130
    except (OSError, ValueError, ImportError, quarvo.ParseError) as e:
        print(f"quarvo collect: error: {e}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    failed = [r for r in results if isinstance(r, BaseException)]
    if args.save_resume_filepath is None or args.also_print_results_to_stdout:
        print(qd._csv_header())
        for r in results:
            if not isinstance(r, BaseException):
                print(r.to_csv_line())
    for i, r in enumerate(results):
        if isinstance(r, BaseException):
            print(f"quarvo collect: task {i} failed: {type(r).__name__}: {r}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
