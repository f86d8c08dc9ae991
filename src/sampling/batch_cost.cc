#include "sampling/batch_cost.h"

#include <cmath>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/fusion_cost.h"
#include "bytecode/instruction_operands.h"
#include "sampling/sampling_tuning.h"
#include "svm/noise_runs.h"

namespace quarvo {

namespace {

// Row words a batched instruction touches per word of the batch: the frame or record rows it reads and
// writes (detectors and observables read one row per target).
double rows_touched(const CompiledModule &program, const Instruction &ins) {
    const ConstantPool &pool = program.constant_pool;
    const OperandShape shape = operand_shape(ins.op());
    if (shape == OperandShape::DETECTOR) {
        return 1.0 + static_cast<double>(pool.detector_targets[ins.target_list_index].size());
    }
    if (shape == OperandShape::OBSERVABLE) {
        return 1.0 + static_cast<double>(pool.observable_targets[ins.target_list_index].size());
    }
    return shape == OperandShape::AXIS_PAIR ? 4.0 : 3.0;
}

}  // namespace

BatchCost estimate_batch_cost(const CompiledModule &program, uint32_t width, bool tree) {
    const std::vector<uint32_t> ranks = active_ranks(program.bytecode);
    const double words = width / 64.0;
    double shot_work = 0.0, batch_work = 0.0;
    for (size_t pc = 0; pc < program.bytecode.size(); ++pc) {
        const Instruction &ins = program.bytecode[pc];
        if (is_noise_opcode(ins.opcode)) {
            continue;  // counted by the faults (runs that cannot fire are stepped over on both paths)
        }
        const double cost = instruction_cost(ins, ranks[pc]);
        const OpcodeCost c = opcode_cost(ins.op());
        shot_work += cost;
        batch_work += kBatchCallNs + kBatchWordNs * words * rows_touched(program, ins) +
                      (cost - c.per_call) * width;  // the array work, once per shot
    }
    const std::vector<double> &hazards = program.constant_pool.noise_hazards;
    const double faults = hazards.empty() ? 0.0 : hazards.back();
    const double records = static_cast<double>(program.num_measurements) + program.num_detectors + program.num_observables;
    BatchCost out;
    const double full = kShotFixedNs + shot_work + kShotFaultNs * faults;
    const double fault_free = std::exp(-faults);
    out.per_shot_ns = tree && faults > 0.0 ? fault_free * kShotFixedNs + (1.0 - fault_free) * full : full;
    out.batched_ns = kBatchShotNs + batch_work / width + kBatchFaultNs * faults + kBatchRecordNs * records;
    return out;
}

}  // namespace quarvo
