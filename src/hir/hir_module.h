#pragma once

// The Heisenberg IR: a Clifford-free list of operations on Pauli products expressed in the frame of the
// circuit's start, with their side tables. Includes stim (the final tableau); the VM must not include it.

#include <complex>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frontend/gate_table.h"
#include "hir/pauli_mask.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo {

// Values are visible to Python; never renumber.
enum class OpType : uint8_t {
    T_GATE = 0,             // mask; no payload
    MEASURE = 1,            // mask; index = meas_record_idx
    CONDITIONAL_PAULI = 2,  // mask; index = controlling_meas
    NOISE = 3,              // index = noise_site_idx
    READOUT_NOISE = 4,      // index = readout_noise_idx
    PHASE_ROTATION = 5,     // mask; alpha (half-turns) overlays index and aux
    DETECTOR = 6,           // index = detector_idx
    OBSERVABLE = 7,         // index = observable_idx, aux = observable_target_list_idx
    EXP_VAL = 8,            // mask; index = exp_val_idx
};

inline constexpr size_t kNumOpTypes = 9;

// "T_GATE" ... "EXP_VAL"; "UNKNOWN" for any value above 8.
std::string op_type_to_str(OpType type);

inline constexpr uint32_t kNoMask = 0xFFFFFFFFu;
inline constexpr uint8_t kOpFlagDagger = 1u << 0;  // T_GATE only: the gate is T-dagger
inline constexpr uint8_t kOpFlagHidden = 1u << 2;  // MEASURE only: the record was made by a reset

// One HIR operation: a 16-byte value. Copying it copies the slot number, not the mask.
struct HeisenbergOp {
    uint32_t mask_idx = kNoMask;  // slot in HirModule::pauli_masks, kNoMask for types without a mask
    OpType op_type = OpType::T_GATE;
    uint8_t flags = 0;  // kOpFlagDagger, kOpFlagHidden; other bits 0
    union {
        struct {
            uint32_t index;  // first payload word (meaning per OpType)
            uint32_t aux;    // second payload word: observable_target_list_idx for OBSERVABLE, else 0
        };
        double alpha;  // PHASE_ROTATION angle in half-turns; overlays index and aux
    };

    HeisenbergOp() : index(0), aux(0) {}

    bool is_dagger() const { return (flags & kOpFlagDagger) != 0; }
    bool is_hidden() const { return (flags & kOpFlagHidden) != 0; }
    bool has_mask() const { return mask_idx != kNoMask; }

    // Compares the payload bytes, whichever member of the overlay is in use.
    bool operator==(const HeisenbergOp &other) const {
        return mask_idx == other.mask_idx && op_type == other.op_type && flags == other.flags &&
               std::memcmp(&alpha, &other.alpha, sizeof(double)) == 0;
    }
};
static_assert(sizeof(HeisenbergOp) == 16);

struct NoiseChannel {
    uint32_t channel_mask_idx = 0;  // slot in HirModule::noise_channel_masks (sign 0)
    double prob = 0.0;              // probability that this channel fires
};

// Where a noise site comes from in the circuit, kept for reports (Program.noise_sites()); nothing that runs
// a program reads it. A program pickled before origins were kept has the defaults.
struct NoiseOrigin {
    uint32_t line = 0;                  // circuit line, 1-based (the chain's E for E / ELSE chains); 0: unknown
    GateType gate = GateType::UNKNOWN;  // the noise gate (E for a chain)
    std::vector<uint32_t> targets;      // circuit qubits the site acts on, in the order the gate names them
    std::vector<std::string> paulis;    // per channel, its Pauli on circuit qubits ("X0 Z3"); empty: unknown
};

// At most one channel fires per visit; the identity takes the remaining probability.
struct NoiseSite {
    std::vector<NoiseChannel> channels;  // possibly empty
    NoiseOrigin origin;
};

struct ReadoutNoiseEntry {
    uint32_t meas_idx = 0;  // absolute record index flipped
    double prob = 0.0;      // flip probability
    // Origin, for reports only (as NoiseOrigin): the circuit line (0: unknown) and the gate that asked for
    // the flip (READOUT_NOISE, or a measurement of an inverted target).
    uint32_t line = 0;
    GateType gate = GateType::UNKNOWN;
};

// Overall action: global_weight x (Clifford of final_tableau) x (ops in order).
struct HirModule {
    PauliMaskArena pauli_masks;          // masks of the operations that have one
    PauliMaskArena noise_channel_masks;  // masks of noise channels
    std::vector<HeisenbergOp> ops;       // execution order
    std::vector<NoiseSite> noise_sites;            // one per NOISE op made by the trace
    std::vector<ReadoutNoiseEntry> readout_noise;  // one per READOUT_NOISE op made by the trace
    std::vector<std::vector<uint32_t>> detector_targets;    // absolute record indices per DETECTOR op
    std::vector<std::vector<uint32_t>> observable_targets;  // absolute record indices per OBSERVABLE op
    uint32_t num_qubits = 0;               // qubits of the masks and tableau, at most 65,536
    // Qubits no operation acts on are left out of the masks when that saves work: mask qubit q is then
    // circuit qubit qubit_labels[q] (ascending). Empty when mask qubit q is circuit qubit q.
    std::vector<uint32_t> qubit_labels;
    uint32_t num_circuit_qubits = 0;       // the traced circuit's qubit count, as reported to users
    uint32_t num_measurements = 0;         // visible records 0 .. num_measurements - 1
    uint32_t num_hidden_measurements = 0;  // reset records, numbered from num_measurements on
    uint32_t num_detectors = 0;
    uint32_t num_observables = 0;
    uint32_t num_exp_vals = 0;
    std::complex<double> global_weight{1.0, 0.0};  // scalar factor of the whole circuit
    std::vector<std::vector<uint32_t>> source_map;  // empty, or one list of source lines per op
    std::optional<stim::Tableau<64>> final_tableau;  // forward Clifford after the ops; set by the trace
    uint64_t pauli_masks_used = 0;          // slots of pauli_masks claimed so far
    uint64_t noise_channel_masks_used = 0;  // slots of noise_channel_masks claimed so far

    // Next unclaimed slot of pauli_masks (still +I from construction). Throws std::runtime_error
    // "pauli_masks arena exhausted: pre-trace counter was too low" when none is left.
    uint64_t claim_empty_pauli_mask();

    // Next unclaimed slot of noise_channel_masks, X and Z words cleared. Throws std::runtime_error
    // "noise_channel_masks arena exhausted: pre-trace counter was too low" when none is left.
    uint64_t claim_noise_channel_mask();
};

}  // namespace quarvo
