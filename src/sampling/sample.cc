/*
 * sample and sample_survivors each run one call on a fresh CompiledSampler.
 * compute_reference_syndrome strips noise from a copy of the HIR, lowers it, and takes one seed-0
 * shot.
 */
#include "sampling/sample.h"

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "hir/hir_module.h"
#include "hir/remove_noise_pass.h"
#include "sampling/compiled_sampler.h"

namespace quarvo {

SampleBatch sample(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                   const SampleOptions &options) {
    return CompiledSampler(program, seed).sample(shots, options);
}

SurvivorBatch sample_survivors(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                               bool keep_records, const SampleOptions &options) {
    return CompiledSampler(program, seed).sample_survivors(shots, keep_records, options);
}

ReferenceSyndrome compute_reference_syndrome(const HirModule &hir) {
    // The copy keeps the caller's module with its noise.
    HirModule noiseless = hir;
    RemoveNoisePass().run(noiseless);
    CompiledModule program = lower(noiseless, {}, {}, {});
    ReferenceSyndrome out;
    // With nothing recorded, both vectors stay empty and no shot is run.
    if (program.num_measurements == 0 && program.num_detectors == 0 && program.num_observables == 0) {
        return out;
    }
    // Default options build unpacked rows, so each detector and observable gets one byte; the
    // measurement rows are dropped.
    SampleBatch batch = sample(program, 1, uint64_t{0});
    out.detectors = std::move(batch.detectors);
    out.observables = std::move(batch.observables);
    return out;
}

}  // namespace quarvo
