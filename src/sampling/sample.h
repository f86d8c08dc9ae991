#pragma once

// Batch sampling of compiled programs, and the noiseless reference syndrome used for normalisation.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>


namespace quarvo {

struct CompiledModule;
struct HirModule;

// What a sampler builds. Skipped arrays are never allocated (empty vectors); counters of
// `sample_survivors` are kept whatever is skipped. Record rows are laid out as in sampling/record_rows.h.
struct SampleOptions {
    bool bit_packed = false;    // record rows bit-packed (stim's b8 layout) instead of one byte per bit
    bool measurements = true;   // build the measurement rows
    bool detectors = true;      // build the detector rows
    bool observables = true;    // build the observable rows
    bool exp_vals = true;       // build the expectation-value rows
    // Called on the calling thread between shots, at most every ~50 ms of work; an exception it throws
    // stops the sampler, on every thread (buffers are released by unwinding). Lets a caller honour Ctrl-C.
    std::function<void()> poll;
};

// Every shot of `sample`, row-major, one row per shot in shot order (rows of the chosen layout).
struct SampleBatch {
    std::vector<uint8_t> measurements;  // shots x num_measurements (visible records only)
    std::vector<uint8_t> detectors;     // shots x num_detectors
    std::vector<uint8_t> observables;   // shots x num_observables, normalised
    std::vector<double> exp_vals;       // shots x num_exp_vals
};

// The surviving shots of `sample_survivors` (rows only when records are kept) and its counters.
struct SurvivorBatch {
    uint32_t total_shots = 0;
    uint32_t passed_shots = 0;             // shots not discarded by post-selection
    uint32_t logical_errors = 0;           // surviving shots with at least one normalised observable set
    std::vector<uint64_t> observable_ones; // per observable: surviving shots with its normalised bit set
    std::vector<uint8_t> measurements;     // passed_shots x num_measurements when kept, else empty
    std::vector<uint8_t> detectors;
    std::vector<uint8_t> observables;
    std::vector<double> exp_vals;
};

// Noiseless detector and observable parities of a module, one byte per detector / observable.
struct ReferenceSyndrome {
    std::vector<uint8_t> detectors;
    std::vector<uint8_t> observables;
};

// Shots run in blocks of kShotBlock in shot order (the last block may be shorter). Block b draws from the
// call's generator (seeded from `seed`, or from system entropy) advanced by b jumps of 2^128 steps, its
// shots one after another; so a call with at most kShotBlock shots draws exactly as one stream, and the
// result of a seeded call does not depend on how many threads ran the blocks. Blocks run on up to the
// OpenMP thread count, each thread with its own state, when the program's peak rank is below the rank at
// which the array kernels use the team themselves; otherwise on the calling thread. Only the calling
// thread calls options.poll.
inline constexpr uint32_t kShotBlock = 1024;

// Runs `program` `shots` times, rows in shot order (blocks and streams as above): the first call of a fresh
// CompiledSampler (compiled_sampler.h), which a caller with many calls keeps instead.
SampleBatch sample(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                   const SampleOptions &options = {});

// Like `sample`, but shots that fail post-selection are only counted; records are kept when asked, in shot
// order.
SurvivorBatch sample_survivors(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                               bool keep_records, const SampleOptions &options = {});

// One noiseless shot (noise stripped, seed 0) of `hir`; empty vectors when it records nothing.
ReferenceSyndrome compute_reference_syndrome(const HirModule &hir);

}  // namespace quarvo
