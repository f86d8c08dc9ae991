"""Dense reference unitaries of every unitary gate of quarvo's circuit language, for tests.

Independent of quarvo: Clifford matrices come from the stim package's gate data (with the phase stim
gives them, e.g. S = diag(1, i)), everything else from its definition. Conventions:

- Little endian: bit j of a matrix index is the gate's j-th target (for embedded matrices, qubit q is
  bit q of the state index).
- Angles are in half-turns: R_P(a) = exp(-i (pi/2) a P); T = diag(1, e^(i pi/4)).
- U3(theta, phi, lam) is the textbook U3 with each angle multiplied by pi:
  [[cos(pi theta/2), -e^(i pi lam) sin(pi theta/2)], [e^(i pi phi) sin(pi theta/2), e^(i pi (phi+lam)) cos(pi theta/2)]].

Main entry points: `gate_unitary(name, args)`, `embed(u, qubits, n)`, `circuit_unitary(gates, n)`,
`pauli_matrix(letters)` and `signed_pauli_matrix(text, n)` (for texts such as "-X0*Y3").
"""

from __future__ import annotations

import functools
import math
import re
from collections.abc import Iterable, Sequence

import numpy as np
import stim

CLIFFORD_1Q = ("H", "S", "S_DAG", "X", "Y", "Z", "SQRT_X", "SQRT_X_DAG", "SQRT_Y", "SQRT_Y_DAG", "H_XY", "H_YZ",
               "H_NXY", "H_NXZ", "H_NYZ", "C_XYZ", "C_ZYX", "C_NXYZ", "C_NZYX", "C_XNYZ", "C_XYNZ", "C_ZNYX",
               "C_ZYNX")
CLIFFORD_2Q = ("CX", "CY", "CZ", "SWAP", "ISWAP", "ISWAP_DAG", "SQRT_XX", "SQRT_XX_DAG", "SQRT_YY", "SQRT_YY_DAG",
               "SQRT_ZZ", "SQRT_ZZ_DAG", "CXSWAP", "CZSWAP", "SWAPCX", "XCX", "XCY", "XCZ", "YCX", "YCY", "YCZ")
ROTATIONS_1Q = ("R_X", "R_Y", "R_Z")
ROTATIONS_2Q = ("R_XX", "R_YY", "R_ZZ")

_PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}


def pauli_matrix(letters: str) -> np.ndarray:
    """Tensor product of Pauli letters ("I", "X", "Y", "Z"); letters[j] acts on bit j."""
    out = np.eye(1, dtype=complex)
    for letter in letters:
        out = np.kron(_PAULI[letter], out)
    return out


def _snap(x: np.ndarray) -> np.ndarray:
    """Rounds stim's single-precision Clifford entries to the exact values they stand for."""
    exact = np.array([0.0, 0.5, 1 / math.sqrt(2), 1.0])
    nearest = exact[np.argmin(np.abs(exact[None, :] - np.abs(x)[..., None]), axis=-1)]
    assert np.all(np.abs(nearest - np.abs(x)) < 1e-6), "not a Clifford entry"
    return np.sign(x) * nearest


@functools.lru_cache(maxsize=None)
def clifford_unitary(name: str) -> np.ndarray:
    """Unitary of a named Clifford gate from stim's gate data, exact phase included (read-only)."""
    m = np.asarray(stim.gate_data(name).unitary_matrix, dtype=complex)
    out = _snap(m.real) + 1j * _snap(m.imag)
    out.setflags(write=False)
    return out


def rotation(letters: str, alpha: float) -> np.ndarray:
    """exp(-i (pi/2) alpha P) for the Pauli word `letters` (letters[j] on bit j)."""
    half = math.pi / 2 * alpha
    p = pauli_matrix(letters)
    return math.cos(half) * np.eye(len(p)) - 1j * math.sin(half) * p


def u3(theta: float, phi: float, lam: float) -> np.ndarray:
    """U3 with angles in half-turns (see the module docstring)."""
    c, s = math.cos(math.pi * theta / 2), math.sin(math.pi * theta / 2)
    return np.array([[c, -np.exp(1j * math.pi * lam) * s],
                     [np.exp(1j * math.pi * phi) * s, np.exp(1j * math.pi * (phi + lam)) * c]])


def gate_unitary(name: str, args: Sequence[float] = (), paulis: str = "") -> np.ndarray:
    """Unitary of one application of a unitary gate on its own targets.

    `args` are the gate's parenthesised arguments; `paulis` is the Pauli word of an R_PAULI product
    (one letter per target, in target order).
    """
    if name in CLIFFORD_1Q or name in CLIFFORD_2Q:
        return clifford_unitary(name)
    if name == "T":
        return np.diag([1, np.exp(1j * math.pi / 4)])
    if name == "T_DAG":
        return np.diag([1, np.exp(-1j * math.pi / 4)])
    if name in ROTATIONS_1Q:
        return rotation(name[-1], args[0])
    if name in ROTATIONS_2Q:
        return rotation(name[-2:], args[0])
    if name == "R_PAULI":
        return rotation(paulis, args[0])
    if name == "U3":
        return u3(*args[:3])
    raise KeyError(f"no reference unitary for {name}")


def embed(u: np.ndarray, qubits: Sequence[int], n: int) -> np.ndarray:
    """The 2^n x 2^n matrix of `u` acting on `qubits` (bit j of u's index is qubit qubits[j])."""
    dim = 1 << n
    target_mask = sum(1 << q for q in qubits)
    full = np.zeros((dim, dim), dtype=complex)
    for col in range(dim):
        local_col = sum(((col >> q) & 1) << j for j, q in enumerate(qubits))
        rest = col & ~target_mask
        for local_row in range(len(u)):
            if u[local_row, local_col] != 0:
                row = rest | sum(((local_row >> j) & 1) << q for j, q in enumerate(qubits))
                full[row, col] = u[local_row, local_col]
    return full


def circuit_unitary(gates: Iterable[tuple], n: int) -> np.ndarray:
    """Product of (name, qubits, args[, paulis]) gates applied in order (first gate rightmost)."""
    out = np.eye(1 << n, dtype=complex)
    for gate in gates:
        name, qubits, args = gate[:3]
        paulis = gate[3] if len(gate) > 3 else ""
        out = embed(gate_unitary(name, args, paulis), list(qubits), n) @ out
    return out


_FACTOR = re.compile(r"([XYZ])(\d+)")


def signed_pauli_matrix(text: str, n: int) -> np.ndarray:
    """Matrix of a signed Pauli product written like "+X0*Y3*Z5", "-I" or "+I", over n qubits."""
    sign = -1.0 if text[0] == "-" else 1.0
    out = np.eye(1 << n, dtype=complex)
    body = text[1:]
    if body != "I":
        for factor in body.split("*"):
            letter, q = _FACTOR.fullmatch(factor).groups()
            out = embed(_PAULI[letter], [int(q)], n) @ out
    return sign * out
