"""Work of the fast-path oracle test, run in a child process pinned to one interpreter build.

For each case the plain per-shot sampler (every mechanism switched off, one thread: each shot a plain
execute() of the program as written, in the call's streams) is compared with the sampler that has one
mechanism switched on, and with the default sampler. Arrays travel back to the parent, which judges them.
"""

import numpy as np

import quarvo

SWITCHES = ("share_noiseless_run", "early_postselection", "step_over_noise_runs", "defer_array", "batched")
PLAIN = {name: False for name in SWITCHES} | {"threads": 1}

# Sampler configurations besides the plain one: each mechanism alone, the threads alone, everything but
# early post-selection and batching (the exact mechanisms together), and the default.
CONFIGS = {
    **{name: PLAIN | {name: True} for name in SWITCHES},
    "two_threads": PLAIN | {"threads": 2},
    "all_but_early_postselection": {name: True for name in SWITCHES} | {"early_postselection": False,
                                                                        "batched": False, "threads": 2},
    "default": {"threads": 2},
}


def _pipeline(name):
    if name == "default":
        return {"hir_passes": quarvo.default_hir_pass_manager(),
                "bytecode_passes": quarvo.default_bytecode_pass_manager()}
    return {}


def _run(program, seed, switches, shots):
    sampler = program.compile_sampler(seed, **switches)
    # Two calls, so that the second starts from a tree sized by the first and continues the stream.
    parts = [sampler.sample_survivors(n, keep_records=True) for n in (shots // 3, shots - shots // 3)]
    stats = sampler.last_stats
    rows = {name: np.concatenate([getattr(p, name) for p in parts]) for name in
            ("measurements", "detectors", "observables")}
    return {
        **rows,
        "passed": sum(p.passed_shots for p in parts),
        "observable_ones": sum(np.asarray(p.observable_ones, dtype=np.int64) for p in parts),
        "stats": stats.__dict__ | {"plan": dict(sampler.plan)},
    }


def run_oracle(cases, shots, seed):
    """cases: list of (name, text, compile kwargs, pipeline); returns {name: {config: result}}."""
    out = {"backend": quarvo.svm_backend()}
    for name, text, kwargs, pipeline in cases:
        kwargs = dict(kwargs)
        group_always = kwargs.pop("group_always", False)
        program = quarvo.compile(text, **kwargs, **_pipeline(pipeline))
        if group_always:  # split into active groups wherever possible
            program = quarvo.group_active_axes(program, always=True)
        results = {"plain": _run(program, seed, PLAIN, shots), "group_slots": program.group_slots}
        for config, switches in CONFIGS.items():
            results[config] = _run(program, seed, switches, shots)
        out[name] = results
    return out
