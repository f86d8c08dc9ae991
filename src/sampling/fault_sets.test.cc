#include "sampling/fault_sets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "hir/hir_module.h"
#include "hir/trace.h"

namespace quarvo {
namespace {

// A T-rotated qubit whose two noise sites (X and Z_ERROR) change its outcome distribution, copied into a
// parity check post-selected through a reset ancilla; observable: the qubit itself.
constexpr const char *kCircuit = R"(H 0
T 0
X_ERROR(0.2) 0
H 0
Z_ERROR(0.1) 0
T 0
H 0
CX 0 1
MR 1
M 0
DETECTOR rec[-1] rec[-2]
OBSERVABLE_INCLUDE(0) rec[-1]
)";

CompiledModule compile_checked(const std::string &text) {
    const std::vector<uint8_t> mask = {1};
    return lower(trace(parse(text)), mask);
}

TEST(FaultSets, ExactEnumerationMatchesSamplingAndLeavesTheProgramAlone) {
    const CompiledModule program = compile_checked(kCircuit);
    const std::vector<std::vector<Fault>> sets = {{}, {{0, 0}}, {{1, 0}}, {{1, 0}, {0, 0}}};
    const std::vector<FaultSetResult> exact = evaluate_fault_sets(program, sets, 0, 1);
    const std::vector<FaultSetResult> sampled = evaluate_fault_sets(program, sets, 40000, 7, 0);
    ASSERT_EQ(exact.size(), sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        EXPECT_TRUE(exact[i].exact);
        EXPECT_EQ(exact[i].acceptance_stderr, 0.0);
        EXPECT_FALSE(sampled[i].exact);
        // The parity check never fires without readout noise.
        EXPECT_NEAR(exact[i].acceptance, 1.0, 1e-12) << i;
        EXPECT_NEAR(sampled[i].logical_error, exact[i].logical_error, 5 * sampled[i].logical_error_stderr + 1e-12)
            << i;
    }
    // The faults change the branch probabilities, so the sets really were applied.
    EXPECT_GT(std::abs(exact[1].logical_error - exact[0].logical_error), 0.1);
    EXPECT_GT(std::abs(exact[2].logical_error - exact[0].logical_error), 0.1);
    // The channels of the faulty sites are restored.
    EXPECT_EQ(program.constant_pool.noise_sites[0].channels.size(), 1u);
    EXPECT_DOUBLE_EQ(program.constant_pool.noise_sites[0].channels[0].prob, 0.2);
    EXPECT_EQ(evaluate_fault_sets(program, {{}}, 0, 1)[0].logical_error, exact[0].logical_error);
}

TEST(FaultSets, ReadoutFlipIsDetected) {
    const CompiledModule program = compile_checked("M 0 1\nREADOUT_NOISE(0.01) 0\nDETECTOR rec[-1] rec[-2]\n");
    const std::vector<FaultSetResult> r = evaluate_fault_sets(program, {{}, {{0, 0}}}, 0, 1);
    EXPECT_EQ(r[0].acceptance, 1.0);
    EXPECT_EQ(r[1].acceptance, 0.0);
}

TEST(FaultSets, RefusesFaultsTheProgramCannotApply) {
    const CompiledModule program = compile_checked("X_ERROR(0.1) 0\nM 0\nREADOUT_NOISE(0.1) 0\nDETECTOR rec[-1]\n");
    const std::vector<std::vector<Fault>> bad[] = {
        {{{2, 0}}}, {{{0, 1}}}, {{{1, 1}}}, {{{0, 0}, {0, 0}}}, {{{1, 0}, {1, 0}}}};
    for (const auto &sets : bad) {
        EXPECT_THROW(evaluate_fault_sets(program, sets, 0, 1), std::invalid_argument);
    }
    EXPECT_THROW(evaluate_fault_sets(program, {{}}, 0, 1, 0), std::invalid_argument);  // must sample, no shots
}

}  // namespace
}  // namespace quarvo
