#include "sampling/early_postselection.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "bytecode/instruction_operands.h"

namespace quarvo {

std::optional<CompiledModule> with_early_postselection(const CompiledModule &program) {
    if (!program.has_postselection) {
        return std::nullopt;
    }
    const Bytecode &code = program.bytecode;
    // Each instruction's place, sorted: (the pc it follows, 0 for an instruction in its own place and 1 for
    // a check placed after that pc, original pc).
    struct Place {
        int64_t after;
        int check;
        uint64_t pc;
        bool operator<(const Place &o) const {
            return after != o.after ? after < o.after : check != o.check ? check < o.check : pc < o.pc;
        }
    };
    std::vector<int64_t> last_write(program.total_meas_slots, -1);
    std::vector<Place> places;
    places.reserve(code.size());
    for (uint64_t pc = 0; pc < code.size(); ++pc) {
        const Instruction &ins = code[pc];
        const std::optional<uint32_t> slot = written_measurement_slot(program, ins);
        if (slot.has_value() && *slot < last_write.size()) {
            last_write[*slot] = static_cast<int64_t>(pc);
        }
        // Only a check that reads records and writes nothing but its own detector moves.
        const OpcodeInfo &info = opcode_info(ins.op());
        if (!info.discards || info.writes != RecordKind::DETECTOR) {
            places.push_back({static_cast<int64_t>(pc), 0, pc});
            continue;
        }
        int64_t ready = -1;  // before the first instruction: reads no record
        for (uint32_t s : read_record_slots(program, ins)) {
            ready = std::max(ready, s < last_write.size() ? last_write[s] : -1);
        }
        places.push_back({ready, 1, pc});
    }
    std::sort(places.begin(), places.end());
    bool any_moved = false;
    for (size_t i = 0; i < places.size(); ++i) {
        any_moved = any_moved || places[i].pc != i;
    }
    if (!any_moved) {
        return std::nullopt;
    }
    CompiledModule moved = program;
    const bool mapped = program.source_map.num_entries() == code.size();
    if (mapped) {
        moved.source_map = SourceMap{};
    }
    for (size_t i = 0; i < places.size(); ++i) {
        moved.bytecode[i] = code[places[i].pc];
        if (mapped) {
            moved.source_map.copy_entry(program.source_map, places[i].pc);
        }
    }
    return moved;
}

}  // namespace quarvo
