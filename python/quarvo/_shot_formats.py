"""stim's shot data formats (01, b8, r8, hits, dets, ptb64): a writer and a streaming reader, byte for byte
and rule for rule as stim writes and reads them.

Rows are always bit-packed in stim's b8 layout (uint8, shape (shots, ceil(num_bits / 8)), bit j of a row in
bit j % 8 of byte j // 8), which is what ``sample(..., bit_packed=True)`` returns.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import BinaryIO

import numpy as np

__all__ = ["FORMATS", "ShotReader", "write_shots"]

FORMATS = ("01", "b8", "r8", "hits", "dets", "ptb64")


def _unpack(packed: np.ndarray, num_bits: int) -> np.ndarray:
    return np.unpackbits(packed, axis=1, count=num_bits, bitorder="little").astype(bool, copy=False)


def _pack(bits: np.ndarray) -> np.ndarray:
    return np.packbits(bits.astype(bool, copy=False), axis=1, bitorder="little")


def _r8_row(bits: np.ndarray) -> bytes:
    # Each byte counts the zeros before the next one; 255 means 255 zeros and no one yet. The row ends
    # with an implicit one after its last bit.
    out = bytearray()
    previous = -1
    for position in list(np.flatnonzero(bits)) + [len(bits)]:
        gap = int(position) - previous - 1
        while gap >= 255:
            out.append(255)
            gap -= 255
        out.append(gap)
        previous = int(position)
    return bytes(out)


def _dets_names(num_bits: int, prefix: str, segments: Sequence[tuple[str, int]] | None) -> list[str]:
    if segments is None:
        segments = [(prefix, num_bits)]
    names = [f"{letter}{k}" for letter, count in segments for k in range(count)]
    if len(names) != num_bits:
        raise ValueError(f"dets name segments cover {len(names)} bits, the rows have {num_bits}")
    return names


def write_shots(out: BinaryIO, packed: np.ndarray, num_bits: int, fmt: str, *, dets_prefix: str = "M",
                dets_segments: Sequence[tuple[str, int]] | None = None) -> None:
    """Write bit-packed shot rows to ``out`` in format ``fmt``.

    Args:
        out: a binary file.
        packed: uint8 rows in the b8 layout, shape (shots, ceil(num_bits / 8)).
        num_bits: bits per shot.
        fmt: one of FORMATS. ptb64 needs a multiple of 64 shots.
        dets_prefix: letter of the ``dets`` format's bit names ("M", "D" or "L").
        dets_segments: for ``dets`` rows that join several kinds of bits, (letter, count) per run of bits in
            row order, e.g. [("D", 10), ("L", 2)] names the bits D0 .. D9, L0, L1.
    """
    packed = np.ascontiguousarray(packed, dtype=np.uint8)
    shots = packed.shape[0]
    if fmt == "b8":
        out.write(packed.tobytes())
    elif fmt == "01":
        bits = _unpack(packed, num_bits)
        table = np.frombuffer(b"01", dtype=np.uint8)
        text = np.empty((shots, num_bits + 1), dtype=np.uint8)
        text[:, :num_bits] = table[bits.astype(np.uint8)]
        text[:, num_bits] = ord("\n")
        out.write(text.tobytes())
    elif fmt == "r8":
        bits = _unpack(packed, num_bits)
        out.write(b"".join(_r8_row(row) for row in bits))
    elif fmt == "hits":
        bits = _unpack(packed, num_bits)
        out.write("".join(",".join(map(str, np.flatnonzero(row))) + "\n" for row in bits).encode())
    elif fmt == "dets":
        bits = _unpack(packed, num_bits)
        names = _dets_names(num_bits, dets_prefix, dets_segments)
        lines = ["shot" + "".join(" " + names[k] for k in np.flatnonzero(row)) + "\n" for row in bits]
        out.write("".join(lines).encode())
    elif fmt == "ptb64":
        if shots % 64 != 0:
            raise ValueError(f"ptb64 needs a multiple of 64 shots, got {shots}")
        bits = _unpack(packed, num_bits)
        # Per group of 64 shots, per bit: one little-endian 64-bit word whose bit s is shot s's bit.
        groups = bits.reshape(shots // 64, 64, num_bits).transpose(0, 2, 1)
        out.write(np.packbits(groups, axis=2, bitorder="little").tobytes())
    else:
        raise ValueError(f"unknown format {fmt!r} (expected one of {', '.join(FORMATS)})")


class ShotReader:
    """Reads shot rows of one format from a binary stream, a bounded number of rows at a time.

    Every read is bounded by the record width, so a stream without line ends or an endless one never makes
    a row take more than a few times its written size. The rules are stim's (its ``m2d`` and
    ``read_shot_data_file``): ``01`` rows end in a line feed (or CR LF); ``hits`` lines list indices
    separated by commas, a repeated index cancelling; ``dets`` lines start with ``shot`` and name bits with
    the prefix letter, a repeated name counting once, blank lines skipped; ``b8`` bits past the width are
    ignored; ``b8`` and ``ptb64`` cannot hold rows of width 0.

    Raises ValueError for malformed data, naming the row.
    """

    _BLOCK = 1 << 16

    def __init__(self, stream: BinaryIO, num_bits: int, fmt: str, *, dets_prefix: str = "M"):
        if fmt not in FORMATS:
            raise ValueError(f"unknown format {fmt!r} (expected one of {', '.join(FORMATS)})")
        if num_bits == 0 and fmt in ("b8", "ptb64"):
            raise ValueError(f"Can't tell how many shots are in {fmt} data with 0 bits per shot")
        self._stream = stream
        self._num_bits = num_bits
        self._fmt = fmt
        self._prefix = dets_prefix.encode()
        self._row_bytes = (num_bits + 7) // 8
        self._rows_read = 0
        self._buffer = b""
        self._pos = 0
        self._eof = False
        self.last_line_unterminated = False
        # A text line holds each index once at most a few times over; longer lines are malformed.
        self._max_line = 64 + 16 * (num_bits + 1)

    # ---- buffered byte access ----

    def _fill(self) -> bool:
        if self._eof:
            return False
        chunk = self._stream.read(self._BLOCK)
        if not chunk:
            self._eof = True
            return False
        self._buffer = self._buffer[self._pos:] + chunk
        self._pos = 0
        return True

    def _read_exact_or_less(self, n: int) -> bytes:
        while len(self._buffer) - self._pos < n and self._fill():
            pass
        data = self._buffer[self._pos:self._pos + n]
        self._pos += len(data)
        return data

    def _read_line(self) -> bytes | None:
        """The next line without its line feed (or CR LF); None at the end. Sets last_line_unterminated when
        the data ends without a line feed."""
        while True:
            end = self._buffer.find(b"\n", self._pos)
            if end >= 0:
                line = self._buffer[self._pos:end]
                self._pos = end + 1
                self.last_line_unterminated = False
                break
            if len(self._buffer) - self._pos > self._max_line:
                self._fail(f"a {self._fmt} line is longer than {self._max_line} bytes")
            if not self._fill():
                line = self._buffer[self._pos:]
                self._pos = len(self._buffer)
                if not line:
                    return None
                self.last_line_unterminated = True
                break
        if len(line) > self._max_line:
            self._fail(f"a {self._fmt} line is longer than {self._max_line} bytes")
        if line.endswith(b"\r"):
            line = line[:-1]
        return line

    def _fail(self, why: str) -> None:
        raise ValueError(f"{self._fmt} data, shot {self._rows_read}: {why}")

    # ---- rows ----

    def read(self, max_shots: int) -> np.ndarray:
        """Up to ``max_shots`` rows (fewer only at the end of the data; ptb64 rows come in groups of 64),
        bit-packed; an array of 0 rows at the end."""
        n = self._num_bits
        if self._fmt == "b8":
            data = self._read_exact_or_less(max_shots * self._row_bytes)
            if len(data) % self._row_bytes:
                self._rows_read += len(data) // self._row_bytes
                self._fail(f"the data ended in the middle of a record ({self._row_bytes} bytes per record)")
            rows = np.frombuffer(data, dtype=np.uint8).reshape(-1, self._row_bytes).copy()
            if n % 8:
                rows[:, -1] &= (1 << (n % 8)) - 1
            self._rows_read += rows.shape[0]
            return rows
        if self._fmt == "ptb64":
            group_bytes = 8 * n
            data = self._read_exact_or_less(max(1, max_shots // 64) * group_bytes)
            if len(data) % group_bytes:
                self._rows_read += 64 * (len(data) // group_bytes)
                self._fail(f"the data ended in the middle of a group of 64 records ({group_bytes} bytes per group)")
            groups = np.frombuffer(data, dtype=np.uint8).reshape(-1, n, 8)
            bits = np.unpackbits(groups, axis=2, bitorder="little").transpose(0, 2, 1).reshape(-1, n)
            self._rows_read += bits.shape[0]
            return _pack(bits)
        rows = np.zeros((max_shots, self._row_bytes), dtype=np.uint8)
        count = 0
        while count < max_shots:
            bits = self._read_row()
            if bits is None:
                break
            if bits:
                index = np.fromiter(bits, dtype=np.int64, count=len(bits))
                np.bitwise_or.at(rows[count], index >> 3, (1 << (index & 7)).astype(np.uint8))
            count += 1
            self._rows_read += 1
        return rows[:count]

    def _read_row(self) -> list[int] | None:
        """The set bits of the next row, or None at the end of the data."""
        if self._fmt == "r8":
            return self._read_r8_row()
        if self._fmt == "dets":
            while True:
                line = self._read_line()
                if line is None:
                    return None
                if line:
                    return self._parse_dets(line)
        line = self._read_line()
        if line is None:
            return None
        if self._fmt == "01":
            return self._parse_01(line)
        return self._parse_hits(line)

    def _parse_01(self, line: bytes) -> list[int]:
        if self.last_line_unterminated or len(line) != self._num_bits:
            self._fail(f"expected {self._num_bits} characters of 0 and 1 followed by a line feed")
        row = np.frombuffer(line, dtype=np.uint8)
        if not np.isin(row, (48, 49)).all():
            bad = int(row[~np.isin(row, (48, 49))][0])
            self._fail(f"unexpected byte {bad} (expected 0 or 1)")
        return np.flatnonzero(row == 49).tolist()

    def _parse_hits(self, line: bytes) -> list[int]:
        if self.last_line_unterminated:
            self._fail("the last line has no line feed")
        if not line:
            return []
        bits: set[int] = set()
        for field in line.split(b","):
            if not field.isdigit():  # also refuses empty fields, signs and spaces
                self._fail("expected comma-separated integers terminated by a line feed")
            k = int(field)
            if k >= self._num_bits:
                self._fail(f"hit index {k} is not below the {self._num_bits} bits per shot")
            bits ^= {k}
        return sorted(bits)

    def _parse_dets(self, line: bytes) -> list[int]:
        words = line.split(b" ")
        if words[0] != b"shot":
            self._fail("a line does not start with 'shot'")
        bits: set[int] = set()
        for word in words[1:]:
            if word[:1] not in (b"M", b"D", b"L"):
                self._fail(f"unknown name {word.decode(errors='replace')!r} (expected M, D or L and an index, "
                           "separated by single spaces)")
            digits = word[1:]
            if not digits.isdigit():
                self._fail(f"unknown name {word.decode(errors='replace')!r}")
            k = int(digits)
            space = self._num_bits if word[:1] == self._prefix else 0
            if k >= space:
                self._fail(f"{word.decode()} is out of range ({space} bits named {word[:1].decode()})")
            bits.add(k)
        return sorted(bits)

    def _read_r8_row(self) -> list[int] | None:
        n = self._num_bits
        bits: list[int] = []
        position = 0
        first = True
        while True:
            byte = self._read_exact_or_less(1)
            if not byte:
                if first:
                    return None
                self._fail(f"the data ended in the middle of a record of {n} bits")
            first = False
            position += byte[0]
            if position > n:
                self._fail(f"a run goes past the end of a record of {n} bits")
            if byte[0] == 255:
                continue
            if position == n:
                return bits
            bits.append(position)
            position += 1
