#include "bytecode/fusion_cost.h"

#include <cmath>

namespace quarvo {

OpcodeCost opcode_cost(Opcode op) {
    const OpcodeInfo &info = opcode_info(op);
    return {info.call_ns, info.amplitude_ns};
}

double instruction_cost(const Instruction &ins, uint32_t k) {
    const OpcodeInfo &info = opcode_info(ins.op());
    const OpcodeCost c{info.call_ns, info.amplitude_ns};
    // Array gates that accept a dormant axis only change gamma and the frame there.
    if (info.array != ArrayUse::NONE && info.axes == AxisRule::ANY && ins.axis_1 >= k) {
        return c.per_call;
    }
    // From kMemoryResidentRank on the array no longer stays in the inner caches between instructions,
    // and every pass costs at least its memory traffic, whatever little arithmetic it does.
    const bool floored = info.array != ArrayUse::NONE && k >= kMemoryResidentRank && c.per_amplitude < kMemoryPassNs;
    const double per_amplitude = floored ? kMemoryPassNs : c.per_amplitude;
    return c.per_call + per_amplitude * std::ldexp(1.0, static_cast<int>(k));
}

std::vector<uint32_t> active_ranks(const Bytecode &code) {
    std::vector<uint32_t> ranks(code.size());
    uint32_t k = 0;
    for (size_t i = 0; i < code.size(); ++i) {
        ranks[i] = k;
        const int rank_change = opcode_info(code[i].op()).rank_change;
        if (rank_change > 0) {
            ++k;
        } else if (rank_change < 0 && k > 0) {
            --k;
        }
    }
    return ranks;
}

double group_cost(const Bytecode &code, const std::vector<uint32_t> &ranks, size_t begin, size_t end) {
    double total = 0.0;
    for (size_t i = begin; i < end; ++i) {
        total += instruction_cost(code[i], ranks[i]);
    }
    return total;
}

bool fusion_pays(const Instruction &fused, uint32_t k, const Bytecode &code, const std::vector<uint32_t> &ranks,
                 size_t begin, size_t end) {
    return instruction_cost(fused, k) <= group_cost(code, ranks, begin, end);
}

}  // namespace quarvo
