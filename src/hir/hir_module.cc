/*
 * Gives each HIR operation type its name and hands out slots from the module's two preallocated
 * mask arenas. Each claim checks its counter against the arena's capacity before taking a slot, so
 * the arenas must be sized before any claims are made.
 */
#include "hir/hir_module.h"

#include <algorithm>
#include <stdexcept>

namespace quarvo {

std::string op_type_to_str(OpType type) {
    switch (type) {
        case OpType::T_GATE: return "T_GATE";
        case OpType::MEASURE: return "MEASURE";
        case OpType::CONDITIONAL_PAULI: return "CONDITIONAL_PAULI";
        case OpType::NOISE: return "NOISE";
        case OpType::READOUT_NOISE: return "READOUT_NOISE";
        case OpType::PHASE_ROTATION: return "PHASE_ROTATION";
        case OpType::DETECTOR: return "DETECTOR";
        case OpType::OBSERVABLE: return "OBSERVABLE";
        case OpType::EXP_VAL: return "EXP_VAL";
    }
    // Reached only for values outside the named enumerators, such as a byte cast to 9 or 255.
    return "UNKNOWN";
}

uint64_t HirModule::claim_empty_pauli_mask() {
    // The check comes before the increment, so a failed claim throws and leaves pauli_masks_used
    // unchanged.
    if (pauli_masks_used >= pauli_masks.capacity()) {
        throw std::runtime_error("pauli_masks arena exhausted: pre-trace counter was too low");
    }
    // The slot is returned as it stands; nothing is cleared here.
    return pauli_masks_used++;
}

uint64_t HirModule::claim_noise_channel_mask() {
    if (noise_channel_masks_used >= noise_channel_masks.capacity()) {
        throw std::runtime_error("noise_channel_masks arena exhausted: pre-trace counter was too low");
    }
    const uint64_t slot = noise_channel_masks_used++;
    // Unlike a Pauli slot, a noise slot has its X and Z words zeroed on claim, so anything written
    // there earlier is lost; the sign byte is not touched.
    PauliMaskView view = noise_channel_masks.at(slot);
    std::fill(view.x.begin(), view.x.end(), 0);
    std::fill(view.z.begin(), view.z.end(), 0);
    return slot;
}

}  // namespace quarvo
