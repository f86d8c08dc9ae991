"""Hostile use: inputs, arguments and threads that used to crash or stall the module.

Cases that once crashed or hung run in a child process with a timeout, so that a regression fails the
test instead of taking the suite down.
"""

import os
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import quarvo

IN_USE = "is in use by a call in another thread"
BEING_CHANGED = "is being changed by a call in another thread"


# The child's own peak resident set: VmHWM belongs to the process's memory map, which exec starts afresh,
# whereas ru_maxrss carries the parent's peak across fork and exec on Linux (a large test run before would
# show as the child's).
_CHILD_PREAMBLE = """
def peak_resident_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
"""


def run_child(code, timeout=120, input_text=None):
    """Runs `code` in a fresh interpreter; returns its stdout, failing on a crash or a non-zero exit."""
    proc = subprocess.run([sys.executable, "-c", _CHILD_PREAMBLE + textwrap.dedent(code)], input=input_text,
                          capture_output=True,
                          text=True, timeout=timeout)
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc.stdout


# --- Thread count ---------------------------------------------------------------------------------------

def test_impossible_thread_counts_are_refused_before_the_runtime_sees_them():
    out = run_child("""
        import quarvo
        for n in (10 ** 6, 20000, 0, -1):
            try:
                quarvo.set_num_threads(n)
                print("accepted", n)
            except ValueError as e:
                assert str(e).startswith("set_num_threads: num_threads must be"), e
        quarvo.set_num_threads(2)
        s = quarvo.State(peak_rank=20, num_measurements=1, seed=1)
        p = quarvo.compile("H " + " ".join(map(str, range(20))) + "\\nT 0\\nM 0")
        quarvo.execute(p, s)
        print("ok")
    """)
    assert out.strip() == "ok"


# --- Threads sharing one object --------------------------------------------------------------------------

def test_one_state_used_from_two_threads_raises_instead_of_crashing():
    out = run_child("""
        import threading, quarvo
        text = "H 0 1 2 3\\nT 0 1 2 3\\nCX 0 1 2 3\\nT 1 3\\nH 0 1 2 3\\nM 0 1 2 3\\n" * 40
        p = quarvo.compile(text)
        s = quarvo.State(peak_rank=p.peak_rank, num_measurements=p.num_measurements, seed=1)
        errors, done = [], []
        def worker():
            ok = 0
            for _ in range(400):
                try:
                    quarvo.execute(p, s)
                    s.reset()
                    ok += 1
                except RuntimeError as e:
                    errors.append(str(e))
            done.append(ok)
        threads = [threading.Thread(target=worker) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert all("State is in use by a call in another thread" in e for e in errors), set(errors)
        assert sum(done) > 0
        # The state still works on its own afterwards.
        s.reset(); quarvo.execute(p, s)
        print("ok", sum(done), len(errors))
    """)
    assert out.startswith("ok")


def test_module_rewritten_while_lowered_raises_instead_of_crashing():
    out = run_child("""
        import threading, quarvo
        text = ("H 0 1 2 3\\nT 0 1\\nCX 0 1 2 3\\nX_ERROR(0.1) 0 1\\nM 0 1 2 3\\nDETECTOR rec[-1]\\n"
                "R 0 1\\n") * 200
        errors = []
        for _ in range(5):
            h = quarvo.trace(quarvo.parse(text))
            stop = threading.Event()
            def lower_loop():
                while not stop.is_set():
                    try:
                        quarvo.lower(h)
                    except RuntimeError as e:
                        errors.append(str(e))
            t = threading.Thread(target=lower_loop)
            t.start()
            pm = quarvo.HirPassManager()
            pm.add(quarvo.DropNonUnitaryPass())
            for _ in range(50):
                try:
                    pm.run(h)
                except RuntimeError as e:
                    errors.append(str(e))
            stop.set()
            t.join()
        allowed = ("HirModule is in use by a call in another thread",
                   "HirModule is being changed by a call in another thread")
        assert all(e.startswith(allowed) for e in errors), set(errors)
        print("ok", len(errors))
    """)
    assert out.startswith("ok")


def test_guards_release_after_each_call_and_allow_concurrent_readers():
    p = quarvo.compile("H 0\nT 0\nM 0\n")
    results = []

    def sample_many():
        results.append(quarvo.sample(p, 200, seed=3).measurements.sum())

    threads = [threading.Thread(target=sample_many) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(results)) == 1 and len(results) == 4
    manager = quarvo.default_bytecode_pass_manager() if hasattr(quarvo, "default_bytecode_pass_manager") else None
    if manager is not None:
        manager.run(p)  # no reader is left registered
    s = quarvo.State(peak_rank=p.peak_rank, num_measurements=1, seed=2)
    for _ in range(3):
        quarvo.execute(p, s)
        s.reset()
    assert len(s.meas_record) == 1


# --- Parser limits ----------------------------------------------------------------------------------------

LIMIT = "Circuit exceeds maximum unrolled operations limit"

# (text, expected message); each used to take from seconds to ten minutes.
REPEAT_BOMBS = [
    ("REPEAT 4294967295 {\n" + "REPEAT 1 {\n" * 98 + "M 0\n" + "}\n" * 99, f"Line 100: {LIMIT}"),
    ("REPEAT 4294967295 {\nM 0\n" + "\n" * 10_000 + "}\n", f"Line 2: {LIMIT}"),
    ("REPEAT 4294967295 {\nM 0\n}", f"Line 2: {LIMIT}"),
    ("REPEAT 65536 {\nREPEAT 65536 {\nM 0\nDETECTOR rec[-1]\n}\n}", f"Line 3: {LIMIT}"),
]


@pytest.mark.parametrize("text,message", REPEAT_BOMBS)
def test_repeat_bombs_fail_promptly_with_the_limit_message(text, message):
    out = run_child("""
        import sys, quarvo
        text = sys.stdin.read()
        try:
            quarvo.parse(text)
        except quarvo.ParseError as e:
            print(e)
        print(peak_resident_kib())
    """, timeout=60, input_text=text)
    lines = out.splitlines()
    assert lines[0] == message
    assert int(lines[1]) < 1 << 20  # peak resident set in KiB: well under 1 GiB


def test_a_circuit_at_the_node_limit_parses_in_under_a_gibibyte():
    # 22 bytes that unroll to 9,999,999 nodes, just under the limit: nodes must stay small.
    out = run_child("""
        import quarvo
        print(len(quarvo.parse("REPEAT 9999999 {\\nM 0\\n}")))
        print(peak_resident_kib())
    """, timeout=60)
    lines = out.splitlines()
    assert lines[0] == "9999999"
    assert int(lines[1]) < 1 << 20  # peak resident set in KiB


def unrolled(text):
    """Expands REPEAT blocks textually (no nesting across lines that hold braces other than REPEAT)."""
    lines = text.split("\n")

    def expand(i):
        out = []
        while i < len(lines):
            line = lines[i].strip()
            if line.startswith("REPEAT"):
                count = int(line.split()[1])
                body, i = expand(i + 1)
                out += body * count
            elif line == "}":
                return out, i + 1
            else:
                out.append(lines[i])
                i += 1
        return out, i

    return "\n".join(expand(0)[0])


REPLICATION_CASES = [
    "M 0\nREPEAT 3 {\nM(0.1) 0 1\nDETECTOR rec[-1] rec[-3]\nCX rec[-2] 2\nOBSERVABLE_INCLUDE(2) rec[-1]\n}\nM 4",
    "REPEAT 2 {\nREPEAT 3 {\nMPP X0*Z1 Y2\nEXP_VAL Z0\nMXX(0.2) 0 1\n}\nR 0\nDETECTOR rec[-1] rec[-2]\n}",
    "REPEAT 4 {\nT 0\nI 9\nTICK\n}\nMPAD 1 0\nREPEAT 2 {\nCZ rec[-1] 1\nM 1\n}",
]


@pytest.mark.parametrize("text", REPLICATION_CASES)
def test_replicated_repeat_bodies_equal_the_textual_unrolling(text):
    got, want = quarvo.parse(text), quarvo.parse(unrolled(text))
    assert [(n.gate, [t.value for t in n.targets], [t.is_rec for t in n.targets], n.args) for n in got.nodes] == \
        [(n.gate, [t.value for t in n.targets], [t.is_rec for t in n.targets], n.args) for n in want.nodes]
    for name in ("num_qubits", "num_measurements", "num_detectors", "num_observables", "num_exp_vals"):
        assert getattr(got, name) == getattr(want, name), name


def test_replicated_repeat_keeps_body_lines_and_reports_the_line_where_the_limit_fires():
    c = quarvo.parse("H 1\nREPEAT 3 {\nH 0\nX 0\n}\nS 0")
    assert [n.source_line for n in c.nodes] == [1, 3, 4, 3, 4, 3, 4, 6]
    # Nodes: H X H X | H ... the node past the limit decides the line.
    for max_ops, line in [(1, 3), (4, 2), (5, 3)]:
        with pytest.raises(quarvo.ParseError) as info:
            quarvo.parse("REPEAT 3 {\nH 0\nX 0\n}", max_ops)
        assert str(info.value) == f"Line {line}: {LIMIT}"
    assert len(quarvo.parse("REPEAT 3 {\nH 0\nX 0\n}", 6)) == 6


def test_record_index_limit_is_found_before_copying():
    # Each iteration adds 2^20 records; the detector of the 256th would reference record 2^28.
    half = "M " + "0 " * (1 << 19) + "\n"
    text = "REPEAT 300 {\n" + half + half + "DETECTOR rec[-1]\n}"
    with pytest.raises(quarvo.ParseError) as info:
        quarvo.parse(text, 1 << 40)
    assert str(info.value) == "Line 4: Measurement index too large (must be < 2^28)"


# --- Argument checks --------------------------------------------------------------------------------------

ONE_DETECTOR = "M 0\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(0) rec[-1]\n"
UNPACK = 'A bit-packed mask, such as sinter\'s, must be unpacked first: numpy.unpackbits(mask, bitorder="little")[:num_detectors]'


@pytest.mark.parametrize("entry", ["compile", "lower"])
@pytest.mark.parametrize("kwargs,error,message", [
    ({"postselection_mask": [1, 1]}, ValueError,
     "postselection_mask has 2 entries but the circuit has 1 detectors; give one 0/1 flag per detector (or "
     f"none). {UNPACK}"),
    ({"expected_detectors": [0, 0, 1]}, ValueError,
     "expected_detectors has 3 entries but the circuit has 1 detectors"),
    ({"expected_observables": [1] * 5}, ValueError,
     "expected_observables has 5 entries but the circuit has 1 observables"),
    ({"postselection_mask": [256]}, TypeError,
     f"postselection_mask[0] is 256; each entry must be 0 or 1 (one flag per detector). {UNPACK}"),
    ({"expected_observables": [-1]}, TypeError,
     "expected_observables[0] is -1; each element must be an integer from 0 to 255"),
    ({"expected_detectors": [2 ** 70]}, TypeError,
     f"expected_detectors[0] is {2 ** 70}; each element must be an integer from 0 to 255"),
    ({"postselection_mask": [0.5]}, TypeError, "postselection_mask[0] must be 0, 1 or a bool, not float"),
    ({"postselection_mask": 3}, TypeError, "postselection_mask must be a sequence of 0/1 flags, one per detector, not int"),
])
def test_parity_list_arguments_are_checked(entry, kwargs, error, message):
    with pytest.raises(error) as info:
        if entry == "compile":
            quarvo.compile(ONE_DETECTOR, **kwargs)
        else:
            quarvo.lower(quarvo.trace(quarvo.parse(ONE_DETECTOR)), **kwargs)
    assert str(info.value) == message


def test_parity_lists_up_to_the_counts_are_accepted():
    import numpy as np
    p = quarvo.compile(ONE_DETECTOR, postselection_mask=[1], expected_observables=np.array([1], dtype=np.uint8))
    assert p.has_postselection
    q = quarvo.lower(quarvo.trace(quarvo.parse(ONE_DETECTOR)), expected_detectors=(True,))
    assert q.num_detectors == 1


# --- Files ------------------------------------------------------------------------------------------------

def test_proc_files_and_pipes_are_read_as_streams(tmp_path):
    # /proc files state a size of 0; their text is read all the same (and is not a circuit).
    with pytest.raises(quarvo.ParseError):
        quarvo.parse_file("/proc/self/status")
    fifo = tmp_path / "circuit.fifo"
    os.mkfifo(fifo)

    def writer():
        with open(fifo, "w") as f:
            f.write("H 0\n" + "M 0\n" * 70_000)

    t = threading.Thread(target=writer)
    t.start()
    c = quarvo.parse_file(str(fifo))
    t.join()
    assert repr(c) == "Circuit(70001 ops, 1 qubits, 70000 measurements)"


def test_endless_character_device_stops_at_the_size_limit():
    out = run_child("""
        import quarvo
        try:
            quarvo.parse_file("/dev/zero")
        except RuntimeError as e:
            print(type(e).__name__, e)
    """, timeout=120)
    assert out.strip() == "RuntimeError Circuit file exceeds 1GB memory limit (more than 1073741824 bytes)./dev/zero"


# --- Wide circuits ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("text", ["H 65535\nM 65535\n", "R_X(0.3) 65535", "H 0 65535\nCX 0 65535\nM 0 65535"])
def test_wide_sparse_circuits_compile_and_sample(text):
    # These once took minutes and gigabytes, then crashed in the tableau constructor.
    out = run_child(f"""
        import quarvo
        p = quarvo.compile({text!r})
        r = quarvo.sample(p, 200, seed=5).measurements
        print(p.num_qubits, r.shape[1], sorted(set(map(tuple, r.tolist()))))
    """, timeout=120)
    num_qubits, width, outcomes = out.split(" ", 2)
    assert num_qubits == "65536"
    expected = {"H 65535\nM 65535\n": "[(0,), (1,)]", "R_X(0.3) 65535": "[()]",
                "H 0 65535\nCX 0 65535\nM 0 65535": "[(0, 0), (0, 1), (1, 0), (1, 1)]"}[text]
    assert outcomes.strip() == expected


CIRCUIT_ON = ("H {0} {1}\nT {0}\nCX {0} {2}\nR_ZZ(0.2) {1} {3}\nMPP X{0}*Z{3}\nDEPOLARIZE1(0.1) {2}\nM {0} {1}\n"
              "DETECTOR rec[-1] rec[-2]\nCX rec[-1] {3}\nEXP_VAL Z{3}\nM {2} {3}\nOBSERVABLE_INCLUDE(0) rec[-1]")


def test_untouched_qubits_change_nothing_but_the_labels():
    # The same circuit on qubits {0, 1, 2, 3} and on scattered qubits of a 5000-qubit register compiles to the
    # same program and samples the same records; HIR text names the circuit's own qubits.
    labels = [17, 640, 641, 4999]
    small, wide = CIRCUIT_ON.format(0, 1, 2, 3), CIRCUIT_ON.format(*labels)
    small_p, wide_p = quarvo.compile(small), quarvo.compile(wide)
    assert str(small_p) == str(wide_p)
    assert (wide_p.num_qubits, small_p.num_qubits) == (5000, 4)
    a, b = quarvo.sample(small_p, 300, seed=9), quarvo.sample(wide_p, 300, seed=9)
    for x, y in zip(a, b):
        if hasattr(x, "shape"):
            assert (x == y).all()
    small_h, wide_h = quarvo.trace(quarvo.parse(small)), quarvo.trace(quarvo.parse(wide))
    assert wide_h.num_qubits == 5000 and repr(wide_h).endswith("5000 qubits)")
    assert wide_h.as_dict()["num_qubits"] == 5000
    relabelled = [re.sub(r"([XYZ])(\d+)", lambda m: m.group(1) + str(labels[int(m.group(2))]), str(op))
                  for op in small_h]
    assert [str(op) for op in wide_h] == relabelled
    named = {int(q) for op in wide_h for q in re.findall(r"[XYZ](\d+)", op.pauli_string)}
    assert named == set(labels)


def test_programs_that_leave_out_qubits_pickle_and_answer_for_circuit_qubits():
    import pickle
    wide_p = quarvo.compile(CIRCUIT_ON.format(17, 640, 641, 4999))
    back = pickle.loads(pickle.dumps(wide_p))
    assert back.num_qubits == 5000 and str(back) == str(wide_p)
    # Qubits 3 and 100 of a 101-qubit register; every other qubit stays |0>.
    bell = quarvo.compile("H 3\nCX 3 100\nT 100")
    assert bell.num_qubits == 101
    both, none, stray = (1 << 3) | (1 << 100), 0, (1 << 3) | (1 << 100) | (1 << 7)
    probs = quarvo.basis_probabilities(bell, [both, none, stray, 1 << 3])
    assert probs == pytest.approx([0.5, 0.5, 0.0, 0.0], abs=1e-12)
    with pytest.raises(RuntimeError, match="limited to 10 qubits"):
        state = quarvo.State(peak_rank=bell.peak_rank, num_measurements=0)
        quarvo.execute(bell, state)
        quarvo.get_statevector(bell, state)


def test_squeeze_pass_on_a_long_commuting_module_stops_at_its_work_bound_and_stays_exact():
    # 20,000 pairwise-commuting measurements would each bubble to the front: ~2e8 swap checks. The pass
    # stops at its bound; the program it leaves must still give the circuit's records r, 0, r, 0, ...
    text = "H 0\nREPEAT 20000 {\nCX 0 1\nM 1\n}\n"
    program = quarvo.compile(text, hir_passes=quarvo.default_hir_pass_manager())
    m = quarvo.sample(program, 64, seed=5).measurements
    assert m.shape == (64, 20000)
    expected = np.zeros_like(m)
    expected[:, 0::2] = m[:, :1]
    np.testing.assert_array_equal(m, expected)
    assert 0 < m[:, 0].sum() < 64
