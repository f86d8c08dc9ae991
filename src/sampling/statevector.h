#pragma once

// Expansion of the VM's compressed state into the dense statevector over all qubits.

#include <complex>
#include <cstdint>
#include <vector>

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;

// The state gamma * global_weight * U * P * (phi (x) |0...0>) that `program` left in `state`, as 2^n
// amplitudes (bit q of an index is qubit q). U is the program's final Clifford (omitted when the program
// has no final tableau); its matrix comes from stim in single precision. Throws std::runtime_error for
// more than 10 qubits and std::invalid_argument when the state's frame is narrower than the program.
std::vector<std::complex<double>> get_statevector(const CompiledModule &program, const SchrodingerState &state);

// What SchrodingerState::last_program holds after `program` ran: its fingerprint (bytecode and counters,
// compiled_sampler.h) mixed with its address, so another program, or this one changed by a pass, differs.
// Never 0.
uint64_t program_identity(const CompiledModule &program);

}  // namespace quarvo
