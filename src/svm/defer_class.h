#pragma once

// How the sampling loop's deferral of array permutations and turns (svm/deferred_array.inc) sees each
// opcode: the opcode table's array column (bytecode/opcodes.def) read as what the deferral does. Plain data
// built at compile time, shared by the builds and the noise-run table.

#include <cstddef>
#include <cstdint>

#include "bytecode/instruction.h"

namespace quarvo {

// Instructions as the deferral sees them.
enum class DeferClass : uint8_t {
    NEEDS_ARRAY = 0,  // reads or writes the array as it stands: flush first
    NO_ARRAY = 1,     // frame, noise and records only: runs as usual, nothing gathered changes
    DEFERRED = 2,     // a relabelling, a turn or an expansion: recorded (an expansion copies the stored half)
};

consteval uint8_t opcode_byte(Opcode op) { return static_cast<uint8_t>(op); }

// The deferral's view of the opcode table's array column.
consteval DeferClass defer_class_of(ArrayUse use) {
    switch (use) {
        case ArrayUse::NONE: return DeferClass::NO_ARRAY;
        case ArrayUse::PERMUTATION:
        case ArrayUse::EIGHTH_TURN:
        case ArrayUse::EXPANSION: return DeferClass::DEFERRED;
        case ArrayUse::GENERAL: return DeferClass::NEEDS_ARRAY;
    }
    return DeferClass::NEEDS_ARRAY;
}

// Indexed by opcode byte; bytes outside the table need the array (the handlers ignore them anyway).
struct DeferClassTable {
    DeferClass entries[256];
};

consteval DeferClassTable make_defer_class_table() {
    DeferClassTable t{};
    for (size_t i = 0; i < 256; ++i) {
        t.entries[i] = i < kNumOpcodes ? defer_class_of(kOpcodeInfo[i].array) : DeferClass::NEEDS_ARRAY;
    }
    return t;
}

inline constexpr DeferClassTable kDeferClass = make_defer_class_table();

// Below this many active axes an instruction costs less than building the flush's tables: nothing is
// deferred, and programs whose peak rank is lower run the plain loop.
inline constexpr uint32_t kDeferMinActive = 5;

}  // namespace quarvo
