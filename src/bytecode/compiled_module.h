#pragma once

// The executable program: bytecode, constant pool and source map. Plain data and declarations only (the
// interpreter builds include it; svm/README.md), so it stays free of stim. The two stim-dependent pieces
// are held out of line: the final tableau behind OptionalTableau, and the HIR noise records (declared in
// hir/hir_module.h, which includes stim) through forward declarations. Code that reads `noise_sites` or
// `readout_noise` element by element includes "hir/hir_module.h" itself; the special members of
// ConstantPool are defined out of line where those types are complete.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bytecode/aligned_allocator.h"
#include "bytecode/instruction.h"
#include "hir/pauli_mask.h"

namespace stim {
template <size_t W>
struct Tableau;
}  // namespace stim

namespace quarvo {

struct NoiseSite;          // hir/hir_module.h: channels, each {channel_mask_idx, prob}
struct ReadoutNoiseEntry;  // hir/hir_module.h: {meas_idx, prob}

// Bytecode storage starts on a 32-byte boundary for the VM's dispatch loop.
using Bytecode = std::vector<Instruction, AlignedAllocator<Instruction, 32>>;

// An optional stim::Tableau<64> kept behind a pointer, so that this header needs no stim include.
// Copying copies the tableau.
class OptionalTableau {
   public:
    OptionalTableau() noexcept;
    OptionalTableau(const OptionalTableau &other);
    OptionalTableau(OptionalTableau &&other) noexcept;
    OptionalTableau &operator=(const OptionalTableau &other);
    OptionalTableau &operator=(OptionalTableau &&other) noexcept;
    ~OptionalTableau();

    OptionalTableau &operator=(const stim::Tableau<64> &value);
    OptionalTableau &operator=(stim::Tableau<64> &&value);

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    void reset() noexcept;

    // Only when has_value().
    const stim::Tableau<64> &operator*() const { return *value_; }
    stim::Tableau<64> &operator*() { return *value_; }
    const stim::Tableau<64> *operator->() const { return value_.get(); }
    stim::Tableau<64> *operator->() { return value_.get(); }

   private:
    std::unique_ptr<stim::Tableau<64>> value_;  // null when empty
};

// Precomputed single-axis unitary with one variant per incoming frame state f = 2 * z + x of the axis.
struct FusedU2Entry {
    std::array<std::array<std::complex<double>, 4>, 4> matrices;  // per variant: m00, m01, m10, m11
    std::array<std::complex<double>, 4> phases;                   // per variant: factor on gamma
    std::array<uint8_t, 4> out_bits;                              // per variant: bit 0 new x, bit 1 new z
};

// One variant of a two-axis unitary; the basis index is 2 * (bit of axis_2) + (bit of axis_1).
struct FusedU4Variant {
    std::array<std::complex<double>, 16> matrix;  // 4x4, row-major
    std::complex<double> phase;                   // factor on gamma
    uint8_t out_bits;                             // new x_a, z_a, x_b, z_b in bits 0 .. 3
};

// Variants indexed by f = 8 * z_b + 4 * x_b + 2 * z_a + x_a (a = axis_1, b = axis_2).
using FusedU4Entry = std::array<FusedU4Variant, 16>;

// Side tables that instructions index into. All Paulis are in VM-axis coordinates.
struct ConstantPool {
    OptionalTableau final_tableau;                  // VM axes at the end -> circuit qubits; empty without one
    std::complex<double> global_weight{1.0, 0.0};  // global amplitude factor (front end and lowering)
    PauliMaskArena cp_masks;                        // OP_APPLY_PAULI cp_mask_idx; signed
    PauliMaskArena exp_val_masks;                   // OP_EXP_VAL cp_exp_val_idx; signed
    std::vector<NoiseSite> noise_sites;             // OP_NOISE / OP_NOISE_BLOCK; program order
    PauliMaskArena noise_masks;                     // channel_mask_idx of the sites' channels; sign unused
    std::vector<ReadoutNoiseEntry> readout_noise;   // OP_READOUT_NOISE
    std::vector<std::vector<uint32_t>> detector_targets;    // record slots per OP_DETECTOR / OP_POSTSELECT
    std::vector<std::vector<uint32_t>> observable_targets;  // record slots per OP_OBSERVABLE
    std::vector<double> noise_hazards;  // entry i: sum over sites 0..i of -ln(1 - min(p_j, 1 - 2^-53))
    std::vector<FusedU2Entry> u2_matrices;  // OP_ARRAY_U2 cp_idx
    std::vector<FusedU4Entry> u4_matrices;  // OP_ARRAY_U4 cp_idx

    ConstantPool();
    ConstantPool(const ConstantPool &other);
    ConstantPool(ConstantPool &&other) noexcept;
    ConstantPool &operator=(const ConstantPool &other);
    ConstantPool &operator=(ConstantPool &&other) noexcept;
    ~ConstantPool();
};

// Per-instruction source lines and active dimension. Populated: entry i describes instruction i, so
// `offsets` has one element more than the bytecode and `active_k_history` as many. Unpopulated:
// `offsets` = [0] and the other two empty.
struct SourceMap {
    std::vector<uint32_t> lines;             // the lines of all entries, concatenated
    std::vector<uint32_t> offsets{0};        // entry i owns lines [offsets[i], offsets[i + 1])
    std::vector<uint32_t> active_k_history;  // per entry: active_k when the instruction was emitted

    size_t num_entries() const { return active_k_history.size(); }

    // Appends an entry with the given lines and active dimension.
    void append_entry(const uint32_t *entry_lines, size_t num_lines, uint32_t active_k);
    // Appends a copy of entry i of `src`.
    void copy_entry(const SourceMap &src, size_t i);
    // Appends one entry standing for src entries first .. last-1: all their lines in order, and the
    // active dimension of entry last-1. Requires first < last.
    void merge_entries(const SourceMap &src, size_t first, size_t last);
};

// A lowered program (Python: Program). Created whole by lower(), rewritten in place only by bytecode
// passes, and otherwise only read.
struct CompiledModule {
    Bytecode bytecode;                   // the instructions, in order
    ConstantPool constant_pool;          // side tables
    uint32_t num_qubits = 0;             // VM axes (= HIR qubits)
    uint32_t peak_rank = 0;              // largest active dimension reached; at most 62
    // A factored active state (bytecode/active_group_pass.h): the active axes split into groups with one
    // array each, selected by OP_GROUP_FOCUS. group_slots: the arrays a state holds at once (0: one array,
    // no focus instructions); peak_group_rank: the largest rank one of them reaches (0 when ungrouped).
    // Both follow from the bytecode (active_groups_of), which the verifier checks.
    uint32_t group_slots = 0;
    uint32_t peak_group_rank = 0;
    uint32_t num_measurements = 0;       // visible measurement records
    uint32_t total_meas_slots = 0;       // visible plus hidden (reset) records: size of the record
    uint32_t num_detectors = 0;
    uint32_t num_observables = 0;
    uint32_t num_exp_vals = 0;
    bool has_postselection = false;          // some OP_POSTSELECT was emitted
    std::vector<uint8_t> expected_observables;  // reference parity per observable, as given to lower()
    SourceMap source_map;                    // per-instruction lines and active dimension
    std::vector<uint32_t> qubit_labels;      // HIR qubit -> circuit qubit (HirModule::qubit_labels); empty: same
    uint32_t num_circuit_qubits = 0;         // the circuit's qubit count, as reported to users

    // The largest array an instruction runs on: the peak group rank when grouped, else the peak rank.
    uint32_t array_rank() const { return group_slots != 0 ? peak_group_rank : peak_rank; }
};

}  // namespace quarvo
