"""Command line: ``python -m quarvo sample|detect`` with stim's flag names and output formats.

    quarvo sample --shots 1000 --seed 5 --in circuit.stim --out m.b8 --out_format b8
    quarvo detect --shots 1000 --in circuit.stim --out d.01 --obs_out o.01

``sample`` writes measurement records; ``detect`` writes detection events (relative to a noiseless
reference shot, as stim's ``detect`` does) and, with ``--obs_out`` or ``--append_observables``, observable
flips. Output bytes equal what stim writes for the same bits in each format. Shots are sampled in chunks
(chunk k of a seeded run uses its own seed derived from --seed and k), so memory stays bounded; progress
goes to standard error when a run takes more than a few seconds.
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import time
from collections.abc import Iterator, Sequence
from typing import BinaryIO

import numpy as np

import quarvo
from quarvo._shot_formats import FORMATS, write_shots

__all__ = ["main"]

_CHUNK_SHOTS = 1 << 16  # a multiple of 64, so ptb64 groups never straddle chunks
_SEED_STRIDE = 0x9E3779B97F4A7C15
_PROGRESS_AFTER_SECONDS = 2.0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quarvo", description=__doc__.split("\n\n")[0])
    modes = parser.add_subparsers(dest="mode", required=True)
    for mode, help_text in (("sample", "write measurement records"),
                            ("detect", "write detection events and observable flips")):
        p = modes.add_parser(mode, help=help_text)
        p.add_argument("--in", dest="in_path", default=None, help="circuit file (default: standard input)")
        p.add_argument("--out", dest="out_path", default=None, help="output file (default: standard output)")
        p.add_argument("--out_format", default="01", choices=FORMATS, help="output format (default 01)")
        p.add_argument("--shots", type=int, default=1, help="number of shots (default 1)")
        p.add_argument("--seed", type=int, default=None, help="seed (default: system entropy)")
        if mode == "detect":
            p.add_argument("--obs_out", default=None, help="file for observable flips")
            p.add_argument("--obs_out_format", default="01", choices=FORMATS,
                           help="format of --obs_out (default 01)")
            p.add_argument("--append_observables", action="store_true",
                           help="append observable flips to each detection-event row")
    return parser


def _chunk_seed(seed: int | None, k: int) -> int | None:
    return None if seed is None else (seed + k * _SEED_STRIDE) % 2**64


@contextlib.contextmanager
def _open_out(path: str | None) -> Iterator[BinaryIO]:
    if path is None:
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
    else:
        with open(path, "wb") as f:
            yield f


class _Progress:
    def __init__(self, total: int):
        self.total = total
        self.start = time.monotonic()
        self.shown = False

    def update(self, done: int) -> None:
        elapsed = time.monotonic() - self.start
        if elapsed >= _PROGRESS_AFTER_SECONDS or (self.shown and done == self.total):
            self.shown = True
            rate = done / elapsed if elapsed > 0 else 0.0
            print(f"\rquarvo: {done}/{self.total} shots ({rate:,.0f} shots/s)", end="", file=sys.stderr,
                  flush=True)

    def finish(self) -> None:
        if self.shown:
            print(file=sys.stderr, flush=True)


def _run(args: argparse.Namespace) -> None:
    if args.shots < 0:
        raise ValueError(f"--shots must be non-negative, got {args.shots}")
    if "ptb64" in (args.out_format, getattr(args, "obs_out_format", None)) and args.shots % 64 != 0:
        raise ValueError(f"ptb64 needs a multiple of 64 shots, got --shots {args.shots}")
    if args.in_path is None:
        text = sys.stdin.read()
    else:
        with open(args.in_path, encoding="utf-8") as f:
            text = f.read()
    detect = args.mode == "detect"
    program = quarvo.compile(text, normalize_syndromes=detect)
    skip = ["exp_vals", "measurements"] if detect else ["exp_vals", "detectors", "observables"]
    want_obs = detect and (args.obs_out is not None or args.append_observables)
    if detect and not want_obs:
        skip.append("observables")
    progress = _Progress(args.shots)
    with contextlib.ExitStack() as stack:
        out = stack.enter_context(_open_out(args.out_path))
        obs_out = stack.enter_context(_open_out(args.obs_out)) if detect and args.obs_out else None
        done = 0
        for k in range((args.shots + _CHUNK_SHOTS - 1) // _CHUNK_SHOTS):
            n = min(_CHUNK_SHOTS, args.shots - done)
            result = quarvo.sample(program, n, _chunk_seed(args.seed, k), bit_packed=True, skip=skip)
            if not detect:
                write_shots(out, result.measurements, program.num_measurements, args.out_format,
                            dets_prefix="M")
            else:
                _write_detect(out, obs_out, result, program, args)
            done += n
            progress.update(done)
    progress.finish()


def _write_detect(out: BinaryIO, obs_out: BinaryIO | None, result: quarvo.SampleResult,
                  program: quarvo.Program, args: argparse.Namespace) -> None:
    nd, no = program.num_detectors, program.num_observables
    dets = result.detectors
    if args.append_observables:
        bits = np.concatenate([
            np.unpackbits(dets, axis=1, count=nd, bitorder="little"),
            np.unpackbits(result.observables, axis=1, count=no, bitorder="little"),
        ], axis=1)
        write_shots(out, np.packbits(bits, axis=1, bitorder="little"), nd + no, args.out_format,
                    num_detectors=nd)
    else:
        write_shots(out, dets, nd, args.out_format, dets_prefix="D")
    if obs_out is not None:
        write_shots(obs_out, result.observables, no, args.obs_out_format, dets_prefix="L")


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``python -m quarvo`` and the ``quarvo`` console script; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        _run(args)
    except KeyboardInterrupt:
        print("\nquarvo: interrupted", file=sys.stderr)
        return 130
    except (OSError, ValueError, RuntimeError, MemoryError, quarvo.ParseError) as e:
        print(f"quarvo: error: {e}", file=sys.stderr)
        return 1
    return 0
