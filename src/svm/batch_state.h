#pragma once

// The owner of a batch: what the batched interpreter (svm/batch_handlers.inc) runs on. BatchProgram holds
// what every batch of one program shares (its side tables flattened, the noise-run table); BatchState holds
// one batch's rows and planes, resets them between batches, draws the batch's faults and hands out the
// BatchContext; the write_* functions turn a batch's record rows (one row per record, one bit per shot) into
// the sampler's rows (one row per shot, sampling/record_rows.h layouts) by 64 x 64 bit-matrix transposes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "svm/batch_context.h"
#include "svm/noise_runs.h"
#include "svm/xoshiro.h"

namespace quarvo {

struct CompiledModule;

// Why `program` cannot run batched, or empty when it can: every opcode of it is a BATCH row of the opcode
// table, its noise instructions name every site once in ascending order (the batch fires each shot's drawn
// faults in site order), and a batch's amplitude planes stay within kMaxBatchArrayBytes.
std::string batch_refusal(const CompiledModule &program, uint32_t width);

// Largest amplitude planes (re and im together) a batch may allocate.
inline constexpr uint64_t kMaxBatchArrayBytes = uint64_t{64} << 20;

// What the batches of one program share. The program must outlive it and stay unchanged.
struct BatchProgram {
    explicit BatchProgram(const CompiledModule &program);
    BatchProgram(const BatchProgram &) = delete;
    BatchProgram &operator=(const BatchProgram &) = delete;

    const CompiledModule *program;
    std::vector<NoiseRunEnd> noise_runs;
    // For the gap draws, one slot per site: hazard_start[b] is the first site whose cumulative hazard exceeds
    // b / (number of sites) of the total, so a draw's site is found by a short scan from its slot.
    std::vector<uint32_t> hazard_start;
    uint32_t site_bits = 0;  // bits of the largest site index, for sorting faults by site
    BatchTables tables{};  // views of the vectors below

   private:
    std::vector<uint32_t> detector_offsets_, detector_slots_, observable_offsets_, observable_slots_;
    std::vector<uint32_t> feedback_offsets_, feedback_rows_;
    std::vector<uint32_t> site_channels_, channel_offsets_, channel_rows_;
    std::vector<double> channel_probs_, channel_running_, site_totals_;
    std::vector<uint32_t> readout_slots_;
    std::vector<double> readout_probs_, readout_log_keep_;
};

// One batch of `width` shots (a multiple of 64, at most kMaxBatchWidth).
class BatchState {
   public:
    BatchState(const BatchProgram &program, uint32_t width);
    BatchState(const BatchState &) = delete;
    BatchState &operator=(const BatchState &) = delete;

    // The batch's stream: start() draws the faults from it, the run its other draws.
    Xoshiro256PlusPlus rng;

    // Prepares a batch of the first `count` shots (1 <= count <= width; the others run but are not live):
    // resets the rows and planes, draws every shot's faulty sites by the per-shot rule (gaps over the
    // cumulative hazards, svm/noise_sites.h, one exponential draw per fault and one past each shot's last,
    // the shots taken one after another as one stretch of hazard) and returns the context, counting into
    // `counts` (or not, when null).
    const BatchContext &start(uint32_t count, SpanCounts *counts = nullptr);
    // Runs the prepared batch with the active kernel (dispatch.h execute_batch).
    void run();
    // Replaces the faults start() drew by `keys` ((site << 32) | shot, ascending), for tests that fire
    // chosen faults; each still draws its channel when it fires.
    void replace_faults(const std::vector<uint64_t> &keys);

    uint32_t width() const { return width_; }
    uint32_t count() const { return count_; }
    const BatchContext &context() const { return ctx_; }
    // The shots still live after the run: words() words.
    const uint64_t *live() const { return live_.data(); }
    uint64_t faults_drawn() const { return faults_.size(); }

   private:
    void draw_faults();
    uint32_t site_beyond(double target) const;
    void sort_by_site();

    const BatchProgram *batch_program_;
    uint32_t width_, words_;
    uint32_t count_ = 0;
    bool records_dirty_ = false;  // a batch ended early, leaving records half written
    std::vector<uint64_t> frame_x_, frame_z_, meas_, det_, obs_, live_;
    std::vector<double> re_, im_, exp_vals_, scratch_;
    std::vector<uint64_t> faults_, sort_buffer_;
    uint64_t fault_cursor_ = 0;
    uint32_t active_k_ = 0;
    uint64_t dust_clamps_ = 0;
    BatchContext ctx_{};
};

// Writes shot rows from `num_rows` bit rows (row r at rows + r * words; shot s is bit s % 64 of word s / 64),
// one output row per shot in the layout of sampling/record_rows.h (bit-packed b8 or one byte per bit), the
// row of output shot i at out + i * stride. The shots written are [0, count), or when `select` is not null
// only those whose bit is set there, in order. `flip` (null: none) gives per row a 0/1 byte XORed in.
// Returns the rows written.
uint32_t write_shot_rows(const uint64_t *rows, uint32_t num_rows, uint32_t words, uint32_t count,
                         const uint64_t *select, const uint8_t *flip, bool bit_packed, uint8_t *out, size_t stride);

// As write_shot_rows for shot-major doubles (value p of shot s at values[p * width + s]): row i of `out`
// holds num_values doubles.
uint32_t write_shot_values(const double *values, uint32_t num_values, uint32_t width, uint32_t count,
                           const uint64_t *select, double *out);

// Transposes a 64 x 64 bit matrix in place: bit j of word i becomes bit i of word j.
void transpose_bits_64(uint64_t *block);

}  // namespace quarvo
