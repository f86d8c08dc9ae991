"""Command line: python -m quarvo sample|detect|m2d, with stim's modes, flag names, ranges and formats.

    quarvo sample --shots 1000 --seed 5 --in circuit.stim --out m.b8 --out_format b8
    quarvo detect --shots 1000 --in circuit.stim --out d.01 --obs_out o.01
    quarvo m2d --circuit circuit.stim --in m.b8 --in_format b8 --out d.dets --out_format dets

sample writes measurement records (with --skip_reference_sample: their flips against the noiseless
reference record, which must be deterministic); detect writes detection events (relative to a noiseless
reference shot, as stim's detect does) and observable flips; m2d turns given measurement records into
detection events and observable flips with the circuit's detector and observable definitions. Output bytes
equal what stim writes for the same bits in each format, and the flag rules are stim's (e.g. detect's dets
output carries the observables itself). Shots are sampled in chunks (chunk k of a seeded run uses its own
seed derived from --seed and k), so memory stays bounded; progress goes to standard error when a run takes
more than a few seconds.

Failures print "quarvo: error: <message>" and exit with status 1 (2 for bad flags); output files appear
only when the whole run succeeds (each is written to a temporary file beside it and renamed at the end).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import stat
import sys
import tempfile
import time
from collections.abc import Sequence
from typing import BinaryIO

import numpy as np

import quarvo
from quarvo._shot_formats import FORMATS, ShotReader, write_shots

__all__ = ["main"]

_CHUNK_SHOTS = 1 << 16  # most shots per chunk; a multiple of 64, so ptb64 groups never straddle chunks
_SEED_STRIDE = 0x9E3779B97F4A7C15
_PROGRESS_AFTER_SECONDS = 2.0
_MAX_CIRCUIT_BYTES = 1 << 30  # parse_file's limit
_MAX_SHOTS = 10**18  # stim's range for --shots
_MAX_SEED = 2**63 - 1  # stim's range for --seed: a non-negative 64-bit signed integer
_DETERMINISM_SHOTS = 1024  # noiseless shots that must agree when the exact check cannot run


class CliError(Exception):
    """A refused run: the message is printed after "quarvo: error: "."""


# ---- arguments ----

def _integer(name: str, low: int, high: int):
    """An argparse type taking decimal digits (an optional leading +), as stim's flag parser does."""
    def parse(text: str) -> int:
        if not re.fullmatch(r"\+?[0-9]+", text):
            raise argparse.ArgumentTypeError(f"{name} must be an integer from {low} to {high}, got {text!r}")
        value = int(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{name} must be an integer from {low} to {high}, got {text}")
        return value
    return parse


_DESCRIPTION = ("Sample measurement records or detection events from a circuit, or convert measurement records "
                "to detection events, with stim's flags and file formats.")

_FORMATS_HELP = "one of " + ", ".join(FORMATS)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quarvo", description=_DESCRIPTION)
    parser.add_argument("--version", action="version", version=f"quarvo {quarvo.__version__}")
    modes = parser.add_subparsers(dest="mode", required=True, metavar="{sample,detect,m2d,collect}")
    sample = modes.add_parser("sample", help="write measurement records",
                              description="Sample measurement records from a circuit.")
    detect = modes.add_parser("detect", help="write detection events and observable flips",
                              description="Sample detection events and observable flips from a circuit, "
                                          "relative to a noiseless reference shot.")
    # collect has a parser of its own (quarvo._collect_cli); main() hands it its arguments before this
    # parser sees them, so the entry here only lists it in --help.
    modes.add_parser("collect", help="spread a sampling study over a Dask cluster (quarvo collect --help)",
                     add_help=False)
    m2d = modes.add_parser("m2d", help="convert measurement records to detection events",
                           description="Convert measurement records into detection events and observable flips, "
                                       "using the circuit's detectors and observables and its noiseless "
                                       "reference shot.")
    for p in (sample, detect):
        p.add_argument("--in", dest="in_path", default=None, metavar="PATH",
                       help="circuit file (default: standard input)")
        p.add_argument("--shots", type=_integer("--shots", 0, _MAX_SHOTS), default=1,
                       help="number of shots, 0 to 10^18 (default 1)")
        p.add_argument("--seed", type=_integer("--seed", 0, _MAX_SEED), default=None,
                       help="seed, 0 to 2^63-1 (default: system entropy)")
    m2d.add_argument("--circuit", required=True, metavar="PATH",
                     help="the circuit that produced the measurement records")
    m2d.add_argument("--in", dest="in_path", default=None, metavar="PATH",
                     help="measurement records (default: standard input)")
    m2d.add_argument("--in_format", required=True, choices=FORMATS, metavar="FORMAT",
                     help="format of the measurement records: " + _FORMATS_HELP)
    for p in (sample, detect, m2d):
        p.add_argument("--out", dest="out_path", default=None, metavar="PATH",
                       help="output file (default: standard output)")
        p.add_argument("--out_format", default="01", choices=FORMATS, metavar="FORMAT",
                       help=f"output format: {_FORMATS_HELP} (default 01)")
    for p in (detect, m2d):
        p.add_argument("--obs_out", default=None, metavar="PATH", help="file for the observable flips")
        p.add_argument("--obs_out_format", default="01", choices=FORMATS, metavar="FORMAT",
                       help=f"format of --obs_out: {_FORMATS_HELP} (default 01)")
        p.add_argument("--append_observables", action="store_true",
                       help="append the observable flips to each row of detection events")
    sample.add_argument("--skip_reference_sample", action="store_true",
                        help="write each measurement's flip against the noiseless reference record instead of "
                             "its value; refused when the noiseless record is not deterministic")
    sample.add_argument("--skip_loop_folding", action="store_true",
                        help="accepted for stim compatibility; changes nothing")
    m2d.add_argument("--skip_reference_sample", action="store_true",
                     help="take the raw parities of the records, as if the noiseless reference shot were all 0")
    return parser


def _check_flags(args: argparse.Namespace) -> None:
    obs_out = getattr(args, "obs_out", None)
    if args.mode == "detect":
        # stim's detect writes the observables into dets output itself, so it refuses a second place for them.
        if obs_out is not None and args.out_format == "dets":
            raise CliError("--out_format dets already includes the observables; it cannot be combined with "
                           "--obs_out (as in stim)")
        if obs_out is not None and args.append_observables:
            raise CliError("--append_observables and --obs_out cannot be combined (as in stim)")
    if args.mode == "m2d" and "ptb64" in (args.out_format, args.obs_out_format if obs_out else None):
        raise CliError("m2d does not write ptb64 (as in stim)")
    if args.mode in ("sample", "detect"):
        formats = (args.out_format, getattr(args, "obs_out_format", None) if obs_out else None)
        if "ptb64" in formats and args.shots % 64 != 0:
            raise CliError(f"ptb64 needs a multiple of 64 shots, got --shots {args.shots}")
    if args.out_path is not None and obs_out is not None and _same_file(args.out_path, obs_out):
        raise CliError(f"--out and --obs_out name the same file ({args.out_path!r} and {obs_out!r})")


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


# ---- input ----

def _read_circuit(path: str | None) -> str:
    """The circuit text of a file or standard input, at most 1 GiB (parse_file's limit), read in pieces so
    that an endless stream stops at the first byte over the limit."""
    where = "standard input" if path is None else path
    with contextlib.ExitStack() as stack:
        stream = sys.stdin.buffer if path is None else stack.enter_context(open(path, "rb"))
        with contextlib.suppress(OSError, ValueError):
            info = os.fstat(stream.fileno())
            if stat.S_ISREG(info.st_mode) and info.st_size > _MAX_CIRCUIT_BYTES:
                raise CliError(f"Circuit file exceeds 1GB memory limit ({info.st_size} bytes): {where}")
        data = bytearray()
        while True:
            piece = stream.read(min(1 << 20, _MAX_CIRCUIT_BYTES + 1 - len(data)))
            if not piece:
                break
            data += piece
            if len(data) > _MAX_CIRCUIT_BYTES:
                raise CliError(f"Circuit file exceeds 1GB memory limit (more than {_MAX_CIRCUIT_BYTES} bytes): "
                               f"{where}")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise CliError(f"{where}: line {line}: byte 0x{data[e.start]:02x} is not text (circuits are plain "
                       "ASCII)") from None


# ---- output ----

class _Outputs:
    """Output files that appear only when the run succeeds.

    A regular file (or a new one) is written to a temporary file in its directory and renamed over it by
    commit(); until then nothing at the path changes, and on failure the temporary file is removed. Other
    existing paths (devices, pipes, /dev/stdout) are written directly, as are absent paths (standard output).
    """

    def __init__(self) -> None:
        self._pending: list[tuple[str, str, BinaryIO]] = []  # (temporary path, final path, file)
        self._direct: list[BinaryIO] = []
        self._stack = contextlib.ExitStack()

    def open(self, path: str | None) -> BinaryIO:
        if path is None:
            self._direct.append(sys.stdout.buffer)
            return sys.stdout.buffer
        try:
            info = os.stat(path)
        except FileNotFoundError:
            info = None
        final = os.path.realpath(path)  # a symbolic link stays one: its target is replaced
        if info is not None and not stat.S_ISREG(info.st_mode):
            f = self._stack.enter_context(open(path, "wb"))
            self._direct.append(f)
            return f
        directory, name = os.path.split(final)
        fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory or ".")
        f = os.fdopen(fd, "wb")
        self._pending.append((temporary, final, f))
        if info is not None:
            mode = stat.S_IMODE(info.st_mode)
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temporary, mode)
        return f

    def commit(self) -> None:
        for f in self._direct:
            f.flush()
        for temporary, final, f in self._pending:
            f.close()
        for temporary, final, f in self._pending:
            os.replace(temporary, final)
        self._pending.clear()

    def discard(self) -> None:
        for temporary, _, f in self._pending:
            with contextlib.suppress(OSError):
                f.close()
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        self._pending.clear()

    def __enter__(self) -> "_Outputs":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        try:
            if kind is None:
                self.commit()
        finally:
            self.discard()
            self._stack.close()


# ---- progress ----

class _Progress:
    def __init__(self, total: int | None):
        self.total = total
        self.start = time.monotonic()
        self.shown = False

    def update(self, done: int) -> None:
        elapsed = time.monotonic() - self.start
        if elapsed >= _PROGRESS_AFTER_SECONDS or (self.shown and done == self.total):
            self.shown = True
            rate = done / elapsed if elapsed > 0 else 0.0
            of = "" if self.total is None else f"/{self.total}"
            print(f"\rquarvo: {done}{of} shots ({rate:,.0f} shots/s)", end="", file=sys.stderr, flush=True)

    def finish(self) -> None:
        # Ends the progress line, also when the run fails, so an error message starts a line of its own.
        if self.shown:
            self.shown = False
            print(file=sys.stderr, flush=True)

    def __enter__(self) -> _Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.finish()


# ---- noiseless references ----

def _noiseless_program(circuit: quarvo.Circuit) -> quarvo.Program:
    hir = quarvo.trace(circuit)
    passes = quarvo.HirPassManager()
    passes.add(quarvo.RemoveNoisePass())
    passes.run(hir)
    return quarvo.lower(hir)


_MEASURING_GATES = {"M", "MX", "MY", "MR", "MRX", "MRY", "MPP", "MXX", "MYY", "MZZ", "MPAD"}
_ANNOTATION_LINE = re.compile(r"^\s*(DETECTOR|OBSERVABLE_INCLUDE)\b", re.IGNORECASE | re.MULTILINE)


def _record_line(circuit: quarvo.Circuit, record: int) -> str:
    """ ' (line L)' for the node writing measurement record `record`, or '' when it cannot be told."""
    # The parser writes one node per record for every measuring gate.
    lines = [node.source_line for node in circuit.nodes if node.gate.name in _MEASURING_GATES]
    return f" (line {lines[record]})" if len(lines) == circuit.num_measurements else ""


def _reference_record(text: str, circuit: quarvo.Circuit) -> np.ndarray:
    """The noiseless measurement record, bit-packed, after checking that it is the only possible one.

    Exact when the noiseless program allows record_probabilities (no resets): the reference must have
    probability 1. Otherwise _DETERMINISM_SHOTS noiseless shots must all equal it, which misses a
    measurement whose rarer outcome has probability p with probability (1 - p)^1024.
    """
    noiseless = _noiseless_program(circuit)
    width = noiseless.num_measurements
    reference = quarvo.sample(noiseless, 1, 0, bit_packed=True,
                              skip=["detectors", "observables", "exp_vals"]).measurements
    if width == 0:
        return reference[0]
    refuse = ("--skip_reference_sample: the noiseless measurement record is not deterministic{}, so there is "
              "no reference record to take flips against; sample without the flag")
    probability = None
    with contextlib.suppress(ValueError, RuntimeError, quarvo.ParseError):  # e.g. resets: not exact
        bare = _noiseless_program(quarvo.parse(_ANNOTATION_LINE.sub("", text).replace("\r", "")))
        if bare.num_measurements == width:
            bits = np.unpackbits(reference, axis=1, count=width, bitorder="little")
            probability = float(quarvo.record_probabilities(bare, bits)[0])
    shots = quarvo.sample(noiseless, _DETERMINISM_SHOTS, 1, bit_packed=True,
                          skip=["detectors", "observables", "exp_vals"]).measurements
    varying = np.bitwise_or.reduce(shots ^ reference, axis=0)
    differs = np.flatnonzero(np.unpackbits(varying, count=width, bitorder="little"))
    if differs.size:
        j = int(differs[0])
        raise CliError(refuse.format(f" (measurement record {j}{_record_line(circuit, j)} takes both values)"))
    if probability is not None and probability < 1 - 1e-9:
        raise CliError(refuse.format(f" (the reference record has probability {probability:.6g})"))
    return reference[0]


# ---- modes ----

def _chunk_seed(seed: int | None, k: int) -> int | None:
    return None if seed is None else (seed + k * _SEED_STRIDE) % 2**64


def _run_sampling(args: argparse.Namespace, outputs: _Outputs) -> None:
    text = _read_circuit(args.in_path)
    detect = args.mode == "detect"
    program = quarvo.compile(text, normalize_syndromes=detect)
    reference = None
    if not detect and args.skip_reference_sample:
        reference = _reference_record(text, quarvo.parse(text))
    # detect's dets output holds the observables before the detectors unless they are appended (stim's rule).
    prepend = detect and args.out_format == "dets" and not args.append_observables
    want_obs = detect and (args.obs_out is not None or args.append_observables or prepend)
    skip = ["exp_vals", "measurements"] if detect else ["exp_vals", "detectors", "observables"]
    if detect and not want_obs:
        skip.append("observables")
    out = outputs.open(args.out_path)
    obs_out = outputs.open(args.obs_out) if detect and args.obs_out else None
    # Rows per chunk: a multiple of 64 (ptb64), and few enough that a chunk's rows, which the text formats
    # spell out bit by bit, stay within some 64 MiB however wide the records are.
    width = program.num_detectors + program.num_observables if detect else program.num_measurements
    chunk_shots = max(64, min(_CHUNK_SHOTS, (1 << 26) // max(width, 1)) // 64 * 64)
    with _Progress(args.shots) as progress:
        _sample_chunks(program, args, out, obs_out, reference, detect, prepend, skip, chunk_shots, progress)


def _sample_chunks(program, args, out, obs_out, reference, detect, prepend, skip, chunk_shots, progress) -> None:
    done = 0
    for k in range((args.shots + chunk_shots - 1) // chunk_shots):
        n = min(chunk_shots, args.shots - done)
        result = quarvo.sample(program, n, _chunk_seed(args.seed, k), bit_packed=True, skip=skip)
        if not detect:
            records = result.measurements if reference is None else result.measurements ^ reference
            write_shots(out, records, program.num_measurements, args.out_format, dets_prefix="M")
        else:
            _write_events(out, obs_out, result.detectors, result.observables, program.num_detectors,
                          program.num_observables, args, prepend=prepend)
        done += n
        progress.update(done)


def _write_events(out: BinaryIO, obs_out: BinaryIO | None, dets: np.ndarray, obs: np.ndarray | None, nd: int,
                  no: int, args: argparse.Namespace, *, prepend: bool = False) -> None:
    if args.append_observables or prepend:
        parts = [(dets, "D", nd), (obs, "L", no)]
        if prepend:
            parts.reverse()
        bits = np.concatenate([np.unpackbits(a, axis=1, count=c, bitorder="little") for a, _, c in parts], axis=1)
        write_shots(out, np.packbits(bits, axis=1, bitorder="little"), nd + no, args.out_format,
                    dets_segments=[(letter, c) for _, letter, c in parts])
    else:
        write_shots(out, dets, nd, args.out_format, dets_prefix="D")
    if obs_out is not None:
        write_shots(obs_out, obs, no, args.obs_out_format, dets_prefix="L")


def _record_lists(circuit: quarvo.Circuit) -> tuple[list[list[int]], list[list[int]]]:
    """Per detector and per observable, the measurement records whose parity it is."""
    detectors: list[list[int]] = []
    observables: list[list[int]] = [[] for _ in range(circuit.num_observables)]
    for node in circuit.nodes:
        name = node.gate.name
        if name not in ("DETECTOR", "OBSERVABLE_INCLUDE"):
            continue
        if any(not t.is_rec for t in node.targets):
            raise CliError(f"m2d: line {node.source_line}: {name} has a target that is not a measurement record, "
                           "which measurement records cannot give")
        records = [t.value for t in node.targets]
        if name == "DETECTOR":
            detectors.append(records)
        else:
            observables[int(node.args[0])] += records
    return detectors, observables


def _parities(bits: np.ndarray, lists: list[list[int]]) -> np.ndarray:
    """Row-wise parity of the given columns of `bits`, one output column per list."""
    out = np.zeros((bits.shape[0], len(lists)), dtype=np.uint8)
    nonempty = [k for k, cols in enumerate(lists) if cols]
    if nonempty and bits.shape[0]:
        flat = np.concatenate([np.asarray(lists[k], dtype=np.int64) for k in nonempty])
        starts = np.cumsum([0] + [len(lists[k]) for k in nonempty[:-1]])
        out[:, nonempty] = np.bitwise_xor.reduceat(bits[:, flat], starts, axis=1)
    return out


def _run_m2d(args: argparse.Namespace, outputs: _Outputs) -> None:
    circuit = quarvo.parse(_read_circuit(args.circuit))
    detectors, observables = _record_lists(circuit)
    nd, no, width = len(detectors), len(observables), circuit.num_measurements
    ref_dets = np.zeros(nd, dtype=np.uint8)
    ref_obs = np.zeros(no, dtype=np.uint8)
    if not args.skip_reference_sample:
        reference = quarvo.compute_reference_syndrome(quarvo.trace(circuit))
        ref_dets[:len(reference["detectors"])] = reference["detectors"]
        ref_obs[:len(reference["observables"])] = reference["observables"]
    with contextlib.ExitStack() as stack:
        stream = sys.stdin.buffer if args.in_path is None else stack.enter_context(open(args.in_path, "rb"))
        reader = ShotReader(stream, width, args.in_format, dets_prefix="M")
        out = outputs.open(args.out_path)
        obs_out = outputs.open(args.obs_out) if args.obs_out else None
        # Rows per chunk: a multiple of 64 (ptb64), with the gathered parity columns in a few MiB.
        targets = sum(map(len, detectors)) + sum(map(len, observables)) + width + 1
        chunk = max(64, min(_CHUNK_SHOTS, (1 << 24) // targets) // 64 * 64)
        progress = stack.enter_context(_Progress(None))
        done = 0
        while True:
            packed = reader.read(chunk)
            if packed.shape[0] == 0:
                break
            bits = np.unpackbits(packed, axis=1, count=width, bitorder="little")
            dets = np.packbits(_parities(bits, detectors) ^ ref_dets, axis=1, bitorder="little")
            obs = np.packbits(_parities(bits, observables) ^ ref_obs, axis=1, bitorder="little")
            _write_events(out, obs_out, dets, obs, nd, no, args)
            done += packed.shape[0]
            progress.update(done)


def _run(args: argparse.Namespace) -> None:
    _check_flags(args)
    with _Outputs() as outputs:
        if args.mode == "m2d":
            _run_m2d(args, outputs)
        else:
            _run_sampling(args, outputs)


def _message(e: BaseException) -> str:
    return str(e).strip() or type(e).__name__


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of python -m quarvo and the quarvo console script; returns the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["collect"]:
        from quarvo._collect_cli import main as collect_main

        return collect_main(argv[1:])
    args = _parser().parse_args(argv)
    try:
        _run(args)
    except KeyboardInterrupt:
        print("\nquarvo: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of standard output went away (e.g. `| head`): stop quietly, as other tools do.
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 1
    except (CliError, OSError, ValueError, RuntimeError, MemoryError, OverflowError, quarvo.ParseError) as e:
        print(f"quarvo: error: {_message(e)}", file=sys.stderr)
        return 1
    return 0
