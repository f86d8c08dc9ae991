#include "sampling/early_postselection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bytecode/instruction_text.h"
#include "bytecode/lower.h"
#include "bytecode/verify_program.h"
#include "frontend/parser.h"
#include "hir/hir_module.h"
#include "hir/trace.h"

namespace quarvo {
namespace {

CompiledModule compile_with_mask(const std::string &text, const std::vector<uint8_t> &mask) {
    return lower(trace(parse(text)), mask);
}

// The record slot an instruction writes, read independently of the unit: the operand listing ends in
// "-> rec[N]" for measurements; readout noise names its entry's slot through the constant pool.
int64_t slot_written(const CompiledModule &p, const Instruction &ins) {
    if (ins.op() == Opcode::OP_READOUT_NOISE) {
        return p.constant_pool.readout_noise[ins.readout_noise_idx].meas_idx;
    }
    const std::string text = format_instruction(ins);
    const size_t at = text.find("-> rec[");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 7));
}

// For circuits whose detectors come after later work: every check sits right after the last writer of its
// records (nothing but other checks in between), everything else keeps its order, and the check counts match.
TEST(EarlyPostselection, checks_follow_their_last_writer) {
    struct Case {
        const char *text;
        std::vector<uint8_t> mask;
    };
    const Case cases[] = {
        // A round of dormant measurements, then array work and an X measurement, then the detectors.
        {"H 0 1 2\nT 0 1\nCX 0 2\nM 2\nX_ERROR(0.1) 1\nM 1\nH 0\nT 0\nCX 0 1\nMX 0\nDETECTOR rec[-3]\n"
         "DETECTOR rec[-2]\nDETECTOR rec[-1]\n",
         {1, 1, 1}},
        // Readout noise writes its record after the measurement; a detector left unselected stays put.
        {"H 0\nT 0\nM(0.05) 1\nH 0\nT 0\nM 0\nH 2\nT 2\nDETECTOR rec[-2]\nDETECTOR rec[-1]\nMX 2\n"
         "DETECTOR rec[-1] rec[-2]\n",
         {1, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const CompiledModule program = compile_with_mask(c.text, c.mask);
        const std::optional<CompiledModule> early = with_early_postselection(program);
        ASSERT_TRUE(early.has_value());
        ASSERT_EQ(early->bytecode.size(), program.bytecode.size());
        EXPECT_NO_THROW(verify_program(*early));  // the copy is a program the VM may run
        std::vector<Instruction> others_before, others_after;
        uint32_t checks = 0;
        for (const Instruction &ins : program.bytecode) {
            if (ins.op() != Opcode::OP_POSTSELECT) others_before.push_back(ins);
        }
        // The last writer of every slot in the new order, over the whole program.
        std::vector<int64_t> written(program.total_meas_slots, -1);
        for (size_t pc = 0; pc < early->bytecode.size(); ++pc) {
            const int64_t slot = slot_written(*early, early->bytecode[pc]);
            if (slot >= 0) written[slot] = static_cast<int64_t>(pc);
        }
        for (size_t pc = 0; pc < early->bytecode.size(); ++pc) {
            const Instruction &ins = early->bytecode[pc];
            if (ins.op() != Opcode::OP_POSTSELECT) {
                others_after.push_back(ins);
                continue;
            }
            ++checks;
            int64_t ready = -1;
            for (uint32_t s : early->constant_pool.detector_targets[ins.target_list_index]) {
                ready = std::max(ready, written[s]);
            }
            ASSERT_LT(ready, static_cast<int64_t>(pc)) << "the check at " << pc << " runs before its records are complete";
            for (int64_t between = ready + 1; between < static_cast<int64_t>(pc); ++between) {
                EXPECT_EQ(early->bytecode[between].op(), Opcode::OP_POSTSELECT) << "the check at " << pc << " runs late";
            }
        }
        EXPECT_EQ(checks, program.bytecode.size() - others_before.size());
        ASSERT_EQ(others_after.size(), others_before.size());
        for (size_t i = 0; i < others_before.size(); ++i) {
            EXPECT_EQ(format_instruction(others_after[i]), format_instruction(others_before[i]));
        }
        EXPECT_EQ(early->source_map.num_entries(), program.source_map.num_entries());
    }
}

TEST(EarlyPostselection, nothing_to_move_gives_nothing) {
    // No post-selection; checks already right after their records; only unselected detectors late.
    EXPECT_FALSE(with_early_postselection(compile_with_mask("H 0\nT 0\nM 0\nDETECTOR rec[-1]\n", {})));
    EXPECT_FALSE(with_early_postselection(compile_with_mask("M 0 1\nDETECTOR rec[-1]\nDETECTOR rec[-1] rec[-2]\nH 0\n", {1, 1})));
    EXPECT_FALSE(with_early_postselection(compile_with_mask("M 0\nH 1\nT 1\nMX 1\nDETECTOR rec[-2]\n", {0})));
}

}  // namespace
}  // namespace quarvo
