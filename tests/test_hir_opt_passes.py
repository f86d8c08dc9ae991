"""The HIR optimisation passes from Python: classes, counters, managers and their effect on programs.

Their correctness (distributions unchanged) is checked by test_sampling_stats.py and by the native
unitary property tests; here: the Python surface, the T-pair fusion into a frame-only program, and a
circuit whose peak rank the squeeze pass lowers.
"""

import gc

import pytest

import quarvo

ARRAY_OPCODES = {name for name in quarvo.Opcode.__members__ if name.startswith(("OP_ARRAY", "OP_EXPAND"))}


def hir(text):
    return quarvo.trace(quarvo.parse(text))


def manager_of(*passes):
    manager = quarvo.HirPassManager()
    for p in passes:
        manager.add(p)
    return manager


def test_classes_docstrings_and_repr():
    assert quarvo.PeepholeFusionPass.__doc__ == (
        "Symplectic peephole fusion: cancels and fuses T/T-dag gates on the same virtual Pauli axis.")
    assert quarvo.StatevectorSqueezePass.__doc__ == (
        "Bidirectional bubble sort: moves measurements leftward and\n"
        "non-Clifford gates rightward to minimize peak active rank.")
    for cls in (quarvo.PeepholeFusionPass, quarvo.StatevectorSqueezePass):
        assert isinstance(cls(), quarvo.HirPass)
    p = quarvo.PeepholeFusionPass()
    assert (p.cancellations, p.fusions) == (0, 0)
    assert repr(p) == "PeepholeFusionPass(cancellations=0, fusions=0)"
    with pytest.raises(AttributeError):
        p.fusions = 3


@pytest.mark.parametrize("text,ops,counters", [
    ("T 0\nT_DAG 0", [], (1, 0)),
    ("T 0\nT 0\nH 0\nT 0", ["T_DAG +Y0"], (0, 1)),
    ("T 0\nM 1\nT 0", ["MEASURE +Z1 -> rec[0]"], (0, 1)),
    ("T 0\nEXP_VAL X1\nT 0", ["T +Z0", "EXP_VAL +X1 -> exp[0]", "T +Z0"], (0, 0)),
    ("R_Z(0.1) 0\nR_Z(0.15) 0", ["T +Z0"], (0, 1)),
    ("R_Z(0.3) 0\nR_Z(1.7) 0\nT 1\nT_DAG 1", [], (2, 0)),
])
def test_peephole_through_a_manager(text, ops, counters):
    p = quarvo.PeepholeFusionPass()
    h = hir(text)
    manager_of(p).run(h)
    assert [str(op) for op in h] == ops
    assert (p.cancellations, p.fusions) == counters
    assert repr(p) == f"PeepholeFusionPass(cancellations={counters[0]}, fusions={counters[1]})"


def test_same_pass_twice_shows_the_second_run():
    p = quarvo.PeepholeFusionPass()
    manager = manager_of(p, p)
    manager.run(hir("T 0\nT 0\nT 1\nT_DAG 1"))
    assert (p.cancellations, p.fusions) == (0, 0)  # the second run found nothing left


def test_pass_outlives_its_last_reference_inside_a_manager():
    manager = manager_of(quarvo.PeepholeFusionPass(), quarvo.StatevectorSqueezePass())
    gc.collect()
    h = hir("T 0\nM 1\nT 0\nT 2\nM 3")
    manager.run(h)
    assert [str(op) for op in h] == ["MEASURE +Z3 -> rec[1]", "MEASURE +Z1 -> rec[0]", "T +Z2"]


def test_squeeze_reorders_and_carries_the_source_map():
    h = hir("T 0\nH 1\nT 1\nM 2\nDETECTOR rec[-1]")
    manager_of(quarvo.StatevectorSqueezePass()).run(h)
    assert [str(op) for op in h] == ["MEASURE +Z2 -> rec[0]", "DETECTOR target_list=0", "T +Z0", "T +X1"]
    assert h.source_map == [[4], [5], [1], [3]]


def test_t_pair_compiles_to_a_frame_only_program():
    plain = quarvo.compile("T 0\nT 0\nM 0")
    fused = quarvo.compile("T 0\nT 0\nM 0", hir_passes=manager_of(quarvo.PeepholeFusionPass()))
    assert {ins.opcode.name for ins in plain} & ARRAY_OPCODES
    assert not {ins.opcode.name for ins in fused} & ARRAY_OPCODES
    assert fused.peak_rank == 0
    bare = quarvo.compile("T 0\nT 0", hir_passes=manager_of(quarvo.PeepholeFusionPass()))
    assert not {ins.opcode.name for ins in bare} & ARRAY_OPCODES


@pytest.mark.parametrize("text,before,after", [
    ("H 0 1 2 3\nT 0 1 2 3\nM 0 1 2 3", 4, 0),  # X measurements pass every T gate
    ("H 0 1 2 3\nT 0 1 2 3\nH 0 1 2 3\nM 0 1 2 3", 4, 1),  # each Z measurement stops at its own T
])
def test_squeeze_lowers_the_peak_rank(text, before, after):
    assert quarvo.compile(text).peak_rank == before
    assert quarvo.compile(text, hir_passes=manager_of(quarvo.StatevectorSqueezePass())).peak_rank == after
