/*
 * Removes every operation except T gates and phase rotations, keeping their order, and empties or
 * zeroes all measurement, noise, detector, observable and source-map data, leaving qubit count,
 * Pauli masks, global weight and final tableau untouched.
 */
#include "hir/drop_non_unitary_pass.h"

#include <vector>

namespace quarvo {

void DropNonUnitaryPass::run(HirModule &module) {
    std::erase_if(module.ops, [](const HeisenbergOp &op) {
        return op.op_type != OpType::T_GATE && op.op_type != OpType::PHASE_ROTATION;
    });
    module.noise_sites.clear();
    module.readout_noise.clear();
    module.detector_targets.clear();
    module.observable_targets.clear();
    module.noise_channel_masks = PauliMaskArena();
    module.num_measurements = 0;
    module.num_hidden_measurements = 0;
    module.num_detectors = 0;
    module.num_observables = 0;
    module.num_exp_vals = 0;
    module.source_map.clear();
}

}  // namespace quarvo
