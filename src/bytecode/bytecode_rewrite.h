#pragma once

// The one scan every fusion pass shares: walk the bytecode once, let a pattern decide what the group
// starting at each instruction becomes, and rebuild the bytecode and (when populated) the source map.

#include <cstddef>

#include "bytecode/compiled_module.h"
#include "bytecode/instruction.h"

namespace quarvo {

// What a pattern makes of the instructions [start, end) of the scan.
struct Rewrite {
    enum class Kind : uint8_t {
        COPY,     // keep the group unchanged, one source entry per instruction
        REPLACE,  // emit `replacement`, with one merged source entry for the whole group
        DROP,     // emit nothing and lose the group's source entries
    };
    Kind kind = Kind::COPY;
    size_t end = 0;  // one past the group's last instruction; greater than the start
    Instruction replacement{};

    static Rewrite copy(size_t end) { return {Kind::COPY, end, {}}; }
    static Rewrite replace(size_t end, const Instruction &ins) { return {Kind::REPLACE, end, ins}; }
    static Rewrite drop(size_t end) { return {Kind::DROP, end, {}}; }
};

// Rebuilds the program's bytecode from the groups `pattern(bytecode, i)` chooses; the pattern sees the
// old bytecode and is never asked about an instruction inside a group already decided. Only the bytecode
// and a populated source map change (plus whatever the pattern itself appends to the constant pool).
template <typename Pattern>
void rewrite_bytecode(CompiledModule &program, Pattern &&pattern) {
    const Bytecode &old = program.bytecode;
    const SourceMap &old_map = program.source_map;
    const bool with_map = !old_map.active_k_history.empty();
    Bytecode out;
    out.reserve(old.size());
    SourceMap map;
    if (with_map) {
        map.lines.reserve(old_map.lines.size());
        map.offsets.reserve(old_map.offsets.size());
        map.active_k_history.reserve(old_map.active_k_history.size());
    }
    size_t i = 0;
    while (i < old.size()) {
        const Rewrite r = pattern(static_cast<const Bytecode &>(old), i);
        switch (r.kind) {
            case Rewrite::Kind::COPY:
                for (size_t j = i; j < r.end; ++j) {
                    out.push_back(old[j]);
                    if (with_map) map.copy_entry(old_map, j);
                }
                break;
            case Rewrite::Kind::REPLACE:
                out.push_back(r.replacement);
                if (with_map) map.merge_entries(old_map, i, r.end);
                break;
            case Rewrite::Kind::DROP:
                break;
        }
        i = r.end;
    }
    program.bytecode = std::move(out);
    if (with_map) {
        program.source_map = std::move(map);
    }
}

}  // namespace quarvo
