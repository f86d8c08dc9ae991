"""HIR passes from Python: the abstract base, the two stripping passes and the pass manager."""

import gc
import sys

import pytest

import quarvo


def hir(text):
    return quarvo.trace(quarvo.parse(text))


def run(passes, module):
    manager = quarvo.HirPassManager()
    for p in passes:
        manager.add(p)
    manager.run(module)
    return module


NOISY = ("H 0\nT 0\nX_ERROR(0.1) 0\nM(0.05) 0\nDEPOLARIZE2(0.1) 0 1\nMR !1\nR_Z(0.25) 1\nEXP_VAL Z1\n"
         "DETECTOR rec[-1]\nOBSERVABLE_INCLUDE(1) rec[-2]")


def test_classes_and_docstrings():
    assert quarvo.HirPass.__doc__ == "Abstract base class for HIR optimization passes."
    assert quarvo.HirPassManager.__doc__ == "Runs a sequence of optimization passes over an HirModule."
    assert quarvo.RemoveNoisePass.__doc__.splitlines()[0] == (
        "Strips all stochastic noise and readout noise ops from the HIR.")
    assert "compute_reference_syndrome()" in quarvo.RemoveNoisePass.__doc__
    assert quarvo.DropNonUnitaryPass.__doc__.splitlines()[0] == (
        "Drops non-evolution HIR ops so the remaining program is a unitary skeleton.")
    assert "not semantics-preserving" in quarvo.DropNonUnitaryPass.__doc__
    for cls in (quarvo.RemoveNoisePass, quarvo.DropNonUnitaryPass):
        assert isinstance(cls(), quarvo.HirPass)
    with pytest.raises(TypeError):
        quarvo.HirPass()


@pytest.mark.parametrize("text,passes,ops,counters", [
    (NOISY, [quarvo.RemoveNoisePass],
     ["T +X0", "MEASURE +X0 -> rec[0]", "MEASURE +Z1 -> rec[1]", "IF rec[1] THEN +X1",
      "PHASE_ROTATION +Z1 alpha=0.25", "EXP_VAL +Z1 -> exp[0]", "DETECTOR target_list=0",
      "OBSERVABLE index=1 target_list=0"],
     (2, 2, 1, 2, 1)),
    (NOISY, [quarvo.DropNonUnitaryPass], ["T +X0", "PHASE_ROTATION +Z1 alpha=0.25"], (2, 0, 0, 0, 0)),
    ("H 0\nT 0\nM 0\nDETECTOR rec[-1]", [quarvo.DropNonUnitaryPass], ["T +X0"], (1, 0, 0, 0, 0)),
    ("H 0\nT 0\nM 0", [quarvo.RemoveNoisePass], ["T +X0", "MEASURE +X0 -> rec[0]"], (1, 1, 0, 0, 0)),
    (NOISY, [quarvo.RemoveNoisePass, quarvo.DropNonUnitaryPass], ["T +X0", "PHASE_ROTATION +Z1 alpha=0.25"],
     (2, 0, 0, 0, 0)),
])
def test_stripping_passes(text, passes, ops, counters):
    h = run([p() for p in passes], hir(text))
    assert [str(op) for op in h] == ops
    assert (h.num_qubits, h.num_measurements, h.num_detectors, h.num_observables, h.num_exp_vals) == counters
    assert h.source_map == []


def test_empty_manager_leaves_module_untouched():
    h = hir(NOISY)
    before = (str(h), h.source_map, h.as_dict())
    run([], h)
    assert (str(h), h.source_map, h.as_dict()) == before


def test_manager_runs_in_order_and_repeatedly():
    manager = quarvo.HirPassManager()
    p = quarvo.RemoveNoisePass()
    manager.add(p)
    manager.add(p)  # the same pass twice is fine
    manager.add(quarvo.DropNonUnitaryPass())
    a, b = hir(NOISY), hir("M 0\nT 0")
    manager.run(a)
    manager.run(b)
    assert [str(op) for op in a] == ["T +X0", "PHASE_ROTATION +Z1 alpha=0.25"]
    assert [str(op) for op in b] == ["T +Z0"]


def test_manager_keeps_its_passes_alive():
    p = quarvo.RemoveNoisePass()
    before = sys.getrefcount(p)
    manager = quarvo.HirPassManager()
    manager.add(p)
    assert sys.getrefcount(p) == before + 1
    del p
    gc.collect()
    h = hir("X_ERROR(0.1) 0\nT 0")
    manager.run(h)
    assert [str(op) for op in h] == ["T +Z0"]


def test_bad_arguments():
    manager = quarvo.HirPassManager()
    with pytest.raises(TypeError):
        manager.add(None)
    with pytest.raises(TypeError):
        manager.add(quarvo.HirPassManager())
    with pytest.raises(TypeError):
        manager.run(quarvo.parse("H 0"))


def test_views_see_the_rewritten_module():
    h = hir("X_ERROR(0.1) 0\nT 0")
    first, second = h[0], h[1]
    run([quarvo.RemoveNoisePass()], h)
    assert str(first) == "T +Z0"
    with pytest.raises(IndexError):
        str(second)
    with pytest.raises(IndexError):
        second.as_dict()
