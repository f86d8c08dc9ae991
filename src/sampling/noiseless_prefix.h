#pragma once

// Work shared between the shots of one call. Up to its first faulty site a shot is the noiseless run, for
// as long as that run makes no random decision that matters (every measurement outcome so far had
// probability 0 or 1, or decided only a hidden record, such as a reset's, that nothing reads once both
// outcomes have led to the same state): it can start from a snapshot of the noiseless state taken at the
// last checkpoint before that site, advancing its generator by the draws the skipped part would have made;
// when the whole noiseless run is shared, a shot without a fault is its final state. The generator is
// consumed exactly as by a run from the start, and every record a shot shows is the one that run would
// give, so results are bit for bit those of the plain path.

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "svm/noise_runs.h"

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;

// The state of the noiseless run just before instruction `pc`. Sites below `first_site` all belong to
// instructions before pc.
struct PrefixCheckpoint {
    uint64_t pc = 0;
    uint32_t first_site = 0;
    bool finished = false;  // the run ended here (end of program, or a failed post-selection)
    uint32_t draws = 0;     // generator draws before pc, each deciding only a record nothing reads later
    uint32_t active_k = 0;
    bool discarded = false;
    std::complex<double> gamma{1.0, 0.0};
    std::vector<uint64_t> frame_x, frame_z;
    std::vector<std::complex<double>> amplitudes;  // 2^active_k
    std::vector<uint8_t> meas_record, det_record, obs_record;
    std::vector<double> exp_vals;
};

// Checkpoints of one program, in increasing pc and first_site; the last one is the finished run when the
// whole noiseless run draws nothing.
struct NoiselessPrefix {
    std::vector<PrefixCheckpoint> checkpoints;

    // Runs one shot on `state`, freshly reset with its first faulty site drawn, from the latest checkpoint
    // that lies before that site.
    void run_shot(const CompiledModule &program, const NoiseRunEnd *noise_runs, SchrodingerState &state) const;
};

// Snapshot memory of one call stays below this many bytes; checkpoints are thinned evenly to fit.
inline constexpr uint64_t kPrefixBudgetBytes = uint64_t{32} << 20;

// The checkpoints of `program`, or null when shots cannot share the noiseless run: it makes a random
// decision that matters before its first noise site, the program's sites are not in instruction order, or
// its arrays are large enough for the kernels to run on several threads (whose reductions need not repeat
// bit for bit).
std::unique_ptr<NoiselessPrefix> build_noiseless_prefix(const CompiledModule &program,
                                                        const std::vector<NoiseRunEnd> &noise_runs);

}  // namespace quarvo
