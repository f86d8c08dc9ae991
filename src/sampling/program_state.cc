#include "sampling/program_state.h"

#include "bytecode/compiled_module.h"

namespace quarvo {

SchrodingerState state_for_program(const CompiledModule &program, std::optional<uint64_t> seed) {
    StateConfig config;
    config.peak_rank = program.peak_rank;
    config.num_measurements = program.total_meas_slots;
    config.num_qubits = program.num_qubits;
    config.num_detectors = program.num_detectors;
    config.num_observables = program.num_observables;
    config.num_exp_vals = program.num_exp_vals;
    config.seed = seed;
    return SchrodingerState(config);
}

}  // namespace quarvo
