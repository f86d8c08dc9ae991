"""Every fast path of the sampler against plain per-shot execution, in every interpreter build.

The plain sampler has every mechanism switched off and one thread: each shot is a plain execute() of the
program as written. Each mechanism alone, two threads, and everything but early post-selection must give
the same shots for a seed (the sampling README's exactness table: bit-identical, or equal up to rounding,
which these circuits never come near a threshold of). Early post-selection changes which shots survive for
a seed, so the default sampler is compared with the plain one in distribution; so is the batched path
(many shots in lockstep, its own draws), which must equal the plain sampler exactly where the program
cannot be batched (it then falls back to plain per-shot execution). Each circuit is built so
that the mechanism it is listed for really runs (checked from the sampler's counts and plan), so a
mechanism that silently falls back to the plain path cannot pass for correct.
"""

from __future__ import annotations

import functools
import math
import pathlib
import sys

import numpy as np
import pytest
import stim

import backends
import quarvo
import random_circuits

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))
import bench_groups  # noqa: E402
import cultivation  # noqa: E402

SHOTS = 3000  # three shot blocks, split over two calls
SEED = 20261217

# A T state checked in the shape of cultivation: the noiseless run draws nothing before the last noise.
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
DETECTOR rec[-1]
}
CX 0 2 0 1
T_DAG 0
H 0
DEPOLARIZE1(0.02) 0 1 2
M 0 1 2
DETECTOR rec[-1] rec[-2]
DETECTOR rec[-3]
OBSERVABLE_INCLUDE(0) rec[-1]
"""
# The same check with an X-basis ancilla: every round's reset draws a hidden outcome, which the HIR passes
# move away from its correction, across noise.
X_ANCILLA = """R 0 1 2
H 0
T 0
CX 0 1 0 2
DEPOLARIZE1(0.01) 0 1 2
REPEAT 3 {
RX 3
Z_ERROR(0.01) 3
CZ 3 1 3 2
DEPOLARIZE2(0.01) 3 1 3 2
MX 3
DETECTOR rec[-1]
}
CX 0 2 0 1
T_DAG 0
H 0
M 0 1 2
DETECTOR rec[-2]
DETECTOR rec[-3]
OBSERVABLE_INCLUDE(0) rec[-1]
"""
# A random measurement with readout noise before the check and an active one after it: the tree
# branches at both.
BRANCHING = "R 5\nH 5\nM(0.05) 5\n" + CHECKED + "H 5\nT 5\nDEPOLARIZE1(0.02) 5\nH 5\nM 5\nDETECTOR rec[-1] rec[-6]\n"


def _postselect_all(text: str) -> dict:
    return {"postselection_mask": [1] * quarvo.parse(text).num_detectors}


@functools.lru_cache(maxsize=None)
def case_table():
    """(name, text, compile kwargs, pipeline, mechanisms it must exercise)."""
    cases = [
        ("checked", CHECKED, _postselect_all(CHECKED), "none", {"tree", "early_postselection", "noise_runs"}),
        ("checked_optimised", CHECKED, _postselect_all(CHECKED), "default", {"tree", "early_postselection"}),
        ("x_ancilla_optimised", X_ANCILLA, {}, "default", {"tree"}),
        ("branching", BRANCHING, {}, "none", {"tree"}),
        ("branching_postselected", BRANCHING, {"postselection_mask": [1, 1, 1, 0, 0, 1]}, "none",
         {"tree", "early_postselection"}),
    ]
    for seed in range(2):
        text = random_circuits.deferral_circuit(seed)
        cases.append((f"deferral{seed}", text, {"postselection_mask": [1]} if seed else {}, "none", {"defer"}))
    for k, (text, mask) in enumerate(random_circuits.late_check_circuits()):
        cases.append((f"late_check{k}", text, {"postselection_mask": list(mask)}, "none",
                      {"early_postselection"}))
    cultivation_d3 = text = cultivation.cultivation_circuit(3, 2e-3)
    cases.append(("cultivation_d3", text, _postselect_all(text), "none",
                  {"tree", "early_postselection", "noise_runs"}))
    # Clifford circuits: a surface-code memory post-selected on its first round, and random circuits with
    # feedback and readout noise (the optimised one post-selected on a detector).
    memory = str(stim.Circuit.generated("surface_code:rotated_memory_z", distance=3, rounds=3,
                                        after_clifford_depolarization=0.01, before_measure_flip_probability=0.01,
                                        after_reset_flip_probability=0.01, before_round_data_depolarization=0.01))
    cases.append(("surface_memory", memory, {"postselection_mask": [1] * 4 + [0] * 20}, "none",
                  {"batched", "noise_runs"}))
    for seed in range(2):
        budget = random_circuits.Budget(num_qubits=4, num_ops=24, clifford=True, max_noise=6, max_measurements=8)
        text = random_circuits.random_circuit(700 + seed, budget)
        detectors = quarvo.parse(text).num_detectors
        kwargs = {"postselection_mask": [1] + [0] * (detectors - 1)} if seed and detectors else {}
        cases.append((f"clifford{seed}", text, kwargs, "default" if seed else "none", {"batched"}))
    # Every case so far has batched handlers for all its opcodes, so each runs batched when batching is
    # forced on; a grouped program (its group focus runs shot by shot only) does not.
    cases = [(name, text, kwargs, pipeline, mechanisms | {"batched"}) for name, text, kwargs, pipeline, mechanisms
             in cases]
    # Independent parts, each in an array of its own: two interleaved patches as compile() groups them, and
    # parts large enough for the deferral to run within each group.
    pair = bench_groups.interleaved_pair(cultivation_d3)
    cases.append(("cultivation_d3_pair", pair, _postselect_all(pair), "none",
                  {"tree", "early_postselection", "noise_runs", "groups"}))
    for seed in range(2):
        text = random_circuits.group_circuit(seed, (6, 6), ops_per_part=30)
        kwargs = {"group_always": True} | ({"postselection_mask": [1, 0]} if seed else {})
        cases.append((f"groups{seed}", text, kwargs, "none", {"tree", "defer", "groups"}))
    return cases


@functools.lru_cache(maxsize=None)
def oracle(build: str):
    jobs = [(name, text, kwargs, pipeline) for name, text, kwargs, pipeline, _ in case_table()]
    return backends.run_in_build(build, "oracle_jobs", "run_oracle", jobs, SHOTS, SEED)


def _same_distribution(a, b, where):
    """Survivors, observable counts and every detector's rate agree within 5 standard errors."""
    shots = SHOTS
    p = (a["passed"] + b["passed"]) / (2 * shots)
    sigma = math.sqrt(max(p * (1 - p), 1e-12) * 2 / shots)
    assert abs(a["passed"] - b["passed"]) / shots <= 5 * sigma + 1e-9, where
    for j, (x, y) in enumerate(zip(a["observable_ones"], b["observable_ones"])):
        q = (x + y) / (2 * shots)
        assert abs(int(x) - int(y)) / shots <= 5 * math.sqrt(max(q * (1 - q), 1e-12) * 2 / shots) + 1e-9, (where, j)
    for name in ("detectors", "measurements"):
        ra, rb = a[name].mean(axis=0), b[name].mean(axis=0)
        pooled = (ra + rb) / 2
        sig = np.sqrt(np.maximum(pooled * (1 - pooled), 1.0 / shots) * (1 / len(a[name]) + 1 / len(b[name])))
        assert np.all(np.abs(ra - rb) <= 5 * sig + 1e-9), (where, name)


def _same_shots(a, b, where):
    for name in ("measurements", "detectors", "observables"):
        np.testing.assert_array_equal(a[name], b[name], err_msg=f"{where}: {name}")
    assert a["passed"] == b["passed"], where


CASE_NAMES = [c[0] for c in case_table()]
EXACT_CONFIGS = ("share_noiseless_run", "step_over_noise_runs", "defer_array", "two_threads",
                 "all_but_early_postselection")


@pytest.mark.parametrize("build", backends.ALL_BUILDS)
@pytest.mark.parametrize("index", range(len(CASE_NAMES)), ids=CASE_NAMES)
def test_fast_paths_match_plain_per_shot_execution(build, index):
    if build not in backends.available_builds():
        pytest.skip(f"this CPU cannot run the {build} build")
    name, _, kwargs, _, mechanisms = case_table()[index]
    results = oracle(build)
    assert results["backend"] == build
    runs = dict(results[name])
    group_slots = runs.pop("group_slots")
    plain = runs["plain"]
    for config, run in runs.items():
        stats = run["stats"]
        assert stats["from_start"] + stats["from_snapshot"] + stats["final_state"] == stats["shots"], config
    assert plain["stats"]["from_start"] == plain["stats"]["shots"]  # the plain path really is plain

    for config in EXACT_CONFIGS:
        _same_shots(runs[config], plain, f"{name}/{config}")
    batched = runs["batched"]["stats"]["plan"]["batched"]
    # A program compile() split into active groups runs shot by shot (its group focus has no batched form).
    assert batched == ("batched" in mechanisms and group_slots == 0), runs["batched"]["stats"]["plan"]["batch_note"]
    if batched:
        _same_distribution(runs["batched"], plain, f"{name}/batched")
        assert runs["batched"]["stats"]["batches"] > 0
    else:
        _same_shots(runs["batched"], plain, f"{name}/batched")
    if "postselection_mask" not in kwargs and not runs["default"]["stats"]["plan"]["batched"]:
        _same_shots(runs["default"], plain, f"{name}/default")
    else:
        # Early post-selection and batches: equal in distribution only.
        _same_distribution(runs["default"], plain, f"{name}/default")

    # The mechanisms the circuit was built for did run.
    default = runs["default"]["stats"]
    if "tree" in mechanisms:
        tree = runs["share_noiseless_run"]["stats"]
        assert tree["from_snapshot"] + tree["final_state"] > 0, tree
    if "noise_runs" in mechanisms:
        assert runs["step_over_noise_runs"]["stats"]["stepped_over"] > 0
    if "early_postselection" in mechanisms:
        assert runs["early_postselection"]["stats"]["discarded_early"] > 0
        assert default["discarded_early"] > 0 or default["plan"]["batched"]  # batches run the checks in place
    if "defer" in mechanisms:
        assert runs["defer_array"]["stats"]["plan"]["defer_array"]
    if "groups" in mechanisms:
        assert group_slots >= 2
