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
#include "svm/exec_context.h"
#include "svm/xoshiro.h"

namespace quarvo {

struct CompiledModule;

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
};

// Rows of BatchContext::scratch.
inline constexpr uint32_t kBatchScratchRows = 8;

}  // namespace quarvo
