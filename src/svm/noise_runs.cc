#include "svm/noise_runs.h"

#include <algorithm>

#include "bytecode/compiled_module.h"
#include "bytecode/instruction_operands.h"
#include "svm/defer_class.h"

namespace quarvo {

bool is_noise_opcode(uint8_t opcode) {
    return is_known_opcode(opcode) && kOpcodeInfo[opcode].draws == Draws::FAULT;
}

std::vector<NoiseRunEnd> find_noise_runs(const CompiledModule &program) {
    const Bytecode &code = program.bytecode;
    std::vector<NoiseRunEnd> out(code.size(), NoiseRunEnd{0, 0, 0});
    // Backwards, so each entry extends the one after it within a run.
    uint32_t deferrable = 0;
    for (size_t i = code.size(); i-- > 0;) {
        const Instruction &ins = code[i];
        const DeferClass cls = kDeferClass.entries[ins.opcode];
        deferrable = cls == DeferClass::NEEDS_ARRAY ? 0 : deferrable + (cls == DeferClass::DEFERRED ? 1 : 0);
        out[i].deferrable_ahead = deferrable;
        if (!is_noise_opcode(ins.opcode)) {
            continue;
        }
        const uint64_t own_end = noise_site_range(ins).end;
        const bool run_continues = i + 1 < code.size() && is_noise_opcode(code[i + 1].opcode);
        NoiseRunEnd e{static_cast<uint32_t>(i + 1), 0, deferrable};
        uint64_t end_site = own_end;
        if (run_continues) {
            e.end_pc = out[i + 1].end_pc;
            end_site = std::max<uint64_t>(end_site, out[i + 1].end_site);
        }
        // A site index is below 2^32 - 1 (kNoNoiseSite); the clamp keeps a degenerate range from wrapping.
        e.end_site = static_cast<uint32_t>(std::min<uint64_t>(end_site, 0xFFFFFFFFu));
        out[i] = e;
    }
    return out;
}

}  // namespace quarvo
