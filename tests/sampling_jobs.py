"""Work that the statistical tests run inside a child process pinned to one interpreter build."""

import quarvo


def pass_managers(pipeline: str) -> dict:
    """compile() arguments for a pipeline: "none", "default" (both default managers) or the name of one
    bytecode pass class, run alone."""
    if pipeline == "none":
        return {}
    if pipeline == "default":
        return {"hir_passes": quarvo.default_hir_pass_manager(),
                "bytecode_passes": quarvo.default_bytecode_pass_manager()}
    manager = quarvo.BytecodePassManager()
    manager.add(getattr(quarvo, pipeline)())
    return {"bytecode_passes": manager}


def run_cases(cases, pipeline="none"):
    """cases: list of (text, compile kwargs, survivors?, shots, seed); returns one dict of arrays per case,
    with the set of opcodes of the compiled program under "opcodes"."""
    out = []
    for text, kwargs, survivors, shots, seed in cases:
        program = quarvo.compile(text, **kwargs, **pass_managers(pipeline))
        if survivors:
            r = quarvo.sample_survivors(program, shots, seed=seed, keep_records=True)
        else:
            r = quarvo.sample(program, shots, seed=seed)
        reference = quarvo.compute_reference_syndrome(quarvo.trace(quarvo.parse(text)))
        out.append({"measurements": r.measurements, "detectors": r.detectors, "observables": r.observables,
                    "exp_vals": r.exp_vals, "passed_shots": r.passed_shots, "total_shots": r.total_shots,
                    "backend": quarvo.svm_backend(), "reference": reference,
                    "opcodes": sorted({ins.opcode.name for ins in program})})
    return out
