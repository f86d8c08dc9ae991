#include "svm/batch_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "bytecode/compiled_module.h"
#include "bytecode/instruction_operands.h"
#include "bytecode/instruction_text.h"
#include "hir/hir_module.h"
#include "svm/dispatch.h"

namespace quarvo {

namespace {

// Lists as CSR offsets and entries.
void append_list(std::vector<uint32_t> &offsets, std::vector<uint32_t> &entries, const std::vector<uint32_t> &list) {
    if (offsets.empty()) {
        offsets.push_back(0);
    }
    entries.insert(entries.end(), list.begin(), list.end());
    offsets.push_back(static_cast<uint32_t>(entries.size()));
}

// The frame rows of an unsigned Pauli: 2q for an X on q, 2q + 1 for a Z.
std::vector<uint32_t> pauli_rows(const ConstPauliMaskView &mask) {
    std::vector<uint32_t> rows;
    for (uint64_t w = 0; w < mask.num_words(); ++w) {
        for (uint64_t bits = mask.x.ptr[w]; bits != 0; bits &= bits - 1) {
            rows.push_back(static_cast<uint32_t>(2 * (64 * w + static_cast<uint64_t>(__builtin_ctzll(bits)))));
        }
        for (uint64_t bits = mask.z.ptr[w]; bits != 0; bits &= bits - 1) {
            rows.push_back(static_cast<uint32_t>(2 * (64 * w + static_cast<uint64_t>(__builtin_ctzll(bits))) + 1));
        }
    }
    return rows;
}

uint64_t plane_doubles(uint32_t peak_rank, uint32_t width) { return (uint64_t{1} << peak_rank) * width; }

}  // namespace

std::string batch_refusal(const CompiledModule &program, uint32_t width) {
    uint64_t next_site = 0;
    for (const Instruction &ins : program.bytecode) {
        if (!is_known_opcode(ins.opcode) || kOpcodeInfo[ins.opcode].batched != BatchSupport::BATCH) {
            return opcode_to_str(ins.op()) + " runs shot by shot";
        }
        if (is_noise_opcode(ins.opcode)) {
            const NoiseSiteRange r = noise_site_range(ins);
            if (r.first != next_site) {
                return "noise sites out of program order";
            }
            next_site = r.end;
        }
    }
    if (next_site != program.constant_pool.noise_sites.size()) {
        return "noise sites out of program order";
    }
    if (program.peak_rank > 40 || 2 * sizeof(double) * plane_doubles(program.peak_rank, width) > kMaxBatchArrayBytes) {
        return "a batch's amplitude planes would exceed " + std::to_string(kMaxBatchArrayBytes >> 20) + " MiB";
    }
    return {};
}

BatchProgram::BatchProgram(const CompiledModule &p) : program(&p), noise_runs(find_noise_runs(p)) {
    const ConstantPool &pool = p.constant_pool;
    detector_offsets_.push_back(0);
    for (const std::vector<uint32_t> &list : pool.detector_targets) {
        append_list(detector_offsets_, detector_slots_, list);
    }
    observable_offsets_.push_back(0);
    for (const std::vector<uint32_t> &list : pool.observable_targets) {
        append_list(observable_offsets_, observable_slots_, list);
    }
    feedback_offsets_.push_back(0);
    for (uint64_t slot = 0; slot < pool.cp_masks.capacity(); ++slot) {
        append_list(feedback_offsets_, feedback_rows_, pauli_rows(pool.cp_masks.at(slot)));
    }
    site_channels_.push_back(0);
    channel_offsets_.push_back(0);
    for (const NoiseSite &site : pool.noise_sites) {
        // The sums fire_noise_site makes, in its order.
        double running = 0.0;
        for (const NoiseChannel &channel : site.channels) {
            channel_probs_.push_back(channel.prob);
            running += channel.prob;
            channel_running_.push_back(running);
            append_list(channel_offsets_, channel_rows_, pauli_rows(pool.noise_masks.at(channel.channel_mask_idx)));
        }
        site_totals_.push_back(running);
        site_channels_.push_back(static_cast<uint32_t>(channel_probs_.size()));
    }
    const std::vector<double> &hazards = pool.noise_hazards;
    if (!hazards.empty() && hazards.back() > 0.0) {
        const uint64_t slots = hazards.size();
        hazard_start.resize(slots + 1);
        uint64_t site = 0;
        for (uint64_t b = 0; b <= slots; ++b) {
            const double edge = hazards.back() * (static_cast<double>(b) / static_cast<double>(slots));
            while (site < hazards.size() && !(hazards[site] > edge)) ++site;
            hazard_start[b] = static_cast<uint32_t>(site);
        }
    }
    while ((uint64_t{1} << site_bits) < pool.noise_sites.size()) ++site_bits;
    for (const ReadoutNoiseEntry &entry : pool.readout_noise) {
        readout_slots_.push_back(entry.meas_idx);
        readout_probs_.push_back(entry.prob);
        readout_log_keep_.push_back(std::log1p(-std::min(entry.prob, 1.0)));
    }
    tables.detector_offsets = detector_offsets_.data();
    tables.detector_slots = detector_slots_.data();
    tables.observable_offsets = observable_offsets_.data();
    tables.observable_slots = observable_slots_.data();
    tables.feedback_offsets = feedback_offsets_.data();
    tables.feedback_rows = feedback_rows_.data();
    tables.site_channels = site_channels_.data();
    tables.channel_probs = channel_probs_.data();
    tables.channel_running = channel_running_.data();
    tables.site_totals = site_totals_.data();
    tables.channel_offsets = channel_offsets_.data();
    tables.channel_rows = channel_rows_.data();
    tables.readout_slots = readout_slots_.data();
    tables.readout_probs = readout_probs_.data();
    tables.readout_log_keep = readout_log_keep_.data();
}

BatchState::BatchState(const BatchProgram &bp, uint32_t width) : batch_program_(&bp), width_(width), words_(width / 64) {
    if (width == 0 || width % 64 != 0 || width > kMaxBatchWidth) {
        throw std::invalid_argument("a batch holds a multiple of 64 shots, at most " + std::to_string(kMaxBatchWidth));
    }
    const CompiledModule &p = *bp.program;
    const ConstantPool &pool = p.constant_pool;
    // Feedback and noise masks may be wider than the program's qubits; the frame covers them all.
    uint64_t qubits = p.num_qubits;
    for (const PauliMaskArena *arena : {&pool.cp_masks, &pool.noise_masks, &pool.exp_val_masks}) {
        qubits = std::max<uint64_t>(qubits, 64 * uint64_t{arena->num_words});
    }
    qubits = std::max<uint64_t>(qubits, 1);
    frame_x_.assign(qubits * words_, 0);
    frame_z_.assign(qubits * words_, 0);
    meas_.assign(uint64_t{p.total_meas_slots} * words_, 0);
    det_.assign(uint64_t{p.num_detectors} * words_, 0);
    obs_.assign(uint64_t{p.num_observables} * words_, 0);
    live_.assign(words_, 0);
    re_.assign(plane_doubles(p.peak_rank, width), 0.0);
    im_.assign(re_.size(), 0.0);
    exp_vals_.assign(uint64_t{p.num_exp_vals} * width, 0.0);
    scratch_.assign(uint64_t{kBatchScratchRows} * width, 0.0);

    const ConstantPool &c = pool;  // as exec_context.cc reads it
    ctx_.program = &p;
    ctx_.code = p.bytecode.data();
    ctx_.num_instructions = p.bytecode.size();
    ctx_.u2 = reinterpret_cast<const ExecU2Entry *>(c.u2_matrices.data());
    ctx_.u4 = reinterpret_cast<const ExecU4Variant *>(c.u4_matrices.data());
    ctx_.exp_val_x = c.exp_val_masks.x_words.data();
    ctx_.exp_val_z = c.exp_val_masks.z_words.data();
    ctx_.exp_val_signs = c.exp_val_masks.signs.data();
    ctx_.exp_val_words = c.exp_val_masks.num_words;
    ctx_.width = width;
    ctx_.words = words_;
    ctx_.num_qubits = static_cast<uint32_t>(qubits);
    ctx_.frame_x = frame_x_.data();
    ctx_.frame_z = frame_z_.data();
    ctx_.meas_record = meas_.data();
    ctx_.live = live_.data();
    ctx_.re = re_.data();
    ctx_.im = im_.data();
    ctx_.active_k = &active_k_;
    ctx_.peak_rank = p.peak_rank;
    ctx_.dust_clamps = &dust_clamps_;
    ctx_.exp_vals = exp_vals_.data();
    ctx_.scratch = scratch_.data();
    ctx_.rng = &rng;
    ctx_.det_record = det_.data();
    ctx_.obs_record = obs_.data();
    ctx_.tables = &bp.tables;
    ctx_.noise_runs = bp.noise_runs.data();
    ctx_.fault_cursor = &fault_cursor_;
}

const BatchContext &BatchState::start(uint32_t count, SpanCounts *counts) {
    if (count == 0 || count > width_) {
        throw std::invalid_argument("a batch runs between 1 and its width of shots");
    }
    count_ = count;
    std::fill(frame_x_.begin(), frame_x_.end(), 0);
    std::fill(frame_z_.begin(), frame_z_.end(), 0);
    // Every record slot is written before it is read, so only a batch that ended early leaves stale bits.
    if (records_dirty_) {
        std::fill(meas_.begin(), meas_.end(), 0);
        std::fill(det_.begin(), det_.end(), 0);
        records_dirty_ = false;
    }
    std::fill(obs_.begin(), obs_.end(), 0);
    std::fill(exp_vals_.begin(), exp_vals_.end(), 0.0);
    // Every shot's array is the single amplitude 1 at rank 0.
    std::fill(re_.begin(), re_.begin() + static_cast<ptrdiff_t>(plane_doubles(active_k_, width_)), 0.0);
    std::fill(im_.begin(), im_.begin() + static_cast<ptrdiff_t>(plane_doubles(active_k_, width_)), 0.0);
    std::fill(re_.begin(), re_.begin() + width_, 1.0);
    active_k_ = 0;
    for (uint32_t w = 0; w < words_; ++w) {
        const uint32_t first = 64 * w;
        live_[w] = count >= first + 64 ? ~uint64_t{0} : (count > first ? (uint64_t{1} << (count - first)) - 1 : 0);
    }
    draw_faults();
    ctx_.faults = faults_.data();
    ctx_.num_faults = faults_.size();
    fault_cursor_ = 0;
    ctx_.counts = counts;
    return ctx_;
}

void BatchState::draw_faults() {
    faults_.clear();
    const std::vector<double> &hazards = batch_program_->program->constant_pool.noise_hazards;
    if (hazards.empty() || !(hazards.back() > 0.0)) {
        return;
    }
    const double total = hazards.back();
    // The batch's shots one after another are one stretch of hazard count * total: each exponential gap
    // from the last fault (or the start) lands in some shot at some site. By memorylessness a gap that
    // passes a shot's end starts the next shot afresh, which is the per-shot rule: per shot, the first site
    // whose cumulative hazard exceeds an exponential draw, then the next one beyond the fired site's.
    uint32_t shot = 0;
    double at = 0.0;  // hazard position within `shot`
    for (;;) {
        double target = at - std::log(1.0 - rng.uniform());  // 1 - u is exact
        if (target >= total) {
            const double skipped = std::floor(target / total);
            if (skipped >= static_cast<double>(count_ - shot)) {
                break;
            }
            shot += static_cast<uint32_t>(skipped);
            target -= skipped * total;
            // Rounding may leave the target a hair outside [0, total).
            while (target >= total) {
                target -= total;
                ++shot;
            }
            if (target < 0.0) {
                target = 0.0;
            }
            if (shot >= count_) {
                break;
            }
        }
        faults_.push_back(uint64_t{site_beyond(target)} << 32 | shot);
        at = hazards[faults_.back() >> 32];
    }
    sort_by_site();
}

uint32_t BatchState::site_beyond(double target) const {
    // The first site whose cumulative hazard exceeds target, as std::upper_bound finds it: from the start
    // of target's slot (every site before it lies at or below the slot's edge, so at or below target)
    // forward; a slot computed a hair too high (rounding) is caught and searched instead.
    const std::vector<double> &hazards = batch_program_->program->constant_pool.noise_hazards;
    const std::vector<uint32_t> &start = batch_program_->hazard_start;
    const uint64_t slots = hazards.size();
    uint64_t slot = static_cast<uint64_t>(target / hazards.back() * static_cast<double>(slots));
    slot = std::min(slot, slots);
    uint64_t site = start[slot];
    if (site > 0 && hazards[site - 1] > target) {
        return static_cast<uint32_t>(std::upper_bound(hazards.begin(), hazards.end(), target) - hazards.begin());
    }
    while (site < slots && !(hazards[site] > target)) ++site;
    return static_cast<uint32_t>(site);
}

void BatchState::sort_by_site() {
    // The faults come shot by shot, each shot's in site order; a stable sort by site (least significant
    // digit first, 8 bits at a time) puts them in (site, shot) order.
    sort_buffer_.resize(faults_.size());
    for (uint32_t shift = 32; shift < 32 + batch_program_->site_bits; shift += 8) {
        uint32_t counts[257] = {};
        for (uint64_t key : faults_) ++counts[((key >> shift) & 0xFF) + 1];
        for (uint32_t d = 0; d < 256; ++d) counts[d + 1] += counts[d];
        for (uint64_t key : faults_) sort_buffer_[counts[(key >> shift) & 0xFF]++] = key;
        faults_.swap(sort_buffer_);
    }
}

void BatchState::replace_faults(const std::vector<uint64_t> &keys) {
    faults_ = keys;
    ctx_.faults = faults_.data();
    ctx_.num_faults = faults_.size();
    fault_cursor_ = 0;
}

void BatchState::run() {
    execute_batch(ctx_);
    // A batch stops early only when every shot was discarded, and may then leave records half written.
    uint64_t any = 0;
    for (uint32_t w = 0; w < words_; ++w) {
        any |= live_[w];
    }
    records_dirty_ = records_dirty_ || any == 0;
}

void transpose_bits_64(uint64_t *a) {
    // Swap ever smaller off-diagonal blocks: 32 x 32, then 16 x 16, ... (the block of rows k and columns
    // k + j with the block of rows k + j and columns k).
    uint64_t m = 0x00000000FFFFFFFFull;
    for (uint32_t j = 32; j != 0; j >>= 1, m ^= m << j) {
        for (uint32_t k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k] ^= t << j;
            a[k | j] ^= t;
        }
    }
}

namespace {

// Byte i of kSpread[b] is bit i of b.
struct SpreadTable {
    uint64_t entries[256];
};

constexpr SpreadTable make_spread() {
    SpreadTable t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint64_t v = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            v |= static_cast<uint64_t>((b >> i) & 1) << (8 * i);
        }
        t.entries[b] = v;
    }
    return t;
}

constexpr SpreadTable kSpread = make_spread();

// Output row of each shot of a word (or -1 for shots not written), and the count so far.
uint32_t output_rows(uint32_t w, uint32_t count, const uint64_t *select, uint32_t next, int64_t *rows_of) {
    const uint32_t first = 64 * w;
    for (uint32_t j = 0; j < 64; ++j) {
        const uint32_t s = first + j;
        const bool chosen = s < count && (select == nullptr || ((select[w] >> j) & 1) != 0);
        rows_of[j] = chosen ? static_cast<int64_t>(next++) : -1;
    }
    return next;
}

}  // namespace

uint32_t write_shot_rows(const uint64_t *rows, uint32_t num_rows, uint32_t words, uint32_t count,
                         const uint64_t *select, const uint8_t *flip, bool bit_packed, uint8_t *out, size_t stride) {
    uint32_t written = 0;
    uint64_t block[64];
    int64_t rows_of[64];
    for (uint32_t w = 0; w < words && 64 * w < count; ++w) {
        const uint32_t first_row = written;
        written = output_rows(w, count, select, written, rows_of);
        if (written == first_row || num_rows == 0) {
            continue;
        }
        for (uint32_t g = 0; g < num_rows; g += 64) {
            const uint32_t n = std::min<uint32_t>(64, num_rows - g);
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t f = flip != nullptr && flip[g + i] != 0 ? ~uint64_t{0} : 0;
                block[i] = rows[static_cast<uint64_t>(g + i) * words + w] ^ f;
            }
            for (uint32_t i = n; i < 64; ++i) {
                block[i] = 0;
            }
            transpose_bits_64(block);
            for (uint32_t j = 0; j < 64; ++j) {
                if (rows_of[j] < 0) {
                    continue;
                }
                uint8_t *row = out + static_cast<size_t>(rows_of[j]) * stride;
                const uint64_t bits = block[j];
                if (bit_packed) {
                    // Rows g .. g + n - 1 are bits g .. of the row: bytes g / 8 on, little-endian.
                    uint8_t bytes[8];
                    std::memcpy(bytes, &bits, 8);
                    std::memcpy(row + g / 8, bytes, (n + 7) / 8);
                } else {
                    for (uint32_t b = 0; 8 * b < n; ++b) {
                        const uint64_t spread = kSpread.entries[(bits >> (8 * b)) & 0xFF];
                        const uint32_t m = std::min<uint32_t>(8, n - 8 * b);
                        std::memcpy(row + g + 8 * b, &spread, m);
                    }
                }
            }
        }
    }
    return written;
}

uint32_t write_shot_values(const double *values, uint32_t num_values, uint32_t width, uint32_t count,
                           const uint64_t *select, double *out) {
    uint32_t written = 0;
    for (uint32_t s = 0; s < count; ++s) {
        if (select != nullptr && ((select[s / 64] >> (s % 64)) & 1) == 0) {
            continue;
        }
        for (uint32_t p = 0; p < num_values; ++p) {
            out[static_cast<size_t>(written) * num_values + p] = values[static_cast<size_t>(p) * width + s];
        }
        ++written;
    }
    return written;
}

}  // namespace quarvo
