"""What the Python front doors accept and refuse, and the checks they run: masks, argument types and
ranges, random detectors, result indexing, progress, statevector ownership, memory limits."""

import math
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import quarvo

stim = pytest.importorskip("stim")

THREE_DETECTORS = "X_ERROR(0.2) 0 1 2\nM 0 1 2\nDETECTOR rec[-3]\nDETECTOR rec[-2]\nDETECTOR rec[-1]\n"
UNPACK = 'numpy.unpackbits(mask, bitorder="little")[:num_detectors]'


# --- postselection_mask ------------------------------------------------------------------------------------

@pytest.mark.parametrize("mask", [[0, 1, 1], (False, True, True), np.array([False, True, True]),
                                  np.array([0, 1, 1], dtype=np.uint8), np.array([0, 1, 1], dtype=np.int64),
                                  [np.int32(0), np.True_, 1]])
def test_masks_of_any_integer_or_bool_form_compile_alike(mask):
    want = str(quarvo.compile(THREE_DETECTORS, postselection_mask=[0, 1, 1]))
    assert str(quarvo.compile(THREE_DETECTORS, postselection_mask=mask)) == want
    hir = quarvo.trace(quarvo.parse(THREE_DETECTORS))
    assert str(quarvo.lower(hir, postselection_mask=mask)) == want


def _detectors(n):
    return "M " + " ".join(map(str, range(n))) + "\n" + "".join(f"DETECTOR rec[-{j + 1}]\n" for j in range(n))


@pytest.mark.parametrize("detectors, mask, error, fragment", [
    (3, [1], ValueError, "postselection_mask has 1 entries but the circuit has 3 detectors"),
    (3, [1, 0, 0, 0], ValueError, "postselection_mask has 4 entries but the circuit has 3 detectors"),
    # Detectors 0 and 8 of 9, bit-packed: the bytes [1, 1] read as flags, so only the length tells.
    (9, np.packbits(np.arange(9) % 8 == 0, bitorder="little"), ValueError,
     "postselection_mask has 2 entries but the circuit has 9 detectors"),
    (9, np.packbits(np.arange(9) % 3 == 0, bitorder="little"), TypeError, "postselection_mask[0] is 73; each "
                                                                          "entry must be 0 or 1"),
    (3, [0, 2, 1], TypeError, "postselection_mask[1] is 2; each entry must be 0 or 1"),
    (3, [0, -1, 1], TypeError, "postselection_mask[1] is -1"),
    (3, [0, 0.0, 1], TypeError, "postselection_mask[1] must be 0, 1 or a bool, not float"),
    (3, "011", TypeError, "postselection_mask[0] must be 0, 1 or a bool, not str"),
])
def test_masks_of_the_wrong_length_or_values_are_refused(detectors, mask, error, fragment):
    text = _detectors(detectors)
    for entry in ("compile", "lower"):
        with pytest.raises(error) as info:
            if entry == "compile":
                quarvo.compile(text, postselection_mask=mask)
            else:
                quarvo.lower(quarvo.trace(quarvo.parse(text)), postselection_mask=mask)
        assert fragment in str(info.value), (entry, str(info.value))
        if "entries" in fragment or "is 73" in fragment or "is 2" in fragment:
            assert UNPACK in str(info.value)


def test_sinter_bit_packed_mask_unpacked_as_the_message_says_is_accepted():
    text = _detectors(9)
    packed = np.packbits(np.arange(9) % 8 == 0, bitorder="little")
    unpacked = np.unpackbits(packed, bitorder="little")[:9]
    program = quarvo.compile(text, postselection_mask=unpacked)
    assert str(program).count("OP_POSTSELECT") == 2


# --- types: one clear TypeError instead of nanobind's "incompatible function arguments" -------------------

CIRCUIT = "H 0\nM 0\n"


def _calls():
    program = quarvo.compile(CIRCUIT)
    parsed = quarvo.parse(CIRCUIT)
    return [
        (lambda: quarvo.compile(program), "compile() takes circuit text, a stim.Circuit or a quarvo.Circuit; got "
                                          "quarvo.Program: it is compiled already"),
        (lambda: quarvo.compile(5), "compile() takes circuit text, a stim.Circuit or a quarvo.Circuit; got int"),
        (lambda: quarvo.compile(CIRCUIT.encode()), "got bytes"),
        (lambda: quarvo.parse(parsed), "parse() takes circuit text or a stim.Circuit; got quarvo.Circuit: it is "
                                       "parsed already"),
        (lambda: quarvo.sample(CIRCUIT, 10), "sample() takes a compiled quarvo.Program; call quarvo.compile(text) "
                                             "first (got str)"),
        (lambda: quarvo.sample(parsed, 10), "call quarvo.compile(circuit) first (got quarvo.Circuit)"),
        (lambda: quarvo.sample(stim.Circuit(CIRCUIT), 10), "call quarvo.compile(text) first (got stim.Circuit)"),
        (lambda: quarvo.sample_survivors(CIRCUIT, 10), "sample_survivors() takes a compiled quarvo.Program"),
        (lambda: quarvo.sample_k(CIRCUIT, 10, 1), "sample_k() takes a compiled quarvo.Program"),
        (lambda: quarvo.sample_k_survivors(None, 10, 1), "sample_k_survivors() takes a compiled quarvo.Program "
                                                         "(got NoneType)"),
        (lambda: quarvo.CompiledSampler(CIRCUIT), "CompiledSampler() takes a compiled quarvo.Program"),
        (lambda: quarvo.stratified_estimate(CIRCUIT), "stratified_estimate() takes a compiled quarvo.Program"),
        (lambda: quarvo.record_probabilities(CIRCUIT, "0"), "record_probabilities() takes a compiled"),
        (lambda: quarvo.basis_probabilities(CIRCUIT, "0"), "basis_probabilities() takes a compiled"),
        (lambda: quarvo.compile(CIRCUIT, hir_passes=quarvo.default_bytecode_pass_manager()),
         "hir_passes must be a quarvo.HirPassManager or None"),
        (lambda: quarvo.compile(CIRCUIT, bytecode_passes="default"), "bytecode_passes must be a "
                                                                     "quarvo.BytecodePassManager or None"),
        (lambda: quarvo.compile(CIRCUIT, normalize_syndromes=1), "normalize_syndromes must be True or False"),
        (lambda: quarvo.sample(program, 10, progress="yes"), "progress must be True, False or a callable"),
    ]


@pytest.mark.parametrize("case", range(len(_calls())))
def test_wrong_types_get_a_type_error_that_says_what_to_pass(case):
    call, message = _calls()[case]
    with pytest.raises(TypeError) as info:
        call()
    assert message in str(info.value)
    assert "incompatible function arguments" not in str(info.value)


def test_compile_takes_a_parsed_circuit_as_its_text():
    text = "H 0\nS[T] 0\nCX 0 1\nDEPOLARIZE1(0.1) 0\nM 0 1\nDETECTOR rec[-1] rec[-2]\n"
    want = quarvo.compile(text, postselection_mask=[1])
    for source in (quarvo.parse(text), stim.Circuit(text)):
        got = quarvo.compile(source, postselection_mask=[1])
        assert str(got) == str(want) and got.source_map == want.source_map


def test_the_readme_pass_managers_are_exported():
    for name in ("default_hir_pass_manager", "default_bytecode_pass_manager", "HirPassManager",
                 "BytecodePassManager", "NonDeterministicDetectorWarning"):
        assert name in quarvo.__all__ and hasattr(quarvo, name)


# --- detectors and observables that are random without noise ---------------------------------------------

# (circuit, mask, [(kind, index, line)] found, exact): detectors deterministic for stim's Clifford reading
# of S[T] as S but random with T, an observable, a reset (found by sampling), and deterministic ones: a
# random record checked exactly, and one with resets, checked by sampling only.
RANDOMNESS = [
    ("H 0\nS[T] 0\nS[T] 0\nH 0\nM 0\nDETECTOR rec[-1]\n", None, [("detector", 0, 6)], True),
    ("H 0\nS[T] 0\nS[T] 0\nH 0\nM 0\nDETECTOR rec[-1]\n", [1], [("detector", 0, 6)], True),  # a check
    ("H 0\nT 0\nH 0\nM 0 1\nDETECTOR rec[-2]\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(0) rec[-2]\n"
     "OBSERVABLE_INCLUDE(0) rec[-1]\n", None, [("detector", 0, 5), ("observable", 0, 7)], True),
    ("R 0\nH 0\nT 0\nH 0\nMR 0\nH 0\nM 0\nDETECTOR rec[-2]\n", None, [("detector", 0, 8)], True),
    ("H 0\nS 0\nS 0\nH 0\nM 0\nDETECTOR rec[-1]\nH 1\nM 1\n", None, [], True),
    ("H 0\nT 0\nT_DAG 0\nH 0\nM 0\nDETECTOR rec[-1]\nH 1\nCX 1 2\nM 1 2\nDETECTOR rec[-1] rec[-2]\n",
     None, [], True),
    ("R 0 1\nH 0\nCX 0 1\nMR 0 1\nDETECTOR rec[-1] rec[-2]\n", None, [], False),
]


@pytest.mark.parametrize("text, mask, found, exact", RANDOMNESS)
def test_compile_normalised_names_random_detectors_and_their_lines(text, mask, found, exact):
    from quarvo import _determinism

    got, was_exact = _determinism.random_annotations(quarvo.parse(text))
    assert [(a.kind, a.index, a.lines[0]) for a in got] == found
    assert was_exact == exact
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        program = quarvo.compile(text, normalize_syndromes=True, postselection_mask=mask or ())
    warned = [w for w in caught if issubclass(w.category, quarvo.NonDeterministicDetectorWarning)]
    if mask or not found:  # a random post-selection check only discards shots
        assert not warned
        return
    assert len(warned) == 1 and warned[0].filename == __file__
    message = str(warned[0].message)
    for kind, index, line in found:
        assert re.search(rf"{kind} {index} \(lines? {line}(, \d+)*\) was 1 in ", message), message
    assert [(a.kind, a.index) for a in warned[0].message.found] == [(k, i) for k, i, _ in found]
    assert program.num_detectors >= 1


def test_a_rare_random_detector_is_found_by_sampling_until_the_records_add_up():
    # P(1) = sin^2(pi/2 * 0.02) = 0.1 %: 1024 shots may miss it, but then the records seen do not add up to
    # probability 1 and more shots follow, up to 16384.
    from quarvo import _determinism

    got, exact = _determinism.random_annotations(quarvo.parse("H 0\nR_Z(0.02) 0\nH 0\nM 0\nDETECTOR rec[-1]\n"))
    assert exact and [(a.kind, a.index) for a in got] == [("detector", 0)]


def _sinter_task(circuit, mask=None):
    sinter = pytest.importorskip("sinter")
    return sinter.Task(circuit=circuit, decoder="quarvo-pymatching", json_metadata={"case": "random"},
                       postselection_mask=mask)


def test_sinter_refuses_a_task_with_a_random_detector_before_decoding():
    pytest.importorskip("pymatching")
    from quarvo.sinter_sampler import QuarvoSampler

    circuit = stim.Circuit("H 0\nS[T] 0\nS[T] 0\nH 0\nX_ERROR(0.1) 0\nM 0\nDETECTOR rec[-1]\n"
                           "OBSERVABLE_INCLUDE(0) rec[-1]\n")
    lines = str(circuit).splitlines()  # stim joins the two S[T] lines
    detector_line = 1 + next(i for i, line in enumerate(lines) if line.startswith("DETECTOR"))
    with pytest.raises(ValueError) as info:
        QuarvoSampler().compiled_sampler_for_task(_sinter_task(circuit))
    message = str(info.value)
    assert "json_metadata={'case': 'random'}" in message
    assert f"detector 0 (line {detector_line})" in message and f"observable 0 (line {detector_line + 1})" in message
    # Post-selected, the detector only discards shots: the task runs (the observable is deterministic
    # given the check, so only the detector is random here).
    checked = stim.Circuit("H 0\nS[T] 0\nS[T] 0\nH 0\nX_ERROR(0.1) 1\nM 0 1\nDETECTOR rec[-2]\nDETECTOR rec[-1]\n"
                           "OBSERVABLE_INCLUDE(0) rec[-1]\n")
    sampler = QuarvoSampler().compiled_sampler_for_task(_sinter_task(checked, np.array([1], dtype=np.uint8)))
    stats = sampler.sample(2000)
    assert 800 < stats.discards < 1200 and stats.errors == 0


# --- SampleResult indexes like the tuple it unpacks to ---------------------------------------------------

def test_sample_result_indexes_like_its_tuple():
    program = quarvo.compile("X_ERROR(0.5) 0\nM 0 1\nDETECTOR rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-1]\n")
    for result in (quarvo.sample(program, 20, seed=3), quarvo.sample_survivors(program, 20, seed=3, keep_records=True),
                   quarvo.sample(program, 20, seed=3, skip="measurements")):
        as_tuple = tuple(result)
        assert len(result) == len(as_tuple) == 3
        for i in range(-3, 3):
            assert result[i] is as_tuple[i]
        assert result[1:] == as_tuple[1:]
        with pytest.raises(IndexError):
            result[3]
        m, d, o = result
        assert d is result.detectors and (m is None or m.dtype == np.uint8)


# --- progress ------------------------------------------------------------------------------------------------

NOISY_T = "H 0\nT 0\nCX 0 1\nDEPOLARIZE2(0.05) 0 1\nM 0 1\nDETECTOR rec[-1] rec[-2]\nEXP_VAL Z0\n"
POSTSELECTED = "H 0\nT 0\nH 0\nX_ERROR(0.05) 1\nM 0 1\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(0) rec[-2]\n"


def _same(a, b):
    for name in ("measurements", "detectors", "observables", "exp_vals", "observable_ones"):
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None) == (y is None), name
        if x is not None:
            assert x.shape == y.shape and x.dtype == y.dtype and np.array_equal(x, y), name
    for name in ("total_shots", "passed_shots", "logical_errors"):
        assert getattr(a, name) == getattr(b, name), name


@pytest.mark.parametrize("shots", [0, 1, 1023, 3000, 150_000])
def test_progress_keeps_the_rows_of_one_call(shots):
    program = quarvo.compile(NOISY_T)
    post = quarvo.compile(POSTSELECTED, postselection_mask=[1])
    calls = [(quarvo.sample, program, {}), (quarvo.sample, program, {"bit_packed": True, "skip": "exp_vals"}),
             (quarvo.sample_survivors, post, {"keep_records": True})]
    for call, p, kwargs in calls:
        seen = []
        with_progress = call(p, shots, 7, progress=lambda done, total: seen.append((done, total)), **kwargs)
        _same(with_progress, call(p, shots, 7, **kwargs))
        if shots:  # whole stream blocks, in order, up to the total
            assert seen[-1] == (shots, shots)
            assert all(a < b for (a, _), (b, _) in zip(seen, seen[1:]))
            assert all(done % 1024 == 0 for done, _ in seen[:-1])


def test_a_sampler_with_progress_continues_its_stream_as_without():
    program = quarvo.compile(NOISY_T)
    plain, chunked = program.compile_sampler(seed=2), program.compile_sampler(seed=2)
    for shots in (5000, 70, 2048):
        _same(chunked.sample(shots, progress=lambda done, total: None), plain.sample(shots))


def test_progress_true_without_tqdm_writes_a_line_to_stderr():
    code = textwrap.dedent("""
        import sys
        sys.modules["tqdm"] = None  # as if tqdm were not installed
        import quarvo
        quarvo.sample(quarvo.compile("H 0\\nM 0"), 5000, seed=1, progress=True)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "quarvo.sample: 5,000 / 5,000 shots (100 %)" in proc.stderr


def test_stratified_estimate_with_progress_is_the_estimate_without():
    program = quarvo.compile(POSTSELECTED, postselection_mask=[1])
    seen = []
    a = quarvo.stratified_estimate(program, max_shots=20_000, seed=4, progress=lambda d, t: seen.append((d, t)))
    b = quarvo.stratified_estimate(program, max_shots=20_000, seed=4)
    assert a == b
    assert seen and seen[-1][1] == 20_000 and seen[-1][0] == a.total_shots


# --- numeric arguments of the analysis functions ------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, fragment", [
    ({"target_rse": 0}, ValueError, "target_rse must be a finite number in (0, inf), got 0"),
    ({"target_rse": -1}, ValueError, "target_rse"),
    ({"target_rse": math.nan}, ValueError, "got nan"),
    ({"target_rse": math.inf}, ValueError, "got inf"),
    ({"target_rse": "0.1"}, TypeError, "target_rse must be a real number, got str"),
    ({"tail_mass": 0}, ValueError, "tail_mass must be a finite number in (0, 1)"),
    ({"tail_mass": 1.0}, ValueError, "tail_mass"),
    ({"tail_mass": math.nan}, ValueError, "tail_mass"),
    ({"max_shots": 0}, ValueError, "max_shots must be at least 1, got 0"),
    ({"max_shots": 1e6}, TypeError, "max_shots must be an integer, got float"),
    ({"max_shots": True}, TypeError, "max_shots must be an integer, got bool"),
    ({"min_shots": 0}, ValueError, "min_shots must be at least 1"),
    ({"min_errors": -1}, ValueError, "min_errors must be at least 0"),
    ({"min_fault_weight": -2}, ValueError, "min_fault_weight must be at least 0"),
    ({"max_k": -1}, ValueError, "max_k must be at least 0"),
    ({"max_k": 2.5}, TypeError, "max_k must be an integer, got float"),
    ({"seed": -1}, ValueError, "seed must be between 0 and 2**64 - 1"),
    ({"seed": 2**64}, ValueError, "seed"),
    ({"progress": 1}, TypeError, "progress must be True, False or a callable"),
])
def test_stratified_estimate_refuses_bad_numbers_before_sampling(kwargs, error, fragment):
    program = quarvo.compile(POSTSELECTED, postselection_mask=[1])
    with pytest.raises(error) as info:
        quarvo.stratified_estimate(program, **kwargs)
    assert fragment in str(info.value)


@pytest.mark.parametrize("max_k, error", [(-1, ValueError), (2.5, TypeError), (math.nan, TypeError),
                                          ("3", TypeError)])
def test_fault_count_distribution_takes_a_whole_max_k(max_k, error):
    with pytest.raises(error, match="max_k must be"):
        quarvo.fault_count_distribution([0.1, 0.2], max_k)


# --- k-fault shots at the edge of the double range -----------------------------------------------------------

@pytest.mark.parametrize("text", [
    "X_ERROR(0.1) 0 1 2\nX_ERROR(5e-324) 3\n",
    "X_ERROR(5e-324) 0\nX_ERROR(0.1) 1 2 3\n",
    "X_ERROR(1e-310) 0 1\nX_ERROR(0.9999999999999999) 2 3\n",
    "X_ERROR(5e-324) 0 1\nX_ERROR(0.9999999999999999) 2 3\n",
])
def test_sample_k_applies_exactly_k_faults_with_subnormal_sites(text):
    program = quarvo.compile(text + "M 0 1 2 3\n")
    for k in range(5):
        rows = quarvo.sample_k(program, 600, k, seed=k).measurements
        assert set(rows.sum(axis=1).tolist()) == {k}, (text, k)


# --- get_statevector needs the program the state ran ---------------------------------------------------------

def test_get_statevector_refuses_a_state_of_another_program():
    a_text, b_text = "H 0\nT 0\nCX 0 1\n", "H 0\nT 0\nCX 0 1\nH 1\n"
    a = quarvo.compile(a_text)
    state = quarvo.State(peak_rank=a.peak_rank, num_measurements=0)
    quarvo.execute(a, state)
    want = quarvo.get_statevector(a, state)
    assert abs(abs(want[0]) ** 2 - 0.5) < 1e-6
    other = quarvo.compile(b_text)
    temporary = quarvo.State(peak_rank=a.peak_rank, num_measurements=0)
    quarvo.execute(quarvo.compile(a_text), temporary)  # freed at once: the next program may take its address
    fresh = quarvo.State(peak_rank=a.peak_rank, num_measurements=0)
    reset = quarvo.State(peak_rank=a.peak_rank, num_measurements=0)
    quarvo.execute(a, reset)
    reset.reset()
    changed = quarvo.compile("H 0\nT 0\nH 0\nT 0\nH 0\nT 0\n")
    ran_changed = quarvo.State(peak_rank=changed.peak_rank, num_measurements=0)
    quarvo.execute(changed, ran_changed)
    before = str(changed)
    quarvo.default_bytecode_pass_manager().run(changed)
    assert str(changed) != before
    for program, s, fragment in [(other, state, "last ran another program"),
                                 (quarvo.compile(b_text), temporary, "last ran another program"),
                                 (a, fresh, "has not run a program"), (a, reset, "has not run a program"),
                                 (changed, ran_changed, "before a pass changed it")]:
        with pytest.raises(ValueError, match=re.escape(fragment)):
            quarvo.get_statevector(program, s)
    assert np.array_equal(quarvo.get_statevector(a, state), want)


# --- the state's memory check honours address-space limits -----------------------------------------------------

def test_a_state_beyond_what_is_left_of_rlimit_as_is_refused_with_the_numbers():
    # The buffer (2 GiB) fits the limit but not what is left of it after the interpreter's own mappings:
    # before, the allocator failed with a bare std::bad_alloc.
    code = textwrap.dedent("""
        import resource
        import quarvo
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        limit = used + (2 << 30) - (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            quarvo.State(peak_rank=27, num_measurements=0)
        except MemoryError as e:
            print("MemoryError", e)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("MemoryError Peak rank 27 needs a state of 2147483648 bytes (2.0 GiB)")
    assert "RLIMIT_AS limit of" in proc.stdout and "in use" in proc.stdout


def test_sinter_csv_names_the_decoder_that_decoded():
    sinter = pytest.importorskip("sinter")
    pytest.importorskip("pymatching")
    from quarvo.sinter_sampler import sinter_samplers

    samplers = sinter_samplers()
    assert samplers["quarvo"] is samplers["quarvo-pymatching"]  # the old name stays an alias
    assert all(samplers[f"quarvo-{name}"].decoder == name for name in sinter.BUILT_IN_DECODERS)
    circuit = stim.Circuit.generated("repetition_code:memory", distance=3, rounds=2,
                                     before_round_data_depolarization=0.05)
    stats = sinter.collect(num_workers=1, tasks=[sinter.Task(circuit=circuit, json_metadata={})],
                           decoders=["quarvo-pymatching"], custom_decoders=samplers, max_shots=2000)
    assert [s.decoder for s in stats] == ["quarvo-pymatching"]
    assert "quarvo-pymatching" in stats[0].to_csv_line()


def test_survivor_counters_of_zero_shots_are_zero():
    # The per-observable counts were read past an empty buffer: garbage instead of 0.
    program = quarvo.compile(POSTSELECTED, postselection_mask=[1])
    for _ in range(3):
        for result in (quarvo.sample_survivors(program, 0, 1), quarvo.sample_k_survivors(program, 0, 1, 1),
                       program.compile_sampler(1).sample_survivors(0, keep_records=True)):
            assert result.observable_ones.tolist() == [0] and result.total_shots == 0
