"""The Program surface: Opcode, Instruction, Program, lower, compile and the bytecode pass manager."""

import enum
import gc
import math

import pytest

import quarvo
from quarvo import _quarvo_core as core

COMMON_KEYS = ["opcode", "axis_1", "axis_2", "flags", "description"]

MIXED = """\
R 0
H 1
T 1
M 0 1
MX(0.1) 1
CX rec[-1] 2
X_ERROR(0.2) 2
R_Z(0.25) 2
EXP_VAL X0*Z2
DETECTOR rec[-1]
DETECTOR rec[-2] rec[-3]
OBSERVABLE_INCLUDE(1) rec[-1]
"""


def test_opcode_enumeration():
    # The members come from the native opcode table; values are the program format, so they run from 0
    # in table order, and a few known ones are pinned here (the native tests pin every one).
    members = list(quarvo.Opcode)
    assert [m.value for m in members] == list(range(core._num_opcodes()))
    assert all(m.name.startswith("OP_") for m in members)
    assert [(m.name, m.value) for m in (quarvo.Opcode.OP_FRAME_CNOT, quarvo.Opcode.OP_EXPAND,
                                        quarvo.Opcode.OP_SWAP_MEAS_INTERFERE_FORCED, quarvo.Opcode.OP_EXP_VAL)] == [
        ("OP_FRAME_CNOT", 0), ("OP_EXPAND", 19), ("OP_SWAP_MEAS_INTERFERE_FORCED", 32), ("OP_EXP_VAL", 40)]
    assert issubclass(quarvo.Opcode, enum.Enum) and not issubclass(quarvo.Opcode, int)
    assert quarvo.Opcode.OP_EXP_VAL != 40
    assert quarvo.Opcode.__doc__ == "Virtual Machine opcodes"


def test_opcode_members_carry_the_native_opcode_text():
    for ins in quarvo.compile(MIXED):
        assert ins.opcode.name == ins.as_dict()["opcode"] == str(ins).split(" ")[0]


def test_compile_prints_the_documented_program():
    program = quarvo.compile("H 0\nT 0\nM 0")
    assert str(program) == ("0: OP_FRAME_H 0\n1: OP_EXPAND 0\n2: OP_ARRAY_T 0\n"
                            "3: OP_MEAS_ACTIVE_DIAGONAL 0 -> rec[0]\n")
    assert repr(program) == "Program(4 instructions, peak_rank=1, 1 measurements)"
    assert program.source_map == [[2], [2], [2], [3]]  # the frame change belongs to the T
    assert program.active_k_history == [0, 0, 1, 1]


# (circuit, instruction index, opcode, text, extra dictionary entries beyond the common five)
INSTRUCTION_CASES = [
    ("H 0\nT 0", 0, "OP_FRAME_H", "OP_FRAME_H 0", {}),
    ("H 0\nT 0", 1, "OP_EXPAND", "OP_EXPAND 0", {}),
    ("X 0\nT 0", 0, "OP_ARRAY_T_DAG", "OP_ARRAY_T_DAG 0", {}),
    ("H 0 1\nT 1\nCX 0 1\nT 1", 4, "OP_FRAME_CZ", "OP_FRAME_CZ 1, 0", {}),
    ("R_Z(0.5) 0", 0, "OP_ARRAY_ROT", "OP_ARRAY_ROT 0 z=(6.12323e-17, 1)",
     {"weight_re": math.cos(math.pi * 0.5), "weight_im": 1.0}),
    ("M !3", 0, "OP_MEAS_DORMANT_STATIC", "OP_MEAS_DORMANT_STATIC 3 -> rec[0] (invert)",
     {"classical_idx": 0, "expected_val": 0}),
    ("MPAD 1", 0, "OP_MEAS_DORMANT_STATIC", "OP_MEAS_DORMANT_STATIC 0 -> rec[0] (invert) (identity)",
     {"classical_idx": 0, "expected_val": 0}),
    ("M 0\nMX 1", 1, "OP_MEAS_DORMANT_RANDOM", "OP_MEAS_DORMANT_RANDOM 1 -> rec[1]",
     {"classical_idx": 1, "expected_val": 0}),
    ("H 0\nT 0\nH 0\nM 0", 3, "OP_MEAS_ACTIVE_INTERFERE", "OP_MEAS_ACTIVE_INTERFERE 0 -> rec[0]",
     {"classical_idx": 0, "expected_val": 0}),
    ("M 0\nCZ rec[-1] 1", 1, "OP_APPLY_PAULI", "OP_APPLY_PAULI cp_mask=0 if rec[0]",
     {"cp_mask_idx": 0, "condition_idx": 0}),
    ("Z_ERROR(0.1) 0 1", 1, "OP_NOISE", "OP_NOISE cp_site=1", {"noise_site_idx": 1}),
    ("M(0.1) 0", 1, "OP_READOUT_NOISE", "OP_READOUT_NOISE cp_entry=0", {"readout_noise_idx": 0}),
    ("M 0 1\nDETECTOR rec[-1]\nDETECTOR rec[-2]", 3, "OP_DETECTOR", "OP_DETECTOR cp_targets=1 -> det[1]",
     {"target_list_index": 1, "detector_index": 1}),
    ("M 0\nOBSERVABLE_INCLUDE(3) rec[-1]", 1, "OP_OBSERVABLE", "OP_OBSERVABLE cp_targets=0 -> obs[3]",
     {"target_list_index": 0, "observable_index": 3}),
    ("EXP_VAL Y0\nEXP_VAL X1", 1, "OP_EXP_VAL", "OP_EXP_VAL cp=1 -> exp[1]",
     {"cp_exp_val_idx": 1, "exp_val_idx": 1}),
]


@pytest.mark.parametrize("text,index,opcode,description,extra", INSTRUCTION_CASES)
def test_instruction_views(text, index, opcode, description, extra):
    ins = quarvo.compile(text)[index]
    assert ins.opcode == quarvo.Opcode[opcode]
    assert str(ins) == description
    assert repr(ins) == f"<Instruction: {description}>"
    d = ins.as_dict()
    assert list(d) == COMMON_KEYS + list(extra)
    assert d["opcode"] == opcode and d["description"] == description
    assert (d["axis_1"], d["axis_2"], d["flags"]) == (ins.axis_1, ins.axis_2, ins.flags)
    for key, value in extra.items():
        assert d[key] == value, key


def test_detector_flags_and_postselection():
    text = "M 0 1 2\nDETECTOR rec[-3]\nDETECTOR rec[-2]\nDETECTOR rec[-1]"
    program = quarvo.compile(text, postselection_mask=[0, 1, 0], expected_detectors=[1])
    assert [str(i) for i in program][3:] == [
        "OP_DETECTOR cp_targets=0 -> det[0]", "OP_POSTSELECT cp_targets=1 -> det[1]",
        "OP_DETECTOR cp_targets=2 -> det[2]"]
    assert [i.flags for i in program][3:] == [8, 0, 0]
    assert program.has_postselection
    plain = quarvo.compile(text)
    assert not plain.has_postselection and [i.flags for i in plain][3:] == [0, 0, 0]
    assert program[4].as_dict()["detector_index"] == 1


def test_program_counters_and_sequence_protocol():
    program = quarvo.compile(MIXED)
    assert (program.num_qubits, program.num_measurements, program.num_detectors, program.num_observables,
            program.num_exp_vals, program.peak_rank) == (3, 3, 2, 2, 1, 1)
    n = len(program)
    assert n == program.num_instructions == len(program.active_k_history) == len(program.source_map)
    assert str(program[-1]) == str(program[n - 1]) == "OP_OBSERVABLE cp_targets=0 -> obs[1]"
    for bad in (n, -n - 1, 10**6):
        with pytest.raises(IndexError):
            program[bad]
    assert [str(i) for i in program] == [str(program[i]) for i in range(n)]
    d = program.as_dict()
    assert list(d) == ["peak_rank", "peak_group_rank", "num_qubits", "num_measurements", "num_detectors", "num_observables",
                       "bytecode"]
    assert d["bytecode"] == [program[i].as_dict() for i in range(n)]
    # Every source line of the circuit that emits something appears, in order.
    assert [lines[0] for lines in program.source_map] == sorted(lines[0] for lines in program.source_map)


def test_iterator_and_views_keep_the_program_alive():
    program = quarvo.compile("H 0\nT 0\nM 0")
    it = iter(program)
    assert type(it).__name__ == "program_iter"
    assert iter(it) is it
    view = program[2]
    del program
    gc.collect()
    assert [str(i) for i in it] == ["OP_FRAME_H 0", "OP_EXPAND 0", "OP_ARRAY_T 0",
                                    "OP_MEAS_ACTIVE_DIAGONAL 0 -> rec[0]"]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)  # stays exhausted
    assert str(view) == "OP_ARRAY_T 0"


def test_compile_equals_lower_of_trace():
    hir = quarvo.trace(quarvo.parse(MIXED))
    lowered = quarvo.lower(hir, expected_observables=[1, 1])
    compiled = quarvo.compile(MIXED, hir_passes=None, bytecode_passes=None, expected_observables=[1, 1])
    assert str(lowered) == str(compiled)
    assert lowered.as_dict() == compiled.as_dict()
    assert lowered.source_map == compiled.source_map
    assert lowered.active_k_history == compiled.active_k_history
    assert len(hir) == hir.num_ops  # the HIR module is left as it was


def test_pass_managers_in_compile():
    stripped_hir = quarvo.HirPassManager()
    stripped_hir.add(quarvo.RemoveNoisePass())
    empty_bytecode = quarvo.BytecodePassManager()
    program = quarvo.compile(MIXED, hir_passes=stripped_hir, bytecode_passes=empty_bytecode)
    opcodes = {i.opcode for i in program}
    assert quarvo.Opcode.OP_NOISE not in opcodes and quarvo.Opcode.OP_READOUT_NOISE not in opcodes
    # The pass cleared the HIR source map, so the program carries none.
    assert program.source_map == [] and program.active_k_history == []
    assert len(program) > 0

    reference = quarvo.compile(MIXED)
    empty_bytecode.run(reference)
    assert str(reference) == str(quarvo.compile(MIXED))


def test_bytecode_pass_manager_surface():
    manager = quarvo.BytecodePassManager()
    for bad in (None, 3, quarvo.RemoveNoisePass()):
        with pytest.raises(TypeError):
            manager.add(bad)
    with pytest.raises(TypeError):
        manager.run(quarvo.trace(quarvo.parse("H 0")))
    assert quarvo.BytecodePass.__doc__.splitlines()[0] == "Abstract base class for bytecode optimization passes."
    assert quarvo.BytecodePassManager.__doc__ == "Runs a sequence of bytecode optimization passes over a Program."


@pytest.mark.parametrize("cls", ["Program", "Instruction", "BytecodePass"])
def test_no_constructors(cls):
    with pytest.raises(TypeError):
        getattr(quarvo, cls)()


@pytest.mark.parametrize("kwargs", [
    {"postselection_mask": [256]},
    {"expected_detectors": [-1]},
    {"expected_observables": [0.5]},
    {"postselection_mask": ["1"]},
    {"postselection_mask": 7},
    {"normalize_syndromes": 1},
    {"normalize_syndromes": None},
    {"hir_passes": quarvo.BytecodePassManager()},
])
def test_argument_conversion_failures(kwargs):
    with pytest.raises(TypeError):
        quarvo.compile("M 0\nDETECTOR rec[-1]", **kwargs)


def test_lower_argument_conversion():
    hir = quarvo.trace(quarvo.parse("M 0\nDETECTOR rec[-1]"))
    with pytest.raises(TypeError):
        quarvo.lower(hir, postselection_mask=[300])
    assert quarvo.lower(hir, (1,), [1]).has_postselection
    assert quarvo.lower(hir)[1].flags == 0
    assert quarvo.lower(hir, expected_detectors=[255])[1].flags == 8


def test_normalize_syndromes_refuses_explicit_parities():
    for kwargs in ({"expected_detectors": [0]}, {"expected_observables": [1]}):
        with pytest.raises(ValueError, match=r"^Cannot provide expected parities when normalize_syndromes=True$"):
            quarvo.compile("M 0\nDETECTOR rec[-1]", normalize_syndromes=True, **kwargs)
    # The check comes after parsing: a parse error wins.
    with pytest.raises(quarvo.ParseError):
        quarvo.compile("NOT_A_GATE 0", normalize_syndromes=True, expected_detectors=[0])


def test_limit_errors_reach_python_as_runtime_errors():
    qubits = " ".join(str(q) for q in range(63))
    with pytest.raises(RuntimeError, match=r"^peak active rank \(63\) >= 63: would cause undefined behavior "
                                           r"in SVM 1ULL << k shifts$"):
        quarvo.compile(f"H {qubits}\nT {qubits}")
    fits = " ".join(str(q) for q in range(62))
    assert quarvo.compile(f"H {fits}\nT {fits}").peak_rank == 62
    with pytest.raises(RuntimeError, match=r"^Circuit exceeds 65536-qubit VM axis limit: 65537 qubits$"):
        quarvo.compile("H 65536")
    with pytest.raises(quarvo.ParseError):
        quarvo.compile("H 0\nT")


def test_clifford_only_programs_never_expand():
    program = quarvo.compile("H 0\nCX 0 1\nS 1\nM 0\nMX 1\nMY 0\nR 1\nM 1")
    assert program.peak_rank == 0
    assert set(program.active_k_history) == {0}
    names = {i.opcode.name for i in program}
    assert not any(name.startswith("OP_EXPAND") or name.startswith("OP_ARRAY") for name in names)
    assert {n for n in names if "MEAS" in n} <= {"OP_MEAS_DORMANT_STATIC", "OP_MEAS_DORMANT_RANDOM"}
