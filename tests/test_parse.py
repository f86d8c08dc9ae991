"""Circuit text parsing through the Python surface: grammar, messages, limits and object model."""

import enum
import gc
import os
import pathlib
import subprocess
import sys

import pytest

import quarvo


def node_reprs(circuit):
    return [repr(n) for n in circuit.nodes]


# (text, node texts, per-node args or None, extra attribute checks)
GRAMMAR_CASES = [
    ("H 0\r\nCX 0 1", ["H 0", "CX 0 1"], None, {}),
    ("H 0 # comment\n# only a comment\n\n", ["H 0"], None, {}),
    ("X_ERROR(0.1) 0 1", ["X_ERROR 0", "X_ERROR 1"], [[0.1], [0.1]], {}),
    ("X_ERROR() 0\nX_ERROR( 1.5e-3 ) 1", ["X_ERROR 0", "X_ERROR 1"], [[0.0], [1.5e-3]], {}),  # () is (0), as in stim
    ("M(0.05) 0", ["M 0", "READOUT_NOISE rec[0]"], [[0.0], [0.05]], {"num_measurements": 1}),
    ("M(0) 0", ["M 0"], [[0.0]], {"num_measurements": 1}),
    ("M(0.01) 0 1", ["M 0", "READOUT_NOISE rec[0]", "M 1", "READOUT_NOISE rec[1]"], None, {}),
    ("MXX !0 1", ["MPP !X0 X1"], [[]], {"num_measurements": 1, "num_qubits": 2}),
    ("MZZ(0.01) 0 3", ["MPP Z0 Z3", "READOUT_NOISE rec[0]"], [[], [0.01]], {"num_qubits": 4}),
    ("MYY(0) 2 1", ["MPP Y2 Y1"], [[0.0]], {}),
    ("M 0\nCX rec[-1] 0\nCZ !rec[-1] 2", ["M 0", "CX rec[0] 0", "CZ !rec[0] 2"], None, {"num_qubits": 3}),
    ("M 0 1 2\nCNOT rec[-1] 4", ["M 0", "M 1", "M 2", "CX rec[2] 4"], None, {}),
    ("I 5", [], None, {"num_qubits": 6}),
    ("II 0 7\nI_ERROR(0.1) 2", [], None, {"num_qubits": 8}),
    ("MPAD 1 !0", ["MPAD 1", "MPAD !0"], None, {"num_measurements": 2, "num_qubits": 0}),
    ("REPEAT 3 {\nH 0\n}\nX 0", ["H 0"] * 3 + ["X 0"], None, {}),
    ("REPEAT 2\n# c\n{\nH 0\n}", ["H 0", "H 0"], None, {}),
    ("REPEAT 2 {\nM 0\nDETECTOR rec[-1]\n}", ["M 0", "DETECTOR rec[0]", "M 0", "DETECTOR rec[1]"], None,
     {"num_detectors": 2}),
    ("REPEAT 2 {\n  REPEAT 2 {\n    H 0\n  }\n  X 1 # {}\n}", ["H 0", "H 0", "X 1"] * 2, None, {}),
    ("REPEAT 2 {\n# only\n\n}\nH 0", ["H 0"], None, {}),
    ("MPP X0*Z1 Y2", ["MPP X0 Z1", "MPP Y2"], None, {"num_measurements": 2, "num_qubits": 3}),
    ("MPP X0Z1", ["MPP X0 Z1"], None, {}),
    ("MPP X0 Z0", ["MPP X0", "MPP Z0"], None, {}),
    ("MPP(0.01) Z0", ["MPP Z0", "READOUT_NOISE rec[0]"], [[], [0.01]], {}),
    ("R_PAULI(0.25) X0*Y1", ["R_PAULI X0 Y1"], [[0.25]], {}),
    ("EXP_VAL Z0 X1*X2", ["EXP_VAL Z0", "EXP_VAL X1 X2"], [[], []], {"num_exp_vals": 2, "num_qubits": 3}),
    ("M 0\nDETECTOR(1, 2) rec[-1]\nDETECTOR", ["M 0", "DETECTOR rec[0]", "DETECTOR"], [[], [], []],
     {"num_detectors": 2}),
    ("M 0\nOBSERVABLE_INCLUDE(2) rec[-1]", ["M 0", "OBSERVABLE_INCLUDE rec[0]"], [[], [2.0]],
     {"num_observables": 3}),
    # Pauli targets (stim 1.14+): the observable includes the product's value there.
    ("M 0\nOBSERVABLE_INCLUDE(0) X1 rec[-1] !Z4", ["M 0", "OBSERVABLE_INCLUDE X1 rec[0] !Z4"], None,
     {"num_observables": 1, "num_qubits": 5}),
    ("TICK", ["TICK"], [[]], {}),
    ("M 0 1 2 3\nREADOUT_NOISE(0.1) 3", ["M 0", "M 1", "M 2", "M 3", "READOUT_NOISE 3"], None, {"num_qubits": 4}),
    ("QUBIT_COORDS(1, 2) 900\nSHIFT_COORDS(1) junk", [], None, {"num_qubits": 0}),
    ("R 0\nRZ 1", ["R 0", "R 1"], None, {}),
    ("I_ERROR 0\nI_ERROR(0.1, 0.2) 1\nII_ERROR(1) 2 3", [], None, {"num_qubits": 4}),
    ("H 0\n# caf\u00e9 \u2192 comments may hold any bytes\nM 0", ["H 0", "M 0"], None, {}),
    # MPP products may be inverted; E / ELSE_CORRELATED_ERROR chains take Pauli targets (repeats allowed).
    ("MPP !X0*Z1 Y2*!X3", ["MPP !X0 Z1", "MPP Y2 !X3"], None, {"num_measurements": 2}),
    ("E(0.1) X0 Z1\nH 0\nTICK\nELSE_CORRELATED_ERROR(0.2) !Y2 Y2\nCORRELATED_ERROR(0.3) Z0\nE(0)",
     ["E X0 Z1", "H 0", "TICK", "ELSE_CORRELATED_ERROR !Y2 Y2", "E Z0", "E"],
     [[0.1], [], [], [0.2], [0.3], [0.0]], {"num_qubits": 3}),
    ("E(0.1) X0*Z1 Y2", ["E X0 Z1 Y2"], None, {}),
    ("U(0.1, 0.2, 0.3) 4\nH 268435455", ["U3 4", "H 268435455"], [[0.1, 0.2, 0.3], []], {"num_qubits": 268435456}),
    ("H_XZ 0\nSQRT_Z 0\nSWAPCZ 0 1\nMRZ 1", ["H 0", "S 0", "CZSWAP 0 1", "MR 1"], None, {}),
    # stim tags: kept on every node of the line, printed escaped; S[T] and S_DAG[T] stand in for T, T_DAG.
    ("S[T] 0\nS_DAG[T] 1 2\nS[t] 3\nS[] 4", ["T[T] 0", "T_DAG[T] 1", "T_DAG[T] 2", "S[t] 3", "S 4"], None, {}),
    ("DEPOLARIZE1[idle](0.001) 0", ["DEPOLARIZE1[idle] 0"], [[0.001]], {}),
    ("M[noisy](0.01) 0", ["M[noisy] 0", "READOUT_NOISE[noisy] rec[0]"], [[0.0], [0.01]], {}),
    ("H[a\\Cb\\Bc\\nd#e (1)] 0 # comment", ["H[a\\Cb\\Bc\\nd#e (1)] 0"], None, {}),
    ("REPEAT[loop] 2 {\nX[k] 0\n}", ["X[k] 0", "X[k] 0"], None, {}),
    ("MPP[m](0.1) X0*Z1\nDETECTOR[d](1) rec[-1]\nTICK[t]", ["MPP[m] X0 Z1", "READOUT_NOISE[m] rec[0]",
                                                              "DETECTOR[d] rec[0]", "TICK[t]"], None, {}),
    ("MXX[x] 0 1\nCX[fb] rec[-1] 2\nI[i] 5", ["MPP[x] X0 X1", "CX[fb] rec[0] 2"], None, {"num_qubits": 6}),
    # SPP: Clifford rotations about Pauli products; '!' may precede any term.
    ("SPP X0*!Y1 Z2\nSPP_DAG !X3Y4", ["SPP X0 !Y1", "SPP Z2", "SPP_DAG !X3 Y4"], None,
     {"num_qubits": 5, "num_measurements": 0}),
]


@pytest.mark.parametrize("text,nodes,args,attrs", GRAMMAR_CASES)
def test_grammar(text, nodes, args, attrs):
    c = quarvo.parse(text)
    assert node_reprs(c) == nodes
    if args is not None:
        assert [n.args for n in c.nodes] == args
    for name, value in attrs.items():
        assert getattr(c, name) == value, name


def test_source_lines_follow_repeat_bodies():
    c = quarvo.parse("REPEAT 3 {\nH 0\n}\nX 0")
    assert [n.source_line for n in c.nodes] == [2, 2, 2, 4]
    c = quarvo.parse("REPEAT 2\n# c\n{\nH 0\n}\nX 1")
    assert [n.source_line for n in c.nodes] == [4, 4, 6]
    c = quarvo.parse("H 0\nREPEAT 2 {\n\n  REPEAT 2 {\n    X 0\n  }\n  Y 0\n}\nZ 0")
    assert [(repr(n), n.source_line) for n in c.nodes] == [
        ("H 0", 1), ("X 0", 5), ("X 0", 5), ("Y 0", 7), ("X 0", 5), ("X 0", 5), ("Y 0", 7), ("Z 0", 9)]


def test_argument_words_and_special_values():
    # Number words parse wherever any value is allowed; the gate's rule then judges the value.
    assert quarvo.parse("DETECTOR(inf, -Infinity, NaN, 1e-300)").num_detectors == 1
    assert quarvo.parse("X_ERROR(1e-300) 0").nodes[0].args == [1e-300]
    for text, message in [("M(NaN) 0", "Probability of M must be between 0 and 1, got nan"),
                          ("R_X(-Infinity) 0", "Rotation angle of R_X must be finite, got -inf")]:
        with pytest.raises(quarvo.ParseError) as info:
            quarvo.parse(text)
        assert str(info.value) == "Line 1: " + message


M1 = "M 0\n"
M2 = "M 0 1\n"

# (text, line, message)
ERROR_CASES = [
    ("FOO 0", 1, "Unknown gate: FOO"),
    ("FOO(bar) 0", 1, "Invalid gate argument: bar"),
    ("REPEAT5 {", 1, "Unknown gate: REPEAT5"),
    ("H 0\n}", 2, "Unexpected closing brace '}'"),
    ("(0.1) 0", 1, "Expected gate name"),
    ("X_ERROR(0.1 0", 1, "Unclosed parenthesis"),
    ("X_ERROR(1e400) 0", 1, "Invalid gate argument: 1e400"),
    ("X_ERROR(+1) 0", 1, "Invalid gate argument: +1"),
    ("X_ERROR(0x10) 0", 1, "Invalid gate argument: 0x10"),
    ("X_ERROR(0.1 0.2) 0", 1, "Invalid gate argument: 0.1 0.2"),
    ("rz 0", 1, "Unknown gate: rz"),
    ("UNKNOWN 0", 1, "Unknown gate: UNKNOWN"),
    ("PAULI_CHANNEL_1(0.1) 0", 1, "PAULI_CHANNEL_1 takes exactly 3 arguments (p_x, p_y, p_z) but was given 1"),
    ("PAULI_CHANNEL_2(0.1) 0 1", 1,
     "PAULI_CHANNEL_2 takes exactly 15 arguments (p_ix, p_iy, ..., p_zz) but was given 1"),
    ("R_XX 0 1", 1, "R_XX takes exactly 1 argument (alpha) but was given 0"),
    ("RZZ(1, 2) 0 1", 1, "R_ZZ takes exactly 1 argument (alpha) but was given 2"),
    ("R_PAULI X0", 1, "R_PAULI takes exactly 1 argument (alpha) but was given 0"),
    ("U(1) 0", 1, "U3 takes exactly 3 arguments (theta, phi, lambda) but was given 1"),
    ("EXP_VAL(1) Z0", 1, "EXP_VAL takes no arguments but was given 1"),
    ("R(0.5) 0", 1, "R takes no arguments but was given 1"),
    (M1 + "H rec[-1]", 2, "rec targets are only supported as feedback controls for CX/CZ gates"),
    (M1 + "CY rec[-1] 0", 2, "rec targets are only supported as feedback controls for CX/CZ gates"),
    (M1 + "M !rec[-1]", 2, "rec targets are only supported as feedback controls for CX/CZ gates"),
    (M1 + "CX 0 rec[-1]", 2, "Feedback syntax requires: CX rec[-k] qubit"),
    (M1 + "CNOT 0 rec[-1]", 2, "Feedback syntax requires: CX rec[-k] qubit"),
    (M1 + "CZ 1 rec[-1]", 2, "Feedback syntax requires: CZ rec[-k] qubit"),
    ("MPAD 2", 1, "MPAD targets must be 0 or 1"),
    ("H", 1, "Gate H requires targets"),
    ("II 0", 1, "Gate II requires pairs of targets"),
    ("CX 0 1 2", 1, "Gate CX requires pairs of targets"),
    ("H x", 1, "Invalid target: x"),
    ("H !", 1, "Invalid target: !"),
    ("H rec", 1, "Invalid target: rec"),
    ("H 4294967296", 1, "Invalid target: 4294967296"),
    ("H 268435456", 1, "Qubit index too large (must be < 2^28): 268435456"),
    ("H !268435456", 1, "Qubit index too large (must be < 2^28): !268435456"),
    (M1 + "CX rec[-1 0", 2, "Unclosed bracket in rec reference"),
    (M1 + "CX !rec[-1]x 0", 2, "Trailing characters after rec reference: !rec[-1]x"),
    (M1 + "CX rec[a] 0", 2, "Invalid rec offset: a"),
    (M1 + "CX rec[-] 0", 2, "Invalid rec offset: -"),
    (M1 + "CX rec[-2147483649] 0", 2, "Invalid rec offset: -2147483649"),
    (M1 + "DETECTOR rec[0]", 2, "rec offset must be negative"),
    (M2 + "DETECTOR rec[-3]", 2, "rec reference out of bounds: rec[-3]"),
    ("REPEAT {\n}", 1, "REPEAT requires a positive integer count"),
    ("REPEAT -1 {\nH 0\n}", 1, "REPEAT requires a positive integer count"),
    ("REPEAT 4294967296 {\nH 0\n}", 1, "REPEAT requires a positive integer count"),
    ("REPEAT 0 {\n}", 1, "REPEAT count must be positive"),
    ("REPEAT 2 { H 0\n}", 1, "REPEAT body must start on the line after the opening brace"),
    ("REPEAT 2\nH 0", 1, "REPEAT block missing opening brace '{'"),
    ("REPEAT 2 {\nH 0\n# }", 1, "REPEAT block missing closing brace '}'"),
    ("REPEAT 2 {\nH 0\n}}", 3, "Unexpected closing brace '}'"),
    ("REPEAT 3 {\nH 0\nM 0\nCX rec[-2] 1\n}", 4, "rec reference out of bounds: rec[-2]"),
    ("REPEAT 3 {\nM 0\nDETECTOR rec[-4]\n}", 3, "rec reference out of bounds: rec[-4]"),
    ("MPP *X0", 1, "Malformed Pauli product in MPP: misplaced '*'"),
    ("MPP X0*", 1, "Malformed Pauli product in MPP: misplaced '*'"),
    ("MPP X0**Z1", 1, "Malformed Pauli product in MPP: misplaced '*'"),
    ("MPP x0", 1, "Invalid Pauli in MPP: x"),
    ("MPP !!X0", 1, "Invalid Pauli in MPP: !"),
    ("MPP X0*Z0", 1, "Duplicate qubit in MPP product"),
    ("MPP X", 1, "Expected qubit index after Pauli letter"),
    ("MPP X0*Y", 1, "Expected qubit index after Pauli letter"),
    ("MPP X99999999999", 1, "Invalid qubit index in MPP"),
    ("MPP X268435456", 1, "Qubit index too large (must be < 2^28)"),
    ("MPP", 1, "MPP requires at least one Pauli product"),
    ("R_PAULI(0.25) X0 Y1", 1, "R_PAULI takes exactly one Pauli product"),
    ("R_PAULI(0.25)", 1, "R_PAULI requires a Pauli product (e.g. X0*Y1*Z2)"),
    ("R_PAULI(0.1) *X1", 1, "Malformed Pauli product in R_PAULI: misplaced '*'"),
    ("R_PAULI(0.1) Q1", 1, "Invalid Pauli in R_PAULI: Q"),
    ("R_PAULI(0.1) X", 1, "Expected qubit index after Pauli letter in R_PAULI"),
    ("R_PAULI(0.1) X99999999999", 1, "Invalid qubit index in R_PAULI"),
    ("R_PAULI(0.1) X1*Z1", 1, "Duplicate qubit in R_PAULI product"),
    ("EXP_VAL", 1, "EXP_VAL requires at least one Pauli product"),
    ("EXP_VAL Z0*", 1, "Malformed Pauli product in EXP_VAL: misplaced '*'"),
    ("EXP_VAL z0", 1, "Invalid Pauli in EXP_VAL: z"),
    ("EXP_VAL Z", 1, "Expected qubit index after Pauli letter"),
    ("EXP_VAL Z99999999999", 1, "Invalid qubit index in EXP_VAL"),
    ("EXP_VAL X1Y1", 1, "Duplicate qubit in EXP_VAL product"),
    ("DETECTOR 0", 1, "DETECTOR targets must be rec[-k] references"),
    (M1 + "DETECTOR !rec[-1]", 2, "DETECTOR targets must be rec[-k] references"),
    (M1 + "OBSERVABLE_INCLUDE(1.5) rec[-1]", 2, "OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got 1.5"),
    (M1 + "OBSERVABLE_INCLUDE(nan) rec[-1]", 2, "OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got nan"),
    (M1 + "OBSERVABLE_INCLUDE(-1) rec[-1]", 2, "OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got -1"),
    ("OBSERVABLE_INCLUDE(0) 0", 1, "OBSERVABLE_INCLUDE targets must be rec[-k] references or Pauli targets"),
    ("TICK 0", 1, "TICK takes no targets"),
    ("H[abc 0", 1, "Unclosed tag: missing ']' after '[' of H"),
    ("H[a\\q] 0", 1, "Unrecognized escape sequence in tag: \\q (known: \\n, \\r, \\B, \\C)"),
    ("H[a\\] 0", 1, "Unrecognized escape sequence in tag: \\ (known: \\n, \\r, \\B, \\C)"),
    ("FOO[x] 0", 1, "Unknown gate: FOO"),
    ("REPEAT[x 2 {\n}", 1, "Unclosed tag: missing ']' after '[' of REPEAT"),
    ("HERALDED_ERASE(0.01) 0", 1, "Unsupported gate: HERALDED_ERASE (heralded noise channels are not supported)"),
    ("HERALDED_PAULI_CHANNEL_1[x](0.01, 0, 0, 0) 0", 1,
     "Unsupported gate: HERALDED_PAULI_CHANNEL_1 (heralded noise channels are not supported)"),
    ("CX sweep[0] 1", 1, "Unsupported target: sweep[0] (sweep bits are not supported)"),
    ("CZ !sweep[3] 1", 1, "Unsupported target: !sweep[3] (sweep bits are not supported)"),
    ("X sweep[1]", 1, "Unsupported target: sweep[1] (sweep bits are not supported)"),
    ("SPP", 1, "SPP requires at least one Pauli product"),
    ("SPP(0.5) X0", 1, "SPP takes no arguments but was given 1"),
    ("SPP X0*!X0", 1, "Duplicate qubit in SPP product"),
    ("SPP_DAG X0*!", 1, "Invalid Pauli in SPP_DAG: !"),
    ("SPP !!X0", 1, "Invalid Pauli in SPP: !"),
    ("SPP X0**Y1", 1, "Malformed Pauli product in SPP: misplaced '*'"),
    ("SPP_DAG Y", 1, "Expected qubit index after Pauli letter in SPP_DAG"),
]


# Arguments as stim takes them: a gate's count is a fact of its record (ParseError naming the gate, what it
# takes and what it was given), probabilities lie in [0, 1] (NaN and negatives included, for measurements as
# for noise), values are printed as written.
ARGUMENT_CASES = [
    ("X_ERROR 0", "X_ERROR takes exactly 1 argument (p) but was given 0"),
    ("DEPOLARIZE1 0", "DEPOLARIZE1 takes exactly 1 argument (p) but was given 0"),
    ("S(0.5) 0", "S takes no arguments but was given 1"),
    ("T(0.1) 0", "T takes no arguments but was given 1"),
    ("H(0.5) 0", "H takes no arguments but was given 1"),
    ("H() 0", "H takes no arguments but was given 1"),
    ("CX(0.2) 0 1", "CX takes no arguments but was given 1"),
    ("X_ERROR(0.1,5) 0", "X_ERROR takes exactly 1 argument (p) but was given 2"),
    ("X_ERROR(,0.1,) 0", "X_ERROR takes exactly 1 argument (p) but was given 3"),
    ("DEPOLARIZE1(0.1,0.9) 0", "DEPOLARIZE1 takes exactly 1 argument (p) but was given 2"),
    ("H(" + ",".join(["0"] * 1000) + ") 0", "H takes no arguments but was given 1000"),
    ("TICK(3)", "TICK takes no arguments but was given 1"),
    ("M(0.1, 0.2) 0", "M takes 0 or 1 arguments (readout flip probability) but was given 2"),
    ("M 0\nOBSERVABLE_INCLUDE rec[-1]", "OBSERVABLE_INCLUDE takes exactly 1 argument (the observable index) but was given 0"),
    ("M 0\nOBSERVABLE_INCLUDE(2, 7) rec[-1]",
     "OBSERVABLE_INCLUDE takes exactly 1 argument (the observable index) but was given 2"),
    ("E X0", "E takes exactly 1 argument (p) but was given 0"),
    ("M(nan) 0", "Probability of M must be between 0 and 1, got nan"),
    ("M(-0.5) 0", "Probability of M must be between 0 and 1, got -0.5"),
    ("M(1.5) 0", "Probability of M must be between 0 and 1, got 1.5"),
    ("MR(nan) 0", "Probability of MR must be between 0 and 1, got nan"),
    ("MX(-1) 0", "Probability of MX must be between 0 and 1, got -1"),
    ("MPP(nan) X0", "Probability of MPP must be between 0 and 1, got nan"),
    ("MZZ(-1) 0 1", "Probability of MZZ must be between 0 and 1, got -1"),
    ("MPAD(nan) 0", "Probability of MPAD must be between 0 and 1, got nan"),
    ("X_ERROR(1.5) 0", "Probability of X_ERROR must be between 0 and 1, got 1.5"),
    ("DEPOLARIZE1(1.0000001) 0", "Probability of DEPOLARIZE1 must be between 0 and 1, got 1.0000001"),
    ("I_ERROR(0.1, 2) 0", "Probability of I_ERROR must be between 0 and 1, got 2"),
    ("E(-0.1) X0", "Probability of E must be between 0 and 1, got -0.1"),
    ("PAULI_CHANNEL_1(0.5, 0.5, 0.25) 0", "Probabilities of PAULI_CHANNEL_1 sum to more than 1: 1.25"),
    ("R_X(inf) 0", "Rotation angle of R_X must be finite, got inf"),
    ("CX 0 0", "Gate CX was applied to a target pair with the same qubit twice: 0"),
    ("H 1\nSWAP 2 3 1 1", "Gate SWAP was applied to a target pair with the same qubit twice: 1"),
    ("MZZ 0 0", "Gate MZZ was applied to a target pair with the same qubit twice: 0"),
    ("II 4 4", "Gate II was applied to a target pair with the same qubit twice: 4"),
    ("DEPOLARIZE2(0.1) 3 3", "Gate DEPOLARIZE2 was applied to a target pair with the same qubit twice: 3"),
    ("R_XX(0.1) 2 2", "Gate R_XX was applied to a target pair with the same qubit twice: 2"),
    # Chains and Pauli targets.
    ("E(0.1) 0", "Invalid target of E: 0 (expected a Pauli target such as X0)"),
    ("E(0.1) X0*Q1", "Invalid target of E: Q1 (expected a Pauli target such as X0)"),
    ("ELSE_CORRELATED_ERROR(0.1) X0",
     "ELSE_CORRELATED_ERROR must follow E or ELSE_CORRELATED_ERROR, with only Clifford gates and TICKs between"),
    ("OBSERVABLE_INCLUDE(0) X0 X0", "Duplicate qubit in OBSERVABLE_INCLUDE Pauli targets: X0"),
    ("OBSERVABLE_INCLUDE(0) X0*Z1", "Invalid target of OBSERVABLE_INCLUDE: X0*Z1 (expected a Pauli target such as X0)"),
]


@pytest.mark.parametrize("text,message", ARGUMENT_CASES)
def test_argument_rules_match_stim(text, message):
    stim = pytest.importorskip("stim")
    with pytest.raises(quarvo.ParseError) as info:
        quarvo.parse(text)
    line = text.count("\n") + 1
    assert str(info.value) == f"Line {line}: {message}"
    if text not in STIM_ACCEPTS:
        with pytest.raises(ValueError):
            stim.Circuit(text)


# Refused here, read by stim: quarvo's own gates; a chain without its E (stim reads it as an E) and a qubit
# named twice in an observable's Pauli targets (no one product to measure), both documented.
STIM_ACCEPTS = {"T(0.1) 0", "R_X(inf) 0", "R_XX(0.1) 2 2", "ELSE_CORRELATED_ERROR(0.1) X0",
                "OBSERVABLE_INCLUDE(0) X0 X0"}


def test_an_else_chain_broken_by_an_operation_is_refused_on_its_line():
    # stim keeps the chain across any instruction; here a chain is one noise site, so only Cliffords and
    # TICKs may stand between its members.
    with pytest.raises(quarvo.ParseError) as info:
        quarvo.parse("E(0.1) X0\nH 1\nM 0\nREPEAT 2 {\nELSE_CORRELATED_ERROR(0.2) X1\n}")
    assert str(info.value).startswith("Line 5: ELSE_CORRELATED_ERROR must follow E")
    # Inside a REPEAT body the chain may go on from one iteration to the next.
    c = quarvo.parse("E(0.1) X0\nREPEAT 3 {\nELSE_CORRELATED_ERROR(0.2) X1\nTICK\n}")
    assert [n.gate.name for n in c.nodes].count("ELSE_CORRELATED_ERROR") == 3


@pytest.mark.parametrize("text,line,message", ERROR_CASES)
def test_error_messages(text, line, message):
    with pytest.raises(quarvo.ParseError) as info:
        quarvo.parse(text)
    assert str(info.value) == f"Line {line}: {message}"


def test_non_ascii_is_refused_outside_comments_with_its_line_and_byte_offset():
    for text, line, offset in [("H 0\nX 1\u00e9", 2, 7), ("# \u00e9\nH 0\n  X 1 # \u00e9\nY \u00e9 0", 4, 22),
                               ("REPEAT 2 {\n# \u00e9\nH[\u00e9] 0\n}", 3, 18)]:
        with pytest.raises(quarvo.ParseError) as info:
            quarvo.parse(text)
        assert str(info.value) == (f"Line {line}: Non-ASCII/Unicode character detected at byte offset {offset}. "
                                   "Only plain ASCII is supported outside comments.")


@pytest.mark.parametrize("gate,limit_message", [
    ("H", "Too many targets (limit: 1000000)"),
    ("DETECTOR", "Too many DETECTOR targets (limit: 1000000)"),
    ("OBSERVABLE_INCLUDE", "Too many OBSERVABLE_INCLUDE targets (limit: 1000000)"),
    ("MPP", "Too many MPP products (limit: 1000000)"),
    ("EXP_VAL", "Too many EXP_VAL products (limit: 1000000)"),
])
def test_per_line_target_limits(gate, limit_message):
    token = {"H": "0", "DETECTOR": "rec[-1]", "OBSERVABLE_INCLUDE": "rec[-1]", "MPP": "Z0", "EXP_VAL": "Z0"}[gate]
    prefix = "M 0\n" if token.startswith("rec") else ""
    line = 2 if prefix else 1
    name = gate + "(0)" if gate == "OBSERVABLE_INCLUDE" else gate
    accepted = quarvo.parse(prefix + name + (" " + token) * 1_000_000, 3_000_000)
    assert len(accepted) >= 1
    with pytest.raises(quarvo.ParseError) as info:
        quarvo.parse(prefix + name + (" " + token) * 1_000_001, 3_000_000)
    assert str(info.value) == f"Line {line}: {limit_message}"


def nested_repeats(depth, body="H 0"):
    return "REPEAT 2 {\n" * depth + body + "\n" + "}\n" * depth


def test_repeat_nesting_limit():
    assert len(quarvo.parse(nested_repeats(10))) == 2 ** 10
    deep = quarvo.parse(nested_repeats(100).replace("REPEAT 2", "REPEAT 1"))
    assert len(deep) == 1 and deep.nodes[0].source_line == 101
    with pytest.raises(quarvo.ParseError) as info:
        quarvo.parse(nested_repeats(101).replace("REPEAT 2", "REPEAT 1"))
    assert str(info.value) == "Line 101: Max recursion depth exceeded"


def test_node_limit():
    assert len(quarvo.parse("H 0 1", 2)) == 2
    with pytest.raises(quarvo.ParseError, match="^Line 1: Circuit exceeds maximum unrolled operations limit$"):
        quarvo.parse("H 0 1 2", 2)
    with pytest.raises(quarvo.ParseError, match="^Line 3: Circuit exceeds maximum unrolled operations limit$"):
        quarvo.parse("H 0\nREPEAT 1000 {\nX 0\n}", 500)
    # The default limit stops a huge unrolled block early instead of exhausting memory.
    with pytest.raises(quarvo.ParseError, match="^Line 2: Circuit exceeds maximum unrolled operations limit$"):
        quarvo.parse("REPEAT 100000000 {\nH 0\n}")


def test_index_boundary_at_2_pow_28():
    assert quarvo.parse("H 268435455").num_qubits == 268435456
    assert quarvo.parse("MPP X268435455").num_qubits == 268435456
    with pytest.raises(quarvo.ParseError, match="Qubit index too large"):
        quarvo.parse("EXP_VAL Z268435456")


NOOP_REPEATS = [
    "REPEAT 4294967295 {\nREPEAT 4294967295 {\nQUBIT_COORDS(0) 0\n}\nI 3\n}\nH 0",
    "".join(f"REPEAT 4294967295 {{\nI {k}\n" for k in range(100)) + "}\n" * 100 + "H 0",
]


@pytest.mark.parametrize("text", NOOP_REPEATS)
def test_repeat_bodies_without_nodes_return_promptly(text):
    # Run in a child so that a regression fails after the timeout instead of hanging the suite.
    code = ("import sys, quarvo; c = quarvo.parse(sys.stdin.read()); "
            "print(repr(c), [n.source_line for n in c.nodes])")
    out = subprocess.run([sys.executable, "-c", code], input=text, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    last_line = text.count("\n") + 1
    num_qubits = 100 if "I 99" in text else 4
    assert out.stdout.strip() == f"Circuit(1 ops, {num_qubits} qubits, 0 measurements) [{last_line}]"


def test_files(tmp_path):
    path = tmp_path / "c.stim"
    path.write_text("H 0\nM 0\n")
    assert repr(quarvo.parse_file(str(path))) == "Circuit(2 ops, 1 qubits, 1 measurements)"
    with pytest.raises(quarvo.ParseError, match="^Line 2: Circuit exceeds"):
        quarvo.parse_file(str(path), 1)
    empty = tmp_path / "empty.stim"
    empty.write_bytes(b"")
    assert len(quarvo.parse_file(str(empty))) == 0
    missing = str(tmp_path / "missing.stim")
    with pytest.raises(RuntimeError, match="^Cannot open file: " + missing + "$"):
        quarvo.parse_file(missing)
    with pytest.raises(RuntimeError, match="^Cannot open file: "):
        quarvo.parse_file(str(tmp_path))


def test_one_gib_file_boundary(tmp_path):
    path = tmp_path / "big.stim"
    with open(path, "wb") as f:
        f.write(b"H 0\n")
        f.truncate(1 << 30)  # sparse: the rest reads as NUL bytes
    # Exactly 1 GiB is read and parsed (the NUL bytes then fail as a line without a gate name).
    with pytest.raises(quarvo.ParseError, match="^Line 2: Expected gate name$"):
        quarvo.parse_file(str(path))
    with open(path, "r+b") as f:
        f.truncate((1 << 30) + 1)
    with pytest.raises(RuntimeError) as info:
        quarvo.parse_file(str(path))
    assert not isinstance(info.value, quarvo.ParseError)
    assert str(info.value) == "Circuit file exceeds 1GB memory limit (1073741825 bytes)." + str(path)
    os.remove(path)


def test_circuit_objects():
    c = quarvo.parse("H 0\nCX 0 1\nM 0 1")
    assert repr(c) == "Circuit(4 ops, 2 qubits, 2 measurements)"
    assert repr(quarvo.parse("")) == "Circuit(0 ops, 0 qubits, 0 measurements)"
    assert len(c) == 4 and c.num_qubits == 2 and c.num_measurements == 2

    c = quarvo.parse("M 0 1 2\nCX rec[-1] 5\nM !3\nMPP Y5\nEXP_VAL Z0")
    rec = c.nodes[3].targets[0]
    assert (rec.is_rec, rec.value, repr(rec)) == (True, 2, "rec[2]")
    inv = c.nodes[4].targets[0]
    assert (inv.is_inverted, inv.value, repr(inv)) == (True, 3, "!3")
    y = c.nodes[5].targets[0]
    assert (y.pauli, y.pauli_char, y.has_pauli, repr(y)) == (0x40000000, "Y", True, "Y5")
    plain = c.nodes[0].targets[0]
    assert (plain.pauli, plain.pauli_char, plain.has_pauli, plain.is_rec) == (0, "I", False, False)
    assert c.nodes[0].arg == 0.0 and c.nodes[0].args == []
    assert c.nodes[6].gate is quarvo.GateType.EXP_VAL
    assert repr(c.nodes[3]) == "CX rec[2] 5"

    # Views keep their owner alive.
    node = c.nodes[3]
    targets = node.targets
    del c, node
    gc.collect()
    assert [repr(t) for t in targets] == ["rec[2]", "5"]


def test_tags_round_trip_through_stim_text():
    """Tags as stim writes them (escapes included) reach AstNode.tag unchanged; S[T] is a T gate."""
    stim = pytest.importorskip("stim")
    tags = ["T", "idle", "a]b\\c#d e", "line\nbreak\r", "(0.5)"]
    circuit = stim.Circuit()
    for k, tag in enumerate(tags):
        circuit.append(stim.CircuitInstruction("S", [k], tag=tag))
        circuit.append(stim.CircuitInstruction("DEPOLARIZE1", [k], [0.01], tag=tag))
    parsed = quarvo.parse(str(circuit))
    assert [n.tag for n in parsed.nodes] == [t for t in tags for _ in range(2)]
    assert [n.gate.name for n in parsed.nodes[:4]] == ["T", "DEPOLARIZE1", "S", "DEPOLARIZE1"]
    # The text forms write tags back escaped exactly as stim does.
    def bracket(line):
        return line[line.index("["):line.rindex("]") + 1]
    stim_lines = str(circuit).splitlines()
    assert [bracket(repr(n)) for n in parsed.nodes] == [bracket(line) for line in stim_lines]
    assert quarvo.parse("H 0").nodes[0].tag == ""


def test_tags_change_nothing_but_the_stand_ins():
    stim = pytest.importorskip("stim")
    base = stim.Circuit.generated("surface_code:rotated_memory_z", distance=3, rounds=2,
                                  after_clifford_depolarization=0.01, before_measure_flip_probability=0.01)
    tagged = stim.Circuit()
    for k, ins in enumerate(base.flattened()):
        tagged.append(stim.CircuitInstruction(ins.name, ins.targets_copy(), ins.gate_args_copy(), tag=f"t{k}"))
    assert "[t0]" in str(tagged)
    assert str(quarvo.compile(str(tagged))) == str(quarvo.compile(str(base)))
    # S[T] compiles exactly as T does, S_DAG[T] as T_DAG.
    assert str(quarvo.compile("H 0\nS[T] 0\nS_DAG[T] 0\nM 0")) == str(quarvo.compile("H 0\nT 0\nT_DAG 0\nM 0"))


def test_gate_type_is_a_plain_enum_over_the_gate_table():
    g = quarvo.GateType
    assert issubclass(g, enum.Enum) and not issubclass(g, int)
    assert len(g) == 89
    assert (g.H.value, g.U3.value, g.MPP.value, g.MRY.value, g.TICK.value, g.EXP_VAL.value, g.UNKNOWN.value) == (
        0, 28, 59, 66, 82, 83, 84)
    assert (g.SPP.value, g.SPP_DAG.value) == (85, 86)  # added after UNKNOWN, keeping every older value
    assert g.H != 0
    assert g.__doc__ == "Quantum gate types"
    assert (g.E.value, g.ELSE_CORRELATED_ERROR.value) == (87, 88)
    assert [m.value for m in g] == list(range(89))


def test_module_frame():
    assert quarvo.__version__ == "0.4.1" and quarvo.version() == "0.4.1"
    assert quarvo._quarvo_core.__doc__ == "Quarvo core C++ extension module"
    assert issubclass(quarvo.ParseError, Exception)
    assert quarvo.Target.__doc__ == "Encoded quantum target"
    assert quarvo.AstNode.__doc__ == "A single circuit operation"
    assert quarvo.Circuit.__doc__ == "A parsed quantum circuit"
    # The native overloads keep their docstrings; the package's parse wraps them.
    assert quarvo._quarvo_core.parse.__doc__.count("Parse a quantum circuit from a string") == 2
    try:
        quarvo.parse("FOO")
    except Exception as e:  # the module's ParseError is an ordinary Exception
        assert str(e) == "Line 1: Unknown gate: FOO"


@pytest.mark.parametrize("call", [
    lambda: quarvo.parse(3),
    lambda: quarvo.parse(b"H 0"),
    lambda: quarvo.parse_file(pathlib.Path("x.stim")),
    lambda: quarvo.Circuit(),
    lambda: quarvo.Target(),
    lambda: quarvo.AstNode(),
])
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("max_ops", [-1, 2 ** 64])
def test_node_limits_out_of_range_raise_value_error(max_ops):
    with pytest.raises(ValueError, match="max_ops"):
        quarvo.parse("H 0", max_ops)
