"""Progress reports of long Python calls (``progress=`` of the samplers and ``stratified_estimate``)."""

from __future__ import annotations

import sys
import time
from collections.abc import Callable
from typing import Any, Union

__all__ = ["Progress", "ProgressArgument", "chunk_shots"]

# progress=: False (silent), True (tqdm when installed, else a line on standard error), or a callable
# taking (done, total).
ProgressArgument = Union[bool, Callable[[int, int], Any]]

_SHOT_BLOCK = 1024       # the samplers' stream block: chunks of whole blocks continue one stream exactly
_CHUNKS = 100            # about this many updates per call
_TTY_INTERVAL = 0.5      # seconds between two updates of the plain stderr line on a terminal
_LOG_INTERVAL = 10.0     # and between two lines when standard error is a file or a pipe


def chunk_shots(shots: int) -> int:
    """Shots per chunk: whole stream blocks, about a hundredth of the call."""
    return max(_SHOT_BLOCK, shots // _CHUNKS // _SHOT_BLOCK * _SHOT_BLOCK)


class Progress:
    """Reports ``done`` out of ``total`` to a tqdm bar, a stderr line or a callable; a context manager."""

    def __init__(self, progress: ProgressArgument, total: int, what: str):
        self._total = total
        self._what = what
        self._done = 0
        self._callback: Callable[[int, int], Any] | None = None
        self._bar: Any = None
        self._last = 0.0
        if callable(progress) and not isinstance(progress, bool):
            self._callback = progress
        elif progress is True:
            try:
                from tqdm.auto import tqdm
            except ImportError:
                pass
            else:
                self._bar = tqdm(total=total, desc=what, unit="shot", unit_scale=True, leave=True)
        elif progress is not False:
            raise TypeError(f"progress must be True, False or a callable taking (done, total), got "
                            f"{type(progress).__name__}")
        self._enabled = progress is not False

    def update(self, done: int) -> None:
        """Everything up to ``done`` (absolute) is finished."""
        step = done - self._done
        self._done = done
        if self._callback is not None:
            self._callback(done, self._total)
        elif self._bar is not None:
            self._bar.update(step)
        elif self._enabled:
            now = time.monotonic()
            tty = sys.stderr.isatty()
            if now - self._last >= (_TTY_INTERVAL if tty else _LOG_INTERVAL) or done >= self._total:
                self._last = now
                percent = 100.0 * done / self._total if self._total else 100.0
                start, end = ("\r", "\n" if done >= self._total else "") if tty else ("", "\n")
                sys.stderr.write(f"{start}{self._what}: {done:,} / {self._total:,} shots ({percent:.0f} %){end}")
                sys.stderr.flush()

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends the report (a call may stop before its total)."""
        if self._bar is not None:
            self._bar.close()
        elif self._callback is None and self._enabled and self._done < self._total and sys.stderr.isatty():
            sys.stderr.write("\n")  # an interrupted report leaves its line
