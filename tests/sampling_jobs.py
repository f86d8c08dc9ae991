"""Work that the statistical tests run inside a child process pinned to one interpreter build."""

import quarvo


def run_cases(cases):
    """cases: list of (text, compile kwargs, survivors?, shots, seed); returns one dict of arrays per case."""
    out = []
    for text, kwargs, survivors, shots, seed in cases:
        program = quarvo.compile(text, **kwargs)
        if survivors:
            r = quarvo.sample_survivors(program, shots, seed=seed, keep_records=True)
        else:
            r = quarvo.sample(program, shots, seed=seed)
        reference = quarvo.compute_reference_syndrome(quarvo.trace(quarvo.parse(text)))
        out.append({"measurements": r.measurements, "detectors": r.detectors, "observables": r.observables,
                    "exp_vals": r.exp_vals, "passed_shots": r.passed_shots, "total_shots": r.total_shots,
                    "backend": quarvo.svm_backend(), "reference": reference})
    return out


def run_cases_with_hir_passes(cases, pass_names):
    """As run_cases, with the named HIR passes (in order) run on every circuit before lowering; the
    reported reference syndrome is that of the optimised module, which the compiled program normalises by."""
    manager = quarvo.HirPassManager()
    for name in pass_names:
        manager.add(getattr(quarvo, name)())
    out = []
    for text, kwargs, survivors, shots, seed in cases:
        (result,) = run_cases([(text, dict(kwargs, hir_passes=manager), survivors, shots, seed)])
        hir = quarvo.trace(quarvo.parse(text))
        manager.run(hir)
        result["reference"] = quarvo.compute_reference_syndrome(hir)
        out.append(result)
    return out
