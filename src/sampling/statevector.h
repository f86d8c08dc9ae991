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
// more than kMaxStatevectorQubits qubits and std::invalid_argument when the state's frame is narrower than
// the program.
std::vector<std::complex<double>> get_statevector(const CompiledModule &program, const SchrodingerState &state);

// The widest program get_statevector expands (its dense Clifford matrix is 4^n).
inline constexpr uint32_t kMaxStatevectorQubits = 10;

// What SchrodingerState::last_program holds after `program` ran, never 0: for programs get_statevector
// expands, a hash of the pickled form (another program, or this one changed by a pass, differs; an equal
// copy does not); for wider ones its fingerprint (compiled_sampler.h) mixed with its address.
uint64_t program_identity(const CompiledModule &program);

}  // namespace quarvo
