/*
 * Erases NOISE and READOUT_NOISE operations, keeping the order of the rest, then empties the noise
 * tables, channel-mask arena and source map.
 */
#include "hir/remove_noise_pass.h"

#include <algorithm>
#include <vector>

namespace quarvo {

void RemoveNoisePass::run(HirModule &module) {
    std::erase_if(module.ops, [](const HeisenbergOp &op) {
        return op.op_type == OpType::NOISE || op.op_type == OpType::READOUT_NOISE;
    });
    module.noise_sites = {};
    module.readout_noise = {};
    module.noise_channel_masks = PauliMaskArena();
    module.source_map = {};
}

}  // namespace quarvo
