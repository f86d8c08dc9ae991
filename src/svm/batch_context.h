#pragma once

// What a batched interpreter build sees: a batch of `width` shots run in lockstep through one program, which
// has no data-dependent control flow. Plain data (raw pointers and counts), as the builds require
// (svm/README.md); every pointer aliases storage of the program or of the batch's owner.
//
// Layouts, shot s of the batch being bit s % 64 of word s / 64 of a bit row:
// - bit rows: `words` consecutive uint64_t per row; the frame has one row per qubit and Pauli component,
//   the measurement record one row per slot;
// - amplitudes shot-major in two planes: amplitude i of shot s is (re[i * width + s], im[i * width + s]), so
//   one vector register holds the same amplitude of consecutive shots and low-rank kernels vectorise across
//   the batch;
// - per-shot numbers (expectation values, scratch) shot-major too: value p of shot s at [p * width + s].
//
// The batched path keeps no gamma: a shot's global phase and scale never reach a sampled record or a
// normalised expectation value. Each shot's array stays within floating range instead (rescaled where a
// measurement drops a branch). Draws come from the batch's one generator in instruction order and, within
// an instruction that draws per shot, in shot order.

#include <cstdint>

#include "bytecode/instruction.h"
#include "svm/exec_context.h"  // ExecU2Entry, ExecU4Variant, SpanCounts
#include "svm/noise_runs.h"
#include "svm/xoshiro.h"

namespace quarvo {

struct CompiledModule;
struct BatchTables;  // below

// Shots per batch: a multiple of 64, at most this.
inline constexpr uint32_t kMaxBatchWidth = 512;

struct BatchContext {
    // Program.
    const CompiledModule *program;
    const Instruction *code;
    uint64_t num_instructions;
    const ExecU2Entry *u2;      // u2_matrices
    const ExecU4Variant *u4;    // u4_matrices, 16 variants per entry
    const uint64_t *exp_val_x;  // exp_val_masks X words, exp_val_words per probe
    const uint64_t *exp_val_z;
    const uint8_t *exp_val_signs;
    uint32_t exp_val_words;

    // Batch.
    uint32_t width;       // shots in the batch: a multiple of 64, at most kMaxBatchWidth
    uint32_t words;       // width / 64: words per bit row
    uint32_t num_qubits;  // frame rows
    uint64_t *frame_x;    // row q at frame_x + q * words
    uint64_t *frame_z;
    uint64_t *meas_record;  // row per measurement slot
    uint64_t *live;         // one row: shots still running (inside the batch's count, not discarded)
    double *re;             // 2^peak_rank * width amplitudes, shot-major
    double *im;
    uint32_t *active_k;  // the active rank, the same for every shot of the batch
    uint32_t peak_rank;
    uint64_t *dust_clamps;  // branch weights the dust rule treated as impossible, over the batch
    double *exp_vals;       // probe p of shot s at exp_vals[p * width + s]
    double *scratch;        // kBatchScratchRows * width doubles the handlers may use freely
    Xoshiro256PlusPlus *rng;  // the batch's stream

    // Records, faults and side tables of the batched core (svm/batch_state.h fills them).
    uint64_t *det_record;        // row per detector
    uint64_t *obs_record;        // row per observable, XOR-accumulated
    const BatchTables *tables;         // the program's side tables as flat arrays
    const NoiseRunEnd *noise_runs;     // one entry per instruction: runs nobody in the batch fires are skipped
    const uint64_t *faults;  // the batch's faulty sites, ascending keys (site << 32) | shot, drawn up front
    uint64_t num_faults;
    uint64_t *fault_cursor;  // the next key of `faults` to fire
    SpanCounts *counts;      // instructions run and noise instructions stepped over, added at the end; or null
};

// Rows of BatchContext::scratch.
inline constexpr uint32_t kBatchScratchRows = 8;

// The program's side tables flattened for the batched handlers (plain arrays, offsets in CSR form: list i
// is [offsets[i], offsets[i + 1])). A Pauli is a list of frame rows: entry 2q for the X row of qubit q,
// 2q + 1 for its Z row; signs are dropped (the batched path keeps no gamma).
struct BatchTables {
    const uint32_t *detector_offsets;  // record slots per detector_targets entry
    const uint32_t *detector_slots;
    const uint32_t *observable_offsets;  // record slots per observable_targets entry
    const uint32_t *observable_slots;
    const uint32_t *feedback_offsets;  // frame rows per cp_masks slot
    const uint32_t *feedback_rows;
    const uint32_t *site_channels;     // per noise site, its channels [site_channels[s], site_channels[s + 1])
    const double *channel_probs;       // per channel
    const double *channel_running;     // per channel: its site's probabilities summed up to it, in order
    const double *site_totals;         // per noise site: its channels' probabilities summed in order
    const uint32_t *channel_offsets;   // per channel, its frame rows [channel_offsets[c], channel_offsets[c + 1])
    const uint32_t *channel_rows;
    const uint32_t *readout_slots;     // per readout-noise entry: the record slot it flips
    const double *readout_probs;       // its flip probability
    const double *readout_log_keep;    // log(1 - p), for the gaps between flipped shots
};

// The batched loop of each build (svm/batch_handlers.inc): runs the whole program once over the batch.
namespace scalar {
void run_batch(const BatchContext &ctx);
}
namespace avx2 {
void run_batch(const BatchContext &ctx);
}
namespace avx512 {
void run_batch(const BatchContext &ctx);
}

}  // namespace quarvo
