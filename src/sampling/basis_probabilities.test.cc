/*
 * Checks basis_probabilities on a Bell pair with a T phase and on each input error it rejects.
 * compile_text builds a program from circuit text, and error_of turns a call into its
 * std::invalid_argument message, or an empty string when the call succeeds.
 */
#include "sampling/basis_probabilities.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "hir/trace.h"

namespace quarvo {
namespace {

// Parses the text, traces it and lowers it to bytecode, the same chain the sampler tests use, so
// the program carries its final tableau.
CompiledModule compile_text(const std::string &text) { return lower(trace(parse(text))); }

// Only std::invalid_argument is caught; any other exception propagates and fails the test.
std::string error_of(const CompiledModule &program, std::vector<uint64_t> masks, uint64_t rows, uint64_t width) {
    try {
        basis_probabilities(program, masks, rows, width);
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "";
}

TEST(BasisProbabilities, BellStateWithT) {
    // (|00> + e^{i pi/4} |11>) / sqrt 2 after T: probabilities 1/2, 0, 0, 1/2 (qubit q is bit q).
    const CompiledModule program = compile_text("H 0\nT 0\nCX 0 1\n");
    // Four rows of one word each: masks 0 to 3 name |00>, qubit 0 set, qubit 1 set, and both set.
    const std::vector<double> p = basis_probabilities(program, std::vector<uint64_t>{0, 1, 2, 3}, 4, 1);
    EXPECT_NEAR(p[0], 0.5, 1e-15);
    EXPECT_NEAR(p[1], 0.0, 1e-15);
    EXPECT_NEAR(p[2], 0.0, 1e-15);
    EXPECT_NEAR(p[3], 0.5, 1e-15);
    // Zero rows with an empty buffer is a valid shape and yields an empty result.
    EXPECT_TRUE(basis_probabilities(program, {}, 0, 1).empty());
}

TEST(BasisProbabilities, ValidationMessages) {
    const std::string pure =
        "basis_probabilities() requires pure-state evolution: measurements, feedback, noise, readout noise, "
        "detectors, postselection, and observables are not supported. EXP_VAL probes are allowed but their "
        "outputs are ignored. Use DropNonUnitaryPass only if you intentionally want to query the unitary "
        "skeleton of a mixed circuit.";
    // Each rejected circuit gets the same pure-state message, whether it has a measurement, a
    // noise channel or a detector.
    for (const char *text : {"H 0\nM 0\n", "X_ERROR(0.1) 0\n", "M 0\nDETECTOR rec[-1]\n"}) {
        EXPECT_EQ(error_of(compile_text(text), {0}, 1, 1), pure) << text;
    }
    // EXP_VAL alone is accepted, so the error string is empty.
    EXPECT_EQ(error_of(compile_text("H 0\nEXP_VAL X0\n"), {0}, 1, 1), "");

    CompiledModule untracked = compile_text("H 0\n");
    // Clearing the stored tableau is the only way to reach the metadata error, since compile_text
    // always keeps it.
    untracked.constant_pool.final_tableau.reset();
    EXPECT_EQ(error_of(untracked, {0}, 1, 1),
              "basis_probabilities() requires final Clifford tableau metadata; compile programs through "
              "quarvo.compile() or preserve ConstantPool::final_tableau.");

    // ceil(70 / 64) = 2, so qubits 64 to 69 sit in bits 0 to 5 of each row's second word.
    const CompiledModule wide = compile_text("H 0\nT 0\nCX 0 69\n");  // 70 qubits: two words per row
    EXPECT_EQ(error_of(wide, {0, 0}, 1, 2), "");
    EXPECT_EQ(error_of(wide, {0}, 1, 1), "probability basis masks must have ceil(num_qubits / 64) words");
    // Three words cannot be one row of two words (1 * 2 = 2).
    EXPECT_EQ(error_of(wide, {0, 0, 0}, 1, 2), "probability basis mask buffer has inconsistent shape");
    // Bit 6 of the second word would be qubit 70, one past the last qubit.
    EXPECT_EQ(error_of(wide, {0, uint64_t{1} << 6}, 1, 2), "probability basis masks must not set unused high bits");
    // Row 0 is |0...0>, row 1 sets qubits 0 and 69 (bit 5 of word 1), and row 2 sets only qubit 0;
    // after CX 0 69 only the first two have weight.
    const std::vector<double> p =
        basis_probabilities(wide, std::vector<uint64_t>{0, 0, 1, uint64_t{1} << 5, 1, 0}, 3, 2);
    EXPECT_NEAR(p[0], 0.5, 1e-15);
    EXPECT_NEAR(p[1], 0.5, 1e-15);
    EXPECT_NEAR(p[2], 0.0, 1e-15);
}

}  // namespace
}  // namespace quarvo
