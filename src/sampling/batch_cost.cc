#include "sampling/batch_cost.h"

#include <cmath>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/fusion_cost.h"
#include "bytecode/instruction_operands.h"
#include "sampling/sampling_tuning.h"
#include "svm/batch_context.h"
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

double total_hazard(const CompiledModule &program) {
    const std::vector<double> &hazards = program.constant_pool.noise_hazards;
    return hazards.empty() ? 0.0 : hazards.back();
}

// Expected ns of one shot's instructions, each weighted by the chance the shot runs it (batch_cost.h).
double shot_work(const CompiledModule &program, bool tree) {
    const std::vector<uint32_t> ranks = active_ranks(program.bytecode);
    const std::vector<double> &hazards = program.constant_pool.noise_hazards;
    double before = 0.0;   // hazard of the noise sites before this instruction
    double checked = 0.0;  // hazard of those before the latest check
    double work = 0.0;
    for (size_t pc = 0; pc < program.bytecode.size(); ++pc) {
        const Instruction &ins = program.bytecode[pc];
        if (is_noise_opcode(ins.opcode)) {
            const NoiseSiteRange r = noise_site_range(ins);
            if (r.end > 0) before = hazards[r.end - 1];
            continue;  // counted by the faults (runs that cannot fire are stepped over on both paths)
        }
        const double alive = std::exp(-kCheckCatch * checked);
        const double runs = tree ? alive - std::exp(-before) : alive;
        work += std::max(runs, 0.0) * instruction_cost(ins, ranks[pc]);
        if (opcode_info(ins.op()).discards) checked = before;
    }
    return work;
}

}  // namespace

double batch_spill(double bytes) {
    return bytes <= kBatchCacheBytes ? 1.0 : 1.0 + kBatchSpillPerDoubling * std::log2(bytes / kBatchCacheBytes);
}

BatchCost estimate_batch_cost(const CompiledModule &program, const CompiledModule &shot_program, uint32_t width,
                              bool tree) {
    const std::vector<uint32_t> ranks = active_ranks(program.bytecode);
    const std::vector<double> &hazards = program.constant_pool.noise_hazards;
    const double words = width / 64.0;
    double batch_work = 0.0;
    for (size_t pc = 0; pc < program.bytecode.size(); ++pc) {
        const Instruction &ins = program.bytecode[pc];
        if (is_noise_opcode(ins.opcode)) {
            // Visited when some shot of the batch faults in it (runs before the next fault are stepped over).
            const NoiseSiteRange r = noise_site_range(ins);
            const double h = r.end > r.first ? hazards[r.end - 1] - (r.first > 0 ? hazards[r.first - 1] : 0.0) : 0.0;
            batch_work += kBatchCallNs * -std::expm1(-h * width);
            continue;
        }
        const double array = instruction_cost(ins, ranks[pc]) - opcode_cost(ins.op()).per_call;
        const double planes = std::ldexp(16.0 * width, static_cast<int>(ranks[pc]));
        const OpcodeInfo &info = opcode_info(ins.op());
        const double draws = info.draws == Draws::OUTCOME && info.array != ArrayUse::NONE ? kBatchDrawNs : 0.0;
        batch_work += kBatchCallNs + kBatchWordNs * words * rows_touched(program, ins) +
                      (array * batch_spill(planes) + draws) * width;  // the array work and draws, once per shot
    }
    const double records = static_cast<double>(program.num_measurements) + program.num_detectors + program.num_observables;
    const double shot_faults = total_hazard(shot_program);
    BatchCost out;
    out.per_shot_ns = kShotFixedNs + shot_work(shot_program, tree && shot_faults > 0.0) + kShotFaultNs * shot_faults;
    out.batched_ns = kBatchShotNs + batch_work / width + kBatchFaultNs * total_hazard(program) + kBatchRecordNs * records;
    return out;
}

uint32_t cheapest_batch_width(const CompiledModule &program, const CompiledModule &shot_program, bool tree) {
    uint32_t best = kMaxBatchWidth;
    double best_ns = estimate_batch_cost(program, shot_program, best, tree).batched_ns;
    for (uint32_t width = kMaxBatchWidth / 2; width >= 64; width /= 2) {
        const double ns = estimate_batch_cost(program, shot_program, width, tree).batched_ns;
        if (ns < best_ns) {
            best = width;
            best_ns = ns;
        }
    }
    return best;
}

}  // namespace quarvo
