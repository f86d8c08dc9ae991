#pragma once

// The lowering's view of the VM axis basis: a Clifford frame from HIR qubit coordinates to VM axes (a
// tableau plus gates not yet folded into it), and the routines that reduce a mapped Pauli product to a
// single axis while emitting the Clifford instructions that do so.
//
// Shape of every decision here: axes below active_k are held in the VM's dense array, the others are
// dormant basis states described by the Pauli frame alone. A Clifford is emitted as a frame instruction
// exactly when it acts trivially on the reference state with every dormant axis 0.

#include <cstdint>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/instruction.h"
#include "hir/pauli_mask.h"
#include "stim/stabilizers/pauli_string.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo::internal {

enum class QueuedGateKind : uint8_t {
    CNOT = 0,  // control qubit_a, target qubit_b
    CZ = 1,
    S = 2,
    H = 3,
    SWAP = 4,
};

// A Clifford gate applied to the frame but not yet folded into its tableau.
struct QueuedGate {
    uint8_t kind;      // a QueuedGateKind
    uint16_t qubit_a;  // first axis
    uint16_t qubit_b;  // second axis; 0 for single-axis kinds
};

// The Clifford "first `tableau`, then each queued gate in order", mapping a HIR Pauli P to the VM-axis
// Pauli it stands for.
struct VirtualFrame {
    stim::Tableau<64> tableau;          // P -> T P T^dagger
    std::vector<QueuedGate> queued;     // in application order
    // Mapping flushes first once this many gates are queued. A flush transposes the whole tableau
    // (quadratic in the qubit count) while a queued gate costs each mapping a few bit operations, so
    // the threshold grows with the qubit count: max(128, qubits), which balances the two costs.
    size_t flush_threshold = 128;
    std::vector<uint64_t> noise_x;      // scratch: X words of a mapped noise channel
    std::vector<uint64_t> noise_z;      // scratch: Z words of a mapped noise channel

    explicit VirtualFrame(uint32_t num_qubits);

    // Appends a queued gate (single-axis kinds leave qubit_b 0).
    void push(QueuedGateKind kind, uint16_t a, uint16_t b = 0);

    // Folds every queued gate into `tableau` in order (on transposed tables), then clears `queued`.
    void flush();

    // Conjugates the Pauli (x, z, sign) by one gate: P -> G P G^dagger. A kind above SWAP does nothing.
    static void apply_gate_to_pauli(const QueuedGate &gate, BasicMaskView<uint64_t> x, BasicMaskView<uint64_t> z,
                                    bool &sign);

    // Maps an unsigned noise-channel mask (`num_words` words per half) through the frame: the XOR of the
    // tableau rows of its set bits, then the queued gates, signs dropped. The result is left in
    // noise_x / noise_z.
    void map_noise_channel(const uint64_t *x, const uint64_t *z, size_t num_words);
};

// Where localize_pauli left a Pauli: +-X or +-Z on one axis.
struct LocalizedPauli {
    uint16_t axis;  // the VM axis now carrying the Pauli
    bool x_basis;   // true: X on the axis; false: Z
    bool sign;      // the single-axis Pauli is negative
};

// The whole state of one lowering.
struct CompilerContext {
    VirtualFrame frame;
    uint32_t num_qubits;
    uint32_t active_k = 0;   // axes 0 .. active_k-1 are active
    uint32_t peak_rank = 0;  // largest active_k so far
    Bytecode bytecode;       // the program being built
    ConstantPool constant_pool;
    double hazard_sum = 0.0;  // running noise hazard
    SourceMap source_map;
    std::vector<uint32_t> active_k_history;  // per emitted instruction: active_k at emission
    std::vector<uint64_t> scratch_x;         // localize_pauli: X words of the Pauli being reduced
    std::vector<uint64_t> scratch_z;         // localize_pauli: Z words
    std::vector<uint64_t> scratch_bits;      // localize_pauli: working copy for bit iteration

    explicit CompilerContext(uint32_t num_qubits);

    // Appends the instruction and records the current active_k beside it.
    void emit(const Instruction &ins);
};

// Maps a HIR mask (`num_words` words per half, its sign) into VM coordinates: flushes first when the
// queue is full, conjugates by the tableau, then replays the queued gates.
stim::PauliString<64> map_through_frame(VirtualFrame &frame, const uint64_t *x, const uint64_t *z, size_t num_words,
                                        bool sign, uint32_t num_qubits);

// Emits the CNOT/CZ/S instructions (and records the same queued gates) that turn the non-identity Pauli
// `p` into +-X or +-Z on one axis. active_k and peak_rank never change here. An identity Pauli emits
// nothing and reports (0, Z, its sign).
LocalizedPauli localize_pauli(CompilerContext &ctx, const stim::PauliString<64> &p);

// Turns a localized Pauli into a Z on some axis: an active X gets an H; a dormant X is swapped onto axis
// active_k, given a frame H and expanded (active_k grows). Updates `lp.axis`; the sign never changes.
void prepare_rotation_axis(CompilerContext &ctx, LocalizedPauli &lp);

// Exchanges two axes: nothing when equal; an array swap when both are active, else a frame swap.
void swap_axes(CompilerContext &ctx, uint16_t a, uint16_t b);

}  // namespace quarvo::internal
