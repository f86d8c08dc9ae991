#include "sampling/sample.h"

#include <ctime>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "hir/hir_module.h"
#include "hir/remove_noise_pass.h"
#include "sampling/shot_loop.h"
#include "svm/noise_sites.h"
#include "svm/state.h"

namespace quarvo {

namespace {

constexpr int64_t kPollIntervalNs = 50'000'000;

int64_t coarse_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Natural noise: each shot starts by drawing the gap to its first faulty site.
MakeShotFaults natural_noise(const CompiledModule &program) {
    return [&program]() -> ShotFaults {
        return [&program](SchrodingerState &state) { draw_first_noise_site(program, state); };
    };
}

}  // namespace

uint8_t normalised_observable(const CompiledModule &program, const SchrodingerState &state, uint32_t j) {
    const uint8_t expected = j < program.expected_observables.size() && program.expected_observables[j] != 0;
    return state.obs_record[j] ^ expected;
}

SampleBatch sample(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                   const SampleOptions &options) {
    return sample_shots(program, shots, seed, options, natural_noise(program), /*shot_blocks=*/true);
}

SurvivorBatch sample_survivors(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                               bool keep_records, const SampleOptions &options) {
    return sample_surviving_shots(program, shots, seed, keep_records, options, natural_noise(program),
                                  /*shot_blocks=*/true);
}

ShotPoller::ShotPoller(const SampleOptions &options) : poll_(options.poll ? &options.poll : nullptr) {
    if (poll_ != nullptr) last_ns_ = coarse_now_ns();
}

void ShotPoller::after_shot() {
    if (poll_ == nullptr) return;
    const int64_t now = coarse_now_ns();
    if (now - last_ns_ < kPollIntervalNs) return;
    last_ns_ = now;
    (*poll_)();
}

ReferenceSyndrome compute_reference_syndrome(const HirModule &hir) {
    HirModule noiseless = hir;
    RemoveNoisePass().run(noiseless);
    CompiledModule program = lower(noiseless, {}, {}, {});
    ReferenceSyndrome out;
    if (program.num_measurements == 0 && program.num_detectors == 0 && program.num_observables == 0) {
        return out;
    }
    SampleBatch batch = sample(program, 1, uint64_t{0});
    out.detectors = std::move(batch.detectors);
    out.observables = std::move(batch.observables);
    return out;
}

}  // namespace quarvo
