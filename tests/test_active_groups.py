"""Programs split into active groups (one array per group of coupled axes) against one array and exact values.

The grouped program of a circuit must be the same state machine as the one-array program: the same records
and probe values shot for shot for a seed, the same final statevector, and for independent parts the exact
record probabilities of the whole are the products of the parts'. A circuit whose axes form one group
compiles to the bytecode it always had.
"""

from __future__ import annotations

import itertools
import pathlib
import pickle
import sys

import numpy as np
import pytest

import quarvo
import random_circuits

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))
import bench_groups  # noqa: E402
import cultivation  # noqa: E402


def one_array(text: str, **kwargs) -> quarvo.Program:
    return quarvo.lower(quarvo.trace(quarvo.parse(text)), **kwargs)


def part_ops(rng, qubits: list[int], length: int) -> list[tuple[str, int]]:
    """(line, measurements it records) of a noiseless part: turns and CX, one mid-way measurement, all
    measured at the end unless `length` is odd (then the part ends active)."""
    ops = [(f"H {' '.join(map(str, qubits))}", 0), (f"T {' '.join(map(str, qubits))}", 0)]
    for step in range(length):
        g = rng.choice(["T", "T_DAG", "S", "H", "CX", "CX"])
        if step == length // 2:
            ops.append((f"{'MX' if rng.random() < 0.5 else 'M'} {qubits[int(rng.integers(len(qubits)))]}", 1))
        elif g == "CX":
            a, b = rng.choice(qubits, size=2, replace=False)
            ops.append((f"CX {a} {b}", 0))
        else:
            ops.append((f"{g} {qubits[int(rng.integers(len(qubits)))]}", 0))
    if length % 2 == 0:
        ops.append((f"M {' '.join(map(str, qubits))}", len(qubits)))
    return ops


def interleave(rng, parts):
    """One circuit of the parts' lines in a random merge; for each record of the whole, (part, its record)."""
    cursors = [0] * len(parts)
    lines, owners = [], []
    seen = [0] * len(parts)
    while any(c < len(p) for c, p in zip(cursors, parts)):
        j = int(rng.choice([j for j, p in enumerate(parts) if cursors[j] < len(p)]))
        line, records = parts[j][cursors[j]]
        cursors[j] += 1
        lines.append(line)
        for _ in range(records):
            owners.append((j, seen[j]))
            seen[j] += 1
    return "\n".join(lines) + "\n", owners


@pytest.mark.parametrize("seed", range(6))
def test_independent_parts_have_the_product_distribution(seed):
    rng = np.random.default_rng(seed)
    parts = [part_ops(rng, [0, 1, 2], 10), part_ops(rng, [3, 4, 5], 10)]
    text, owners = interleave(rng, parts)
    program = quarvo.group_active_axes(quarvo.compile(text), always=True)
    assert program.group_slots >= 2 and program.peak_group_rank < program.peak_rank
    part_programs = [quarvo.compile("\n".join(line for line, _ in ops) + "\n") for ops in parts]
    sizes = [p.num_measurements for p in part_programs]
    tables = [quarvo.record_probabilities(p, ["".join(r) for r in itertools.product("01", repeat=m)])
              for p, m in zip(part_programs, sizes)]
    records = list(itertools.product("01", repeat=program.num_measurements))
    got = quarvo.record_probabilities(program, ["".join(r) for r in records])
    for record, p in zip(records, got):
        bits = [[None] * m for m in sizes]
        for bit, (j, r) in zip(record, owners):
            bits[j][r] = bit
        want = np.prod([tables[j][int("".join(b), 2)] for j, b in enumerate(bits)])
        assert p == pytest.approx(want, abs=1e-12), (record, text)


@pytest.mark.parametrize("seed", range(16))
def test_grouped_program_runs_the_same_shots_as_one_array(seed):
    """Records, probe values and (where axes stay active) the final state, shot for shot for a seed."""
    rng = np.random.default_rng(100 + seed)
    size = 2 + seed % 2
    parts = [part_ops(rng, list(range(j * size, (j + 1) * size)), 9 + (seed // 2) % 2) for j in range(3)]
    text, _ = interleave(rng, parts)
    text += "EXP_VAL X0*Z3\nEXP_VAL Y1\n"
    plain = one_array(text)
    grouped = quarvo.group_active_axes(plain, always=True)
    assert grouped.group_slots >= 2, text
    assert grouped.peak_rank == plain.peak_rank and grouped.peak_group_rank <= plain.peak_rank
    states = []
    for program in (plain, grouped):
        state = quarvo.State(peak_rank=program.peak_rank, num_measurements=program.num_measurements,
                             num_exp_vals=program.num_exp_vals, seed=seed)
        records = []
        for _ in range(40):
            state.reset()
            quarvo.execute(program, state)
            records.append((tuple(state.meas_record), tuple(state.exp_vals)))
        states.append((records, quarvo.get_statevector(program, state)))
    for (a_rec, a_exp), (b_rec, b_exp) in zip(states[0][0], states[1][0]):
        assert a_rec == b_rec, text
        np.testing.assert_allclose(a_exp, b_exp, atol=1e-12)
    # get_statevector applies the final Clifford in single precision.
    assert abs(np.vdot(states[0][1], states[1][1])) == pytest.approx(1, abs=1e-6)


def test_product_instructions_move_with_their_groups():
    """Parity T gates and parity measurements name several axes by mask: the grouped program must carry
    every mask bit into the group that holds it (a distance-5 pair holds both, at rank 20 on one array)."""
    pair = bench_groups.interleaved_pair(cultivation.cultivation_circuit(5, p=0.0))
    plain = one_array(pair)
    grouped = quarvo.group_active_axes(plain, always=True)
    names = {ins.opcode.name for ins in grouped}
    assert grouped.group_slots >= 2 and {"OP_ARRAY_PARITY_T", "OP_ARRAY_PARITY_T_DAG"} <= names
    switches = dict(share_noiseless_run=False, early_postselection=False, batched=False, threads=1)
    a, b = (program.compile_sampler(3, **switches).sample(4) for program in (plain, grouped))
    np.testing.assert_array_equal(a.measurements, b.measurements)


def test_one_group_compiles_to_the_one_array_program():
    for text in (cultivation.cultivation_circuit(3), random_circuits.deferral_circuit(0)):
        program = quarvo.compile(text)
        assert program.group_slots == 0 and program.peak_group_rank == program.peak_rank
        assert [str(i) for i in program] == [str(i) for i in one_array(text)]
        assert [str(i) for i in quarvo.group_active_axes(program, always=True)] == [str(i) for i in program]


def test_pair_of_patches_is_grouped_and_round_trips():
    pair = bench_groups.interleaved_pair(cultivation.cultivation_circuit(3))
    program = quarvo.compile(pair, postselection_mask=[1] * pair.count("DETECTOR"))
    one = quarvo.compile(cultivation.cultivation_circuit(3))
    assert program.group_slots == 2 and program.peak_group_rank == one.peak_rank
    assert program.peak_rank == 2 * one.peak_rank
    assert program.as_dict()["peak_group_rank"] == program.peak_group_rank
    copy = pickle.loads(pickle.dumps(program))
    assert (copy.group_slots, copy.peak_group_rank) == (program.group_slots, program.peak_group_rank)
    a = quarvo.sample_survivors(program, 2000, seed=5)
    b = quarvo.sample_survivors(copy, 2000, seed=5)
    assert (a.passed_shots, a.logical_errors) == (b.passed_shots, b.logical_errors)
    with pytest.raises(ValueError, match="active groups"):
        quarvo.default_bytecode_pass_manager().run(copy)


def test_a_state_follows_the_layout_of_the_program_it_runs():
    rng = np.random.default_rng(7)
    text, _ = interleave(rng, [part_ops(rng, [0, 1], 8), part_ops(rng, [2, 3], 8)])
    grouped = quarvo.group_active_axes(quarvo.compile(text), always=True)
    plain = one_array(text)
    state = quarvo.State(peak_rank=plain.peak_rank, num_measurements=plain.num_measurements, seed=1)
    for program in (grouped, plain, grouped):
        state.reset()
        quarvo.execute(program, state)
    # Axes left active by a one-array run cannot be split into another program's groups.
    active = one_array("H 0\nT 0\n")
    state.reset()
    quarvo.execute(active, state)
    with pytest.raises(ValueError, match="reset"):
        quarvo.execute(grouped, state)
