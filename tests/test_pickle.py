"""Pickling and copying of Program and Circuit, and rejection of malformed pickled states."""

import copy
import pickle
import struct
import subprocess
import sys

import numpy as np
import pytest

import quarvo

TEXT = """
H 0 1 2
T 0
R_X(0.13) 1
CX 0 1 1 2
DEPOLARIZE1(0.05) 0 1 2
M(0.02) 0
CX rec[-1] 2
MX 1
R_ZZ(0.3) 0 2
M 2 0
DETECTOR rec[-1] rec[-2]
DETECTOR rec[-3]
OBSERVABLE_INCLUDE(0) rec[-1]
EXP_VAL X0*Z2
"""


def programs():
    yield quarvo.compile(TEXT)
    yield quarvo.compile(TEXT, normalize_syndromes=True)
    yield quarvo.compile(TEXT, postselection_mask=[0, 1])
    hir = quarvo.trace(quarvo.parse(TEXT))
    yield quarvo.lower(hir, expected_detectors=[1, 0])


def records(program, seed=12):
    if program.has_postselection:
        r = quarvo.sample_survivors(program, 400, seed=seed, keep_records=True)
    else:
        r = quarvo.sample(program, 400, seed=seed)
    return [r.measurements, r.detectors, r.observables, r.exp_vals]


def same_records(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("program", list(programs()))
def test_program_round_trips_exactly(program):
    for clone in (pickle.loads(pickle.dumps(program)), copy.deepcopy(program), copy.copy(program)):
        assert clone is not program
        assert str(clone) == str(program)
        assert clone.as_dict() == program.as_dict()
        assert clone.source_map == program.source_map
        assert clone.active_k_history == program.active_k_history
        assert clone.__getstate__() == program.__getstate__()
        assert same_records(records(clone), records(program))


def test_unpickled_program_samples_identically_in_another_process():
    program = quarvo.compile(TEXT)
    child = (
        "import pickle, sys, numpy as np, quarvo\n"
        "program = pickle.loads(sys.stdin.buffer.read())\n"
        "r = quarvo.sample(program, 400, seed=12)\n"
        "sys.stdout.buffer.write(pickle.dumps([r.measurements, r.detectors, r.observables, r.exp_vals]))\n"
    )
    run = subprocess.run([sys.executable, "-c", child], input=pickle.dumps(program), capture_output=True,
                         check=True)
    assert same_records(pickle.loads(run.stdout), records(program))


def test_circuit_round_trips_exactly():
    circuit = quarvo.parse(TEXT + "REPEAT 3 {\n  M 0\n  DETECTOR rec[-1]\n}\nS[T] 1\nSPP_DAG[a\\Cb] X0*!Y2\n"
                           "E(0.1) X0 Z1\nELSE_CORRELATED_ERROR(0.2) Y2\nMPP !X0*Z1\nOBSERVABLE_INCLUDE(1) rec[-1] !X2\n")
    for clone in (pickle.loads(pickle.dumps(circuit)), copy.deepcopy(circuit)):
        assert repr(clone) == repr(circuit)
        assert [(repr(n), n.args, n.source_line, n.tag) for n in clone.nodes] == \
               [(repr(n), n.args, n.source_line, n.tag) for n in circuit.nodes]
        assert str(quarvo.lower(quarvo.trace(clone))) == str(quarvo.lower(quarvo.trace(circuit)))


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for c in data:
        h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def reframe(state: bytes, payload: bytes) -> bytes:
    """The state with a new payload and a matching checksum, so only the content checks can object."""
    return state[:8] + struct.pack("<Q", fnv1a64(payload)) + payload


def restore(cls, state):
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    return obj


HEADER = 16  # magic, version, checksum
COUNTERS = 7 * 4 + 1  # seven u32 counters and the post-selection flag


def instruction_offset(program, i):
    expected_obs = struct.unpack_from("<Q", program.__getstate__(), HEADER + COUNTERS)[0]
    return HEADER + COUNTERS + 8 + expected_obs + 8 + 24 * i


def tampered(program, i, field_offset, fmt, value):
    state = bytearray(program.__getstate__())
    struct.pack_into(fmt, state, instruction_offset(program, i) + field_offset, value)
    return reframe(bytes(state), bytes(state[HEADER:]))


def test_malformed_program_states_raise_value_error():
    program = quarvo.compile(TEXT)
    state = program.__getstate__()
    cls = type(program)
    bad_states = [
        b"",
        b"QVPG",
        state[:-1],                                       # truncated
        state[:40] + bytes([state[40] ^ 1]) + state[41:],  # corrupted: checksum mismatch
        b"XXXX" + state[4:],                               # wrong magic
        state[:4] + struct.pack("<I", 99) + state[8:],     # unknown version
        reframe(state, state[HEADER:] + b"\0"),            # trailing bytes
        reframe(state, struct.pack("<I", 70000) + state[HEADER + 4:]),  # too many qubits
        tampered(program, 0, 0, "<B", 200),                # unknown opcode
    ]
    # Valid checksums around contents the VM could not run: operands out of range.
    for i, ins in enumerate(program):
        if ins.opcode == quarvo.Opcode.OP_DETECTOR:
            bad_states.append(tampered(program, i, 12, "<I", 1000))  # detector index
        if ins.opcode == quarvo.Opcode.OP_NOISE:
            bad_states.append(tampered(program, i, 8, "<I", 1 << 30))  # noise site
        if ins.opcode in (quarvo.Opcode.OP_ARRAY_T, quarvo.Opcode.OP_ARRAY_ROT):
            bad_states.append(tampered(program, i, 2, "<H", 999))  # axis out of range
        if ins.opcode == quarvo.Opcode.OP_EXPAND:
            bad_states.append(tampered(program, i, 2, "<H", 1))  # expands an axis other than the next one
        if ins.opcode == quarvo.Opcode.OP_MEAS_DORMANT_STATIC:
            bad_states.append(tampered(program, i, 8, "<I", 99))  # record slot
    assert len(bad_states) > 11
    for bad in bad_states:
        with pytest.raises(ValueError, match="Invalid pickled Program"):
            restore(cls, bad)
    circuit_state = quarvo.parse(TEXT).__getstate__()
    for bad in (b"", circuit_state[:-3], state):
        with pytest.raises(ValueError, match="Invalid pickled Circuit"):
            restore(quarvo.Circuit, bad)
    assert str(restore(cls, state)) == str(program)


# Circuit states whose counters fall below the real counts (the trace sizes its record and mask tables from
# them and used to write past them). Offsets into the payload: num_qubits, num_measurements, num_detectors,
# num_observables, num_exp_vals, each a u32. (counter offset, value, message)
COUNTER_TAMPERS = [
    (4, 0, "node 21 (line 0): measurement counter is 0 but the nodes make 4"),
    (4, 3, "node 21 (line 0): measurement counter is 3 but the nodes make 4"),
    (8, 1, "node 21 (line 0): detector counter is 1 but the nodes make 2"),
    (12, 0, "node 21 (line 0): observable counter is 0 but the nodes make 1"),
    (16, 0, "node 21 (line 0): expectation-value counter is 0 but the nodes make 1"),
    (0, 2, "node 2 (line 2): qubit 2 of H is outside the circuit's 2 qubits"),
]


def test_circuit_states_with_counters_below_the_real_counts_are_refused():
    # In a child: before the codec recounted, tracing or lowering such a circuit crashed the interpreter.
    child = f"""
import pickle, struct, sys, quarvo
sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
from test_pickle import TEXT, reframe, restore, COUNTER_TAMPERS
circuit = quarvo.parse(TEXT)
state = circuit.__getstate__()
for offset, value, message in COUNTER_TAMPERS:
    payload = bytearray(state[16:])
    struct.pack_into("<I", payload, offset, value)
    try:
        c = restore(quarvo.Circuit, reframe(state, bytes(payload)))
        quarvo.lower(quarvo.trace(c))
        print("accepted", offset, value)
    except ValueError as e:
        print(e)
print("unchanged", str(quarvo.lower(quarvo.trace(restore(quarvo.Circuit, state)))) ==
      str(quarvo.lower(quarvo.trace(circuit))))
"""
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"Invalid pickled Circuit: {m}" for _, _, m in COUNTER_TAMPERS] + \
        ["unchanged True"]
