"""Dense reference for small circuits, independent of quarvo: gate unitaries and an exact simulator.

Gate unitaries: Clifford matrices come from the stim package's gate data (with the phase stim gives them,
e.g. S = diag(1, i)), everything else from its definition. Conventions:

- Little endian: bit j of a matrix index is the gate's j-th target (for embedded matrices, qubit q is
  bit q of the state index).
- Angles are in half-turns: R_P(a) = exp(-i (pi/2) a P); T = diag(1, e^(i pi/4)).
- U3(theta, phi, lam) is the textbook U3 with each angle multiplied by pi:
  [[cos(pi theta/2), -e^(i pi lam) sin(pi theta/2)], [e^(i pi phi) sin(pi theta/2), e^(i pi (phi+lam)) cos(pi theta/2)]].
- SPP P = exp(-i (pi/4) P) = R_P(1/2) and SPP_DAG P = R_P(-1/2); an inverted term ('!') negates P.

The simulator reads flat circuit text (one instruction per line, no REPEAT blocks) with its own small
parser, keeps a full statevector per branch, and enumerates every branch of every measurement, noise
channel and readout flip, so it returns the exact distribution of (measurements, detectors, observables)
and the exact mean of every EXP_VAL probe. Intended for circuits of up to ~8 qubits and a few dozen
branching points.

Main entry points: `gate_unitary(name, args)`, `embed(u, qubits, n)`, `circuit_unitary(gates, n)`,
`text_unitary(text, n)`, `pauli_matrix(letters)`, `signed_pauli_matrix(text, n)` (for texts such as
"-X0*Y3"), `parse_flat(text)` and `exact_distribution(text)`.
"""

from __future__ import annotations

import collections
import dataclasses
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

    `args` are the gate's parenthesised arguments; `paulis` is the Pauli word of an R_PAULI or SPP product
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
    if name in ("SPP", "SPP_DAG"):
        return rotation(paulis, 0.5 if name == "SPP" else -0.5)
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


TWO_QUBIT_PAULI_ORDER = ["IX", "IY", "IZ", "XI", "XX", "XY", "XZ", "YI", "YX", "YY", "YZ", "ZI", "ZX", "ZY", "ZZ"]

ALIASES = {"CNOT": "CX", "ZCX": "CX", "ZCY": "CY", "ZCZ": "CZ", "H_XZ": "H", "SQRT_Z": "S", "SQRT_Z_DAG": "S_DAG",
           "MZ": "M", "MRZ": "MR", "RZ": "R", "RXX": "R_XX", "RYY": "R_YY", "RZZ": "R_ZZ", "SWAPCZ": "CZSWAP",
           "U": "U3"}


def pauli_product_matrix(terms: list[tuple[str, int]], n: int) -> np.ndarray:
    return embed(pauli_matrix("".join(letter for letter, _ in terms)), [q for _, q in terms], n)


@dataclasses.dataclass
class SignedProduct:
    """An SPP target: Pauli terms and whether the product is negated (an odd number of '!' terms)."""
    terms: list
    negated: bool


@dataclasses.dataclass
class Instruction:
    name: str
    args: list[float]
    targets: list  # ints, ("rec", absolute index, inverted), ("inv", q), Pauli products [(letter, q), ...]
    #                or SignedProduct (SPP)


def parse_flat(text: str) -> list[Instruction]:
    """Minimal parser for flat circuit text; rec[-k] is resolved to an absolute record index."""
    out = []
    num_records = 0
    for raw in text.splitlines():
        line = raw.split("#")[0].strip()
        if not line:
            continue
        args: list[float] = []
        if "(" in line:
            head, rest = line.split("(", 1)
            arg_text, tail = rest.split(")", 1)
            args = [float(a) for a in arg_text.split(",") if a.strip()]
            name, target_text = head.strip(), tail
        else:
            parts = line.split(None, 1)
            name, target_text = parts[0], parts[1] if len(parts) > 1 else ""
        name = ALIASES.get(name, name)
        targets: list = []
        for token in target_text.split():
            if name in ("MPP", "R_PAULI", "EXP_VAL", "SPP", "SPP_DAG"):
                terms = []
                negated = False
                spaced = token.replace("*", " ").replace("!", " !")
                for term in spaced.replace("X", " X").replace("Y", " Y").replace("Z", " Z").split():
                    if term == "!":
                        negated = not negated
                    else:
                        terms.append((term[0], int(term[1:])))
                targets.append(SignedProduct(terms, negated) if name.startswith("SPP") else terms)
            elif token.lstrip("!").startswith("rec["):
                offset = int(token.lstrip("!")[4:-1])
                targets.append(("rec", num_records + offset, token.startswith("!")))
            elif token.startswith("!"):
                targets.append(("inv", int(token[1:])))
            else:
                targets.append(int(token))
        if name in ("M", "MX", "MY", "MR", "MRX", "MRY", "MPAD", "MPP"):
            num_records += len(targets)
        elif name in ("MXX", "MYY", "MZZ"):
            num_records += len(targets) // 2
        out.append(Instruction(name, args, targets))
    return out


def qubit_of(t) -> int:
    return t[1] if isinstance(t, tuple) else t


def is_inverted(t) -> bool:
    return isinstance(t, tuple) and t[0] == "inv"


def num_qubits_of(instructions: list[Instruction]) -> int:
    n = 0
    for ins in instructions:
        if ins.name in ("DETECTOR", "OBSERVABLE_INCLUDE", "MPAD", "TICK"):
            continue
        for t in ins.targets:
            if isinstance(t, SignedProduct):
                t = t.terms
            if isinstance(t, list):
                n = max(n, 1 + max(q for _, q in t))
            elif not (isinstance(t, tuple) and t[0] == "rec"):
                n = max(n, 1 + qubit_of(t))
    return n


@dataclasses.dataclass
class Branch:
    prob: float
    state: np.ndarray
    records: tuple = ()
    detectors: tuple = ()
    observables: dict = dataclasses.field(default_factory=dict)
    exp_vals: tuple = ()


@dataclasses.dataclass
class Distribution:
    """Exact outcome distribution: keys are (measurements, detectors, observables) tuples of bits."""
    probs: dict
    exp_val_means: list
    num_measurements: int
    num_detectors: int
    num_observables: int


def _measure(branches, observable: np.ndarray, flip: bool, record: bool = True, correction=None):
    """Projects every branch on the two eigenspaces of a Hermitian involution; outcome 1 is eigenvalue -1."""
    out = []
    dim = observable.shape[0]
    for b in branches:
        for bit in (0, 1):
            proj = (np.eye(dim) + (1 - 2 * bit) * observable) / 2
            v = proj @ b.state
            p = float(np.vdot(v, v).real)
            if p < 1e-14:
                continue
            v = v / math.sqrt(p)
            if correction is not None and bit:
                v = correction @ v
            recs = b.records + ((bit ^ flip,) if record else ())
            out.append(dataclasses.replace(b, prob=b.prob * p, state=v, records=recs))
    return out


def _noise(branches, channels: list[tuple[np.ndarray, float]]):
    out = []
    total = sum(p for _, p in channels)
    for b in branches:
        if 1 - total > 0:
            out.append(dataclasses.replace(b, prob=b.prob * (1 - total)))
        for op, p in channels:
            if p > 0:
                out.append(dataclasses.replace(b, prob=b.prob * p, state=op @ b.state))
    return out


def _flip_record(branches, index: int, p: float):
    out = []
    for b in branches:
        if p < 1:
            out.append(dataclasses.replace(b, prob=b.prob * (1 - p)))
        if p > 0:
            recs = list(b.records)
            recs[index] ^= 1
            out.append(dataclasses.replace(b, prob=b.prob * p, records=tuple(recs)))
    return out


def _merge(branches):
    """Merges branches whose classical data and state agree, to keep enumeration small."""
    groups: dict = {}
    for b in branches:
        key = (b.records, b.detectors, tuple(sorted(b.observables.items())), b.exp_vals,
               np.round(b.state, 10).tobytes())
        if key in groups:
            groups[key].prob += b.prob
        else:
            groups[key] = dataclasses.replace(b)
    return [b for b in groups.values() if b.prob > 1e-15]


def is_feedback(ins: Instruction) -> bool:
    """CX, CY or CZ controlled by a measurement record."""
    return ins.name in ("CX", "CY", "CZ") and bool(ins.targets) and isinstance(ins.targets[0], tuple) and ins.targets[0][0] == "rec"


def instruction_unitaries(ins: Instruction, n: int) -> list[np.ndarray] | None:
    """The 2^n x 2^n unitaries a unitary instruction applies, in order; None for every other instruction."""
    name, args, targets = ins.name, ins.args, ins.targets
    if name in CLIFFORD_1Q or name in ("T", "T_DAG") or name in ROTATIONS_1Q or name == "U3":
        return [embed(gate_unitary(name, args), [qubit_of(t)], n) for t in targets]
    if (name in CLIFFORD_2Q and not is_feedback(ins)) or name in ROTATIONS_2Q:
        return [embed(gate_unitary(name, args), [qubit_of(targets[k]), qubit_of(targets[k + 1])], n)
                for k in range(0, len(targets), 2)]
    if name == "R_PAULI":
        letters = "".join(letter for letter, _ in targets[0])
        return [embed(gate_unitary("R_PAULI", args, letters), [q for _, q in targets[0]], n)]
    if name in ("SPP", "SPP_DAG"):
        out = []
        for product in targets:
            letters = "".join(letter for letter, _ in product.terms)
            u = gate_unitary("SPP_DAG" if (name == "SPP_DAG") != product.negated else "SPP", (), letters)
            out.append(embed(u, [q for _, q in product.terms], n))
        return out
    return None


def text_unitary(text: str, n: int) -> np.ndarray:
    """Product of the unitary instructions of flat circuit text (first instruction rightmost)."""
    out = np.eye(1 << n, dtype=complex)
    for ins in parse_flat(text):
        for u in instruction_unitaries(ins, n) or ():
            out = u @ out
    return out


def exact_distribution(text: str, num_qubits: int | None = None) -> Distribution:
    """Runs every branch of `text` and returns the exact distribution of its records."""
    instructions = parse_flat(text)
    n = max(num_qubits or 0, num_qubits_of(instructions), 1)
    state = np.zeros(1 << n, dtype=complex)
    state[0] = 1
    branches = [Branch(1.0, state)]
    num_obs = 0
    num_det = 0
    x_of = lambda q: embed(pauli_matrix("X"), [q], n)  # noqa: E731
    z_of = lambda q: embed(pauli_matrix("Z"), [q], n)  # noqa: E731
    y_of = lambda q: embed(pauli_matrix("Y"), [q], n)  # noqa: E731
    basis = {"": z_of, "X": x_of, "Y": y_of, "Z": z_of}
    for ins in instructions:
        name, args, targets = ins.name, ins.args, ins.targets
        p = args[0] if args else 0.0
        unitaries = instruction_unitaries(ins, n)
        if unitaries is not None:
            for u in unitaries:
                branches = [dataclasses.replace(b, state=u @ b.state) for b in branches]
        elif name in ("CX", "CZ") and targets and isinstance(targets[0], tuple) and targets[0][0] == "rec":
            for k in range(0, len(targets), 2):
                rec, q = targets[k], qubit_of(targets[k + 1])
                op = x_of(q) if name == "CX" else z_of(q)
                branches = [dataclasses.replace(b, state=op @ b.state) if b.records[rec[1]] ^ rec[2] else b
                            for b in branches]
        elif name in ("M", "MX", "MY"):
            for t in targets:
                q = qubit_of(t)
                branches = _measure(branches, basis[name[1:]](q), is_inverted(t))
                if p > 0:
                    branches = _flip_record(branches, len(branches[0].records) - 1, p)
        elif name in ("MR", "MRX", "MRY"):
            for t in targets:
                q = qubit_of(t)
                correction = x_of(q) if name == "MR" else z_of(q)
                branches = _measure(branches, basis[name[2:]](q), is_inverted(t), correction=correction)
                if p > 0:
                    branches = _flip_record(branches, len(branches[0].records) - 1, p)
        elif name in ("R", "RX", "RY"):
            for t in targets:
                q = qubit_of(t)
                correction = x_of(q) if name == "R" else z_of(q)
                branches = _measure(branches, basis[name[1:]](q), False, record=False, correction=correction)
        elif name in ("MXX", "MYY", "MZZ"):
            for k in range(0, len(targets), 2):
                a, b_ = targets[k], targets[k + 1]
                op = pauli_product_matrix([(name[1], qubit_of(a)), (name[1], qubit_of(b_))], n)
                branches = _measure(branches, op, is_inverted(a) ^ is_inverted(b_))
                if p > 0:
                    branches = _flip_record(branches, len(branches[0].records) - 1, p)
        elif name == "MPP":
            for product in targets:
                branches = _measure(branches, pauli_product_matrix(product, n), False)
                if p > 0:
                    branches = _flip_record(branches, len(branches[0].records) - 1, p)
        elif name == "MPAD":
            for t in targets:
                bit = qubit_of(t) ^ is_inverted(t)
                branches = [dataclasses.replace(b, records=b.records + (bit,)) for b in branches]
        elif name in ("X_ERROR", "Y_ERROR", "Z_ERROR"):
            for t in targets:
                op = embed(pauli_matrix(name[0]), [qubit_of(t)], n)
                branches = _noise(branches, [(op, p)])
        elif name in ("DEPOLARIZE1", "PAULI_CHANNEL_1"):
            probs = [p / 3] * 3 if name == "DEPOLARIZE1" else args[:3]
            for t in targets:
                q = qubit_of(t)
                branches = _noise(branches, [(embed(pauli_matrix(l), [q], n), pr) for l, pr in zip("XYZ", probs)])
        elif name in ("DEPOLARIZE2", "PAULI_CHANNEL_2"):
            probs = [p / 15] * 15 if name == "DEPOLARIZE2" else args[:15]
            for k in range(0, len(targets), 2):
                a, b_ = qubit_of(targets[k]), qubit_of(targets[k + 1])
                chans = [(embed(pauli_matrix(l), [a, b_], n), pr) for l, pr in zip(TWO_QUBIT_PAULI_ORDER, probs)]
                branches = _noise(branches, chans)
        elif name == "READOUT_NOISE":
            for t in targets:
                branches = _flip_record(branches, qubit_of(t), p)
        elif name == "DETECTOR":
            num_det += 1
            branches = [dataclasses.replace(b, detectors=b.detectors + (
                sum(b.records[r[1]] for r in targets) % 2,)) for b in branches]
        elif name == "OBSERVABLE_INCLUDE":
            index = int(p)
            num_obs = max(num_obs, index + 1)
            new = []
            for b in branches:
                obs = dict(b.observables)
                obs[index] = obs.get(index, 0) ^ (sum(b.records[r[1]] for r in targets) % 2)
                new.append(dataclasses.replace(b, observables=obs))
            branches = new
        elif name == "EXP_VAL":
            for product in targets:
                op = pauli_product_matrix(product, n)
                branches = [dataclasses.replace(b, exp_vals=b.exp_vals + (float(np.vdot(b.state, op @ b.state).real),))
                            for b in branches]
        elif name in ("TICK", "I", "II", "I_ERROR", "II_ERROR", "QUBIT_COORDS", "SHIFT_COORDS"):
            pass
        else:
            raise ValueError(f"reference simulator does not know {name}")
        branches = _merge(branches)

    probs: dict = collections.defaultdict(float)
    num_meas = len(branches[0].records) if branches else 0
    num_exp = len(branches[0].exp_vals) if branches else 0
    means = [0.0] * num_exp
    for b in branches:
        obs = tuple(b.observables.get(i, 0) for i in range(num_obs))
        probs[(b.records, b.detectors, obs)] += b.prob
        for i, v in enumerate(b.exp_vals):
            means[i] += b.prob * v
    return Distribution(dict(probs), means, num_meas, num_det, num_obs)


def marginal(dist: Distribution, part: str) -> dict:
    """Distribution of one part: 'measurements', 'detectors' or 'observables'."""
    index = {"measurements": 0, "detectors": 1, "observables": 2}[part]
    out: dict = collections.defaultdict(float)
    for key, p in dist.probs.items():
        out[key[index]] += p
    return dict(out)
