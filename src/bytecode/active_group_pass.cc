#include "bytecode/active_group_pass.h"

#include <algorithm>
#include <vector>

#include "bytecode/fusion_cost.h"
#include "bytecode/instruction_operands.h"
#include "hir/hir_module.h"

namespace quarvo {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kMaxActiveLabels = 64;  // active axes are below the peak rank, at most 62

struct UnionFind {
    std::vector<uint32_t> parent;
    uint32_t add() {
        parent.push_back(static_cast<uint32_t>(parent.size()));
        return parent.back();
    }
    uint32_t find(uint32_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    }
    void unite(uint32_t a, uint32_t b) { parent[find(a)] = find(b); }
};

bool mask_shape(OperandShape s) {
    return s == OperandShape::TARGET_AND_CONTROL_MASK || s == OperandShape::CONTROL_AND_TARGET_MASK ||
           s == OperandShape::AXIS_AND_PARITY_MASK || s == OperandShape::PAULI_PRODUCT;
}

// Shapes whose z_mask names axes too (bit i: axis i).
bool z_mask_shape(OperandShape s) {
    return s == OperandShape::PAULI_PRODUCT || s == OperandShape::PARITY_MEASUREMENT;
}

// The active axes (labels below k) whose amplitudes `ins` reads or writes. False for an instruction the
// pass does not know how to place, which leaves the program ungrouped.
bool touched_axes(const CompiledModule &p, const Instruction &ins, const OpcodeInfo &info, uint32_t k,
                  std::vector<uint32_t> &out) {
    out.clear();
    if (info.array == ArrayUse::NONE || info.axes == AxisRule::NEXT) {
        return true;
    }
    const uint32_t count = axis_operand_count(info.shape);
    const uint32_t axes[2] = {ins.axis_1, ins.axis_2};
    for (uint32_t j = 0; j < count; ++j) {
        if (axes[j] < k) out.push_back(axes[j]);
    }
    if (mask_shape(info.shape) || z_mask_shape(info.shape)) {
        const uint64_t bits = (mask_shape(info.shape) ? ins.mask : 0) | (z_mask_shape(info.shape) ? ins.z_mask : 0);
        for (uint32_t j = 0; j < k; ++j) {
            if (((bits >> j) & 1) != 0 && j != ins.axis_1 && (count < 2 || j != ins.axis_2)) out.push_back(j);
        }
        return true;
    }
    if (info.shape == OperandShape::EXP_VAL_PROBE) {
        const ConstPauliMaskView m = p.constant_pool.exp_val_masks.at(ins.cp_exp_val_idx);
        const uint64_t bits = m.num_words() == 0 ? 0 : m.x.ptr[0] | m.z.ptr[0];
        for (uint32_t j = 0; j < k; ++j) {
            if ((bits >> j) & 1) out.push_back(j);
        }
        return true;
    }
    return count != 0;
}

// The grouped program under construction and the labelling that relates it to the original: the
// original's axis x is the grouped program's axis pi[x].
struct Planner {
    const CompiledModule &in;
    UnionFind &uf;
    CompiledModule out;
    std::vector<uint32_t> pi, inv;
    std::vector<uint8_t> moved_flag;
    std::vector<uint32_t> moved;  // original labels whose grouped label may differ
    std::vector<uint32_t> owner_slot, owner_local;  // per grouped label: the group axis it holds, or kNone
    struct Slot {
        uint32_t component = kNone;  // kNone: free
        std::vector<uint32_t> labels;  // grouped label of each local axis
    };
    std::vector<Slot> slots{1};
    std::vector<uint32_t> slot_of_component, live_of_component;
    uint32_t focused = 0;
    uint32_t peak_group = 0;
    std::vector<uint32_t> emitted_ranks;  // the focused rank each emitted instruction runs at
    bool failed = false;
    const uint32_t *lines = nullptr;
    size_t num_lines = 0;

    Planner(const CompiledModule &program, UnionFind &u) : in(program), uf(u), out(program) {
        const uint32_t n = program.num_qubits;
        pi.resize(n);
        inv.resize(n);
        for (uint32_t x = 0; x < n; ++x) pi[x] = inv[x] = x;
        moved_flag.assign(n, 0);
        owner_slot.assign(n, kNone);
        owner_local.assign(n, kNone);
        slot_of_component.assign(uf.parent.size(), kNone);
        live_of_component.assign(uf.parent.size(), 0);
        out.bytecode.clear();
        out.source_map = SourceMap();
    }

    uint32_t rank() const { return static_cast<uint32_t>(slots[focused].labels.size()); }

    void emit(const Instruction &ins) {
        out.bytecode.push_back(ins);
        emitted_ranks.push_back(rank());
        if (!in.source_map.active_k_history.empty()) {
            out.source_map.append_entry(lines, num_lines, rank());
        }
    }

    void mark(uint32_t x) {
        if (!moved_flag[x]) {
            moved_flag[x] = 1;
            moved.push_back(x);
        }
    }

    // An array swap the VM runs on the focused array: two of its axes trade places, amplitudes and frame bits
    // alike, so each label keeps its local axis and only the original axes they hold change.
    void swap_contents(uint32_t g1, uint32_t g2) {
        const uint32_t x1 = inv[g1], x2 = inv[g2];
        mark(x1);
        mark(x2);
        pi[x1] = g2;
        pi[x2] = g1;
        inv[g1] = x2;
        inv[g2] = x1;
    }

    // A frame swap the VM runs: the frame bits of g1 and g2 trade places, and with them the group axes
    // they stand for (whose amplitudes stay in their arrays).
    void move_labels(uint32_t g1, uint32_t g2) {
        swap_contents(g1, g2);
        std::swap(owner_slot[g1], owner_slot[g2]);
        std::swap(owner_local[g1], owner_local[g2]);
        for (const uint32_t g : {g1, g2}) {
            if (owner_slot[g] != kNone) slots[owner_slot[g]].labels[owner_local[g]] = g;
        }
    }

    // The original's array swap: the two labels trade meanings, nothing runs.
    void relabel(uint32_t x1, uint32_t x2) {
        mark(x1);
        mark(x2);
        std::swap(pi[x1], pi[x2]);
        inv[pi[x1]] = x1;
        inv[pi[x2]] = x2;
    }

    void frame_swap(uint32_t g1, uint32_t g2) {
        emit(make_frame_swap(static_cast<uint16_t>(g1), static_cast<uint16_t>(g2)));
        move_labels(g1, g2);
    }

    // Makes slot s the array: its local axis l moves to label l.
    void focus(uint32_t s) {
        if (s == focused) return;
        const Slot &slot = slots[s];
        for (uint32_t l = 0; l < slot.labels.size(); ++l) {
            if (slot.labels[l] != l) frame_swap(slot.labels[l], l);
        }
        emit(make_axis_instruction(Opcode::OP_GROUP_FOCUS, static_cast<uint16_t>(s)));
        focused = s;
    }

    uint32_t slot_for(uint32_t component) {
        if (slot_of_component[component] == kNone) {
            // A free slot, the focused one first: it holds only an ended group's scalar.
            uint32_t s = slots[focused].component == kNone ? focused : kNone;
            for (uint32_t t = 0; s == kNone && t < slots.size(); ++t) {
                if (slots[t].component == kNone) s = t;
            }
            if (s == kNone) {
                s = static_cast<uint32_t>(slots.size());
                slots.emplace_back();
            }
            slots[s].component = component;
            slot_of_component[component] = s;
        }
        return slot_of_component[component];
    }

    // Rewrites a pool mask through pi (each mask is read by one instruction only).
    void remap_mask(PauliMaskView m, std::vector<uint8_t> &done, uint64_t idx) {
        if (done[idx]) {
            failed = true;
            return;
        }
        done[idx] = 1;
        uint64_t *halves[2] = {m.x.ptr, m.z.ptr};
        for (uint64_t *w : halves) {
            std::vector<uint32_t> set;
            for (const uint32_t x : moved) {
                if ((w[x / 64] >> (x % 64)) & 1) set.push_back(x);
                w[x / 64] &= ~(uint64_t{1} << (x % 64));
            }
            for (const uint32_t x : set) w[pi[x] / 64] |= uint64_t{1} << (pi[x] % 64);
        }
    }
};

}  // namespace

GroupCounts count_active_groups(const Bytecode &code) {
    GroupCounts c;
    std::vector<uint32_t> slot_rank(1, 0);
    uint32_t focused = 0, k = 0, peak = 0;
    for (const Instruction &ins : code) {
        // Unpickled bytecode is counted before it is verified: an unknown byte counts for nothing here, and
        // the verifier refuses it.
        if (!is_known_opcode(ins.opcode)) continue;
        const OpcodeInfo &info = opcode_info(ins.op());
        if (info.selects_group) {
            c.group_slots = std::max<uint32_t>(c.group_slots, ins.axis_1 + 1u);
            if (slot_rank.size() <= ins.axis_1) slot_rank.resize(ins.axis_1 + 1u, 0);
            slot_rank[focused] = k;
            focused = ins.axis_1;
            k = slot_rank[focused];
            continue;
        }
        k = static_cast<uint32_t>(static_cast<int>(k) + info.rank_change);
        peak = std::max(peak, k);
    }
    if (c.group_slots != 0) c.peak_group_rank = peak;
    return c;
}

bool plan_active_groups(CompiledModule &program, bool always) {
    const Bytecode &code = program.bytecode;
    if (program.group_slots != 0 || program.peak_rank < 2 || (!always && program.peak_rank < kGroupMinPeakRank)) {
        return false;
    }
    // The coupling graph of the axis lifetimes: node j is the j-th activation.
    UnionFind uf;
    std::vector<uint32_t> node_at(kMaxActiveLabels, kNone);
    std::vector<uint32_t> touched;
    std::vector<int64_t> lifetimes;  // per activation: +node + 1 at its start, -(node + 1) at its end
    uint32_t k = 0;
    for (const Instruction &ins : code) {
        const OpcodeInfo &info = opcode_info(ins.op());
        if (info.selects_group || !touched_axes(program, ins, info, k, touched)) {
            return false;
        }
        if (ins.op() == Opcode::OP_ARRAY_SWAP || info.shape == OperandShape::SWAP_MEASUREMENT) {
            std::swap(node_at[ins.axis_1], node_at[ins.axis_2]);
        } else if (touched.size() >= 2) {
            for (size_t j = 1; j < touched.size(); ++j) uf.unite(node_at[touched[0]], node_at[touched[j]]);
        }
        if (info.rank_change > 0) {
            node_at[k++] = uf.add();
            lifetimes.push_back(int64_t{node_at[k - 1]} + 1);
        } else if (info.rank_change < 0) {
            lifetimes.push_back(-(int64_t{node_at[k - 1]} + 1));
            node_at[--k] = kNone;
        }
    }
    // The axes still active at the end share one array, so the final state is the original's layout.
    for (uint32_t j = 1; j < k; ++j) uf.unite(node_at[0], node_at[j]);
    // Nothing to split unless two groups hold axes at once (most programs: then no copy is made).
    std::vector<uint32_t> live(uf.parent.size(), 0);
    uint32_t live_groups = 0, most_groups = 0;
    for (const int64_t event : lifetimes) {
        const uint32_t c = uf.find(static_cast<uint32_t>((event > 0 ? event : -event) - 1));
        if (event > 0) {
            live_groups += live[c]++ == 0;
        } else {
            live_groups -= --live[c] == 0;
        }
        most_groups = std::max(most_groups, live_groups);
    }
    if (most_groups < 2) {
        return false;
    }

    Planner plan(program, uf);
    std::vector<uint8_t> noise_done(program.constant_pool.noise_masks.capacity(), 0);
    std::vector<uint8_t> cp_done(program.constant_pool.cp_masks.capacity(), 0);
    std::vector<uint8_t> probe_done(program.constant_pool.exp_val_masks.capacity(), 0);
    ConstantPool &pool = plan.out.constant_pool;
    const SourceMap &map = program.source_map;
    std::fill(node_at.begin(), node_at.end(), kNone);
    uint32_t next_node = 0;
    k = 0;
    for (size_t i = 0; i < code.size() && !plan.failed; ++i) {
        Instruction ins = code[i];
        const OpcodeInfo &info = opcode_info(ins.op());
        if (!map.active_k_history.empty()) {
            plan.lines = map.lines.data() + map.offsets[i];
            plan.num_lines = map.offsets[i + 1] - map.offsets[i];
        }
        if (ins.op() == Opcode::OP_ARRAY_SWAP) {
            plan.relabel(ins.axis_1, ins.axis_2);
            std::swap(node_at[ins.axis_1], node_at[ins.axis_2]);
            continue;
        }
        if (info.rank_change > 0) {
            const uint32_t node = next_node++;
            const uint32_t c = uf.find(node);
            const uint32_t s = plan.slot_for(c);
            plan.focus(s);
            const uint32_t local = plan.rank();
            if (plan.pi[k] != local) plan.frame_swap(plan.pi[k], local);
            ins.axis_1 = static_cast<uint16_t>(local);
            plan.emit(ins);
            plan.owner_slot[local] = s;
            plan.owner_local[local] = local;
            plan.slots[s].labels.push_back(local);
            plan.peak_group = std::max(plan.peak_group, plan.rank());
            ++plan.live_of_component[c];
            node_at[k++] = node;
            continue;
        }
        if (info.rank_change < 0) {
            bool x_basis = false;
            uint64_t parity_axes = 0;  // a parity measurement's other axes, by original label after its swap
            if (info.shape == OperandShape::PARITY_MEASUREMENT) {
                // The product is gathered onto the pivot, which then swaps with the top axis and is measured:
                // the top's old content, if it is a factor, is then at the pivot's label.
                parity_axes = ins.z_mask;
                const uint64_t top_bit = uint64_t{1} << ins.axis_2, pivot_bit = uint64_t{1} << ins.axis_1;
                if ((parity_axes & top_bit) != 0 && ins.axis_1 != ins.axis_2) parity_axes ^= top_bit | pivot_bit;
                plan.relabel(ins.axis_1, ins.axis_2);
                std::swap(node_at[ins.axis_1], node_at[ins.axis_2]);
            } else if (info.shape == OperandShape::SWAP_MEASUREMENT) {
                if (ins.op() != Opcode::OP_SWAP_MEAS_INTERFERE) return false;
                plan.relabel(ins.axis_1, ins.axis_2);
                std::swap(node_at[ins.axis_1], node_at[ins.axis_2]);
                x_basis = true;
            } else if (info.shape != OperandShape::MEASUREMENT) {
                return false;
            } else {
                x_basis = ins.op() == Opcode::OP_MEAS_ACTIVE_INTERFERE;
            }
            const uint32_t x = k - 1;
            const uint32_t c = uf.find(node_at[x]);
            const uint32_t s = plan.slot_for(c);
            plan.focus(s);
            const uint32_t local = plan.pi[x];
            const uint32_t top = plan.rank() - 1;
            if (info.shape == OperandShape::PARITY_MEASUREMENT) {
                // Its own swap takes the pivot to the group's top.
                ins.axis_1 = static_cast<uint16_t>(local);
                ins.axis_2 = static_cast<uint16_t>(top);
                ins.z_mask = 0;
                for (uint32_t j = 0; j < k; ++j) {
                    if ((parity_axes >> j) & 1) ins.z_mask |= uint64_t{1} << plan.pi[j];
                }
                if (local != top) plan.swap_contents(local, top);
                plan.emit(ins);
                plan.owner_slot[top] = kNone;
                plan.owner_local[top] = kNone;
                plan.slots[s].labels.pop_back();
                if (--plan.live_of_component[c] == 0) plan.slots[s].component = kNone;
                node_at[--k] = kNone;
                continue;
            }
            // The measured axis to the top by an array swap, as the lowering does (fusing the pair is the
            // bytecode passes' choice, made before this one).
            if (local != top) {
                plan.emit(make_array_swap(static_cast<uint16_t>(local), static_cast<uint16_t>(top)));
                plan.swap_contents(local, top);
            }
            if (x_basis) {
                plan.emit(make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, static_cast<uint16_t>(top), ins.classical_idx,
                                    (ins.flags & FLAG_SIGN) != 0));
            } else {
                ins.axis_1 = static_cast<uint16_t>(top);
                plan.emit(ins);
            }
            plan.owner_slot[top] = kNone;
            plan.owner_local[top] = kNone;
            plan.slots[s].labels.pop_back();
            if (--plan.live_of_component[c] == 0) plan.slots[s].component = kNone;
            node_at[--k] = kNone;
            continue;
        }
        if (!touched_axes(program, ins, info, k, touched)) return false;
        if (!touched.empty()) {
            plan.focus(plan.slot_for(uf.find(node_at[touched[0]])));
        }
        const uint32_t count = axis_operand_count(info.shape);
        if (count >= 1) ins.axis_1 = static_cast<uint16_t>(plan.pi[ins.axis_1]);
        if (count >= 2) ins.axis_2 = static_cast<uint16_t>(plan.pi[ins.axis_2]);
        if (mask_shape(info.shape)) {
            // Bits at or above k touch nothing; the active ones move with their axes (below 64 as they were).
            uint64_t mask = 0;
            for (uint32_t j = 0; j < k; ++j) {
                if ((ins.mask >> j) & 1) mask |= uint64_t{1} << plan.pi[j];
            }
            ins.mask = mask;
            if (z_mask_shape(info.shape)) {
                uint64_t z = 0;
                for (uint32_t j = 0; j < k; ++j) {
                    if ((ins.z_mask >> j) & 1) z |= uint64_t{1} << plan.pi[j];
                }
                ins.z_mask = z;
            }
        }
        switch (info.shape) {
            case OperandShape::NOISE_SITE:
            case OperandShape::NOISE_SITE_RANGE: {
                const uint32_t first = info.shape == OperandShape::NOISE_SITE ? ins.noise_site_idx : ins.start_site;
                const uint32_t n = info.shape == OperandShape::NOISE_SITE ? 1 : ins.count;
                for (uint32_t site = first; site < first + n; ++site) {
                    for (const NoiseChannel &ch : pool.noise_sites[site].channels) {
                        plan.remap_mask(pool.noise_masks.at(ch.channel_mask_idx), noise_done, ch.channel_mask_idx);
                    }
                }
                break;
            }
            case OperandShape::CONDITIONAL_PAULI:
                plan.remap_mask(pool.cp_masks.at(ins.cp_mask_idx), cp_done, ins.cp_mask_idx);
                break;
            case OperandShape::EXP_VAL_PROBE:
                plan.remap_mask(pool.exp_val_masks.at(ins.cp_exp_val_idx), probe_done, ins.cp_exp_val_idx);
                break;
            case OperandShape::AXIS:
            case OperandShape::AXIS_PAIR:
            case OperandShape::TARGET_AND_CONTROL_MASK:
            case OperandShape::CONTROL_AND_TARGET_MASK:
            case OperandShape::AXIS_AND_WEIGHT:
            case OperandShape::AXIS_AND_MATRIX:
            case OperandShape::AXIS_PAIR_AND_MATRIX:
            case OperandShape::MEASUREMENT:
            case OperandShape::SWAP_MEASUREMENT:
            case OperandShape::READOUT_ENTRY:
            case OperandShape::DETECTOR:
            case OperandShape::OBSERVABLE:
            case OperandShape::AXIS_AND_PARITY_MASK:
            case OperandShape::PAULI_PRODUCT:
            case OperandShape::PARITY_MEASUREMENT:  // retires an axis: refused above, before this switch
                break;
        }
        plan.emit(ins);
    }
    if (plan.failed || plan.slots.size() < 2) {
        return false;
    }
    // Back to the original labelling; what is still active is one group, now focused.
    plan.lines = nullptr;
    plan.num_lines = 0;
    if (k > 0) plan.focus(plan.slot_of_component[uf.find(node_at[0])]);
    std::vector<uint32_t> moved = plan.moved;
    std::sort(moved.begin(), moved.end());
    for (const uint32_t x : moved) {
        const uint32_t g = plan.pi[x];
        if (g == x) continue;
        const uint32_t r = plan.rank();
        if ((g < r) != (x < r)) return false;
        if (g < r) {
            plan.emit(make_array_swap(static_cast<uint16_t>(g), static_cast<uint16_t>(x)));
            plan.swap_contents(g, x);
        } else {
            plan.frame_swap(g, x);
        }
    }
    // Worth it only where the arrays the instructions run on cost less than the one array did.
    const std::vector<uint32_t> ranks = active_ranks(code);
    double before = 0.0, after = 0.0;
    for (size_t i = 0; i < code.size(); ++i) before += instruction_cost(code[i], ranks[i]);
    for (size_t i = 0; i < plan.out.bytecode.size(); ++i) {
        after += instruction_cost(plan.out.bytecode[i], plan.emitted_ranks[i]);
    }
    if (!always && after >= before) {
        return false;
    }
    plan.out.group_slots = static_cast<uint32_t>(plan.slots.size());
    plan.out.peak_group_rank = plan.peak_group;
    program = std::move(plan.out);
    return true;
}

}  // namespace quarvo
