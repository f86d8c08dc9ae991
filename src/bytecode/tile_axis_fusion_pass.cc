#include "bytecode/tile_axis_fusion_pass.h"

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <utility>

#include "bytecode/bytecode_rewrite.h"
#include "bytecode/fusion_cost.h"
#include "bytecode/single_axis_fusion_pass.h"

namespace quarvo {

namespace {

using cd = std::complex<double>;
using M4 = std::array<cd, 16>;  // row-major; basis index 2 * (bit of hi) + (bit of lo)

constexpr uint16_t kNoAxis = 0xFFFF;

// The table's AXIS_PAIR opcodes (two-axis Clifford gates) and the single-axis ones are the tile's members.
bool is_two_axis_member(const Instruction &ins) { return opcode_info(ins.op()).fusion == FusionRole::AXIS_PAIR; }

bool is_array_member(const Instruction &ins) {
    const OpcodeInfo &info = opcode_info(ins.op());
    return info.fusion != FusionRole::NONE && info.array != ArrayUse::NONE;
}

bool is_anchor(const Instruction &ins) {
    return is_two_axis_member(ins) && is_array_member(ins) && ins.axis_1 != ins.axis_2;
}

bool is_tile_member(const Instruction &ins, uint16_t lo, uint16_t hi) {
    if (ins.axis_1 == kNoAxis) {
        return false;
    }
    if (is_two_axis_member(ins)) {
        return (ins.axis_1 == lo && ins.axis_2 == hi) || (ins.axis_1 == hi && ins.axis_2 == lo);
    }
    return internal::is_single_axis_member(ins) && (ins.axis_1 == lo || ins.axis_1 == hi);
}

// Frame bits of the tile's two axes (index 0 = lo, 1 = hi) and the phase collected so far.
struct TileFrame {
    std::array<bool, 2> x{};
    std::array<bool, 2> z{};
    cd phase{1.0, 0.0};
};

void swap_rows(M4 &m, int r1, int r2) {
    for (int c = 0; c < 4; ++c) std::swap(m[4 * r1 + c], m[4 * r2 + c]);
}

// m <- (g on the axis whose bit is `bit` (1 = lo, 2 = hi), identity on the other) * m.
void left_multiply(const std::array<cd, 4> &g, int bit, M4 &m) {
    for (int r0 = 0; r0 < 4; ++r0) {
        if (r0 & bit) continue;
        const int r1 = r0 | bit;
        for (int c = 0; c < 4; ++c) {
            const cd a = m[4 * r0 + c], b = m[4 * r1 + c];
            m[4 * r0 + c] = g[0] * a + g[1] * b;
            m[4 * r1 + c] = g[2] * a + g[3] * b;
        }
    }
}

// Frame rules of the interpreter's two-axis opcodes, on the tile's bits.
void frame_cnot(TileFrame &f, int control) {
    const int target = 1 - control;
    f.x[target] ^= f.x[control];
    f.z[control] ^= f.z[target];
}

void frame_cz(TileFrame &f) {
    if (f.x[0] && f.x[1]) f.phase = -f.phase;
    const bool x0 = f.x[0], x1 = f.x[1];
    f.z[1] ^= x0;
    f.z[0] ^= x1;
}

void frame_swap(TileFrame &f) {
    std::swap(f.x[0], f.x[1]);
    std::swap(f.z[0], f.z[1]);
}

void replay(const Instruction &ins, uint16_t lo, TileFrame &f, M4 &m) {
    const int first = ins.axis_1 == lo ? 0 : 1;  // tile index of axis_1
    switch (ins.op()) {
        case Opcode::OP_ARRAY_CNOT:
            // The target flips where the control bit is set: rows 2/3 (control hi) or 1/3 (control lo).
            if (first == 1) {
                swap_rows(m, 2, 3);
            } else {
                swap_rows(m, 1, 3);
            }
            frame_cnot(f, first);
            return;
        case Opcode::OP_FRAME_CNOT:
            frame_cnot(f, first);
            return;
        case Opcode::OP_ARRAY_CZ:
            for (int c = 0; c < 4; ++c) m[12 + c] = -m[12 + c];
            frame_cz(f);
            return;
        case Opcode::OP_FRAME_CZ:
            frame_cz(f);
            return;
        case Opcode::OP_ARRAY_SWAP:
            swap_rows(m, 1, 2);
            frame_swap(f);
            return;
        case Opcode::OP_FRAME_SWAP:
            frame_swap(f);
            return;
            // Every opcode the table does not mark AXIS_PAIR goes to the single-axis replay (tile members
            // are AXIS_PAIR or ONE_AXIS): a new AXIS_PAIR opcode without a rule above fails the build.
#define QUARVO_TILE_CASE_AXIS_PAIR(name)
#define QUARVO_TILE_CASE_ONE_AXIS(name) case Opcode::name:
#define QUARVO_TILE_CASE_NONE(name) case Opcode::name:
#define QUARVO_OPCODE(name, value, shape, forced_twin, handler, array, rank, axes, writes, draws, traits, fusion, \
                      ...)                                                                                      \
    QUARVO_TILE_CASE_##fusion(name)
#include "bytecode/opcodes.def"
#undef QUARVO_OPCODE
#undef QUARVO_TILE_CASE_AXIS_PAIR
#undef QUARVO_TILE_CASE_ONE_AXIS
#undef QUARVO_TILE_CASE_NONE
        {
            internal::AxisFrame axis{f.x[first], f.z[first], f.phase};
            const std::array<cd, 4> g = internal::replay_single_axis_member(ins, axis);
            f.x[first] = axis.x;
            f.z[first] = axis.z;
            f.phase = axis.phase;
            if (internal::is_single_axis_array_member(ins)) {
                left_multiply(g, first == 0 ? 1 : 2, m);
            }
            return;
        }
    }
}

FusedU4Entry build_entry(const Bytecode &code, size_t begin, size_t end, uint16_t lo) {
    FusedU4Entry entry{};
    for (unsigned f = 0; f < 16; ++f) {
        TileFrame frame;
        frame.x = {(f & 1) != 0, (f & 4) != 0};
        frame.z = {(f & 2) != 0, (f & 8) != 0};
        M4 m{};
        for (int d = 0; d < 4; ++d) m[5 * d] = 1.0;
        for (size_t j = begin; j < end; ++j) {
            replay(code[j], lo, frame, m);
        }
        FusedU4Variant &v = entry[f];
        v.matrix = m;
        v.phase = frame.phase;
        v.out_bits = static_cast<uint8_t>((frame.x[0] ? 1 : 0) | (frame.z[0] ? 2 : 0) | (frame.x[1] ? 4 : 0) |
                                          (frame.z[1] ? 8 : 0));
    }
    return entry;
}

}  // namespace

void TileAxisFusionPass::run(CompiledModule &program) {
    std::vector<FusedU4Entry> &entries = program.constant_pool.u4_matrices;
    const std::vector<uint32_t> ranks = active_ranks(program.bytecode);
    rewrite_bytecode(program, [&entries, &ranks](const Bytecode &code, size_t k) {
        if (!is_anchor(code[k])) {
            return Rewrite::copy(k + 1);
        }
        const uint16_t lo = std::min(code[k].axis_1, code[k].axis_2);
        const uint16_t hi = std::max(code[k].axis_1, code[k].axis_2);
        size_t end = k + 1;
        while (end < code.size() && is_tile_member(code[end], lo, hi)) {
            ++end;
        }
        size_t array_members = 0;
        for (size_t j = k; j < end; ++j) {
            array_members += is_array_member(code[j]) ? 1 : 0;
        }
        // A dense 4x4 sweep costs about twenty permutation sweeps at any but the smallest ranks: a run is
        // worth a look from three array gates on, and is fused only if the sweep is no dearer at the run's
        // rank than the gates and frame updates it replaces.
        if (array_members < 3) {
            return Rewrite::copy(end);
        }
        const auto cp_idx = static_cast<uint32_t>(entries.size());
        const Instruction fused = make_array_u4(lo, hi, cp_idx);
        if (!fusion_pays(fused, ranks[k], code, ranks, k, end)) {
            return Rewrite::copy(end);
        }
        entries.push_back(build_entry(code, k, end, lo));
        return Rewrite::replace(end, fused);
    });
}

}  // namespace quarvo
