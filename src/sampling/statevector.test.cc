/*
 * Each test parses, traces and lowers a program text, runs it on a fresh state and expands the
 * result with get_statevector, checking either the amplitudes or the 10-qubit limit.
 */
#include "sampling/statevector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "hir/trace.h"
#include "sampling/program_state.h"
#include "svm/dispatch.h"
#include "svm/state.h"

namespace quarvo {
namespace {

std::vector<std::complex<double>> run(const std::string &text) {
    const CompiledModule program = lower(trace(parse(text)));
    SchrodingerState state = state_for_program(program, uint64_t{1});
    execute(program, state);
    return get_statevector(program, state);
}

TEST(Statevector, TGateAndEntanglement) {
    // X 2 sets bit 2, so only indices 4 (binary 100) and 7 (binary 111) should be nonzero, out of
    // 2^3 = 8.
    const std::vector<std::complex<double>> v = run("H 0\nT 0\nCX 0 1\nX 2\n");
    ASSERT_EQ(v.size(), 8u);
    const double h = std::sqrt(0.5);
    const std::complex<double> t = std::polar(1.0, M_PI / 4);
    // Up to a global phase: h |100> + h e^{i pi/4} |111> in the little-endian index (qubit q is bit q).
    const std::complex<double> phase = v[4] / std::abs(v[4]);
    // Dividing by v[4]'s phase cancels the global phase; 1e-6 allows for the single-precision
    // Clifford matrix.
    for (size_t i = 0; i < 8; ++i) {
        const std::complex<double> want = i == 4 ? h : i == 7 ? h * t : 0.0;
        EXPECT_NEAR(std::abs(v[i] - want * phase), 0.0, 1e-6) << i;
    }
}

TEST(Statevector, LimitedToTenQubits) {
    // H 4 gives a 5-qubit program, so 2^5 = 32 amplitudes.
    EXPECT_EQ(run("H 4\n").size(), 32u);
    try {
        // H 10 needs 11 qubits, one past kMaxStatevectorQubits, so get_statevector must throw.
        run("H 10\n");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Statevector expansion limited to 10 qubits (dense U_C matrix is 4^n)");
    }
}

}  // namespace
}  // namespace quarvo
