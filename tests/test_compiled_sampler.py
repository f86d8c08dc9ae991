"""Program.compile_sampler: reuse across calls, one stream, the switches, the counts, lifetime and threads."""

import gc
import math
import threading

import numpy as np
import pytest

import quarvo

# A T-state check in the shape of cultivation: the noiseless run draws nothing, so shots share it.
CHECKED = """R 0 1 2 3
H 0
T 0
CX 0 1 0 2
DEPOLARIZE1(0.01) 0 1 2 3
REPEAT 3 {
CX 0 3 1 3
DEPOLARIZE2(0.01) 0 3 1 3
X_ERROR(0.02) 3
M 3
R 3
}
CX 0 2 0 1
T_DAG 0
H 0
DEPOLARIZE1(0.02) 0 1 2
M 0 1 2
DETECTOR rec[-4]
DETECTOR rec[-5]
DETECTOR rec[-6]
DETECTOR rec[-1] rec[-2]
OBSERVABLE_INCLUDE(0) rec[-1]
"""
# Six active axes, so the deferred array work runs.
WIDE = """H 0 1 2 3 4 5
T 0 1 2 3 4 5
CX 0 1 2 3 4 5
DEPOLARIZE1(0.05) 0 1 2 3 4 5
H 0 1 2 3 4 5
M 0 1 2 3 4 5
DETECTOR rec[-1] rec[-2]
OBSERVABLE_INCLUDE(0) rec[-3]
"""
SWITCHES = ["share_noiseless_run", "early_postselection", "step_over_noise_runs", "defer_array"]
# The per-shot mechanisms are tested shot by shot (these programs may run batched under "auto").
PER_SHOT = {"batched": False}
ALL_OFF = {name: False for name in SWITCHES} | PER_SHOT | {"threads": 1}


def program_for(text, postselected):
    mask = [1, 1, 1, 0] if postselected and text is CHECKED else [1] if postselected else []
    return quarvo.compile(text, postselection_mask=mask)


def assert_same(a, b):
    for name in ("measurements", "detectors", "observables"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    for name in ("total_shots", "passed_shots", "logical_errors"):
        assert getattr(a, name) == getattr(b, name), name


@pytest.mark.parametrize("text", [CHECKED, WIDE])
def test_first_call_is_the_module_function(text):
    plain, selected = program_for(text, False), program_for(text, True)
    cases = [
        (plain, lambda s: s.sample(3000), lambda: quarvo.sample(plain, 3000, 11)),
        (plain, lambda s: s.sample(3000, bit_packed=True, skip="exp_vals"),
         lambda: quarvo.sample(plain, 3000, 11, bit_packed=True, skip="exp_vals")),
        (selected, lambda s: s.sample_survivors(3000, True), lambda: quarvo.sample_survivors(selected, 3000, 11, True)),
        (plain, lambda s: s.sample_k(500, 2), lambda: quarvo.sample_k(plain, 500, 2, 11)),
        (selected, lambda s: s.sample_k_survivors(500, 1, True),
         lambda: quarvo.sample_k_survivors(selected, 500, 1, 11, True)),
    ]
    for program, call, module_call in cases:
        assert_same(call(program.compile_sampler(11)), module_call())


def test_calls_continue_one_stream():
    program = program_for(CHECKED, False)
    whole = program.compile_sampler(3, **PER_SHOT).sample(4096)
    sampler = program.compile_sampler(3, **PER_SHOT)
    halves = [sampler.sample(2048), sampler.sample(2048)]
    np.testing.assert_array_equal(np.vstack([h.measurements for h in halves]), whole.measurements)
    # A call that does not fill its last block still moves the stream past it: no call repeats another.
    sampler = program.compile_sampler(3, **PER_SHOT)
    rows = [sampler.sample(300).measurements for _ in range(4)]
    np.testing.assert_array_equal(rows[0], whole.measurements[:300])
    np.testing.assert_array_equal(rows[1], whole.measurements[1024:1324])
    k_sampler = program.compile_sampler(3)
    first, second = k_sampler.sample_k(400, 2), k_sampler.sample_k(400, 2)
    assert not np.array_equal(first.measurements, second.measurements)


@pytest.mark.parametrize("text", [CHECKED, WIDE])
def test_each_switch_keeps_the_results(text):
    """Off one at a time and all together. The tree, the noise-run steps and the threads are exact; the
    deferral is exact up to rounding (these circuits never draw near a threshold); early post-selection
    changes which shots survive, so survivors are compared in distribution."""
    plain, selected = program_for(text, False), program_for(text, True)
    reference = plain.compile_sampler(5, **PER_SHOT).sample(5000)
    for off in [{name: False} for name in SWITCHES if name != "early_postselection"] + [{"threads": 1}]:
        assert_same(plain.compile_sampler(5, **off, **PER_SHOT).sample(5000), reference)
    assert_same(plain.compile_sampler(5, **ALL_OFF).sample(5000), reference)
    shots = 40_000
    early = selected.compile_sampler(5).sample_survivors(shots)
    late = selected.compile_sampler(6, early_postselection=False).sample_survivors(shots)
    p = (early.passed_shots + late.passed_shots) / (2 * shots)
    assert 0.01 < p < 0.99
    assert abs(early.passed_shots - late.passed_shots) / shots <= 5 * math.sqrt(2 * p * (1 - p) / shots)
    q = (early.logical_errors + late.logical_errors) / (early.passed_shots + late.passed_shots)
    sigma = math.sqrt(max(q * (1 - q), 1e-9) * (1 / early.passed_shots + 1 / late.passed_shots))
    assert abs(early.logical_errors / early.passed_shots - late.logical_errors / late.passed_shots) <= 5 * sigma


def test_one_and_two_threads_give_the_same_shots_and_counts():
    program = program_for(CHECKED, True)
    results, stats = [], []
    for threads in (1, 2):
        sampler = program.compile_sampler(8, threads=threads)
        results.append(sampler.sample_survivors(6000, keep_records=True))
        stats.append(sampler.last_stats)
    assert_same(*results)
    assert stats[1].threads == 2
    assert {**vars(stats[0]), "threads": 0} == {**vars(stats[1]), "threads": 0}


@pytest.mark.parametrize("switches", [{}, {"share_noiseless_run": False}, {"early_postselection": False},
                                      {"step_over_noise_runs": False}, ALL_OFF])
def test_stats_say_where_every_shot_went(switches):
    program = program_for(CHECKED, True)
    sampler = program.compile_sampler(2, **(PER_SHOT | switches))
    assert sampler.last_stats == quarvo.SamplerStats()
    result = sampler.sample_survivors(20_000)
    s = sampler.last_stats
    assert s.shots == 20_000
    assert s.from_start + s.from_snapshot + s.final_state == s.shots
    assert s.discarded == result.discards
    assert 0 <= s.discarded_early <= s.discarded
    assert s.instructions > 0
    tree = switches.get("share_noiseless_run", True)
    assert sampler.plan["tree_used"] == tree
    assert (s.from_start == s.shots) == (not tree)
    assert (s.stepped_over > 0) == switches.get("step_over_noise_runs", True)
    assert (s.discarded_early > 0) == switches.get("early_postselection", True)
    text = repr(sampler)
    assert "CompiledSampler" in text and "early_postselection=" in text and "shots_seen=20000" in text


def test_tree_grows_with_the_shots_seen():
    program = program_for(CHECKED, False)
    sampler = program.compile_sampler(1, **PER_SHOT)
    sizes = []
    for _ in range(8):
        sampler.sample(4096)
        sizes.append(sampler.plan["tree_sized_for"])
    assert sizes == [4096, 8192, 8192, 16384, 16384, 16384, 16384, 32768]
    single = program.compile_sampler(1, **PER_SHOT)
    single.sample(32768)
    assert single.plan["tree_stretches"] == sampler.plan["tree_stretches"]


def test_sampler_keeps_its_program_and_refuses_a_changed_one():
    sampler = quarvo.compile(CHECKED).compile_sampler(4)
    gc.collect()
    assert sampler.sample(10).measurements.shape == (10, 6)
    assert isinstance(sampler.program, quarvo.Program)
    # A pass manager rewriting the program afterwards would leave the sampler's tree and tables stale.
    program = quarvo.compile(CHECKED)
    changed = program.compile_sampler(4)
    before = str(program)
    quarvo.default_bytecode_pass_manager().run(program)
    assert str(program) != before
    with pytest.raises(RuntimeError, match="changed"):
        changed.sample(10)
    assert program.compile_sampler(4).sample(10).measurements.shape == (10, 6)


def test_argument_checks():
    program = program_for(CHECKED, True)
    with pytest.raises(ValueError, match="post-selected"):
        program.compile_sampler().sample(10)
    sampler = program.compile_sampler()
    for call, error in [(lambda: sampler.sample_survivors(-1), ValueError),
                        (lambda: sampler.sample_survivors(1.5), TypeError),
                        (lambda: sampler.sample_survivors(1, skip="nope"), ValueError),
                        (lambda: sampler.sample_k_survivors(1, -2), ValueError),
                        (lambda: program.compile_sampler(-1), ValueError),
                        (lambda: program.compile_sampler(threads=-1), ValueError),
                        (lambda: program.compile_sampler(defer_array=1), TypeError)]:
        with pytest.raises(error):
            call()


def test_calls_from_two_threads_run_one_at_a_time():
    """Each concurrent call gets one of the streams a sequential sampler hands out, none twice."""
    program = program_for(CHECKED, False)
    sequential = program.compile_sampler(21)
    expected = [sequential.sample(3000).measurements for _ in range(4)]
    sampler = program.compile_sampler(21)
    got = []
    lock = threading.Lock()

    def work():
        for _ in range(2):
            rows = sampler.sample(3000).measurements
            with lock:
                got.append(rows)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    matched = sorted(next(i for i, e in enumerate(expected) if np.array_equal(e, g)) for g in got)
    assert matched == [0, 1, 2, 3]
    # Reading the sampler while a long call runs waits for it without holding the interpreter lock, which
    # the running call's Ctrl-C poll (every 50 ms) takes.
    long_call = threading.Thread(target=lambda: sampler.sample(400_000, skip="measurements"))
    long_call.start()
    while long_call.is_alive():
        assert sampler.plan and repr(sampler) and sampler.last_stats.shots in (3000, 400_000)
    long_call.join()
    assert sampler.last_stats.shots == 400_000


# A Clifford memory the batched path runs: resets, feedback, noise of several kinds, readout noise and a
# post-selection check on the first round.
MEMORY = """R 0 1 2 3 4
X_ERROR(0.02) 0 1 2 3 4
REPEAT 3 {
CX 0 1 2 3
DEPOLARIZE2(0.02) 0 1 2 3
CX 2 1 4 3
PAULI_CHANNEL_1(0.01, 0.02, 0.03) 1 3
MR(0.03) 1 3
DETECTOR rec[-1]
DETECTOR rec[-2]
CX rec[-1] 4
}
M(0.01) 0 2 4
DETECTOR rec[-1] rec[-2] rec[-4]
OBSERVABLE_INCLUDE(0) rec[-1]
OBSERVABLE_INCLUDE(1) rec[-3]
"""


def memory_program(postselected):
    return quarvo.compile(MEMORY, postselection_mask=[1, 1] + [0] * 5 if postselected else [])


@pytest.mark.parametrize("width,shots", [(64, 3000), (256, 3000), (512, 3000), (256, 1000), (512, 777)])
def test_each_batch_width_samples_the_per_shot_distribution(width, shots):
    """Every width, with shot counts that leave a partial batch: the rows in place, the counters equal to
    the kept rows, and the rates those of shot-by-shot sampling."""
    program = memory_program(True)
    sampler = program.compile_sampler(9, batched=True, batch_width=width)
    ours = sampler.sample_survivors(shots, keep_records=True)
    plan, stats = sampler.plan, sampler.last_stats
    assert plan["batched"] and plan["batch_width"] == width
    assert stats.batches == sum(-(-min(1024, shots - b) // width) for b in range(0, shots, 1024))
    assert stats.from_start == shots and stats.discarded == shots - ours.passed_shots
    assert ours.detectors.shape == (ours.passed_shots, 7) and not ours.detectors[:, :2].any()
    assert list(ours.observable_ones) == list(ours.observables.sum(axis=0))
    assert ours.logical_errors == int(ours.observables.any(axis=1).sum())
    reference = program.compile_sampler(10, batched=False).sample_survivors(40_000, keep_records=True)
    p = reference.passed_shots / 40_000
    assert abs(ours.passed_shots / shots - p) <= 5 * math.sqrt(p * (1 - p) / shots)
    for name in ("measurements", "detectors", "observables"):
        a, b = getattr(ours, name).mean(axis=0), getattr(reference, name).mean(axis=0)
        sigma = np.sqrt(np.maximum(b * (1 - b), 1 / shots) / ours.passed_shots)
        assert np.all(np.abs(a - b) <= 5 * sigma), name
    # Bit-packed rows are the packed byte rows, and sample() gives the same shots as the survivors' call.
    plain = memory_program(False)
    rows = plain.compile_sampler(3, batched=True, batch_width=width).sample(shots)
    packed = plain.compile_sampler(3, batched=True, batch_width=width).sample(shots, bit_packed=True)
    for name in ("measurements", "detectors", "observables"):
        unpacked = np.unpackbits(getattr(packed, name), axis=1, bitorder="little")[:, :getattr(rows, name).shape[1]]
        np.testing.assert_array_equal(unpacked, getattr(rows, name), err_msg=name)


def test_batched_shots_do_not_depend_on_the_thread_count_or_the_call_split():
    program = memory_program(True)
    results, stats = [], []
    for threads in (1, 2):
        sampler = program.compile_sampler(8, threads=threads, batched=True)
        results.append(sampler.sample_survivors(5000, keep_records=True))
        stats.append(sampler.last_stats)
    assert_same(*results)
    assert stats[1].threads == 2 and stats[0].batches == stats[1].batches > 0
    assert {**vars(stats[0]), "threads": 0} == {**vars(stats[1]), "threads": 0}
    # Two calls of whole blocks continue the stream of one call.
    plain = memory_program(False)
    whole = plain.compile_sampler(4, batched=True).sample(4096)
    sampler = plain.compile_sampler(4, batched=True)
    halves = [sampler.sample(2048), sampler.sample(2048)]
    np.testing.assert_array_equal(np.vstack([h.measurements for h in halves]), whole.measurements)


def test_the_plan_says_whether_and_why_shots_run_batched():
    plain = memory_program(False)
    auto = plain.compile_sampler(1)
    assert auto.plan["batched"] and auto.plan["batch_note"].startswith("the cost model prefers batches (")
    assert 0 < auto.plan["batched_ns"] < auto.plan["per_shot_ns"]
    assert "batched=on (512 shots)" in repr(auto)
    off = plain.compile_sampler(1, batched=False)
    assert not off.plan["batched"] and off.plan["batch_note"] == "switched off"
    # Rank 17: a batch's planes would exceed their cap, so the sampler falls back whatever the switch says.
    qubits = " ".join(str(q) for q in range(17))
    chain = " ".join(f"{q} {q + 1}" for q in range(16))  # one group of 17 axes, not 17 of one
    wide = quarvo.compile(f"H {qubits}\nT {qubits}\nCX {chain}\nT {qubits}\nM {qubits}\n")
    assert wide.peak_rank == 17 and wide.group_slots == 0
    forced = wide.compile_sampler(1, batched=True)
    assert not forced.plan["batched"] and forced.plan["batch_note"].endswith("MiB")
    forced.sample(4)
    assert forced.last_stats.batches == 0
    # A T program runs batched where the model expects batches to pay, and at its choice of width.
    t_program = quarvo.compile("H 0\nT 0\n" + MEMORY)
    t_auto = t_program.compile_sampler(1)
    assert t_auto.plan["batched"] and t_auto.plan["batch_width"] in (64, 128, 256, 512)
    # k-fault calls run shot by shot on a batched sampler.
    sampler = plain.compile_sampler(1, batched=True)
    sampler.sample_k(300, 1)
    assert sampler.last_stats.batches == 0 and sampler.last_stats.from_start == 300
    sampler.sample(300)
    assert sampler.last_stats.batches == 1
    for bad in (32, 100, 1024, -64):
        with pytest.raises(ValueError, match="batch_width"):
            plain.compile_sampler(1, batch_width=bad)
    with pytest.raises(ValueError, match="batched"):
        plain.compile_sampler(1, batched="yes")
