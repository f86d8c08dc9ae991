"""The sampling surface: result shapes and types, seeding, post-selection, normalisation, reference syndromes."""

import threading

import numpy as np
import pytest

import backends
import quarvo

NOISY = """
R 0 1 2
H 0
T 0
CX 0 1
X_ERROR(0.2) 1 2
M 0 1 2
MR 2
DETECTOR rec[-2] rec[-3]
DETECTOR rec[-1]
OBSERVABLE_INCLUDE(1) rec[-4]
EXP_VAL X0*X1 Z2
"""


def test_result_shapes_and_types():
    program = quarvo.compile(NOISY)
    result = quarvo.sample(program, 1000, seed=1)
    assert isinstance(result, quarvo._sample_result.SampleResult)
    expected = {"measurements": ((1000, 4), np.uint8), "detectors": ((1000, 2), np.uint8),
                "observables": ((1000, 2), np.uint8), "exp_vals": ((1000, 2), np.float64)}
    for name, (shape, dtype) in expected.items():
        array = getattr(result, name)
        assert array.shape == shape and array.dtype == dtype, name
        assert array.flags["C_CONTIGUOUS"] and array.flags["WRITEABLE"], name
    for name in ("total_shots", "passed_shots", "logical_errors", "observable_ones", "discards"):
        assert getattr(result, name) is None
    m, d, o = result
    assert m is result.measurements and d is result.detectors and o is result.observables
    assert set(np.unique(m)) <= {0, 1}
    assert "measurements=(1000, 4)" in repr(result)


def test_arrays_outlive_the_result_and_program():
    program = quarvo.compile(NOISY)
    m, _, _ = quarvo.sample(program, 500, seed=2)
    copy = m.copy()
    del program
    m[:] ^= 1  # writable, and still backed by live memory
    assert np.array_equal(m ^ 1, copy)


def test_zero_shots():
    for result in (quarvo.sample(quarvo.compile(NOISY), 0),
                   quarvo.sample_survivors(quarvo.compile(NOISY), 0, keep_records=True)):
        assert result.measurements.shape == (0, 4)
        assert result.detectors.shape == (0, 2)
        assert result.observables.shape == (0, 2)
        assert result.exp_vals.shape == (0, 2)


def test_seeding():
    program = quarvo.compile(NOISY)
    a = quarvo.sample(program, 2000, seed=7)
    b = quarvo.sample(program, 2000, seed=7)
    c = quarvo.sample(program, 2000, seed=8)
    assert np.array_equal(a.measurements, b.measurements) and np.array_equal(a.exp_vals, b.exp_vals)
    assert not np.array_equal(a.measurements, c.measurements)
    # Without a seed the generator is seeded from system entropy.
    d = quarvo.sample(program, 2000)
    e = quarvo.sample(program, 2000)
    assert not np.array_equal(d.measurements, e.measurements)


@pytest.mark.parametrize("batched", [False, True])
def test_noiseless_programs_draw_no_noise_gaps(batched):
    # The same measurement randomness is consumed whether or not the text carries zero-probability noise
    # operations. Shot by shot, a program with noise sites draws one gap per shot, which shifts the stream;
    # a batch draws gaps only across its total hazard, none when it is zero.
    def rows(text):
        return quarvo.compile(text).compile_sampler(3, batched=batched).sample(200).measurements

    clean, again, noisy = rows("H 0\nM 0"), rows("H 0\nTICK\nM 0"), rows("H 0\nX_ERROR(0) 1\nM 0")
    assert np.array_equal(clean, again)
    assert np.array_equal(clean, noisy) == batched


def test_hidden_reset_records_are_not_rows():
    result = quarvo.sample(quarvo.compile("X 0\nR 0\nM 0\nRX 1\nMX 1"), 10, seed=1)
    assert result.measurements.shape == (10, 2)
    assert not result.measurements.any()


POSTSELECTED = "X_ERROR(0.25) 0 1\nM 0 1\nDETECTOR rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-1]\nEXP_VAL Z0"


def test_post_selection():
    program = quarvo.compile(POSTSELECTED, postselection_mask=[1])
    assert program.has_postselection
    with pytest.raises(ValueError) as info:
        quarvo.sample(program, 10)
    assert str(info.value) == (
        "sample() cannot be used with post-selected programs because it returns a fixed number of rows and "
        "cannot discard shots. Use sample_survivors(program, shots, keep_records=True) instead.")

    counted = quarvo.sample_survivors(program, 20000, seed=5)
    kept = quarvo.sample_survivors(program, 20000, seed=5, keep_records=True)
    assert counted.total_shots == kept.total_shots == 20000
    assert counted.passed_shots == kept.passed_shots
    assert counted.discards == 20000 - counted.passed_shots
    assert abs(counted.passed_shots / 20000 - 0.75) < 0.02
    assert counted.measurements.shape == (0, 2) and counted.exp_vals.shape == (0, 1)
    assert kept.measurements.shape == (kept.passed_shots, 2)
    # Survivors all passed the check; their post-selected detector slot reads 0.
    assert not kept.measurements[:, 0].any() and not kept.detectors.any()
    assert np.all(kept.exp_vals == 1.0)
    assert counted.observable_ones.dtype == np.uint64 and counted.observable_ones.shape == (1,)
    assert counted.logical_errors == counted.observable_ones[0] == kept.observables[:, 0].sum()
    assert abs(counted.logical_errors / counted.passed_shots - 0.25) < 0.02

    with pytest.raises(TypeError):
        quarvo.sample_survivors(program, 10, keep_records=1)

    plain = quarvo.sample_survivors(quarvo.compile("M 0"), 5)
    assert plain.passed_shots == 5 and plain.logical_errors == 0 and plain.observable_ones.shape == (0,)


def test_expected_observables_normalise_observables_only():
    text = "X 0\nM 0 1\nDETECTOR rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-2]\nOBSERVABLE_INCLUDE(1) rec[-2]"
    result = quarvo.sample(quarvo.compile(text, expected_observables=[1]), 5, seed=1)
    assert result.observables.tolist() == [[0, 1]] * 5  # the second observable has no expectation
    assert result.detectors.tolist() == [[1]] * 5
    flagged = quarvo.sample(quarvo.compile(text, expected_detectors=[1]), 5, seed=1)
    assert flagged.detectors.tolist() == [[0]] * 5


def test_reference_syndrome_and_normalisation():
    text = "X 0\nX_ERROR(0.3) 1\nM 0 1\nH 2\nM 2\nDETECTOR rec[-3]\nDETECTOR rec[-2]\nOBSERVABLE_INCLUDE(0) rec[-3]"
    hir = quarvo.trace(quarvo.parse(text))
    before = str(hir)
    ref = quarvo.compute_reference_syndrome(hir)
    assert str(hir) == before  # the module is only read
    assert list(ref) == ["detectors", "observables"]
    assert ref == {"detectors": [1, 0], "observables": [1]}
    noiseless = quarvo.trace(quarvo.parse(text.replace("X_ERROR(0.3)", "X_ERROR(0)")))
    assert quarvo.compute_reference_syndrome(noiseless) == ref
    assert quarvo.compute_reference_syndrome(hir) == ref
    assert quarvo.compute_reference_syndrome(quarvo.trace(quarvo.parse("H 0\nM 0"))) == {
        "detectors": [], "observables": []}

    result = quarvo.sample(quarvo.compile(text, normalize_syndromes=True), 4000, seed=9)
    assert not result.detectors[:, 0].any() and not result.observables.any()
    assert abs(result.detectors[:, 1].mean() - 0.3) < 0.03
    with pytest.raises(ValueError, match="^Cannot provide expected parities when normalize_syndromes=True$"):
        quarvo.compile(text, normalize_syndromes=True, expected_observables=[0])
    with pytest.raises(TypeError):
        quarvo.compile(text, normalize_syndromes=1)


def test_threads_share_one_program():
    program = quarvo.compile(NOISY)
    expected = quarvo.sample(program, 3000, seed=11).measurements
    results = [None] * 4

    def work(i):
        results[i] = quarvo.sample(program, 3000, seed=11).measurements

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)


NOISY_POSTSELECTED = """
R 0 1 2
H 0
T 0
CX 0 1 0 2
DEPOLARIZE2(0.05) 0 1
X_ERROR(0.1) 2
M 0 1 2
DETECTOR rec[-2] rec[-3]
DETECTOR rec[-1] rec[-3]
OBSERVABLE_INCLUDE(0) rec[-1]
"""


@pytest.mark.parametrize("build", backends.ALL_BUILDS)
@pytest.mark.parametrize("text, kwargs", [(NOISY, {}), (NOISY_POSTSELECTED, {"postselection_mask": [1, 0]})],
                         ids=["sample", "survivors"])
def test_results_do_not_depend_on_the_thread_count(build, text, kwargs):
    if build not in backends.available_builds():
        pytest.skip(f"this CPU cannot run the {build} build")
    # 5000 shots: four full shot blocks and a partial one, so both threads take several blocks.
    one, two, three = backends.run_in_build(build, "sampling_jobs", "sample_with_threads", text, kwargs, 5000, 3,
                                            [1, 2, 3])
    for a, b in ((one, two), (one, three)):
        for x, y in zip(a[:4], b[:4]):
            assert np.array_equal(x, y)
        assert a[4] == b[4]  # survivor counters


def test_a_call_within_one_shot_block_is_one_stream():
    # Block 0 draws from the call's generator itself, so a short call reproduces the start of a long one
    # shot by shot (a batch's draws depend on its shot count: batched calls split only at whole blocks).
    program = quarvo.compile(NOISY)
    short = program.compile_sampler(5, batched=False).sample(1000)
    long = program.compile_sampler(5, batched=False).sample(3000)
    assert np.array_equal(short.measurements, long.measurements[:1000])
    assert np.array_equal(short.exp_vals, long.exp_vals[:1000])
    # Later blocks draw from other streams: no block repeats the first one.
    assert not np.array_equal(long.measurements[1024:2048], long.measurements[:1024])


@pytest.mark.parametrize("call, error", [
    (lambda p: quarvo.sample(p, -1), ValueError),
    (lambda p: quarvo.sample(p, 2 ** 32), ValueError),
    (lambda p: quarvo.sample(p, 10, seed=-1), ValueError),
    (lambda p: quarvo.sample(p, 1.5), TypeError),
    (lambda p: quarvo.sample("M 0", 10), TypeError),
    (lambda p: quarvo._quarvo_core.sample(p, -1), TypeError),
])
def test_argument_errors(call, error):
    with pytest.raises(error):
        call(quarvo.compile("M 0"))
