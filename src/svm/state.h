#pragma once

// The per-shot state of the Schrodinger VM: gamma * P * (phi (x) |0...0>), with P a Pauli frame over all
// axes (X power left of the Z power on every axis), phi a dense array over the active axes 0 .. k-1, and
// the shot's records, noise bookkeeping, forced-outcome bookkeeping and random generator.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "svm/xoshiro.h"

namespace quarvo {

// Sizes of a state; the samplers fill it from a program's counters.
struct StateConfig {
    uint32_t peak_rank = 0;         // the buffer holds 2^peak_rank amplitudes; at most 62
    uint32_t num_measurements = 0;  // measurement slots, hidden ones included
    uint32_t num_qubits = 0;        // frame axes; 0 means peak_rank, or 1 when that is 0 too
    uint32_t num_detectors = 0;
    uint32_t num_observables = 0;
    uint32_t num_exp_vals = 0;
    std::optional<uint64_t> seed;  // absent: seed from system entropy
    // A factored active state (CompiledModule::group_slots): that many arrays of 2^group_rank amplitudes,
    // which the buffer must hold (peak_rank at least group_rank + log2 of the slots, rounded up).
    uint32_t group_slots = 0;
    uint32_t group_rank = 0;
};

// Move-only: the state owns its amplitude buffer exclusively.
struct SchrodingerState {
    std::vector<uint64_t> frame_x;  // X bits of P: axis j is bit j % 64 of word j / 64
    std::vector<uint64_t> frame_z;  // Z bits of P, same layout
    uint32_t num_qubits = 0;        // frame axes
    uint32_t active_k = 0;          // active axes; 0 <= active_k <= peak_rank
    bool discarded = false;         // a post-selection failed during this shot
    bool has_exp_vals = false;      // exp_vals is non-empty
    std::vector<uint8_t> meas_record;  // one 0/1 byte per measurement slot
    std::vector<uint8_t> det_record;   // one byte per detector
    std::vector<uint8_t> obs_record;   // one byte per observable, XOR-accumulated
    uint32_t next_noise_site = 0;      // next noise site that fires; >= number of sites means none
    bool forced_fault_mode = false;    // k-fault mode: faults come from the two lists below
    std::vector<uint32_t> forced_noise_sites;      // ascending sites that fire in k-fault mode
    std::vector<uint32_t> forced_readout_entries;  // ascending readout entries that fire in k-fault mode
    uint32_t forced_noise_cursor = 0;              // next position in forced_noise_sites
    uint32_t forced_readout_cursor = 0;            // next position in forced_readout_entries
    uint64_t dust_clamps = 0;  // tiny branch weights treated as impossible; survives reset()
    std::complex<double> gamma{1.0, 0.0};    // global scalar
    // The array the instructions run on: the buffer, or in a factored state the focused group's array.
    std::complex<double> *amplitudes = nullptr;  // beyond 2^active_k stale
    // A factored active state: the active axes split into groups that no instruction has coupled, one array
    // each, the state being gamma * P * (phi_focused (x) every other group's phi (x) |0...0>). Slot s's array
    // is buffer[s * group_stride, (s + 1) * group_stride); OP_GROUP_FOCUS makes one the array (amplitudes,
    // active_k) and keeps the others' ranks in group_rank. A slot of rank 0 holds a scalar: an ended
    // group's, moved into gamma when the focus leaves it. group_slots 0: one array, the whole buffer.
    uint32_t group_slots = 0;
    uint64_t group_stride = 0;
    uint32_t focused_group = 0;
    std::vector<uint32_t> group_rank;  // per slot; the focused slot's entry is stale (active_k holds it)
    std::complex<double> *buffer = nullptr;  // 2^peak_rank amplitudes, owned
    // When set, the first 2^active_k amplitudes are these, a snapshot's that outlives the shot, and not yet
    // the buffer's: a shot restored from a snapshot copies them in where an instruction first needs the
    // array (take_pending_amplitudes; a deferred flush reads them in place instead), so a shot that ends
    // without touching the array copies nothing.
    const double *pending_amplitudes = nullptr;  // re, im interleaved, as ExecContext::amplitudes
    uint64_t array_size = 0;                 // 2^peak_rank
    uint64_t alloc_bytes = 0;                // bytes reserved for amplitudes
    uint32_t peak_rank = 0;                  // capacity exponent
    bool huge_mapped = false;                // amplitudes is an explicit huge-page mapping
    Xoshiro256PlusPlus rng;                  // the shot's generator
    std::vector<double> exp_vals;            // one value per expectation probe
    std::span<const uint8_t> forced_outcomes;  // record bits forced measurements must produce, by slot
    double log_prob = 0.0;                   // natural-log probability of the forced outcomes so far
    bool forced_possible = true;             // false once a forced outcome proved impossible
    // Which program the Python execute() last ran on this state (sampling/statevector.h program_identity;
    // 0: none since the state was made or reset from Python), so get_statevector can refuse another one.
    // The native samplers leave it alone.
    uint64_t last_program = 0;

    // Throws std::invalid_argument for peak_rank > 62 and std::bad_alloc when the buffer cannot be had.
    explicit SchrodingerState(StateConfig config);
    SchrodingerState(SchrodingerState &&other) noexcept;
    SchrodingerState &operator=(SchrodingerState &&other) noexcept;
    SchrodingerState(const SchrodingerState &) = delete;
    SchrodingerState &operator=(const SchrodingerState &) = delete;
    ~SchrodingerState();

    // Prepares the next shot; keeps rng, dust_clamps, next_noise_site and the k-fault lists.
    void reset();
    // Splits the buffer into `slots` arrays of 2^rank amplitudes (0 slots: one array), focusing slot 0.
    // Nothing when it is so already; otherwise no axis may be active. Throws std::invalid_argument when
    // axes are active or the buffer is too small.
    void use_groups(uint32_t slots, uint32_t rank);
    // OP_GROUP_FOCUS: slot s becomes the array; the one left, if empty, moves its scalar into gamma.
    void focus_group(uint32_t s);
    // Copies pending_amplitudes into the buffer and clears it; nothing when none are pending.
    void take_pending_amplitudes();
    // The first 2^active_k amplitudes as they stand: the pending ones, or the buffer's.
    const std::complex<double> *current_amplitudes() const;
    // The generator becomes seed_from(seed); nothing else changes.
    void reseed(uint64_t seed);
    // gamma *= s, then moves magnitude into the active amplitudes when |gamma|^2 leaves [1e-200, 1e200].
    void scale_magnitude(double s);

   private:
    void release() noexcept;
    void take(SchrodingerState &other) noexcept;
};

// The part of a shot's state between two instructions that a shot restored there takes over: gamma, frame,
// active array, records and discard flag. The generator and the noise and forced-outcome bookkeeping stay
// the restored shot's own.
struct StateSnapshot {
    uint32_t active_k = 0;
    bool discarded = false;
    std::complex<double> gamma{1.0, 0.0};
    std::vector<uint64_t> frame_x, frame_z;
    std::vector<std::complex<double>> amplitudes;  // 2^active_k
    // A factored state: the focused slot, every slot's rank and the other slots' arrays, in slot order.
    uint32_t focused_group = 0;
    std::vector<uint32_t> group_rank;
    std::vector<std::complex<double>> group_arrays;
    std::vector<uint8_t> meas_record, det_record, obs_record;
    std::vector<double> exp_vals;

    // Copies that part of `state`, reusing this snapshot's storage.
    void take(const SchrodingerState &state);
    // Writes it into `state`, a state sized for the same program.
    void restore(SchrodingerState &state) const;
    // As restore, but the amplitudes are left pending (SchrodingerState::pending_amplitudes): the interpreter
    // copies them in where the shot first needs the array, which many discarded shots never do. The
    // snapshot must outlive the shot.
    void restore_pending(SchrodingerState &state) const;
    // Bytes of state it holds (array, frame, records), not counting the record itself.
    uint64_t bytes() const;
};

// What StateSnapshot::bytes() gives for a snapshot of `state`.
uint64_t snapshot_bytes(const SchrodingerState &state);

// What equal_states leaves out.
struct StateComparison {
    uint32_t except_slot = UINT32_MAX;  // a measurement record slot not compared
    bool dormant_frame = true;          // false: frame bits of axes active_k and up not compared (in a
                                        // factored state these include the unfocused groups' axes, whose
                                        // arrays are compared; a frame difference is XORed in alike)
    bool amplitudes = true;             // false: the active arrays not compared
};

// Two states of one program hold the same snapshot, bit for bit (see StateSnapshot), apart from what
// `leave_out` names; pending amplitudes compare as the array they stand for.
bool equal_states(const SchrodingerState &a, const SchrodingerState &b, const StateComparison &leave_out = {});

// Zeroes amplitudes [0, count) of `amps`, split statically over the OpenMP team when `parallel`.
void zero_amplitudes(std::complex<double> *amps, uint64_t count, bool parallel);

}  // namespace quarvo
