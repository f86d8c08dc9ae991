"""The Heisenberg-IR surface: OpType, HeisenbergOp views, HirModule and trace."""

import gc
import math

import pytest

import quarvo


def hir(text):
    return quarvo.trace(quarvo.parse(text))


def test_op_type_members():
    names = ["T_GATE", "MEASURE", "CONDITIONAL_PAULI", "NOISE", "READOUT_NOISE", "PHASE_ROTATION", "DETECTOR",
             "OBSERVABLE", "EXP_VAL"]
    assert [(m.name, m.value) for m in quarvo.OpType] == [(n, k) for k, n in enumerate(names)]
    assert quarvo.OpType.__doc__ == "Heisenberg IR operation types"


def test_docstrings():
    assert quarvo.HeisenbergOp.__doc__ == "A single abstract operation in the Heisenberg IR"
    assert quarvo.HirModule.__doc__ == "Heisenberg Intermediate Representation"
    assert "Trace a parsed circuit through the Clifford front-end to produce the Heisenberg IR." in (
        quarvo.trace.__doc__.splitlines())
    assert quarvo.HirModule.source_map.__doc__ == "Source line mapping parallel to ops (list of list of uint32)."
    assert quarvo.HirModule.__len__.__doc__.splitlines()[-1] == "Return the number of HIR operations."


def test_repr_and_str():
    assert repr(hir("H 0\nT 0")) == "HirModule(1 ops, 1 T-gates, 1 qubits)"
    assert str(hir("H 0\nT 0\nM 0")) == "0: T +X0\n1: MEASURE +X0 -> rec[0]\n"
    assert str(hir("TICK")) == ""
    assert repr(hir("H 0\nT 0")[0]) == "<HeisenbergOp: T +X0>"


# Each case: circuit, expected str() of every operation.
OP_TEXT_CASES = [
    ("X 0\nT_DAG 0", ["T_DAG -Z0"]),
    ("H 0\nS 0\nH 0\nT 0", ["T +Y0"]),
    ("R_Z(0.5) 0", ["PHASE_ROTATION +Z0 alpha=0.5"]),
    ("U3(1, 0.5, 0.25) 0", ["PHASE_ROTATION +Z0 alpha=0.25", "PHASE_ROTATION +Y0 alpha=1",
                            "PHASE_ROTATION +Z0 alpha=0.5"]),
    ("M 0\nCX rec[-1] 1", ["MEASURE +Z0 -> rec[0]", "IF rec[0] THEN +X1"]),
    ("R 0", ["MEASURE +Z0 -> rec[0] (hidden)", "IF rec[0] THEN +X0"]),
    ("MR !0", ["MEASURE +Z0 -> rec[0]", "IF rec[0] THEN +X0", "READOUT_NOISE entry=0"]),
    ("M !0", ["MEASURE -Z0 -> rec[0]"]),
    ("DEPOLARIZE1(0.3) 0\nPAULI_CHANNEL_1(0, 0, 0) 1", ["NOISE site=0", "NOISE site=1"]),
    ("M 0 1\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(4) rec[-2]",
     ["MEASURE +Z0 -> rec[0]", "MEASURE +Z1 -> rec[1]", "DETECTOR target_list=0", "OBSERVABLE index=4 target_list=0"]),
    ("H 1\nEXP_VAL X0*Z1", ["EXP_VAL +X0*X1 -> exp[0]"]),
    ("H 70\nCX 70 3\nT 3", ["T +Z3*X70"]),
]


@pytest.mark.parametrize("text,ops", OP_TEXT_CASES)
def test_operation_texts(text, ops):
    h = hir(text)
    assert [str(op) for op in h] == ops
    assert len(h) == h.num_ops == len(ops)
    assert str(h) == "".join(f"{i}: {s}\n" for i, s in enumerate(ops))


def test_counters_and_source_map():
    h = hir("T 0\nT_DAG 1\nM 0 1\nREPEAT 2 {\nR 2\n}\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(2) rec[-1]\nEXP_VAL Z0 Z1")
    assert (h.num_qubits, h.num_measurements, h.num_detectors, h.num_observables, h.num_exp_vals) == (3, 2, 1, 3, 2)
    assert h.num_t_gates == 2
    assert h.source_map == [[1], [2], [3], [3], [5], [5], [5], [5], [7], [8], [9], [9]]
    h.source_map.append([99])  # a copy
    assert len(h.source_map) == len(h)


def test_view_properties_and_dicts():
    h = hir("X 0\nT_DAG 0\nR 1\nR_X(0.125) 0\nX_ERROR(0.1) 0\nM(0.2) 0\nDETECTOR rec[-1]\n"
            "OBSERVABLE_INCLUDE(3) rec[-1]\nEXP_VAL Y1\nCZ rec[-1] 1")
    common = ["op_type", "pauli_string", "is_dagger", "is_hidden", "sign"]
    expected = [
        ("T_GATE", "-Z0", True, False, True, {}),
        ("MEASURE", "+Z1", False, True, False, {"meas_record_idx": 1}),
        ("CONDITIONAL_PAULI", "+X1", False, False, False, {"controlling_meas": 1}),
        ("PHASE_ROTATION", "+X0", False, False, False, {"alpha": 0.125}),
        ("NOISE", "+I", False, False, False, {"noise_site_idx": 0}),
        ("MEASURE", "-Z0", False, False, True, {"meas_record_idx": 0}),
        ("READOUT_NOISE", "+I", False, False, False, {"readout_noise_idx": 0}),
        ("DETECTOR", "+I", False, False, False, {"detector_idx": 0}),
        ("OBSERVABLE", "+I", False, False, False, {"observable_idx": 3, "observable_target_list_idx": 0}),
        ("EXP_VAL", "+Y1", False, False, False, {"exp_val_idx": 0}),
        ("CONDITIONAL_PAULI", "+Z1", False, False, False, {"controlling_meas": 0}),
    ]
    assert len(h) == len(expected)
    for op, (kind, pauli, dagger, hidden, sign, extra) in zip(h, expected):
        assert op.op_type == getattr(quarvo.OpType, kind)
        assert (op.pauli_string, op.is_dagger, op.is_hidden, op.sign) == (pauli, dagger, hidden, sign)
        d = op.as_dict()
        assert list(d) == common + list(extra)
        assert d == dict(zip(common, [kind, pauli, dagger, hidden, sign]), **extra)
    module_dict = h.as_dict()
    assert list(module_dict) == ["num_qubits", "num_measurements", "num_detectors", "num_observables", "ops"]
    assert module_dict["ops"] == [op.as_dict() for op in h]
    assert (module_dict["num_qubits"], module_dict["num_measurements"]) == (2, 1)


def test_indexing():
    h = hir("T 0\nT 1\nT 2")
    assert [h[i].pauli_string for i in (0, 1, 2, -1, -3)] == ["+Z0", "+Z1", "+Z2", "+Z2", "+Z0"]
    for bad in (3, -4, 2**40, -(2**40)):
        with pytest.raises(IndexError):
            h[bad]
    assert list(hir("TICK")) == []


def test_view_keeps_module_alive():
    op = hir("H 0\nT 0")[0]
    ops = list(hir("S 0\nH 0\nT 0\nT 1"))
    gc.collect()
    assert str(op) == "T +X0"
    assert [str(o) for o in ops] == ["T -Y0", "T +Z1"]


def test_trace_leaves_the_circuit_alone():
    c = quarvo.parse("H 0\nCX 0 1\nT 1\nM 1")
    before = [repr(n) for n in c.nodes]
    quarvo.trace(c)
    assert [repr(n) for n in c.nodes] == before


# Circuits the trace refuses: the three decisions (one-qubit pairs, observable indices, readout records),
# the probability and angle mends, and the fixed messages.
# The parser refuses what the trace could not run (ParseError, with the line); the trace keeps its own
# checks for circuits that never passed the parser.
DUPLICATE = "was applied to a target pair with the same qubit twice"
REFUSED = [
    ("CX 0 0", quarvo.ParseError, f"Line 1: Gate CX {DUPLICATE}: 0"),
    ("H 1\nSWAP 1 1", quarvo.ParseError, f"Line 2: Gate SWAP {DUPLICATE}: 1"),
    ("MXX 2 2", quarvo.ParseError, f"Line 1: Gate MXX {DUPLICATE}: 2"),
    ("MZZ !0 0", quarvo.ParseError, f"Line 1: Gate MZZ {DUPLICATE}: 0"),
    ("DEPOLARIZE2(0.01) 3 3", quarvo.ParseError, f"Line 1: Gate DEPOLARIZE2 {DUPLICATE}: 3"),
    ("PAULI_CHANNEL_2(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.1) 0 0", quarvo.ParseError,
     f"Line 1: Gate PAULI_CHANNEL_2 {DUPLICATE}: 0"),
    ("R_XX(0.1) 2 2", quarvo.ParseError, f"Line 1: Gate R_XX {DUPLICATE}: 2"),
    ("I 65536", RuntimeError, "Circuit exceeds 65536-qubit VM axis limit: 65537 qubits"),
    ("M 0\nOBSERVABLE_INCLUDE(inf) rec[-1]", quarvo.ParseError,
     "Line 2: OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got inf"),
    ("M 0\nOBSERVABLE_INCLUDE(1e20) rec[-1]", quarvo.ParseError,
     "Line 2: OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got 1e+20"),
    ("M 0\nREADOUT_NOISE(0.1) 1", quarvo.ParseError,
     "Line 2: record 1 of READOUT_NOISE is not among the 1 records written before it"),
    ("READOUT_NOISE(0.1) 7", quarvo.ParseError,
     "Line 1: record 7 of READOUT_NOISE is not among the 0 records written before it"),
    ("X_ERROR(-0.5) 0", quarvo.ParseError, "Line 1: Probability of X_ERROR must be between 0 and 1, got -0.5"),
    ("DEPOLARIZE1(nan) 0", quarvo.ParseError, "Line 1: Probability of DEPOLARIZE1 must be between 0 and 1, got nan"),
    ("M 0\nREADOUT_NOISE(1.01) 0", quarvo.ParseError,
     "Line 2: Probability of READOUT_NOISE must be between 0 and 1, got 1.01"),
    ("PAULI_CHANNEL_1(0.6, 0.6, 0) 0", quarvo.ParseError,
     "Line 1: Probabilities of PAULI_CHANNEL_1 sum to more than 1: 1.2"),
    ("R_Y(inf) 0", quarvo.ParseError, "Line 1: Rotation angle of R_Y must be finite, got inf"),
    ("U3(nan, 0, 0) 0", quarvo.ParseError, "Line 1: Rotation angle of U3 must be finite, got nan"),
]


@pytest.mark.parametrize("text,error,message", REFUSED)
def test_refused_circuits(text, error, message):
    with pytest.raises(error) as info:
        hir(text)
    assert str(info.value) == message


def test_accepted_boundaries():
    # Probabilities 0 and 1, channel sets summing to exactly 1 (with rounding), the largest index.
    h = hir("X_ERROR(1) 0\nZ_ERROR(0) 0\nPAULI_CHANNEL_1(0.1, 0.2, 0.7) 0\nM 0\nREADOUT_NOISE(1) 0\n"
            "OBSERVABLE_INCLUDE(4294967294) rec[-1]")
    assert h[-1].as_dict()["observable_idx"] == 4294967294
    assert h.num_observables == 4294967295
    # Angles are kept reduced to (-2, 2] half-turns: 1e300 is a whole number of turns.
    assert hir("R_Z(1e300) 0")[0].as_dict()["alpha"] == 0.0
    assert hir("R_Z(4.75) 0")[0].as_dict()["alpha"] == 0.75
