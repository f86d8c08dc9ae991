#include "svm/classical_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "bytecode/compiled_module.h"
#include "hir/hir_module.h"
#include "svm/noise_sites.h"
#include "svm/state.h"

namespace quarvo {

namespace {

// Left-multiplies the frame by the unsigned product (x, z); gamma picks up the sign of moving the
// product's Z part past the frame's X part.
void multiply_frame(SchrodingerState &state, const uint64_t *x, const uint64_t *z, uint32_t words) {
    uint64_t overlap = 0;  // XOR of the words' overlaps has the parity of their total popcount
    for (uint32_t w = 0; w < words; ++w) {
        overlap ^= state.frame_x[w] & z[w];
        state.frame_x[w] ^= x[w];
        state.frame_z[w] ^= z[w];
    }
    if (__builtin_parityll(overlap)) {
        state.gamma = -state.gamma;
    }
}

uint8_t record_parity(const SchrodingerState &state, const std::vector<uint32_t> &slots) {
    uint8_t parity = 0;
    for (uint32_t slot : slots) {
        parity ^= state.meas_record[slot];
    }
    return parity & 1;
}

}  // namespace

void exec_apply_pauli(const CompiledModule &program, SchrodingerState &state, const Instruction &ins) {
    if (state.meas_record[ins.condition_idx] == 0) {
        return;
    }
    const ConstPauliMaskView mask = program.constant_pool.cp_masks.at(ins.cp_mask_idx);
    multiply_frame(state, mask.x.ptr, mask.z.ptr, static_cast<uint32_t>(mask.num_words()));
    if (*mask.sign != 0) {
        state.gamma = -state.gamma;
    }
}

void fire_noise_site(const CompiledModule &program, SchrodingerState &state, uint32_t site) {
    const ConstantPool &pool = program.constant_pool;
    const std::vector<NoiseChannel> &channels = pool.noise_sites[site].channels;
    double total = 0.0;
    for (const NoiseChannel &channel : channels) {
        total += channel.prob;
    }
    const double g = state.rng.uniform() * total;
    // A site that fires applies one of its channels. u * total may round up to total when total is
    // subnormal (a site at p = 5e-324 forced by the k-fault sampler), so the last channel that can fire
    // takes what the comparisons leave.
    const NoiseChannel *chosen = nullptr;
    double running = 0.0;
    for (const NoiseChannel &channel : channels) {
        if (channel.prob > 0) {
            chosen = &channel;
        }
        running += channel.prob;
        if (running > g && chosen != nullptr) {
            break;
        }
    }
    if (chosen != nullptr) {
        const ConstPauliMaskView mask = pool.noise_masks.at(chosen->channel_mask_idx);
        multiply_frame(state, mask.x.ptr, mask.z.ptr, static_cast<uint32_t>(mask.num_words()));
    }
    advance_noise_site(program, state, site);
}

void exec_noise_block(const CompiledModule &program, SchrodingerState &state, const Instruction &ins) {
    const uint64_t end = static_cast<uint64_t>(ins.start_site) + ins.count;
    // Each firing moves next_noise_site strictly forward, so the loop ends.
    while (state.next_noise_site >= ins.start_site && state.next_noise_site < end) {
        fire_noise_site(program, state, state.next_noise_site);
    }
}

void exec_readout_noise(const CompiledModule &program, SchrodingerState &state, const Instruction &ins) {
    const ReadoutNoiseEntry &entry = program.constant_pool.readout_noise[ins.readout_noise_idx];
    if (state.forced_fault_mode) {
        if (state.forced_readout_cursor < state.forced_readout_entries.size() &&
            state.forced_readout_entries[state.forced_readout_cursor] == ins.readout_noise_idx) {
            state.meas_record[entry.meas_idx] ^= 1;
            ++state.forced_readout_cursor;
        }
        return;
    }
    if (state.rng.uniform() < entry.prob) {
        state.meas_record[entry.meas_idx] ^= 1;
    }
}

void exec_detector(const CompiledModule &program, SchrodingerState &state, const Instruction &ins) {
    const uint8_t expected = (ins.flags & FLAG_EXPECT_ONE) ? 1 : 0;
    state.det_record[ins.detector_index] =
        expected ^ record_parity(state, program.constant_pool.detector_targets[ins.target_list_index]);
}

bool exec_postselect(const CompiledModule &program, SchrodingerState &state, const Instruction &ins) {
    const uint8_t expected = (ins.flags & FLAG_EXPECT_ONE) ? 1 : 0;
    const uint8_t parity =
        expected ^ record_parity(state, program.constant_pool.detector_targets[ins.target_list_index]);
    state.det_record[ins.detector_index] = 0;
    if (parity != 0) {
        state.discarded = true;
        return false;
    }
    return true;
}

void exec_observable(const CompiledModule &program, SchrodingerState &state, const Instruction &ins) {
    state.obs_record[ins.observable_index] ^=
        record_parity(state, program.constant_pool.observable_targets[ins.target_list_index]);
}

}  // namespace quarvo
