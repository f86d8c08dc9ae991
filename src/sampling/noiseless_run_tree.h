#pragma once

// The noiseless run tree: work the shots of one call share. Up to its first faulty site a shot is the
// noiseless run. Where that run makes no random decision that matters (every measurement outcome so far had
// probability 0 or 1, or decided only a hidden record, such as a reset's, that nothing reads once both
// outcomes have led to the same state), a shot can start from the last snapshot of the noiseless run before
// its first faulty site, advancing its generator by the draws the skipped part would have made. Where the
// run does draw (a random measurement, readout noise), the shot makes that draw itself, from the state just
// before it, and goes on in the stretch of noiseless run that follows its outcome, as far as those
// stretches were explored: the stretches form a tree that branches at every draw that matters. A shot
// without a fault whose stretches all end the run is their final state. The generator is consumed exactly
// as by a run from the start and every record a shot shows is the one that run would give (what that
// means with the deferred array work on: the exactness table of src/sampling/README.md).
//
// This file holds the tree and the path every shot runs through it (noiseless_run_tree.cc); building and
// pruning it is noiseless_run_tree_builder.h.

#include <cstdint>
#include <memory>
#include <vector>

#include "svm/exec_context.h"  // RunSpan
#include "svm/noise_runs.h"
#include "svm/state.h"

namespace quarvo {

struct CompiledModule;

// How a shot of NoiselessRunTree::run_shot started (where its last restore, if any, put it).
enum class ShotStart : uint8_t {
    FROM_START,     // ran from the start of the program (drawing any branch of the tree itself)
    FROM_SNAPSHOT,  // restored a snapshot of the noiseless run before its first fault and ran on
    FINAL_STATE,    // fault-free: restored the final state of the run (its draws replayed or made on the way)
};

// An unresolved hidden draw: a hidden record's draw (the dormant random measurement of a reset, say) before
// a snapshot, which the noiseless run took one way although the other outcome leads to a different state for
// a while. That state differs from the snapshot's only in the frame bits below (XORed in) and in the record
// (flipped); a shot restored there makes the draw itself and brings them in for the other outcome.
struct HiddenDraw {
    uint32_t ordinal = 0;  // among the snapshot's `draws`
    uint32_t slot = 0;     // the record it decides
    bool outcome = false;  // the outcome the snapshot holds
    std::vector<uint64_t> frame_x, frame_z;
};

// A snapshot of the noiseless run just before instruction `pc`. Sites below `first_site` all belong to
// instructions before pc.
struct RunSnapshot {
    uint64_t pc = 0;
    uint32_t first_site = 0;
    bool finished = false;  // the run ended here (end of program, or a failed post-selection)
    uint32_t draws = 0;     // generator draws before pc, each deciding only a record nothing reads later
    bool run_on = false;    // running from the start of its stretch to pc costs less than restoring this
    std::vector<HiddenDraw> hidden_draws;  // in increasing ordinal
    StateSnapshot state;
};

// One stretch of the noiseless run: from the start of the program, or from just after a draw with one of its
// outcomes, up to the next draw that matters or the end of the run.
struct RunStretch {
    // In increasing pc and first_site; `draws` count from the start of the stretch. The last one is the
    // finished run when the stretch ends the run.
    std::vector<RunSnapshot> snapshots;
    bool ends_in_draw = false;    // the stretch stops at an instruction whose outcome matters
    RunSnapshot before_draw;      // the state just before that instruction (pc is its pc)
    uint32_t drawn_slot = 0;      // the record slot the draw decides
    int32_t next[2] = {-1, -1};   // the stretch after each value of that slot; -1 where not explored
    // The draw replays from the generator alone (a shot that reaches it skips to the stretch of its
    // outcome without restoring or running anything): it takes one generator step, and the slot's value
    // is `record_above` when that step's top 53 bits are at least `threshold`, else `record_below`.
    bool replayable = false;
    uint64_t threshold = 0;
    uint8_t record_below = 0, record_above = 0;
};

// The explored stretches of one program's noiseless run; stretches[0] starts at the start of the program,
// and every other follows one outcome of the draw that ends an earlier one.
struct NoiselessRunTree {
    std::vector<RunStretch> stretches;
    // A shot reaches a snapshot by running on from the start of its stretch where that costs less than
    // a restore (`run_on`; a restore copies the whole state and its records), and runs to the end
    // instead of going through the stretches left within this many instructions of the end of the program
    // (each draw costs a call of the interpreter). Either way the shot is the same.
    bool restore_always = false;
    uint64_t run_to_end_instructions = 32;

    // Runs one shot on `state`, freshly reset with its first faulty site drawn: from the latest snapshot
    // that lies before that site, through the draws before it, then on as a plain run. The shot's array
    // may be left pending (SchrodingerState::take_pending_amplitudes copies it in) when the shot ended
    // without using it; records, frame and generator are final.
    // Its runs are `shape` (noise runs, deferral, counts) from the points the shot starts and stops at.
    ShotStart run_shot(const CompiledModule &program, const RunSpan &shape, SchrodingerState &state) const;
    void run_shot(const CompiledModule &program, const NoiseRunEnd *noise_runs, SchrodingerState &state) const {
        run_shot(program, RunSpan{0, UINT64_MAX, noise_runs, true}, state);
    }

   private:
    // A shot at the start of `stretch` whose first fault lies after its draw: follows replayable draws by
    // the generator alone to the stretch where its first fault lies (or that ends the run), restores the
    // last snapshot there before the fault and runs on. False, with the state and generator untouched,
    // where the path leaves what is explored and replayable or the stretch has no such snapshot.
    bool replay(const RunStretch &stretch, const RunSpan &shape, const CompiledModule &program,
                SchrodingerState &state, ShotStart &how) const;
};

}  // namespace quarvo
