/*
 * Checks a CompiledModule against the bounds and consistency rules that the VM relies on, and
 * throws std::invalid_argument at the first violation. A Verifier holds the module and a label for
 * messages, and its run calls five checks in a fixed order. The bytecode walk tracks the active
 * rank k through each opcode's rank_change, so rules that depend on k see the rank in effect
 * before each instruction. verify_program is the entry point: it builds a temporary Verifier and
 * returns normally only if every check passes.
 */
#include "bytecode/verify_program.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "bytecode/compiled_module.h"
#include "bytecode/instruction_operands.h"
#include "bytecode/lower.h"
#include "hir/hir_module.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo {

namespace {

// Holds only references to its inputs and keeps no state between checks beyond the locals of each
// method.
class Verifier {
   public:
    // Both the module and the text behind what_ are kept by reference, so they must outlive the
    // Verifier. verify_program meets this by using a temporary.
    Verifier(const CompiledModule &p, std::string_view what) : p_(p), what_(what) {}

    // Counters come first because the later checks bound indices and widths by num_qubits,
    // total_meas_slots and peak_rank.
    void run() {
        verify_counters();
        verify_pool();
        verify_hazards();
        verify_bytecode();
        verify_source_map();
    }

   private:
    // For what = "pickle" and why = "x", the message is "Invalid pickle: x".
    [[noreturn]] void invalid(const std::string &why) const {
        throw std::invalid_argument("Invalid " + std::string(what_) + ": " + why);
    }

    void require(bool ok, const char *why) const {
        if (!ok) invalid(why);
    }

    // Prefixes the instruction index, for example "instruction 7: axis out of range".
    void require_at(bool ok, size_t i, const char *why) const {
        if (!ok) invalid("instruction " + std::to_string(i) + ": " + why);
    }

    // NaN and infinities fail isfinite, and both bounds are inclusive, so 0 and 1 are accepted.
    static bool is_probability(double p) { return std::isfinite(p) && p >= 0.0 && p <= 1.0; }

    void verify_counters() const {
        require(p_.num_qubits <= kMaxVmAxes, "more than 65536 qubits");
        require(p_.peak_rank <= kMaxPeakRank && p_.peak_rank <= p_.num_qubits, "peak rank out of range");
        require(p_.num_measurements <= p_.total_meas_slots, "more visible records than record slots");
        require(p_.num_circuit_qubits <= kMaxVmAxes, "more than 65536 circuit qubits");
        // Labels are either absent or one per qubit. The loop then requires each label to be below
        // num_circuit_qubits and strictly above the previous one, so {0,2,5} passes with 6 circuit
        // qubits while {0,2,2} fails.
        require(p_.qubit_labels.empty() || p_.qubit_labels.size() == p_.num_qubits,
                "qubit labels do not match the qubits");
        for (size_t q = 0; q < p_.qubit_labels.size(); ++q) {
            require(p_.qubit_labels[q] < p_.num_circuit_qubits &&
                        (q == 0 || p_.qubit_labels[q - 1] < p_.qubit_labels[q]),
                    "qubit labels are not ascending circuit qubits");
        }
    }

    void verify_pool() const {
        const ConstantPool &pool = p_.constant_pool;
        // Rounds up to whole 64-bit words: 65 qubits need 2 words and 0 qubits need 0. The sum is
        // taken in 64 bits so adding 63 cannot wrap.
        const uint32_t words = static_cast<uint32_t>((uint64_t{p_.num_qubits} + 63) / 64);
        for (const PauliMaskArena *arena : {&pool.cp_masks, &pool.exp_val_masks, &pool.noise_masks}) {
            // An empty table's num_words is not checked, since capacity 0 holds no words.
            require(arena->capacity() == 0 || arena->num_words == words, "a Pauli mask table has the wrong width");
            // Each table stores capacity * num_words X words and the same number of Z words.
            require(arena->x_words.size() == arena->capacity() * arena->num_words &&
                        arena->z_words.size() == arena->x_words.size(),
                    "a Pauli mask table has inconsistent sizes");
        }
        for (const NoiseSite &site : pool.noise_sites) {
            for (const NoiseChannel &c : site.channels) {
                require(c.channel_mask_idx < pool.noise_masks.capacity(), "a noise channel's mask is out of range");
                require(is_probability(c.prob), "a noise probability is not in [0, 1]");
            }
        }
        for (const ReadoutNoiseEntry &e : pool.readout_noise) {
            require(e.meas_idx < p_.total_meas_slots, "a readout-noise record is out of range");
            require(is_probability(e.prob), "a readout-noise probability is not in [0, 1]");
        }
        for (const auto *lists : {&pool.detector_targets, &pool.observable_targets}) {
            for (const auto &list : *lists) {
                for (uint32_t slot : list) {
                    require(slot < p_.total_meas_slots, "a detector or observable record is out of range");
                }
            }
        }
        // The final tableau is optional and is checked only when present.
        require(!pool.final_tableau || pool.final_tableau->num_qubits == p_.num_qubits,
                "the final tableau's size differs from the qubit count");
    }

    // The cumulative hazards are recomputed from the sites' probabilities, as lower() makes them; a pickle
    // from another machine may differ in the last bits of the logarithms, hence the tolerance.
    void verify_hazards() const {
        const ConstantPool &pool = p_.constant_pool;
        require(pool.noise_hazards.size() == pool.noise_sites.size(), "noise hazards do not match the noise sites");
        double sum = 0.0;
        // Hazard i is the running sum, over sites 0 to i, of -log1p(-p), where p is a site's
        // summed channel probabilities capped at kMaxSiteProbability. For example, two sites with
        // p = 0.5 each, if below the cap, give about 0.693 and 1.386.
        for (size_t i = 0; i < pool.noise_sites.size(); ++i) {
            double p = 0.0;
            for (const NoiseChannel &c : pool.noise_sites[i].channels) p += c.prob;
            sum += -std::log1p(-std::min(p, kMaxSiteProbability));
            const double h = pool.noise_hazards[i];
            // The tolerance is absolute (1e-9) for sums up to 1 and relative above that, and NaN
            // hazards are rejected explicitly.
            require(!std::isnan(h) && std::abs(h - sum) <= 1e-9 * std::max(1.0, sum),
                    "the noise hazards are not those of the noise probabilities");
        }
    }

    // Walks the bytecode keeping the active rank k, as the VM will, and checks every operand by the opcode
    // table's row and the shape's fields.
    void verify_bytecode() const {
        const ConstantPool &pool = p_.constant_pool;
        const uint32_t n = p_.num_qubits;
        // No axis is active before the first instruction.
        uint32_t k = 0;
        bool discards = false;
        for (size_t i = 0; i < p_.bytecode.size(); ++i) {
            const Instruction &ins = p_.bytecode[i];
            // The opcode is checked as known before opcode_info reads its table row.
            require_at(is_known_opcode(ins.opcode), i, "unknown opcode");
            const OpcodeInfo &info = opcode_info(ins.op());
            require_at(!info.internal, i, "an internal opcode (a forced measurement) in a program");
            // The flag must match both ways: checked at 555, a discarding opcode without
            // has_postselection fails, as does the flag without such an opcode.
            discards = discards || info.discards;
            // Axis checks see k as it stands before this instruction's own rank change.
            verify_axes(ins, info, i, n, k);
            verify_indices(ins, info, i, pool);
            if (info.shape == OperandShape::AXIS_AND_PARITY_MASK) {
                // The product's other axes are active too, and distinct from axis_1.
                require_at(ins.axis_1 < 64 && ((ins.mask >> ins.axis_1) & 1) == 0 &&
                               (k >= 64 || (ins.mask >> k) == 0),
                           i, "a parity axis is not active or repeats axis_1");
            }
            if (info.shape == OperandShape::PARITY_MEASUREMENT) {
                // The product's other axes are active and distinct from the pivot.
                require_at(ins.axis_1 < 64 && ((ins.z_mask >> ins.axis_1) & 1) == 0 &&
                               (k >= 64 || (ins.z_mask >> k) == 0),
                           i, "a parity axis is not active or repeats axis_1");
            }
            if (info.shape == OperandShape::PAULI_PRODUCT) {
                // X and Z axes active, axis_1 among the X axes.
                const uint64_t outside = k >= 64 ? 0 : ~((uint64_t{1} << k) - 1);
                require_at(ins.axis_1 < 64 && ((ins.mask >> ins.axis_1) & 1) != 0 &&
                               ((ins.mask | ins.z_mask) & outside) == 0,
                           i, "a Pauli product axis is not active or axis_1 is not an X axis");
            }
            // Only the sign of rank_change is used, so each instruction moves k by at most one.
            if (info.rank_change > 0) {
                ++k;
            } else if (info.rank_change < 0) {
                --k;
            }
        }
        require(discards == p_.has_postselection, "the post-selection flag does not match the instructions");
    }

    void verify_axes(const Instruction &ins, const OpcodeInfo &info, size_t i, uint32_t n, uint32_t k) const {
        // A static measurement of the identity records its sign alone and names no axis (0 as built).
        const bool identity = (ins.flags & FLAG_IDENTITY) != 0 && info.shape == OperandShape::MEASUREMENT &&
                              info.axes == AxisRule::ANY && info.draws == Draws::NONE;
        if (identity) {
            require_at(ins.axis_1 == 0, i, "a measurement of the identity names an axis");
            return;
        }
        // The shape fixes how many of axis_1 and axis_2 are operands, and only that many are
        // checked.
        const uint32_t count = axis_operand_count(info.shape);
        const uint32_t axes[2] = {ins.axis_1, ins.axis_2};
        // Swap and parity measurements may name the same axis twice, but every other two-axis
        // shape needs distinct axes.
        if (count == 2 && info.shape != OperandShape::SWAP_MEASUREMENT &&
            info.shape != OperandShape::PARITY_MEASUREMENT) {
            require_at(axes[0] != axes[1], i, "a two-axis gate on one axis");
        }
        switch (info.axes) {
            case AxisRule::NO_AXES: require_at(count == 0, i, "axes where the opcode has none"); return;
            case AxisRule::ANY:
                for (uint32_t j = 0; j < count; ++j) require_at(axes[j] < n, i, "axis out of range");
                return;
            case AxisRule::ACTIVE:
                // An opcode that lowers the rank must act on the top axis k - 1. With k = 4, its
                // last axis operand must be 3.
                for (uint32_t j = 0; j < count; ++j) require_at(axes[j] < k, i, "array axis is not active");
                if (info.rank_change < 0) {
                    require_at(count > 0 && axes[count - 1] + 1 == k, i,
                               "measures an axis that is not the top active axis");
                }
                return;
            case AxisRule::NEXT:
                // An expansion must name exactly the next axis k, and that axis must be below both
                // peak_rank and the qubit count.
                require_at(count == 1 && axes[0] == k && k < p_.peak_rank && axes[0] < n, i,
                           "expansion beyond the peak rank");
                return;
        }
    }

    void verify_indices(const Instruction &ins, const OpcodeInfo &info, size_t i, const ConstantPool &pool) const {
        const uint32_t slots = p_.total_meas_slots;
        // Shapes listed with an immediate return carry no pool or record index to bound here.
        switch (info.shape) {
            case OperandShape::AXIS:
            case OperandShape::AXIS_PAIR:
            case OperandShape::TARGET_AND_CONTROL_MASK:  // mask bits at or above k touch nothing
            case OperandShape::CONTROL_AND_TARGET_MASK:
            case OperandShape::AXIS_AND_PARITY_MASK:  // its axes: verify_bytecode
            case OperandShape::PAULI_PRODUCT:
            case OperandShape::AXIS_AND_WEIGHT:
                return;
            case OperandShape::AXIS_AND_MATRIX:
                require_at(ins.cp_idx < pool.u2_matrices.size(), i, "unitary index out of range");
                return;
            case OperandShape::AXIS_PAIR_AND_MATRIX:
                require_at(ins.cp_idx < pool.u4_matrices.size(), i, "unitary index out of range");
                return;
            case OperandShape::MEASUREMENT:
            case OperandShape::SWAP_MEASUREMENT:
            case OperandShape::PARITY_MEASUREMENT:
                require_at(ins.classical_idx < slots, i, "record slot out of range");
                return;
            case OperandShape::CONDITIONAL_PAULI:
                require_at(ins.cp_mask_idx < pool.cp_masks.capacity(), i, "Pauli index out of range");
                require_at(ins.condition_idx < slots, i, "record slot out of range");
                return;
            case OperandShape::NOISE_SITE:
                require_at(ins.noise_site_idx < pool.noise_sites.size(), i, "noise site out of range");
                return;
            case OperandShape::NOISE_SITE_RANGE:
                // start_site is bounded first, so the subtraction cannot wrap, and start_site +
                // count is never formed where it could overflow. With 10 sites, start 8 and count
                // 3 fails because 3 > 2.
                require_at(ins.start_site <= pool.noise_sites.size() &&
                               ins.count <= pool.noise_sites.size() - ins.start_site,
                           i, "noise sites out of range");
                return;
            case OperandShape::READOUT_ENTRY:
                require_at(ins.readout_noise_idx < pool.readout_noise.size(), i, "readout noise out of range");
                return;
            case OperandShape::DETECTOR:
                require_at(ins.target_list_index < pool.detector_targets.size() &&
                               ins.detector_index < p_.num_detectors,
                           i, "detector out of range");
                return;
            case OperandShape::OBSERVABLE:
                require_at(ins.target_list_index < pool.observable_targets.size() &&
                               ins.observable_index < p_.num_observables,
                           i, "observable out of range");
                return;
            case OperandShape::EXP_VAL_PROBE:
                require_at(ins.cp_exp_val_idx < pool.exp_val_masks.capacity() && ins.exp_val_idx < p_.num_exp_vals,
                           i, "expectation probe out of range");
                return;
        }
    }

    void verify_source_map() const {
        const SourceMap &map = p_.source_map;
        // Entry i covers lines[offsets[i]] up to lines[offsets[i+1]], so offsets needs one more
        // element than entries. The size test runs first, so front() and back() never read an
        // empty vector. The test's {0,1,4,5} over 5 lines describes 3 entries.
        require(map.offsets.size() == map.active_k_history.size() + 1 && map.offsets.front() == 0 &&
                    map.offsets.back() == map.lines.size(),
                "inconsistent source map");
        // Neighbours may be equal, which gives an entry with no lines, but they may never
        // decrease.
        for (size_t i = 1; i < map.offsets.size(); ++i) {
            require(map.offsets[i - 1] <= map.offsets[i], "inconsistent source map");
        }
        // The history may be empty; otherwise it holds exactly one value per instruction.
        require(map.active_k_history.empty() || map.active_k_history.size() == p_.bytecode.size(),
                "the source map does not match the bytecode");
    }

    const CompiledModule &p_;
    std::string_view what_;
};

}  // namespace

// Builds a temporary Verifier; the call returns only if every check passes.
void verify_program(const CompiledModule &program, std::string_view what) { Verifier(program, what).run(); }

}  // namespace quarvo
