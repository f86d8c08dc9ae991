"""Sampled distributions equal the exact ones, in every interpreter build.

Random small circuits over every gate family (Cliffords, T, rotations, U3, Pauli-product rotations,
measurements in every basis, products, resets, feedback, all noise channels, readout noise, detectors,
observables, probes) are sampled with fixed seeds and compared with the exact distribution of the dense
reference simulator: a G-test on the joint record distribution, the mean of every EXP_VAL probe, the
survival probability under post-selection and the normalised records. A sign, basis or phase error
anywhere between the parser and the VM shows up here as a grossly wrong distribution.

Every case runs shot by shot and batched (svm/batch_state.h: many shots in lockstep, array opcodes
included), a case whose program the batched path cannot run only shot by shot; random Clifford circuits
add frame-only work.
Every case is compiled without optimisation, with the HIR optimisation passes (peephole fusion,
statevector squeeze, each alone and both in order), with both default pass pipelines and with each
bytecode pass alone: a pass is a program transformation and must leave every distribution exactly as it
was. Hand-written circuits give the HIR passes work, and random circuits shaped for the bytecode fusion
passes make every fused opcode appear in some compared program. Circuits of independent parts are split into
active groups (one array per group, `group_active_axes(always=True)`) after each pipeline.
"""

from __future__ import annotations

import contextlib
import ctypes
import functools
import math

import numpy as np
import pytest

import backends
import dense_reference
import random_circuits
from stats import g_test_pvalue, row_counts

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # a test extra; without it, OpenBLAS (NumPy's wheels) is limited directly below
    threadpool_limits = None

SHOTS = 20000
ALPHA = 1e-5  # strict: fixed seeds make every outcome reproducible, and real faults give p-values near 0

NOISE_LINE_PREFIXES = ("X_ERROR", "Y_ERROR", "Z_ERROR", "DEPOLARIZE", "PAULI_CHANNEL")


def _budget(seed: int) -> random_circuits.Budget:
    return random_circuits.Budget(num_qubits=2 + seed % 5, num_ops=10 + seed % 9, noise=seed % 3 != 0)


def _noiseless(text: str) -> str:
    lines = [ln for ln in text.splitlines() if not ln.startswith(NOISE_LINE_PREFIXES)]
    return "\n".join(ln.replace("M(", "M_(").split("(")[0].replace("M_", "M") + " " + ln.split(")", 1)[1]
                     if ln.startswith(("M(", "MX(", "MY(")) else ln for ln in lines) + "\n"


# T gates on Z products of active axes (the lowering's parity phases) and on products with X parts, with
# dormant factors, under noise that flips the frame bits the phases' direction depends on; product
# measurements and rotations after.
PARITY_PHASE_CIRCUITS = [
    "H 0 1 2 3\nT 0 1 2 3\nCX 0 1 2 1\nT 1\nCX 3 2\nDEPOLARIZE1(0.1) 0 1 2 3\nT_DAG 2\nCX 1 0\nT 0\n"
    "H 0 1 2 3\nS 1\nX_ERROR(0.05) 0 1 2 3\nM 0 1 2 3\n",
    "H 0 1 2\nT 0 1 2\nCX 0 1\nCX 2 1\nCX 4 1\nT_DAG 1\nZ_ERROR(0.2) 0 2\nT 1\nCX 2 0\nT 0\n"
    "R_Z(0.3) 0\nMPP Z0*Z1*Z2 X0*X2\nMX 0 1 2\nM 4\nDETECTOR rec[-1] rec[-5]\n",
    "H 0 1 2 3 4\nT 0 1 2 3 4\nCX 0 4 1 4 2 4 3 4\nT 4\nX_ERROR(0.1) 1 3\nCX 3 4\nT_DAG 4\nCX 0 1 1 2\n"
    "T 2\nR_PAULI(0.2) Z0*Z2*Z4\nMPP Z1*Z2*Z3\nH 0 1 2 3 4\nM 0 1 2 3 4\n",
]


@functools.lru_cache(maxsize=None)
def case_table():
    """(name, text, compile kwargs, survivors) for every case; deterministic."""
    cases = []
    for seed in range(36):
        cases.append((f"plain{seed}", random_circuits.random_circuit(seed, _budget(seed)), {}, False))
    for seed in range(100, 112):
        text = random_circuits.random_circuit(seed, _budget(seed))
        num_det = text.count("DETECTOR")
        mask = [(seed >> k) & 1 | (k == 0) for k in range(num_det)]
        cases.append((f"postselect{seed}", text, {"postselection_mask": mask}, True))
    for seed in range(200, 210):
        cases.append((f"normalised{seed}", random_circuits.random_circuit(seed, _budget(seed)),
                      {"normalize_syndromes": True}, False))
    for k, text in enumerate(random_circuits.PASS_WORK_CIRCUITS):
        cases.append((f"passwork{k}", text, {}, False))
    for seed in range(12):
        kwargs = {"normalize_syndromes": True} if seed % 4 == 3 else {}
        cases.append((f"fusion{seed}", random_circuits.fusion_circuit(seed), kwargs, False))
    for k, (text, mask) in enumerate(random_circuits.late_check_circuits()):
        cases.append((f"latecheck{k}", text, {"postselection_mask": list(mask)}, True))
    for k, text in enumerate(PARITY_PHASE_CIRCUITS):
        cases.append((f"parity{k}", text, {}, False))
    for seed in range(4):  # half post-selected on their detector
        survivors = seed % 2 == 1
        kwargs = {"postselection_mask": [1]} if survivors else {}
        cases.append((f"deferral{seed}", random_circuits.deferral_circuit(seed), kwargs, survivors))
    for seed in range(300, 316):  # Clifford circuits, which the batched path runs; every third post-selected
        budget = random_circuits.Budget(num_qubits=2 + seed % 4, num_ops=14 + seed % 7, clifford=True,
                                        max_noise=4, max_measurements=6)
        text = random_circuits.random_circuit(seed, budget)
        num_det = text.count("DETECTOR")
        survivors = seed % 3 == 0 and num_det > 0
        kwargs = {"postselection_mask": [k == 0 for k in range(num_det)]} if survivors else {}
        cases.append((f"clifford{seed}", text, kwargs, survivors))
    for seed in range(12):  # split into active groups even where one array would be cheaper; a third post-selected
        parts = (3, 3) if seed % 2 else (2, 2, 2)
        survivors = seed % 3 == 0
        kwargs = {"group_always": True}
        if survivors:
            kwargs["postselection_mask"] = [1] + [0] * (len(parts) - 1)
        cases.append((f"groups{seed}", random_circuits.group_circuit(seed, parts), kwargs, survivors))
    return cases


BYTECODE_PASSES = ("NoiseBlockPass", "MultiGatePass", "ExpandTPass", "ExpandRotPass", "SwapMeasPass",
                   "TileAxisFusionPass", "SingleAxisFusionPass")

# Pipeline name -> (HIR passes, bytecode passes) run by compile(); "default" stands for a default manager.
# Each HIR optimisation pass alone and both together, both default managers, and each bytecode pass alone.
PIPELINES = {
    "nopass": ((), ()),
    "peephole": (("PeepholeFusionPass",), ()),
    "squeeze": (("StatevectorSqueezePass",), ()),
    "peephole+squeeze": (("PeepholeFusionPass", "StatevectorSqueezePass"), ()),
    "default": ("default", "default"),
    **{name: ((), (name,)) for name in BYTECODE_PASSES},
}

# The opcodes only the bytecode passes produce, and which pass makes each.
FUSED_OPCODES = {
    "OP_NOISE_BLOCK": "NoiseBlockPass", "OP_ARRAY_MULTI_CNOT": "MultiGatePass", "OP_ARRAY_MULTI_CZ": "MultiGatePass",
    "OP_EXPAND_T": "ExpandTPass", "OP_EXPAND_T_DAG": "ExpandTPass", "OP_EXPAND_ROT": "ExpandRotPass",
    "OP_SWAP_MEAS_INTERFERE": "SwapMeasPass", "OP_ARRAY_U4": "TileAxisFusionPass",
    "OP_ARRAY_U2": "SingleAxisFusionPass",
}


@contextlib.contextmanager
def _one_openblas_thread():
    """OpenBLAS libraries loaded in this process run on one thread inside the block."""
    paths = set()
    with contextlib.suppress(OSError):
        paths = {line.split()[-1] for line in open("/proc/self/maps") if "openblas" in line.lower()}
    restore = []
    for path in paths:
        with contextlib.suppress(OSError):
            lib = ctypes.CDLL(path)
            for prefix in ("scipy_openblas", "openblas"):
                for suffix in ("64_", ""):
                    set_threads = getattr(lib, f"{prefix}_set_num_threads{suffix}", None)
                    get_threads = getattr(lib, f"{prefix}_get_num_threads{suffix}", None)
                    if set_threads is not None and get_threads is not None:
                        restore.append((set_threads, get_threads()))
                        set_threads(1)
    try:
        yield
    finally:
        for set_threads, threads in restore:
            set_threads(threads)


def _one_blas_thread():
    """The reference multiplies many small matrices (64 x 64 and below). A threaded BLAS splits each product
    over every core and its threads spin waiting for each other, so when another process holds a core each
    product waits for a descheduled thread: the reference then runs tens of times slower, not faster."""
    if threadpool_limits is None:
        return _one_openblas_thread()
    return threadpool_limits(limits=1, user_api="blas")


@functools.lru_cache(maxsize=None)
def exact(text: str) -> dense_reference.Distribution:
    with _one_blas_thread():
        return dense_reference.exact_distribution(text)


# How the shots run: shot by shot, or batched where the program can be (sampling_jobs.run_cases).
PATHS = ("shot_by_shot", "batched")


@functools.lru_cache(maxsize=None)
def sampled(build: str, pipeline: str, path: str = "shot_by_shot"):
    hir_passes, bytecode_passes = PIPELINES[pipeline]
    jobs = [(text, kwargs, survivors, SHOTS, 1234 + i) for i, (_, text, kwargs, survivors) in enumerate(case_table())]
    return backends.run_in_build(build, "sampling_jobs", "run_cases", jobs, hir_passes, bytecode_passes,
                                 path == "batched")


def _joint_rows(result) -> np.ndarray:
    return np.concatenate([result["measurements"], result["detectors"], result["observables"]], axis=1)


def _joint_probs(dist: dense_reference.Distribution, transform=lambda key: key) -> dict:
    out: dict = {}
    for key, p in dist.probs.items():
        new = transform(key)
        if new is None:
            continue
        flat = tuple(new[0]) + tuple(new[1]) + tuple(new[2])
        out[flat] = out.get(flat, 0.0) + p
    return out


def _post_selection_transform(mask, num_det):
    masked = [d for d in range(num_det) if d < len(mask) and mask[d]]

    def transform(key):
        meas, dets, obs = key
        if any(dets[d] for d in masked):
            return None  # discarded
        return meas, tuple(0 if d in masked else v for d, v in enumerate(dets)), obs
    return transform


def _builds():
    return backends.available_builds()


CASE_NAMES = [c[0] for c in case_table()]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("pipeline", PIPELINES)
@pytest.mark.parametrize("build", backends.ALL_BUILDS)
@pytest.mark.parametrize("index", range(len(CASE_NAMES)), ids=CASE_NAMES)
def test_sampled_distribution_is_exact(build, index, pipeline, path):
    if build not in _builds():
        pytest.skip(f"this CPU cannot run the {build} build")
    name, text, kwargs, survivors = case_table()[index]
    result = sampled(build, pipeline, path)[index]
    assert result["backend"] == build
    if result["batch_refusal"]:
        assert path == "batched" and not name.startswith("clifford"), (name, result["batch_refusal"])
        pytest.skip(f"not batched: {result['batch_refusal']}")
    dist = exact(text)
    rows = _joint_rows(result)

    if survivors:
        mask = kwargs["postselection_mask"]
        survive = sum(p for key, p in dist.probs.items()
                      if not any(key[1][d] for d in range(dist.num_detectors) if d < len(mask) and mask[d]))
        passed = result["passed_shots"]
        sigma = math.sqrt(max(survive * (1 - survive), 1e-12) / SHOTS)
        assert abs(passed / SHOTS - survive) <= 5 * sigma + 1e-9, (passed, survive, text)
        assert rows.shape[0] == passed
        probs = _joint_probs(dist, _post_selection_transform(mask, dist.num_detectors))
        total = sum(probs.values())
        probs = {k: v / total for k, v in probs.items()} if total > 0 else probs
    elif kwargs.get("normalize_syndromes"):
        ref = result["reference"]
        noiseless = exact(_noiseless(text))
        for d in range(noiseless.num_detectors):
            values = {key[1][d] for key in noiseless.probs}
            if len(values) == 1:  # deterministic without noise: the reference must know it
                assert ref["detectors"][d] == values.pop(), (d, text)
        flip_d, flip_o = tuple(ref["detectors"]), tuple(ref["observables"])
        probs = _joint_probs(dist, lambda k: (k[0], tuple(a ^ b for a, b in zip(k[1], flip_d)),
                                              tuple(a ^ b for a, b in zip(k[2], flip_o))))
    else:
        probs = _joint_probs(dist)

    pvalue = g_test_pvalue(row_counts(rows), probs)
    assert pvalue > ALPHA, (name, pipeline, pvalue, text)

    if dist.exp_val_means and rows.shape[0] > 0 and not survivors:
        values = result["exp_vals"]
        means = values.mean(axis=0)
        sems = values.std(axis=0) / math.sqrt(values.shape[0])
        for i, want in enumerate(dist.exp_val_means):
            assert abs(means[i] - want) <= 5 * sems[i] + 1e-9, (i, means[i], want, text)


def test_parity_phases_are_compared_with_the_exact_reference():
    """The lowering's product instructions (T on a Z product or a Pauli product of active axes, the Z
    measurement of a product) appear in the programs checked above."""
    seen = set()
    for result in sampled(_builds()[0], "nopass"):
        seen.update(result["opcodes"])
    assert {"OP_ARRAY_PARITY_T", "OP_ARRAY_PARITY_T_DAG", "OP_ARRAY_PAULI_T", "OP_ARRAY_PAULI_T_DAG",
            "OP_MEAS_ACTIVE_PARITY"} <= seen


@pytest.mark.parametrize("pipeline", ("default",) + BYTECODE_PASSES)
def test_every_fused_opcode_is_compared_with_the_exact_reference(pipeline):
    """The programs checked above include every opcode the pipeline can produce."""
    build = _builds()[0]
    seen = set()
    for result in sampled(build, pipeline):
        seen.update(result["opcodes"])
    wanted = {op for op, maker in FUSED_OPCODES.items() if pipeline in ("default", maker)}
    if pipeline == "default":
        # EXPAND_ROT pays only from rank 6, and the default HIR passes move a rotation on a fresh qubit to
        # the front of these small circuits, so there the rotation stays EXPAND + ROT.
        wanted.discard("OP_EXPAND_ROT")
    assert wanted <= seen, sorted(wanted - seen)
    assert not (set(FUSED_OPCODES) - wanted) & seen  # a pass alone makes only its own opcodes


@pytest.mark.parametrize("pipeline", PIPELINES)
def test_group_cases_run_split_into_groups(pipeline):
    """The groups cases above really ran as several arrays, after every pipeline."""
    results = sampled(_builds()[0], pipeline)
    slots = {name: results[i]["group_slots"] for i, name in enumerate(CASE_NAMES) if name.startswith("groups")}
    assert slots and min(slots.values()) >= 2, slots
