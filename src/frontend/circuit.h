#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/gate_table.h"
#include "frontend/node_tag.h"

namespace quarvo {

// One 32-bit target word: bits 0-27 value, bit 28 record flag, bits 29-30 Pauli tag, bit 31 inversion.
struct Target {
    static constexpr uint32_t kValueMask = 0x0FFFFFFFu;
    static constexpr uint32_t kRecBit = 1u << 28;
    static constexpr uint32_t kPauliMask = 0x60000000u;
    static constexpr uint32_t kPauliShift = 29;
    static constexpr uint32_t kInvertedBit = 1u << 31;

    uint32_t data = 0;

    constexpr uint32_t value() const { return data & kValueMask; }
    constexpr bool is_rec() const { return (data & kRecBit) != 0; }
    constexpr bool is_inverted() const { return (data & kInvertedBit) != 0; }
    constexpr bool has_pauli() const { return (data & kPauliMask) != 0; }
    constexpr uint32_t pauli() const { return data & kPauliMask; }
    constexpr char pauli_char() const {
        switch (pauli() >> kPauliShift) {
            case 1: return 'X';
            case 2: return 'Y';
            case 3: return 'Z';
            default: return 'I';
        }
    }
    constexpr bool operator==(const Target &) const = default;
};

struct AstNode {
    GateType gate = GateType::UNKNOWN;
    std::vector<Target> targets;  // source order
    std::vector<double> args;     // source order, possibly rewritten by the parser
    uint32_t source_line = 0;     // 1-based; body lines of REPEAT blocks repeat per iteration
    // stim's instruction tag (`NAME[tag]`), unescaped; empty when the line had none. Every node of a
    // line carries the line's tag. Tags change nothing except the stand-in convention of the parser.
    NodeTag tag;

    double arg() const { return args.empty() ? 0.0 : args[0]; }
};

// A flat circuit: REPEAT blocks unrolled, record references absolute.
struct Circuit {
    std::vector<AstNode> nodes;
    uint32_t num_qubits = 0;        // 1 + largest non-record qubit target (MPAD and annotations excluded)
    uint32_t num_measurements = 0;  // visible measurement records
    uint32_t num_detectors = 0;
    uint32_t num_observables = 0;   // 1 + largest OBSERVABLE_INCLUDE index
    uint32_t num_exp_vals = 0;
};

}  // namespace quarvo

#include <string>
#include <string_view>

namespace quarvo {

// "!" when inverted, then "rec[<absolute index>]", "<Pauli><qubit>" or "<qubit>".
std::string target_text(Target t);

// A tag as stim writes it inside brackets: '\\' as \B, ']' as \C, newline as \n, carriage return as \r.
std::string escape_tag(std::string_view tag);

// Canonical gate name, then "[<escaped tag>]" when the node has a tag, then " <target text>" per target;
// arguments are not printed.
std::string node_text(const AstNode &node);

}  // namespace quarvo
