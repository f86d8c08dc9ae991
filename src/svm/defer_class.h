#pragma once

// How the sampling loop's deferral of array permutations and turns (svm/deferred_array.inc) sees each
// opcode. Plain data built at compile time, shared by the builds and the noise-run table.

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

struct DeferClassTable {
    DeferClass entries[256];
};

consteval DeferClassTable make_defer_class_table() {
    DeferClassTable t{};
    for (auto &e : t.entries) {
        e = DeferClass::NEEDS_ARRAY;
    }
    for (Opcode op : {Opcode::OP_FRAME_CNOT, Opcode::OP_FRAME_CZ, Opcode::OP_FRAME_H, Opcode::OP_FRAME_S,
                      Opcode::OP_FRAME_S_DAG, Opcode::OP_FRAME_SWAP, Opcode::OP_MEAS_DORMANT_STATIC,
                      Opcode::OP_MEAS_DORMANT_RANDOM, Opcode::OP_APPLY_PAULI, Opcode::OP_NOISE,
                      Opcode::OP_NOISE_BLOCK, Opcode::OP_READOUT_NOISE, Opcode::OP_DETECTOR, Opcode::OP_POSTSELECT,
                      Opcode::OP_OBSERVABLE}) {
        t.entries[opcode_byte(op)] = DeferClass::NO_ARRAY;
    }
    for (Opcode op : {Opcode::OP_ARRAY_CNOT, Opcode::OP_ARRAY_SWAP, Opcode::OP_ARRAY_MULTI_CNOT, Opcode::OP_ARRAY_S,
                      Opcode::OP_ARRAY_S_DAG, Opcode::OP_ARRAY_T, Opcode::OP_ARRAY_T_DAG, Opcode::OP_EXPAND,
                      Opcode::OP_EXPAND_T, Opcode::OP_EXPAND_T_DAG}) {
        t.entries[opcode_byte(op)] = DeferClass::DEFERRED;
    }
    return t;
}

inline constexpr DeferClassTable kDeferClass = make_defer_class_table();

// Below this many active axes an instruction costs less than building the flush's tables: nothing is
// deferred, and programs whose peak rank is lower run the plain loop.
inline constexpr uint32_t kDeferMinActive = 5;

}  // namespace quarvo
