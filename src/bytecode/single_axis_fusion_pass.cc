#include "bytecode/single_axis_fusion_pass.h"

#include <bit>
#include <cstdint>
#include <utility>

#include "bytecode/bytecode_rewrite.h"
#include "bytecode/fusion_cost.h"

namespace quarvo {

namespace internal {

namespace {

using cd = std::complex<double>;
using M2 = std::array<cd, 4>;

// 1/sqrt(2) correctly rounded, the interpreter's constant.
const double kC = std::bit_cast<double>(uint64_t{0x3FE6A09E667F3BCD});
const cd kI{0.0, 1.0};

M2 diag(cd hi) { return {cd{1.0}, cd{0.0}, cd{0.0}, hi}; }

// Multiplications by +-i are exact swaps and negations, as in the interpreter.
cd times_i(cd v) { return {-v.imag(), v.real()}; }
cd times_minus_i(cd v) { return {v.imag(), -v.real()}; }

void frame_h(AxisFrame &f) {
    if (f.x && f.z) f.phase = -f.phase;
    std::swap(f.x, f.z);
}

void frame_s(AxisFrame &f, bool dagger) {
    if (f.x) {
        f.phase = dagger ? times_minus_i(f.phase) : times_i(f.phase);
        f.z = !f.z;
    }
}

// diag(1, w) on the array (conj(w) under an X frame) and w on the phase under an X frame.
M2 phase_gate(AxisFrame &f, cd w) {
    const M2 m = diag(f.x ? std::conj(w) : w);
    if (f.x) f.phase *= w;
    return m;
}

}  // namespace

bool is_single_axis_member(const Instruction &ins) { return opcode_info(ins.op()).fusion == FusionRole::ONE_AXIS; }

bool is_single_axis_array_member(const Instruction &ins) {
    const OpcodeInfo &info = opcode_info(ins.op());
    return info.fusion == FusionRole::ONE_AXIS && info.array != ArrayUse::NONE;
}

M2 replay_single_axis_member(const Instruction &ins, AxisFrame &f) {
    const cd t{kC, kC};
    switch (ins.op()) {
        case Opcode::OP_FRAME_H:
            frame_h(f);
            return diag(1.0);
        case Opcode::OP_FRAME_S:
            frame_s(f, false);
            return diag(1.0);
        case Opcode::OP_FRAME_S_DAG:
            frame_s(f, true);
            return diag(1.0);
        case Opcode::OP_ARRAY_H:
            frame_h(f);
            return {cd{kC}, cd{kC}, cd{kC}, cd{-kC}};
        case Opcode::OP_ARRAY_S:
            frame_s(f, false);
            return diag(kI);
        case Opcode::OP_ARRAY_S_DAG:
            frame_s(f, true);
            return diag(-kI);
        case Opcode::OP_ARRAY_T:
            return phase_gate(f, t);
        case Opcode::OP_ARRAY_T_DAG:
            return phase_gate(f, std::conj(t));
        case Opcode::OP_ARRAY_ROT:
            return phase_gate(f, cd{ins.weight_re, ins.weight_im});
            // Every opcode the table does not mark ONE_AXIS: a new ONE_AXIS opcode without a rule above
            // fails the build (-Werror=switch).
#define QUARVO_REPLAY_CASE_ONE_AXIS(name)
#define QUARVO_REPLAY_CASE_AXIS_PAIR(name) case Opcode::name:
#define QUARVO_REPLAY_CASE_NONE(name) case Opcode::name:
#define QUARVO_OPCODE(name, value, shape, forced_twin, handler, array, rank, axes, writes, draws, traits, fusion, \
                      ...)                                                                                      \
    QUARVO_REPLAY_CASE_##fusion(name)
#include "bytecode/opcodes.def"
#undef QUARVO_OPCODE
#undef QUARVO_REPLAY_CASE_ONE_AXIS
#undef QUARVO_REPLAY_CASE_AXIS_PAIR
#undef QUARVO_REPLAY_CASE_NONE
            break;
    }
    return diag(1.0);
}

}  // namespace internal

namespace {

using cd = std::complex<double>;
using M2 = std::array<cd, 4>;

// m <- g * m.
void left_multiply(const M2 &g, M2 &m) {
    const M2 old = m;
    m[0] = g[0] * old[0] + g[1] * old[2];
    m[1] = g[0] * old[1] + g[1] * old[3];
    m[2] = g[2] * old[0] + g[3] * old[2];
    m[3] = g[2] * old[1] + g[3] * old[3];
}

FusedU2Entry build_entry(const Bytecode &code, size_t begin, size_t end) {
    FusedU2Entry entry{};
    for (unsigned f = 0; f < 4; ++f) {
        internal::AxisFrame frame{(f & 1) != 0, (f & 2) != 0};
        M2 m = {cd{1.0}, cd{0.0}, cd{0.0}, cd{1.0}};
        for (size_t j = begin; j < end; ++j) {
            left_multiply(internal::replay_single_axis_member(code[j], frame), m);
        }
        entry.matrices[f] = m;
        entry.phases[f] = frame.phase;
        entry.out_bits[f] = static_cast<uint8_t>((frame.x ? 1 : 0) | (frame.z ? 2 : 0));
    }
    return entry;
}

}  // namespace

void SingleAxisFusionPass::run(CompiledModule &program) {
    std::vector<FusedU2Entry> &entries = program.constant_pool.u2_matrices;
    const std::vector<uint32_t> ranks = active_ranks(program.bytecode);
    rewrite_bytecode(program, [&entries, &ranks](const Bytecode &code, size_t i) {
        if (!internal::is_single_axis_member(code[i])) {
            return Rewrite::copy(i + 1);
        }
        const uint16_t axis = code[i].axis_1;
        size_t end = i + 1;
        while (end < code.size() && internal::is_single_axis_member(code[end]) && code[end].axis_1 == axis) {
            ++end;
        }
        size_t array_members = 0;
        bool has_rotation = false;
        for (size_t j = i; j < end; ++j) {
            array_members += internal::is_single_axis_array_member(code[j]) ? 1 : 0;
            has_rotation |= code[j].op() == Opcode::OP_ARRAY_ROT;
        }
        // A run is worth a look once the fused sweep replaces at least two array sweeps of which one is a
        // general rotation, or three of any kind; it is fused only if the dense 2x2 sweep is no dearer at
        // the run's rank than the sweeps it replaces.
        if (array_members < 2 || (array_members == 2 && !has_rotation)) {
            return Rewrite::copy(end);
        }
        const auto cp_idx = static_cast<uint32_t>(entries.size());
        const Instruction fused = make_array_u2(axis, cp_idx);
        if (!fusion_pays(fused, ranks[i], code, ranks, i, end)) {
            return Rewrite::copy(end);
        }
        entries.push_back(build_entry(code, i, end));
        return Rewrite::replace(end, fused);
    });
}

}  // namespace quarvo
