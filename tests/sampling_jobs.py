"""Work that the statistical tests run inside a child process pinned to one interpreter build."""

import quarvo


def _hir_manager(names):
    """None for no passes, the default manager for "default", else a manager of the named passes."""
    if not names:
        return None
    if names == "default":
        return quarvo.default_hir_pass_manager()
    manager = quarvo.HirPassManager()
    for name in names:
        manager.add(getattr(quarvo, name)())
    return manager


def _bytecode_manager(names):
    if not names:
        return None
    if names == "default":
        return quarvo.default_bytecode_pass_manager()
    manager = quarvo.BytecodePassManager()
    for name in names:
        manager.add(getattr(quarvo, name)())
    return manager


def run_cases(cases, hir_passes=(), bytecode_passes=(), batched=False):
    """cases: list of (text, compile kwargs, survivors?, shots, seed); returns one dict of arrays per case.

    `batched`: shots run batched; a case whose program cannot be batched is not sampled and says why in
    "batch_refusal" (empty for a sampled case). Otherwise every shot runs shot by shot.

    `hir_passes` / `bytecode_passes`: pass class names run in order, or "default" for the default
    manager. The reported reference syndrome is that of the HIR module after the same HIR passes, which
    the compiled program normalises by; "opcodes" lists the opcode names of the compiled program.
    A case whose kwargs hold group_always: True is split into active groups wherever that is possible.
    Two threads, so that the distributions are checked on the shot-block path with several streams.
    """
    quarvo.set_num_threads(2)
    out = []
    for text, kwargs, survivors, shots, seed in cases:
        kwargs = dict(kwargs)
        group_always = kwargs.pop("group_always", False)
        program = quarvo.compile(text, **kwargs, hir_passes=_hir_manager(hir_passes),
                                 bytecode_passes=_bytecode_manager(bytecode_passes))
        if group_always:
            program = quarvo.group_active_axes(program, always=True)
        sampler = program.compile_sampler(seed, batched=batched)
        if batched and not sampler.plan["batched"]:
            out.append({"backend": quarvo.svm_backend(), "batch_refusal": sampler.plan["batch_note"],
                        "opcodes": []})
            continue
        # A fresh sampler's first call is the module function with its default switches.
        if survivors:
            r = sampler.sample_survivors(shots, keep_records=True)
        else:
            r = sampler.sample(shots)
        hir = quarvo.trace(quarvo.parse(text))
        manager = _hir_manager(hir_passes)
        if manager is not None:
            manager.run(hir)
        reference = quarvo.compute_reference_syndrome(hir)
        out.append({"measurements": r.measurements, "detectors": r.detectors, "observables": r.observables,
                    "exp_vals": r.exp_vals, "passed_shots": r.passed_shots, "total_shots": r.total_shots,
                    "backend": quarvo.svm_backend(), "reference": reference, "batch_refusal": "",
                    "opcodes": sorted({ins.opcode.name for ins in program}), "group_slots": program.group_slots})
    return out


def sample_with_threads(text, kwargs, shots, seed, thread_counts):
    """For each thread count: (measurements, detectors, observables, exp_vals) of `sample`, or of
    `sample_survivors` with records plus its counters when the program post-selects."""
    program = quarvo.compile(text, **kwargs)
    out = []
    for threads in thread_counts:
        quarvo.set_num_threads(threads)
        if program.has_postselection:
            r = quarvo.sample_survivors(program, shots, seed=seed, keep_records=True)
            counters = (r.passed_shots, r.logical_errors, tuple(r.observable_ones))
        else:
            r = quarvo.sample(program, shots, seed=seed)
            counters = ()
        out.append((r.measurements, r.detectors, r.observables, r.exp_vals, counters))
    return out
