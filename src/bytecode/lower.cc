#include "bytecode/lower.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "bytecode/fusion_cost.h"
#include "bytecode/verify_program.h"
#include "bytecode/virtual_frame.h"
#include "hir/sparse_tableau_ops.h"

namespace quarvo {

namespace {

using internal::CompilerContext;
using internal::LocalizedPauli;
using internal::QueuedGate;
using internal::QueuedGateKind;
using internal::VirtualFrame;

constexpr double kPi = 3.141592653589793;

bool byte_set(std::span<const uint8_t> bytes, size_t i) { return i < bytes.size() && bytes[i] != 0; }

stim::PauliString<64> map_op_pauli(CompilerContext &ctx, const HirModule &hir, const HeisenbergOp &op) {
    const ConstPauliMaskView mask = hir.pauli_masks.at(op.mask_idx);
    return internal::map_through_frame(ctx.frame, mask.x.ptr, mask.z.ptr, mask.num_words(), *mask.sign != 0,
                                       ctx.num_qubits);
}

bool is_identity_pauli(const stim::PauliString<64> &p) { return !p.xs.not_zero() && !p.zs.not_zero(); }

// Copies a mapped Pauli into the next slot of `arena` and returns the slot.
uint32_t store_mask(PauliMaskArena &arena, uint64_t &next_slot, const stim::PauliString<64> &p) {
    const uint64_t slot = next_slot++;
    PauliMaskView dst = arena.at(slot);
    std::copy_n(p.xs.u64, dst.num_words(), dst.x.ptr);
    std::copy_n(p.zs.u64, dst.num_words(), dst.z.ptr);
    *dst.sign = p.sign ? 1 : 0;
    return static_cast<uint32_t>(slot);
}

// The active axes of a Z product with at least two of them (bit i: axis i), or 0 when the product has an
// X part or fewer active factors: what the one-pass parity instructions stand for.
uint64_t active_z_product_axes(const CompilerContext &ctx, const stim::PauliString<64> &p) {
    const uint32_t k = ctx.active_k;
    const size_t words = (static_cast<size_t>(ctx.num_qubits) + 63) / 64;
    for (size_t w = 0; w < words; ++w) {
        if (p.xs.u64[w] != 0) {
            return 0;
        }
    }
    const uint64_t active = k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1;
    const uint64_t axes = words != 0 ? p.zs.u64[0] & active : 0;
    return std::popcount(axes) < 2 ? 0 : axes;
}

// Z on a dormant axis reads its frame bit, which a frame CNOT onto the pivot folds in (no amplitude moves).
void fold_dormant_factors(CompilerContext &ctx, const stim::PauliString<64> &p, uint16_t pivot) {
    const uint32_t k = ctx.active_k;
    const size_t words = (static_cast<size_t>(ctx.num_qubits) + 63) / 64;
    const uint64_t active = k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1;
    for (size_t w = 0; w < words; ++w) {
        uint64_t dormant = p.zs.u64[w] & (w == 0 ? ~active : ~uint64_t{0});
        for (; dormant != 0; dormant &= dormant - 1) {
            const auto q = static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(dormant)));
            ctx.frame.push(QueuedGateKind::CNOT, q, pivot);
            ctx.emit(make_frame_cnot(q, pivot));
        }
    }
}

// A T / T_DAG of a Z product with at least two active axes, as one parity phase on those axes (dormant
// factors first folded onto the pivot by frame CNOTs, which touch no amplitude), when the cost model
// prices it below the CNOT fan onto the pivot plus the single-axis T. Leaves the virtual frame's mapping
// of every other Pauli as it was: nothing is gathered, so the next product needs no fan back. False when
// the product does not qualify; nothing is emitted then.
bool lower_parity_t(CompilerContext &ctx, const stim::PauliString<64> &p, bool dagger, double quarter) {
    const uint32_t k = ctx.active_k;
    const uint64_t axes = active_z_product_axes(ctx, p);
    if (axes == 0) {
        return false;
    }
    const auto pivot = static_cast<uint16_t>(std::countr_zero(axes));
    const Instruction fused = p.sign == dagger ? make_array_parity_t(pivot, axes) : make_array_parity_t_dag(pivot, axes);
    double fan = instruction_cost(make_array_t(pivot), k);
    for (uint64_t m = axes & (axes - 1); m != 0; m &= m - 1) {
        fan += instruction_cost(make_array_cnot(static_cast<uint16_t>(std::countr_zero(m)), pivot), k);
    }
    if (instruction_cost(fused, k) > fan) {
        return false;
    }
    fold_dormant_factors(ctx, p, pivot);
    if (p.sign) {
        ctx.constant_pool.global_weight *= std::polar(1.0, quarter);  // as in lower_t_gate
    }
    ctx.emit(fused);
    return true;
}

// A T / T_DAG of a Pauli product whose X part lies on active axes, as one pass over the array
// (OP_ARRAY_PAULI_T / _DAG), when the cost model prices it below what localizing takes there: the CNOT
// fan of the X part, the CZs of the Z part, S for a Y on the pivot, H and the single-axis T. Dormant Z
// factors are first folded onto the pivot by frame CZs. As with the parity phases the frame's mapping of
// later Paulis is left as it was. False, with nothing emitted, when the product does not qualify.
bool lower_pauli_t(CompilerContext &ctx, const stim::PauliString<64> &p, bool dagger, double quarter) {
    const uint32_t k = ctx.active_k;
    const size_t words = (static_cast<size_t>(ctx.num_qubits) + 63) / 64;
    const uint64_t active = k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1;
    if (words == 0 || p.xs.u64[0] == 0 || (p.xs.u64[0] & ~active) != 0) {
        return false;
    }
    for (size_t w = 1; w < words; ++w) {
        if (p.xs.u64[w] != 0) {
            return false;
        }
    }
    const uint64_t x = p.xs.u64[0];
    const uint64_t z = p.zs.u64[0] & active;
    const auto pivot = static_cast<uint16_t>(std::countr_zero(x));
    double localized = instruction_cost(make_array_h(pivot), k) + instruction_cost(make_array_t(pivot), k);
    for (uint64_t m = x & (x - 1); m != 0; m &= m - 1) {
        localized += instruction_cost(make_array_cnot(pivot, static_cast<uint16_t>(std::countr_zero(m))), k);
    }
    for (uint64_t m = z & ~(uint64_t{1} << pivot); m != 0; m &= m - 1) {
        localized += instruction_cost(make_array_cz(pivot, static_cast<uint16_t>(std::countr_zero(m))), k);
    }
    if (std::popcount(x & z) & 1) {
        localized += instruction_cost(make_array_s(pivot), k);
    }
    if (instruction_cost(make_array_pauli_t(pivot, x, z), k) > localized) {
        return false;
    }
    // Dormant Z factors: a frame CZ with the pivot (X there) takes each off the product.
    stim::PauliString<64> folded = p;
    BasicMaskView<uint64_t> xs{folded.xs.u64, words};
    BasicMaskView<uint64_t> zs{folded.zs.u64, words};
    bool sign = folded.sign;
    for (size_t w = 0; w < words; ++w) {
        uint64_t dormant = p.zs.u64[w] & (w == 0 ? ~active : ~uint64_t{0});
        for (; dormant != 0; dormant &= dormant - 1) {
            const auto q = static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(dormant)));
            const QueuedGate cz{static_cast<uint8_t>(QueuedGateKind::CZ), pivot, q};
            VirtualFrame::apply_gate_to_pauli(cz, xs, zs, sign);
            ctx.frame.push(QueuedGateKind::CZ, pivot, q);
            ctx.emit(make_frame_cz(pivot, q));
        }
    }
    if (sign) {
        ctx.constant_pool.global_weight *= std::polar(1.0, quarter);  // as in lower_t_gate
    }
    ctx.emit(sign == dagger ? make_array_pauli_t(pivot, xs[0], zs[0]) : make_array_pauli_t_dag(pivot, xs[0], zs[0]));
    return true;
}

void lower_t_gate(CompilerContext &ctx, const HirModule &hir, const HeisenbergOp &op, const LoweringOptions &options) {
    const stim::PauliString<64> p = map_op_pauli(ctx, hir, op);
    const bool dagger = op.is_dagger();
    const double quarter = dagger ? -kPi / 4 : kPi / 4;
    if (is_identity_pauli(p)) {
        // T on -I phases the whole space; on +I it does nothing. Either way no axis is involved.
        if (p.sign) {
            ctx.constant_pool.global_weight *= std::polar(1.0, quarter);
        }
        return;
    }
    if (options.parity_phases &&
        (lower_parity_t(ctx, p, dagger, quarter) || lower_pauli_t(ctx, p, dagger, quarter))) {
        return;
    }
    LocalizedPauli lp = internal::localize_pauli(ctx, p);
    internal::prepare_rotation_axis(ctx, lp);
    if (lp.sign) {
        // A T on the negative of a Pauli is e^(i pi/4) times a T-dagger, and conversely.
        ctx.constant_pool.global_weight *= std::polar(1.0, quarter);
    }
    ctx.emit(lp.sign == dagger ? make_array_t(lp.axis) : make_array_t_dag(lp.axis));
}

void lower_phase_rotation(CompilerContext &ctx, const HirModule &hir, const HeisenbergOp &op) {
    const stim::PauliString<64> p = map_op_pauli(ctx, hir, op);
    if (is_identity_pauli(p)) {
        return;  // the unsigned identity has no -1 eigenspace; the trace already booked the scalar
    }
    const bool h = *hir.pauli_masks.at(op.mask_idx).sign != 0;
    const double alpha = op.alpha;
    LocalizedPauli lp = internal::localize_pauli(ctx, p);
    internal::prepare_rotation_axis(ctx, lp);
    if (lp.sign != h) {
        ctx.constant_pool.global_weight *= std::polar(1.0, h ? -kPi * alpha : kPi * alpha);
    }
    const double theta = lp.sign ? -kPi * alpha : kPi * alpha;
    ctx.emit(make_array_rot(lp.axis, std::cos(theta), std::sin(theta)));
}

// A Z measurement of a product with two or more active axes, as one instruction (OP_MEAS_ACTIVE_PARITY)
// where the cost model prices it below the CNOT fan onto the pivot, the swap to the top axis and the
// single-axis measurement it stands for. The frame records the fan and the swap exactly as that sequence
// would (the instruction is the sequence); dormant factors are folded onto the pivot by frame CNOTs first.
// False, with nothing emitted, when the product does not qualify.
bool lower_parity_measure(CompilerContext &ctx, const stim::PauliString<64> &p, uint32_t record) {
    const uint32_t k = ctx.active_k;
    const uint64_t axes = active_z_product_axes(ctx, p);
    if (axes == 0) {
        return false;
    }
    const auto pivot = static_cast<uint16_t>(std::countr_zero(axes));
    const auto top = static_cast<uint16_t>(k - 1);
    const uint64_t others = axes & ~(uint64_t{1} << pivot);
    const Instruction fused = make_meas_active_parity(pivot, top, others, record, p.sign);
    double sequence = instruction_cost(make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, top, record, p.sign), k);
    if (pivot != top) {
        sequence += instruction_cost(make_array_swap(pivot, top), k);
    }
    for (uint64_t m = others; m != 0; m &= m - 1) {
        sequence += instruction_cost(make_array_cnot(static_cast<uint16_t>(std::countr_zero(m)), pivot), k);
    }
    if (instruction_cost(fused, k) > sequence) {
        return false;
    }
    fold_dormant_factors(ctx, p, pivot);
    for (uint64_t m = others; m != 0; m &= m - 1) {
        ctx.frame.push(QueuedGateKind::CNOT, static_cast<uint16_t>(std::countr_zero(m)), pivot);
    }
    if (pivot != top) {
        ctx.frame.push(QueuedGateKind::SWAP, pivot, top);
    }
    ctx.emit(fused);
    ctx.active_k = k - 1;  // after emission: the instruction records the k it retires from
    return true;
}

void lower_measure(CompilerContext &ctx, const HirModule &hir, const HeisenbergOp &op, const LoweringOptions &options) {
    const uint32_t record = op.index;
    const stim::PauliString<64> p = map_op_pauli(ctx, hir, op);
    if (is_identity_pauli(p)) {
        Instruction ins = make_meas(Opcode::OP_MEAS_DORMANT_STATIC, 0, record, p.sign);
        ins.flags |= FLAG_IDENTITY;
        ctx.emit(ins);
        return;
    }
    if (options.parity_phases && lower_parity_measure(ctx, p, record)) {
        return;
    }
    const LocalizedPauli lp = internal::localize_pauli(ctx, p);
    const uint32_t k = ctx.active_k;
    if (lp.axis < k) {
        const auto top = static_cast<uint16_t>(k - 1);
        internal::swap_axes(ctx, lp.axis, top);
        if (lp.x_basis) {
            ctx.emit(make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, top, record, lp.sign));
            ctx.frame.push(QueuedGateKind::H, top);
        } else {
            ctx.emit(make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, top, record, lp.sign));
        }
        ctx.active_k = k - 1;  // after emission: the instruction records the k it retires from
    } else if (lp.x_basis) {
        ctx.emit(make_meas(Opcode::OP_MEAS_DORMANT_RANDOM, lp.axis, record, lp.sign));
        ctx.frame.push(QueuedGateKind::H, lp.axis);
    } else {
        ctx.emit(make_meas(Opcode::OP_MEAS_DORMANT_STATIC, lp.axis, record, lp.sign));
    }
}

void lower_noise(CompilerContext &ctx, const HirModule &hir, const HeisenbergOp &op, uint64_t &next_noise_slot) {
    ConstantPool &pool = ctx.constant_pool;
    NoiseSite site;
    site.channels.reserve(hir.noise_sites[op.index].channels.size());
    double p = 0.0;
    for (const NoiseChannel &channel : hir.noise_sites[op.index].channels) {
        const ConstPauliMaskView mask = hir.noise_channel_masks.at(channel.channel_mask_idx);
        ctx.frame.map_noise_channel(mask.x.ptr, mask.z.ptr, mask.num_words());
        const uint64_t slot = next_noise_slot++;
        PauliMaskView dst = pool.noise_masks.at(slot);
        std::copy_n(ctx.frame.noise_x.begin(), dst.num_words(), dst.x.ptr);
        std::copy_n(ctx.frame.noise_z.begin(), dst.num_words(), dst.z.ptr);
        site.channels.push_back(NoiseChannel{static_cast<uint32_t>(slot), channel.prob});
        p += channel.prob;
    }
    site.origin = hir.noise_sites[op.index].origin;
    pool.noise_sites.push_back(std::move(site));
    ctx.emit(make_noise(static_cast<uint32_t>(pool.noise_sites.size() - 1)));
    ctx.hazard_sum += -std::log1p(-std::min(p, kMaxSiteProbability));
    pool.noise_hazards.push_back(ctx.hazard_sum);
}

}  // namespace

CompiledModule lower(const HirModule &hir, std::span<const uint8_t> postselection_mask,
                     std::span<const uint8_t> expected_detectors, std::span<const uint8_t> expected_observables,
                     const LoweringOptions &options) {
    if (hir.num_qubits > kMaxVmAxes) {
        throw std::runtime_error("Circuit exceeds 65536-qubit VM axis limit: " + std::to_string(hir.num_qubits) +
                                 " qubits");
    }
    CompilerContext ctx(hir.num_qubits);
    ConstantPool &pool = ctx.constant_pool;

    uint64_t num_cp = 0, num_exp = 0, num_channels = 0;
    for (const HeisenbergOp &op : hir.ops) {
        num_cp += op.op_type == OpType::CONDITIONAL_PAULI;
        num_exp += op.op_type == OpType::EXP_VAL;
    }
    for (const NoiseSite &site : hir.noise_sites) {
        num_channels += site.channels.size();
    }
    pool.cp_masks = PauliMaskArena(hir.num_qubits, num_cp);
    pool.exp_val_masks = PauliMaskArena(hir.num_qubits, num_exp);
    pool.noise_masks = PauliMaskArena(hir.num_qubits, num_channels);
    uint64_t next_cp = 0, next_exp = 0, next_noise = 0;
    uint32_t detector = 0;
    bool has_postselection = false;
    const bool keep_source = hir.source_map.size() == hir.ops.size();

    for (size_t i = 0; i < hir.ops.size(); ++i) {
        const HeisenbergOp &op = hir.ops[i];
        const size_t first_emitted = ctx.bytecode.size();
        switch (op.op_type) {
            case OpType::T_GATE:
                lower_t_gate(ctx, hir, op, options);
                break;
            case OpType::PHASE_ROTATION:
                lower_phase_rotation(ctx, hir, op);
                break;
            case OpType::MEASURE:
                lower_measure(ctx, hir, op, options);
                break;
            case OpType::CONDITIONAL_PAULI: {
                const uint32_t slot = store_mask(pool.cp_masks, next_cp, map_op_pauli(ctx, hir, op));
                ctx.emit(make_apply_pauli(slot, op.index));
                break;
            }
            case OpType::EXP_VAL: {
                const uint32_t slot = store_mask(pool.exp_val_masks, next_exp, map_op_pauli(ctx, hir, op));
                ctx.emit(make_exp_val(slot, op.index));
                break;
            }
            case OpType::NOISE:
                lower_noise(ctx, hir, op, next_noise);
                break;
            case OpType::READOUT_NOISE:
                pool.readout_noise.push_back(hir.readout_noise[op.index]);
                ctx.emit(make_readout_noise(static_cast<uint32_t>(pool.readout_noise.size() - 1)));
                break;
            case OpType::DETECTOR: {
                pool.detector_targets.push_back(hir.detector_targets[op.index]);
                const auto list = static_cast<uint32_t>(pool.detector_targets.size() - 1);
                const ExpectedParity parity =
                    byte_set(expected_detectors, detector) ? ExpectedParity::One : ExpectedParity::Zero;
                if (byte_set(postselection_mask, detector)) {
                    ctx.emit(make_postselect(list, detector, parity));
                    has_postselection = true;
                } else {
                    ctx.emit(make_detector(list, detector, parity));
                }
                ++detector;
                break;
            }
            case OpType::OBSERVABLE:
                pool.observable_targets.push_back(hir.observable_targets[op.aux]);
                ctx.emit(make_observable(static_cast<uint32_t>(pool.observable_targets.size() - 1), op.index));
                break;
            default:
                break;
        }
        if (keep_source) {
            const std::vector<uint32_t> &lines = hir.source_map[i];
            for (size_t j = first_emitted; j < ctx.bytecode.size(); ++j) {
                ctx.source_map.append_entry(lines.data(), lines.size(), ctx.active_k_history[j]);
            }
        }
    }

    ctx.frame.flush();
    if (hir.final_tableau.has_value()) {
        // VM axes at the end -> HIR coordinates -> the circuit's qubits after its Clifford tail.
        pool.final_tableau = sparse_then(sparse_inverse(ctx.frame.tableau), *hir.final_tableau);
    }
    pool.global_weight *= hir.global_weight;
    if (ctx.peak_rank > kMaxPeakRank) {
        throw std::runtime_error("peak active rank (" + std::to_string(ctx.peak_rank) +
                                 ") >= 63: would cause undefined behavior in SVM 1ULL << k shifts");
    }

    CompiledModule out;
    out.bytecode = std::move(ctx.bytecode);
    out.constant_pool = std::move(ctx.constant_pool);
    out.num_qubits = hir.num_qubits;
    out.peak_rank = ctx.peak_rank;
    out.num_measurements = hir.num_measurements;
    out.total_meas_slots = hir.num_measurements + hir.num_hidden_measurements;
    out.num_detectors = hir.num_detectors;
    out.num_observables = hir.num_observables;
    out.num_exp_vals = hir.num_exp_vals;
    out.has_postselection = has_postselection;
    out.expected_observables.assign(expected_observables.begin(), expected_observables.end());
    out.source_map = std::move(ctx.source_map);
    out.qubit_labels = hir.qubit_labels;
    out.num_circuit_qubits = std::max(hir.num_circuit_qubits, hir.num_qubits);
    verify_program(out, "program from lower()");
    return out;
}

}  // namespace quarvo
