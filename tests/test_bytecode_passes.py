"""Bytecode pass classes and the default managers from Python."""

import gc

import pytest

import quarvo

PASSES = {
    "NoiseBlockPass": "Coalesces contiguous OP_NOISE instructions into OP_NOISE_BLOCK.",
    "ExpandTPass": "Fuses OP_EXPAND + OP_ARRAY_T into single OP_EXPAND_T instructions.",
    "ExpandRotPass": "Fuses OP_EXPAND + OP_ARRAY_ROT into single OP_EXPAND_ROT instructions.",
    "SwapMeasPass": "Fuses OP_ARRAY_SWAP + OP_MEAS_ACTIVE_INTERFERE into OP_SWAP_MEAS_INTERFERE.",
    "MultiGatePass": "Fuses sequences of same-type 2-qubit gates into multi-target ops.",
    "TileAxisFusionPass": "Fuses 2-qubit tile sequences into OP_ARRAY_U4 with precomputed 4x4 matrices.",
    "SingleAxisFusionPass": "Fuses consecutive single-axis ops into OP_ARRAY_U2 with precomputed 2x2 matrices.",
}

# H then T on a fresh qubit lowers to OP_FRAME_H, OP_EXPAND, OP_ARRAY_T; X_ERROR on two qubits to two
# consecutive noise sites.
EXPAND_T = "H 0\nT 0\nX_ERROR(0.1) 0 1\nM 0"


def surface_code(distance):
    stim = pytest.importorskip("stim")
    return str(stim.Circuit.generated("surface_code:rotated_memory_z", distance=distance, rounds=distance,
                                      after_clifford_depolarization=1e-3, before_round_data_depolarization=1e-3,
                                      before_measure_flip_probability=1e-3, after_reset_flip_probability=1e-3))


@pytest.mark.parametrize("name", sorted(PASSES))
def test_pass_classes(name):
    cls = getattr(quarvo, name)
    assert cls.__doc__ == PASSES[name]
    assert isinstance(cls(), quarvo.BytecodePass)


def test_default_manager_functions():
    assert quarvo.default_hir_pass_manager.__doc__.splitlines()[-1] == (
        "Return an HirPassManager pre-loaded with the default passes.")
    assert quarvo.default_bytecode_pass_manager.__doc__.splitlines()[-1] == (
        "Return a BytecodePassManager pre-loaded with the default passes.")
    a, b = quarvo.default_hir_pass_manager(), quarvo.default_hir_pass_manager()
    assert isinstance(a, quarvo.HirPassManager) and a is not b
    hir = quarvo.trace(quarvo.parse(EXPAND_T))
    a.run(hir)
    b.run(hir)  # each manager owns its own passes
    assert isinstance(quarvo.default_bytecode_pass_manager(), quarvo.BytecodePassManager)


def test_a_python_pass_outlives_its_last_reference_inside_a_manager():
    manager = quarvo.BytecodePassManager()
    manager.add(quarvo.ExpandTPass())
    gc.collect()
    program = quarvo.compile(EXPAND_T)
    manager.run(program)
    assert [i.opcode.name for i in program][:2] == ["OP_FRAME_H", "OP_EXPAND_T"]


def test_fused_instruction_takes_the_source_entry_of_its_group():
    program = quarvo.compile(EXPAND_T)
    assert [str(i) for i in program][:3] == ["OP_FRAME_H 0", "OP_EXPAND 0", "OP_ARRAY_T 0"]
    assert program.active_k_history[:3] == [0, 0, 1]
    manager = quarvo.BytecodePassManager()
    manager.add(quarvo.ExpandTPass())
    manager.add(quarvo.NoiseBlockPass())
    manager.run(program)
    assert [str(i) for i in program][:3] == ["OP_FRAME_H 0", "OP_EXPAND_T 0", "OP_NOISE_BLOCK sites=[0..2)"]
    assert program.active_k_history[:3] == [0, 1, 1]
    assert program.source_map[:3] == [[2], [2, 2], [3, 3]]
    assert len(program.source_map) == len(program)


def test_default_bytecode_passes_halve_the_surface_code_memory():
    text = surface_code(5)
    plain = quarvo.compile(text)
    optimised = quarvo.compile(text, bytecode_passes=quarvo.default_bytecode_pass_manager())
    assert 2 * len(optimised) <= len(plain), (len(plain), len(optimised))
    # Same detector statistics: the fused program is a rewrite, not an approximation.
    a = quarvo.sample(plain, 2000, seed=5)
    b = quarvo.sample(optimised, 2000, seed=5)
    assert abs(a.detectors.mean() - b.detectors.mean()) < 0.01


# Line prefixes record_probabilities() does not take: noise and annotations.
NOT_FOR_RECORD_PROBABILITIES = ("X_ERROR", "Z_ERROR", "DEPOLARIZE", "DETECTOR", "OBSERVABLE_INCLUDE")


@pytest.mark.parametrize("seed", range(12))
def test_record_probabilities_of_fused_programs_are_exact(seed):
    """Record probabilities run the forced twins of the measurement opcodes, OP_SWAP_MEAS_INTERFERE_FORCED
    included; the fused program must give the exact probability of every record."""
    import itertools

    import numpy as np

    import dense_reference
    import random_circuits

    text = "".join(ln + "\n" for ln in random_circuits.fusion_circuit(seed).splitlines()
                   if not ln.startswith(NOT_FOR_RECORD_PROBABILITIES))
    program = quarvo.compile(text, hir_passes=quarvo.default_hir_pass_manager(),
                             bytecode_passes=quarvo.default_bytecode_pass_manager())
    exact = dense_reference.marginal(dense_reference.exact_distribution(text), "measurements")
    records = np.array(list(itertools.product((0, 1), repeat=program.num_measurements)), dtype=np.uint8)
    got = quarvo.record_probabilities(program, records)
    want = np.array([exact.get(tuple(int(v) for v in r), 0.0) for r in records])
    np.testing.assert_allclose(got, want, atol=1e-12, err_msg=text)


def test_record_probability_cases_include_the_fused_swap_measurement():
    import random_circuits

    names = set()
    for seed in range(12):
        text = "".join(ln + "\n" for ln in random_circuits.fusion_circuit(seed).splitlines()
                       if not ln.startswith(NOT_FOR_RECORD_PROBABILITIES))
        program = quarvo.compile(text, hir_passes=quarvo.default_hir_pass_manager(),
                                 bytecode_passes=quarvo.default_bytecode_pass_manager())
        names.update(i.opcode.name for i in program)
    assert {"OP_SWAP_MEAS_INTERFERE", "OP_ARRAY_U2", "OP_ARRAY_U4"} <= names


def brickwork(n, rounds, num_t, p=1e-3):
    """H on all, then rounds of a CX brickwork layer, T / T_DAG on a few qubits, S, H on all; measure all."""
    qubits = " ".join(map(str, range(n)))
    lines = [f"H {qubits}"]
    for r in range(rounds):
        pairs = " ".join(f"{q} {q + 1}" for q in range(r % 2, n - 1, 2))
        lines += [f"CX {pairs}", f"DEPOLARIZE2({p}) {pairs}"]
        k = num_t // rounds
        for j, q in enumerate(sorted({(r * 3 + 1 + (j * n) // k) % n for j in range(k)})):
            lines.append(f"{'T' if (r + j) % 2 == 0 else 'T_DAG'} {q}")
        lines += [f"S {(r * 5) % n}", f"H {qubits}", f"DEPOLARIZE1({p}) {qubits}"]
    return "\n".join(lines + [f"M {qubits}"]) + "\n"


def test_default_bytecode_passes_keep_dense_fusions_out_of_large_arrays():
    """A dense 4x4 tile or a swapped measurement costs more than the few gates it replaces once the array
    holds hundreds of amplitudes: at rank 8 and above the default pipeline keeps the plain instructions,
    and the program stays exact."""
    text = brickwork(20, 4, 24)
    plain = quarvo.compile(text)
    fused = quarvo.compile(text, bytecode_passes=quarvo.default_bytecode_pass_manager())
    assert plain.peak_rank >= 10
    dear = {"OP_ARRAY_U4", "OP_SWAP_MEAS_INTERFERE"}
    assert [(str(i), k) for i, k in zip(fused, fused.active_k_history) if i.opcode.name in dear and k >= 8] == []
    assert {i.opcode.name for i in fused} & {"OP_ARRAY_MULTI_CNOT", "OP_EXPAND_T", "OP_NOISE_BLOCK"}
    a = quarvo.sample(plain, 4000, seed=3).measurements.mean(axis=0)
    b = quarvo.sample(fused, 4000, seed=3).measurements.mean(axis=0)
    assert abs(a - b).max() < 0.06
