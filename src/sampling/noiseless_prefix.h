#pragma once

// Work shared between the shots of one call. Up to its first faulty site a shot is the noiseless run. Where
// that run makes no random decision that matters (every measurement outcome so far had probability 0 or 1,
// or decided only a hidden record, such as a reset's, that nothing reads once both outcomes have led to the
// same state), a shot can start from a snapshot of the noiseless state taken at the last checkpoint before
// its first faulty site, advancing its generator by the draws the skipped part would have made. Where the
// run does draw (a random measurement, readout noise), the shot makes that draw itself, from the state
// just before it, and goes on in the stretch of noiseless run that follows its outcome, as far as those
// stretches were explored. A shot without a fault whose stretches all end the run is their final state.
// The generator is consumed exactly as by a run from the start, and every record a shot shows is the one
// that run would give, so results are bit for bit those of the plain path, with one proviso: from rank 5
// the sampling runs gather array permutations and turns and apply them where the array is next needed
// (svm/deferred_array.inc), at points that depend on where a run starts, so amplitudes agree only to
// rounding and a draw could differ when its generator value falls within rounding of its threshold
// (about 1e-16 per draw).

#include <cstdint>
#include <memory>
#include <vector>

#include "svm/noise_runs.h"
#include "svm/state.h"

namespace quarvo {

struct CompiledModule;

// A hidden record's draw (the dormant random measurement of a reset, say) before a checkpoint that the
// noiseless run took one way although the other outcome leads to a different state for a while: that
// state differs from the checkpoint's only in the frame bits below (XORed in) and in the record (flipped).
struct DeferredDraw {
    uint32_t ordinal = 0;  // among the checkpoint's `draws`
    uint32_t slot = 0;     // the record it decides
    bool outcome = false;  // the outcome the checkpoint holds
    std::vector<uint64_t> frame_x, frame_z;
};

// The state of the noiseless run just before instruction `pc`. Sites below `first_site` all belong to
// instructions before pc.
struct PrefixCheckpoint {
    uint64_t pc = 0;
    uint32_t first_site = 0;
    bool finished = false;  // the run ended here (end of program, or a failed post-selection)
    uint32_t draws = 0;     // generator draws before pc, each deciding only a record nothing reads later
    bool run_on = false;    // running from the start of its stretch to pc costs less than restoring this
    std::vector<DeferredDraw> deferred;  // in increasing ordinal
    StateSnapshot state;
};

// One stretch of the noiseless run: from the start of the program, or from just after a draw with one of its
// outcomes, up to the next draw that matters or the end of the run.
struct PrefixSegment {
    // In increasing pc and first_site; `draws` count from the start of the stretch. The last one is the
    // finished run when the stretch ends the run.
    std::vector<PrefixCheckpoint> checkpoints;
    bool ends_in_draw = false;     // the stretch stops at an instruction whose outcome matters
    PrefixCheckpoint before_draw;  // the state just before that instruction (pc is its pc)
    uint32_t drawn_slot = 0;       // the record slot the draw decides
    int32_t next[2] = {-1, -1};    // the stretch after each value of that slot; -1 where not explored
    // The draw replays from the generator alone (a shot that reaches it skips to the stretch of its
    // outcome without restoring or running anything): it takes one generator step, and the slot's value
    // is `record_above` when that step's top 53 bits are at least `threshold`, else `record_below`.
    bool replayable = false;
    uint64_t threshold = 0;
    uint8_t record_below = 0, record_above = 0;
};

// The explored stretches of one program; segments[0] starts at the start of the program.
struct NoiselessPrefix {
    std::vector<PrefixSegment> segments;
    // A shot reaches a checkpoint by running on from the start of its stretch where that costs less than
    // a restore (`run_on`; a restore copies the whole state and its records), and runs to the end
    // instead of going through the stretches left within this many instructions of the end of the program
    // (each draw costs a call of the interpreter). Either way the shot is the same.
    bool restore_always = false;
    uint64_t run_to_end_instructions = 32;

    // Runs one shot on `state`, freshly reset with its first faulty site drawn: from the latest checkpoint
    // that lies before that site, through the draws before it, then on as a plain run. The shot's array
    // may be left pending (SchrodingerState::take_pending_amplitudes copies it in) when the shot ended
    // without using it; records, frame and generator are final.
    void run_shot(const CompiledModule &program, const NoiseRunEnd *noise_runs, SchrodingerState &state) const;

   private:
    // A shot at the start of `segment` whose first fault lies after its draw: follows replayable draws by
    // the generator alone to the stretch where its first fault lies (or that ends the run), restores the
    // last snapshot there before the fault and runs on. False, with the state and generator untouched,
    // where the path leaves what is explored and replayable or the stretch has no such snapshot.
    bool replay(const PrefixSegment &segment, const NoiseRunEnd *noise_runs, const CompiledModule &program,
                SchrodingerState &state) const;
};

// Snapshot memory of one call stays below this many bytes; checkpoints are thinned evenly to fit.
inline constexpr uint64_t kPrefixBudgetBytes = uint64_t{32} << 20;

// At most this many stretches per call, however many shots it has.
inline constexpr uint32_t kMaxPrefixSegments = 1024;

// The stretches of `program`, at most `max_segments` of them, the likeliest outcomes first, of which at
// most `max_tail_segments` follow draws with no noise after them (they serve fault-free shots only); null when
// shots cannot share the noiseless run: it stops at a draw that cannot be replayed before its first noise
// site, the program's sites are not in instruction order, or its arrays are large enough for the kernels
// to run on several threads (whose reductions need not repeat bit for bit).
std::unique_ptr<NoiselessPrefix> build_noiseless_prefix(const CompiledModule &program,
                                                        const std::vector<NoiseRunEnd> &noise_runs,
                                                        uint32_t max_segments = kMaxPrefixSegments,
                                                        uint32_t max_tail_segments = 0);

// Cuts the branches after a draw where no snapshot beyond it saves work (each is cheaper to reach by running
// on): a shot there runs on in one call instead of stopping at every draw. Shots are the same either way.
void prune_unhelpful_branches(NoiselessPrefix &prefix);

}  // namespace quarvo
