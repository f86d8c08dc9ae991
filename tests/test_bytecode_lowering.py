"""Lowering properties over random circuits, checked against stim as the independent reference.

For every HIR operation the lowering localizes, the single-axis Pauli its instruction acts on, pulled back
through the Clifford instructions emitted before it, must be the operation's HIR Pauli with its sign.
The active dimension must follow the expansions and active measurements exactly.
"""

import cmath
import math

import pytest
import stim

import quarvo
import random_circuits

Op = quarvo.Opcode

FRAME_GATES = {
    Op.OP_FRAME_CNOT: "CX", Op.OP_ARRAY_CNOT: "CX",
    Op.OP_FRAME_CZ: "CZ", Op.OP_ARRAY_CZ: "CZ",
    Op.OP_FRAME_H: "H", Op.OP_ARRAY_H: "H",
    Op.OP_FRAME_S: "S", Op.OP_ARRAY_S: "S",
    Op.OP_FRAME_S_DAG: "S_DAG", Op.OP_ARRAY_S_DAG: "S_DAG",
    Op.OP_FRAME_SWAP: "SWAP", Op.OP_ARRAY_SWAP: "SWAP",
}
TWO_AXIS = {Op.OP_FRAME_CNOT, Op.OP_ARRAY_CNOT, Op.OP_FRAME_CZ, Op.OP_ARRAY_CZ, Op.OP_FRAME_SWAP, Op.OP_ARRAY_SWAP}
ARRAY_NEEDS_ACTIVE = {Op.OP_ARRAY_CNOT, Op.OP_ARRAY_CZ, Op.OP_ARRAY_SWAP, Op.OP_ARRAY_H, Op.OP_ARRAY_S,
                      Op.OP_ARRAY_S_DAG}
Z_MEASUREMENTS = {Op.OP_MEAS_DORMANT_STATIC, Op.OP_MEAS_ACTIVE_DIAGONAL, Op.OP_MEAS_ACTIVE_PARITY}
X_MEASUREMENTS = {Op.OP_MEAS_DORMANT_RANDOM, Op.OP_MEAS_ACTIVE_INTERFERE}
ACTIVE_MEASUREMENTS = {Op.OP_MEAS_ACTIVE_DIAGONAL, Op.OP_MEAS_ACTIVE_INTERFERE, Op.OP_MEAS_ACTIVE_PARITY}
PRODUCT_PHASES = {Op.OP_ARRAY_PARITY_T, Op.OP_ARRAY_PARITY_T_DAG, Op.OP_ARRAY_PAULI_T, Op.OP_ARRAY_PAULI_T_DAG}
PHASES = {Op.OP_ARRAY_T, Op.OP_ARRAY_T_DAG, Op.OP_ARRAY_ROT} | PRODUCT_PHASES
CLASSICAL = {
    Op.OP_APPLY_PAULI: quarvo.OpType.CONDITIONAL_PAULI,
    Op.OP_EXP_VAL: quarvo.OpType.EXP_VAL,
    Op.OP_NOISE: quarvo.OpType.NOISE,
    Op.OP_READOUT_NOISE: quarvo.OpType.READOUT_NOISE,
    Op.OP_DETECTOR: quarvo.OpType.DETECTOR,
    Op.OP_OBSERVABLE: quarvo.OpType.OBSERVABLE,
}



def lowering_budget(n: int) -> random_circuits.Budget:
    """Every gate family, unbounded records and noise, products up to the full width, H on every qubit first."""
    return random_circuits.Budget(num_qubits=n, num_ops=30, max_measurements=10**6, max_noise=10**6,
                                  max_product_len=n, hadamard_layer=True)


def hir_pauli(text: str, n: int) -> stim.PauliString:
    """The HIR's mask text ('+X0*Y3', '-I') as a stim Pauli string on n qubits."""
    p = stim.PauliString(n)
    if text[1:] != "I":
        for factor in text[1:].split("*"):
            p[int(factor[1:])] = factor[0]
    return -p if text[0] == "-" else p


def single_axis(n: int, axis: int, letter: str, negative: bool) -> stim.PauliString:
    p = stim.PauliString(n)
    p[axis] = letter
    return -p if negative else p


def localized_phase_sign(ins, hir_op) -> bool:
    """The sign of the localized Z, read back from the instruction the lowering chose."""
    if ins.opcode == Op.OP_ARRAY_ROT:
        d = ins.as_dict()
        w = complex(d["weight_re"], d["weight_im"])
        alpha = hir_op.as_dict()["alpha"]
        plus, minus = cmath.exp(1j * math.pi * alpha), cmath.exp(-1j * math.pi * alpha)
        assert min(abs(w - plus), abs(w - minus)) < 1e-12
        return abs(w - minus) < abs(w - plus)
    # T is emitted exactly when the localized sign equals the dagger flag.
    forward = ins.opcode in (Op.OP_ARRAY_T, Op.OP_ARRAY_PARITY_T, Op.OP_ARRAY_PAULI_T)
    return hir_op.is_dagger if forward else not hir_op.is_dagger


def phase_pauli(n: int, ins, negative: bool) -> stim.PauliString:
    """The Z, Z product (parity phases) or Pauli product the phase instruction acts on, with its sign."""
    if ins.opcode in (Op.OP_ARRAY_PAULI_T, Op.OP_ARRAY_PAULI_T_DAG):
        d = ins.as_dict()
        x, z = d["x_mask"], d["z_mask"]
        assert (x >> ins.axis_1) & 1
        p = stim.PauliString(n)
        for q in range(n):
            p[q] = "_XZY"[((x >> q) & 1) + 2 * ((z >> q) & 1)]
        return -p if negative else p
    p = single_axis(n, ins.axis_1, "Z", negative)
    if ins.opcode in (Op.OP_ARRAY_PARITY_T, Op.OP_ARRAY_PARITY_T_DAG):
        mask = ins.as_dict()["mask"]
        assert mask and not (mask >> ins.axis_1) & 1
        for q in range(n):
            if (mask >> q) & 1:
                p[q] = "Z"
    return p


def check_program(text: str, parity_phases: bool = True):
    hir = quarvo.trace(quarvo.parse(text))
    program = quarvo.lower(hir, parity_phases=parity_phases)
    n = hir.num_qubits
    ops = list(hir)
    frame = stim.Tableau(n)  # HIR coordinates -> VM axes, rebuilt from the instructions alone
    history = program.active_k_history
    assert len(history) == len(program)
    k = 0
    peak = 0
    next_op = 0
    for i, ins in enumerate(program):
        op = ins.opcode
        assert history[i] == k, (i, str(ins))
        if op in ARRAY_NEEDS_ACTIVE:
            assert ins.axis_1 < k, str(ins)
            if op in TWO_AXIS:
                assert ins.axis_2 < k, str(ins)
        if op == Op.OP_FRAME_CNOT:
            assert ins.axis_1 >= k, f"frame CNOT with an active control: {ins}"
        if op == Op.OP_FRAME_SWAP:
            assert ins.axis_1 >= k or ins.axis_2 >= k, str(ins)

        if op in PHASES or op in Z_MEASUREMENTS or op in X_MEASUREMENTS:
            while ops[next_op].op_type not in (quarvo.OpType.T_GATE, quarvo.OpType.PHASE_ROTATION,
                                               quarvo.OpType.MEASURE):
                next_op += 1
            hop = ops[next_op]
            next_op += 1
            expected = hir_pauli(hop.pauli_string, n)
            if op in PHASES:
                assert hop.op_type in (quarvo.OpType.T_GATE, quarvo.OpType.PHASE_ROTATION)
                local = phase_pauli(n, ins, localized_phase_sign(ins, hop))
                if ins.opcode in PRODUCT_PHASES:
                    assert ins.axis_1 < k and all(v < (1 << k) for v in ins.as_dict().values()
                                                  if isinstance(v, int)), str(ins)
            elif ins.flags & 4:  # FLAG_IDENTITY
                assert op == Op.OP_MEAS_DORMANT_STATIC and ins.axis_1 == 0
                local = stim.PauliString(n) * (-1 if ins.flags & 1 else 1)
            elif op == Op.OP_MEAS_ACTIVE_PARITY:
                # The Z product of the pivot and the mask's axes; the instruction then fans it onto the pivot
                # and swaps that to the top axis, which it retires.
                mask = ins.as_dict()["mask"]
                local = single_axis(n, ins.axis_1, "Z", bool(ins.flags & 1))
                for q in range(n):
                    if (mask >> q) & 1:
                        local[q] = "Z"
                assert mask and mask < (1 << k) and not (mask >> ins.axis_1) & 1, str(ins)
            else:
                letter = "Z" if op in Z_MEASUREMENTS else "X"
                local = single_axis(n, ins.axis_1, letter, bool(ins.flags & 1))
            assert frame.inverse()(local) == expected, (i, str(ins), hop.pauli_string)
            if op == Op.OP_MEAS_ACTIVE_PARITY:
                for q in range(n):
                    if (ins.as_dict()["mask"] >> q) & 1:
                        frame.append(stim.Tableau.from_named_gate("CX"), [q, ins.axis_1])
                if ins.axis_1 != ins.axis_2:
                    frame.append(stim.Tableau.from_named_gate("SWAP"), [ins.axis_1, ins.axis_2])
                assert ins.axis_2 == k - 1, f"active measurement below the top axis: {ins}"
                k -= 1
            elif op in ACTIVE_MEASUREMENTS:
                assert ins.axis_1 == k - 1, f"active measurement below the top axis: {ins}"
                k -= 1
            if op in X_MEASUREMENTS:
                frame.append(stim.Tableau.from_named_gate("H"), [ins.axis_1])
        elif op in CLASSICAL:
            while ops[next_op].op_type != CLASSICAL[op]:
                assert ops[next_op].op_type in (quarvo.OpType.T_GATE, quarvo.OpType.PHASE_ROTATION)
                next_op += 1
            next_op += 1
        elif op == Op.OP_EXPAND:
            assert ins.axis_1 == k
            k += 1
            peak = max(peak, k)
        elif op in FRAME_GATES:
            targets = [ins.axis_1, ins.axis_2] if op in TWO_AXIS else [ins.axis_1]
            frame.append(stim.Tableau.from_named_gate(FRAME_GATES[op]), targets)
        else:
            raise AssertionError(f"unexpected opcode from the lowering: {ins}")
        assert 0 <= k <= program.peak_rank
    assert peak == program.peak_rank
    assert all(o.op_type in (quarvo.OpType.T_GATE, quarvo.OpType.PHASE_ROTATION) for o in ops[next_op:])


@pytest.mark.parametrize("parity_phases", [True, False])
@pytest.mark.parametrize("seed", range(40))
def test_random_programs_localize_exactly(seed, parity_phases):
    check_program(random_circuits.random_circuit(seed, lowering_budget(2 + seed % 4)), parity_phases)


CASES = [
    "H 0\nT 0\nM 0",
    "T 0\nX 0\nT 0\nR_X(0.3) 0\nMY !0\nR_Y(-0.7) 0\nM 0",
    "H 0 1 2\nT 0 1 2\nCX 0 1\nCZ 1 2\nT 1\nMX 0\nMY 1\nM 2",
    "H 0\nT 0\nH 0\nMX 0\nT 0",
    "MPAD 1 0\nM !0\nMPP X0*Z1\nMXX !0 1",
    "S 0\nH 0\nT_DAG 0\nR_PAULI(0.3) X0*Y1*Z2\nEXP_VAL Y0*Y2\nMPP X0*X1*X2",
    "H 0 1 2 3 4\nT 0 1 2 3 4\nM 4 3 2 1 0",
    # T on Z products of active axes (parity phases), with a dormant factor folded by a frame CNOT.
    "H 0 1 2 3 4\nT 0 1 2 3 4\nCX 0 4 1 4 2 4\nT 4\nCX 3 4 5 4\nT_DAG 4\nMX 0 1 2 3 4",
]


def test_products_of_active_axes_lower_to_one_parity_phase():
    text = CASES[-1]
    on = [ins.opcode for ins in quarvo.lower(quarvo.trace(quarvo.parse(text)))]
    off = [ins.opcode for ins in quarvo.lower(quarvo.trace(quarvo.parse(text)), parity_phases=False)]
    assert on.count(Op.OP_ARRAY_PARITY_T_DAG) + on.count(Op.OP_ARRAY_PARITY_T) == 2
    assert Op.OP_ARRAY_CNOT not in on[:on.index(Op.OP_ARRAY_PARITY_T_DAG)]  # the CNOTs left belong to MX
    assert Op.OP_FRAME_CNOT in on  # the dormant factor
    assert Op.OP_ARRAY_PARITY_T not in off and Op.OP_ARRAY_CNOT in off


@pytest.mark.parametrize("text", CASES)
def test_fixed_programs_localize_exactly(text):
    check_program(text)
