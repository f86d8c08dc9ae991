#pragma once

// Exact computational-basis probabilities of the pure state a unitary program prepares from |0...0>,
// without forming anything of size 2^n: the stabilizer state U^dagger |b> of each queried basis state b
// is expanded over its affine support and overlapped with the VM's compressed state.

#include <cstdint>
#include <span>
#include <vector>

namespace quarvo {

struct CompiledModule;

// One probability per row of `basis_masks` (rows x words_per_row words, row-major; qubit q is bit q % 64
// of word q / 64; words_per_row must be ceil(num_qubits / 64)). The program must be free of measurements,
// feedback, noise and detector-like instructions, and must carry its final tableau; violations throw
// std::invalid_argument with a message naming the problem.
std::vector<double> basis_probabilities(const CompiledModule &program, std::span<const uint64_t> basis_masks,
                                        uint64_t rows, uint64_t words_per_row);

}  // namespace quarvo
