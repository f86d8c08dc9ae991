/*
 * Sizes a SchrodingerState from a compiled program's counters. When the program has group slots,
 * it derives the peak rank from those grouped arrays instead of program.peak_rank.
 */
#include "sampling/program_state.h"

#include "bytecode/compiled_module.h"

namespace quarvo {

SchrodingerState state_for_program(const CompiledModule &program, std::optional<uint64_t> seed) {
    StateConfig config;
    config.peak_rank = program.peak_rank;
    // slot_bits is the ceiling of log2(group_slots). For example, 3 slots give slot_bits 2, so
    // with peak_group_rank 5 the peak rank becomes 7, room for 4 arrays of 2^5.
    if (program.group_slots != 0) {
        // Room for every group's array: group_slots arrays of 2^peak_group_rank.
        uint32_t slot_bits = 0;
        while ((uint64_t{1} << slot_bits) < program.group_slots) ++slot_bits;
        config.peak_rank = program.peak_group_rank + slot_bits;
        config.group_slots = program.group_slots;
        config.group_rank = program.peak_group_rank;
    }
    // Uses total_meas_slots, which includes hidden slots, not just visible measurements.
    config.num_measurements = program.total_meas_slots;
    config.num_qubits = program.num_qubits;
    config.num_detectors = program.num_detectors;
    config.num_observables = program.num_observables;
    config.num_exp_vals = program.num_exp_vals;
    config.seed = seed;
    return SchrodingerState(config);
}

}  // namespace quarvo
