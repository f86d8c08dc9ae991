#pragma once

// What one interpreter build sees of a program and a state: raw pointers and counts only (plain data, as
// the builds require: svm/README.md). The context is built per call in O(1) from the
// owning objects (exec_context.cc); every pointer aliases storage of the program or the state.

#include <cstdint>

#include "bytecode/instruction.h"
#include "svm/noise_runs.h"
#include "svm/xoshiro.h"

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;

// Layout mirror of FusedU2Entry (complex numbers as re, im pairs); checked in exec_context.cc.
struct ExecU2Entry {
    double matrices[4][4][2];  // per frame variant: m00, m01, m10, m11
    double phases[4][2];       // per frame variant: factor on gamma
    uint8_t out_bits[4];       // per frame variant: bit 0 new x, bit 1 new z
};

// Layout mirror of FusedU4Variant; an entry is 16 consecutive variants.
struct ExecU4Variant {
    double matrix[16][2];  // 4x4 row-major; basis index 2 * (bit of axis_2) + (bit of axis_1)
    double phase[2];       // factor on gamma
    uint8_t out_bits;      // new x_a, z_a, x_b, z_b in bits 0 .. 3
};

// What a run did, added up over runs by the loop's exit (a few adds per run, none per instruction).
struct SpanCounts {
    uint64_t instructions = 0;  // instructions run: dispatched, gathered by the deferral or in a frame-gate run
    uint64_t stepped_over = 0;  // noise instructions passed over in runs that could not fire
    uint64_t stopped_at = 0;    // pc of the instruction that ended the last run early (failed post-selection),
                                // or UINT64_MAX when it ran to its end
};

struct ExecContext {
    // Owners, handed back to the out-of-line handlers shared by all builds.
    const CompiledModule *program;
    SchrodingerState *state;

    // Program.
    const Instruction *code;    // the bytecode
    uint64_t num_instructions;  // its length
    uint64_t begin_pc;          // the run executes instructions [begin_pc, end_pc)
    uint64_t end_pc;
    const NoiseRunEnd *noise_runs;  // one entry per instruction, or null: no noise runs are skipped
    bool defer_array;  // permutations and turns are deferred (deferred_array.inc): a span asked for it, with
                       // noise runs, and the program reaches kDeferMinActive axes
    bool step_noise_runs;  // with noise_runs: runs that cannot fire are stepped over
    bool grouped;          // the program selects active groups (OP_GROUP_FOCUS): the grouped loop runs it
    SpanCounts *counts;    // added to when the run ends, or null
    const ExecU2Entry *u2;      // u2_matrices
    const ExecU4Variant *u4;    // u4_matrices, 16 variants per entry
    const uint64_t *exp_val_x;  // exp_val_masks X words, exp_val_words per slot
    const uint64_t *exp_val_z;  // exp_val_masks Z words
    const uint8_t *exp_val_signs;
    uint32_t exp_val_words;  // words per exp_val mask (never above frame_words)

    // State.
    uint64_t *frame_x;     // frame X words
    uint64_t *frame_z;     // frame Z words
    uint32_t frame_words;  // words per frame half
    double *amplitudes;    // 2^peak_rank (re, im) pairs
    const double **pending_amplitudes;  // the state's: a restored shot's array still in its snapshot, or null
    double *gamma;         // gamma as (re, im)
    uint32_t *active_k;
    uint64_t *dust_clamps;
    uint8_t *meas_record;
    double *exp_vals;
    uint32_t *next_noise_site;
    Xoshiro256PlusPlus *rng;
};

// Where a run starts and stops, and the noise runs it may step over (null: none).
struct RunSpan {
    uint64_t begin_pc = 0;
    uint64_t end_pc = UINT64_MAX;  // clamped to the program's length
    const NoiseRunEnd *noise_runs = nullptr;
    // With noise_runs: CNOT fans, swaps and S/T turns are gathered and applied to the array in one pass
    // where it is next needed (exactness: src/sampling/README.md).
    bool defer_array = false;
    // With noise_runs: false runs every noise instruction (the deferral still reads the table). Without
    // noise runs and deferral the run is the plain loop of execute().
    bool step_noise_runs = true;
    SpanCounts *counts = nullptr;  // what the run did, added in when it ends; null: not counted
};

// Fills a context for one run of `program` on `state`: every instruction, or the span given.
ExecContext make_exec_context(const CompiledModule &program, SchrodingerState &state);
ExecContext make_exec_context(const CompiledModule &program, SchrodingerState &state, const RunSpan &span);

// The three builds of the interpreter loop, one per instruction set.
namespace scalar {
void run_program(const ExecContext &ctx);
}
namespace avx2 {
void run_program(const ExecContext &ctx);
}
namespace avx512 {
void run_program(const ExecContext &ctx);
}

}  // namespace quarvo
