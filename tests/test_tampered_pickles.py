"""Program pickles with a valid checksum but inconsistent contents are refused on load.

Each state is decoded with tools/quarvo_codec.py, one field is changed, and it is re-encoded with a valid
checksum; a child process loads and samples it (these used to crash the interpreter or silently sample
something else). The program verifier must refuse every one with the pickle's ValueError.
"""

from __future__ import annotations

import pathlib
import subprocess
import sys
import textwrap

import pytest

import quarvo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import quarvo_codec  # noqa: E402

# Active qubits carry array CNOT, CZ and SWAP, and every kind of measurement; the default bytecode passes
# fuse TILE's pair of active qubits into a U4 (lowered without product phases, which would take its T
# gates on products as single instructions between the tile's gates).
CIRCUIT = """M 4
H 0 1 2
T 0 1 2
CX 0 1
CZ 1 2
SWAP 0 2
H 1
T 1
CX 1 2
H 2
X_ERROR(0.1) 0
M 0
MX 1
M 2
H 3
M 3
DETECTOR rec[-1]
DETECTOR rec[-2] rec[-3]
"""
TILE = ("H 0 1\nT 0 1\nCX 0 1\nS 0\nH 1\nCX 1 0\nH 0\nT 1\nCX 0 1\nH 1\nT 0\nM 0 1\nMX 0 1\n"
        "DETECTOR rec[-1]\nDETECTOR rec[-2]\n")
OPCODES = {name: op.value for name, op in quarvo.Opcode.__members__.items()}


def _state(passes: bool = False) -> dict:
    if passes:
        program = quarvo.lower(quarvo.trace(quarvo.parse(TILE)), [1, 0], parity_phases=False)
        quarvo.default_bytecode_pass_manager().run(program)
    else:
        program = quarvo.compile(CIRCUIT, postselection_mask=[1, 0])
    return quarvo_codec.decode_program(program.__getstate__())


def _first(state: dict, *names: str) -> list:
    wanted = {OPCODES[n] for n in names}
    for ins in state["bytecode"]:
        if ins[0] in wanted:
            return ins
    raise AssertionError(f"the test program has no {names}")


def equal_axes(name, passes=False):
    state = _state(passes)
    ins = _first(state, name)
    ins[3] = ins[2]  # axis_2 = axis_1
    return state


def forced_twin(name):
    state = _state()
    ins = _first(state, name)
    ins[0] = OPCODES[name + "_FORCED"]
    return state


def hazard(value):
    state = _state()
    state["pool"]["noise_hazards"][0] = value
    return state


def postselection_flag_cleared():
    state = _state()
    assert state["has_postselection"] == 1
    state["has_postselection"] = 0
    return state


CASES = {
    "cnot_equal_axes": lambda: equal_axes("OP_ARRAY_CNOT"),
    "cz_equal_axes": lambda: equal_axes("OP_ARRAY_CZ"),
    "swap_equal_axes": lambda: equal_axes("OP_ARRAY_SWAP"),
    "u4_equal_axes": lambda: equal_axes("OP_ARRAY_U4", passes=True),
    "forced_dormant_static": lambda: forced_twin("OP_MEAS_DORMANT_STATIC"),
    "forced_dormant_random": lambda: forced_twin("OP_MEAS_DORMANT_RANDOM"),
    "forced_active_interfere": lambda: forced_twin("OP_MEAS_ACTIVE_INTERFERE"),
    "hazard_50": lambda: hazard(50.0),
    "hazard_negative": lambda: hazard(-1.0),
    "hazard_inf": lambda: hazard(float("inf")),
    "postselection_flag_cleared": postselection_flag_cleared,
}


def test_untampered_state_round_trips():
    program = quarvo.compile(CIRCUIT, postselection_mask=[1, 0])
    data = quarvo_codec.encode_program(quarvo_codec.decode_program(program.__getstate__()))
    assert data == program.__getstate__()


@pytest.mark.parametrize("case", CASES)
def test_tampered_program_is_refused_on_load(case):
    data = quarvo_codec.encode_program(CASES[case]())
    child = textwrap.dedent("""
        import sys, quarvo
        data = sys.stdin.buffer.read()
        program = quarvo.Program.__new__(quarvo.Program)
        try:
            program.__setstate__(data)
        except ValueError as e:
            print("refused:", e)
            sys.exit(0)
        quarvo.sample_survivors(program, 1000, seed=1)
        print("loaded and sampled")
    """)
    proc = subprocess.run([sys.executable, "-c", child], input=data, capture_output=True, timeout=120)
    out = proc.stdout.decode()
    assert proc.returncode == 0, (proc.returncode, out, proc.stderr.decode())
    assert out.startswith("refused: Invalid pickled Program"), out
