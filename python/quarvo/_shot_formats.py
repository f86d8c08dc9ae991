"""Writers of stim's shot data formats (01, b8, r8, hits, dets, ptb64), byte for byte as stim writes them.

Input is always bit-packed rows in stim's b8 layout (uint8, shape (shots, ceil(num_bits / 8))), which is
what ``sample(..., bit_packed=True)`` returns.
"""

from __future__ import annotations

from typing import BinaryIO

import numpy as np

__all__ = ["FORMATS", "write_shots"]

FORMATS = ("01", "b8", "r8", "hits", "dets", "ptb64")


def _unpack(packed: np.ndarray, num_bits: int) -> np.ndarray:
    return np.unpackbits(packed, axis=1, count=num_bits, bitorder="little").astype(bool, copy=False)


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


def _dets_names(num_bits: int, prefix: str, num_detectors: int | None) -> list[str]:
    if num_detectors is None:
        return [f"{prefix}{k}" for k in range(num_bits)]
    return [f"D{k}" for k in range(num_detectors)] + [f"L{k}" for k in range(num_bits - num_detectors)]


def write_shots(out: BinaryIO, packed: np.ndarray, num_bits: int, fmt: str, *, dets_prefix: str = "M",
                num_detectors: int | None = None) -> None:
    """Write bit-packed shot rows to ``out`` in format ``fmt``.

    Args:
        out: a binary file.
        packed: uint8 rows in the b8 layout, shape (shots, ceil(num_bits / 8)).
        num_bits: bits per shot.
        fmt: one of FORMATS. ptb64 needs a multiple of 64 shots.
        dets_prefix: letter of the ``dets`` format's bit names ("M", "D" or "L").
        num_detectors: for ``dets`` rows holding detectors followed by observables: the bits from this
            index on are named L0, L1, ...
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
        names = _dets_names(num_bits, dets_prefix, num_detectors)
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
