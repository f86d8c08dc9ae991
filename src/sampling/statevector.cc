#include "sampling/statevector.h"

#include <bit>
#include <stdexcept>

#include "bytecode/compiled_module.h"
#include "bytecode/program_codec.h"
#include "sampling/compiled_sampler.h"  // program_fingerprint
#include "stim/stabilizers/tableau.h"
#include "svm/state.h"

namespace quarvo {

std::vector<std::complex<double>> get_statevector(const CompiledModule &program, const SchrodingerState &state) {
    const uint32_t n = program.num_qubits;
    // A program that leaves out untouched qubits has more than 64 circuit qubits.
    if (n > kMaxStatevectorQubits || !program.qubit_labels.empty()) {
        throw std::runtime_error("Statevector expansion limited to 10 qubits (dense U_C matrix is 4^n)");
    }
    if (state.frame_x.empty() || state.frame_z.empty() || state.amplitudes == nullptr || state.active_k > n) {
        throw std::invalid_argument("get_statevector() needs a state that the program was executed on");
    }
    const uint64_t dim = uint64_t{1} << n;
    const uint64_t active = uint64_t{1} << state.active_k;
    std::vector<std::complex<double>> phi(dim);
    for (uint64_t j = 0; j < active; ++j) {
        phi[j] = state.amplitudes[j];
    }

    // P = X^c Z^d with Z applied first.
    const uint64_t low = dim - 1;
    const uint64_t c = state.frame_x[0] & low;
    const uint64_t d = state.frame_z[0] & low;
    std::vector<std::complex<double>> v(dim);
    for (uint64_t j = 0; j < dim; ++j) {
        v[j ^ c] += (std::popcount(j & d) & 1) ? -phi[j] : phi[j];
    }

    std::vector<std::complex<double>> out;
    if (program.constant_pool.final_tableau.has_value()) {
        const stim::Tableau<64> &tableau = *program.constant_pool.final_tableau;
        if (tableau.num_qubits != n) {
            throw std::invalid_argument("final tableau width differs from the program's qubit count");
        }
        const std::vector<std::complex<float>> matrix = tableau.to_flat_unitary_matrix(true);
        out.assign(dim, 0.0);
        for (uint64_t row = 0; row < dim; ++row) {
            std::complex<double> acc = 0.0;
            const std::complex<float> *m = matrix.data() + row * dim;
            for (uint64_t col = 0; col < dim; ++col) {
                acc += std::complex<double>(m[col]) * v[col];
            }
            out[row] = acc;
        }
    } else {
        out = std::move(v);
    }
    const std::complex<double> factor = state.gamma * program.constant_pool.global_weight;
    for (std::complex<double> &a : out) {
        a *= factor;
    }
    return out;
}

uint64_t program_identity(const CompiledModule &program) {
    uint64_t h = 0xcbf29ce484222325ull;
    if (program.num_qubits <= kMaxStatevectorQubits && program.qubit_labels.empty()) {
        // Everything the vector depends on (bytecode, constant pool with the final tableau, counters): the
        // pickled form, small for a program this narrow. Equal forms are the same program wherever it lives.
        for (const char c : encode_program(program)) {
            h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        }
    } else {
        // get_statevector refuses the program anyway; the address tells programs apart cheaply.
        h = program_fingerprint(program) ^ (reinterpret_cast<uintptr_t>(&program) * 0x9e3779b97f4a7c15ull);
    }
    return h != 0 ? h : 1;
}

}  // namespace quarvo
