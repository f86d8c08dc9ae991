/*
 * Checks find_circuit_problem against real parser output and against hand-made damage. Circuits
 * produced by parse, one fixed and 200 random, must report no problem. Copies of the fixed
 * circuit's parse, each with one field changed, must report exactly the expected message.
 * problem_of turns the optional result into one comparable string, empty when nothing is wrong.
 * The tampered cases pick nodes by index, so they depend on the node order that parsing kCircuit
 * yields.
 */
#include "frontend/circuit_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frontend/parser.h"
#include "frontend/random_circuit.test.h"

using namespace quarvo;

namespace {

const char *const kCircuit =
    "H 0 1\nT 0\nCX 0 1\nM(0.1) 0\nCX rec[-1] 2\nMPP X0*!Z1\nE(0.1) X0 Z2\nELSE_CORRELATED_ERROR(0.2) Y1\n"
    "DETECTOR rec[-1] rec[-2]\nOBSERVABLE_INCLUDE(1) rec[-1] X2\nEXP_VAL Z0\nR_ZZ(0.5) 0 2\nMPAD 1\nI 7";

// Folds node, source line and message into one string so a failure shows all three, and a pass
// compares equal to "".
std::string problem_of(const Circuit &c) {
    const auto p = find_circuit_problem(c);
    return p ? "node " + std::to_string(p->node) + " line " + std::to_string(p->line) + ": " + p->message : "";
}

}  // namespace

TEST(circuit_check, parsed_circuits_pass) {
    EXPECT_EQ(problem_of(parse(kCircuit)), "");
    // A fixed seed keeps the 200 random circuits the same on every run.
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        test_support::RandomCircuitOptions options;
        // From 1 to 5 qubits and from 0 to 29 operations per trial.
        options.num_qubits = 1 + rng() % 5;
        options.num_ops = static_cast<int>(rng() % 30);
        EXPECT_EQ(problem_of(parse(test_support::random_circuit_text(rng, options))), "");
    }
}

// Each change is one a tampered pickle could make; the parser never makes any of them.
TEST(circuit_check, tampered_circuits_are_refused) {
    // Pairs one mutation of a parsed circuit with the exact message the check must produce for it.
    struct Case {
        std::function<void(Circuit &)> tamper;
        std::string problem;
    };
    // An X Pauli target on qubit 2. It repeats the X2 already in node 11, so appending it makes a
    // duplicate in that product.
    const uint32_t x2 = (1u << Target::kPauliShift) | 2;
    const std::vector<Case> cases = {
        {[](Circuit &c) { c.num_measurements -= 1; }, "node 15 line 0: measurement counter is 2 but the nodes make 3"},
        {[](Circuit &c) { c.num_detectors = 0; }, "node 15 line 0: detector counter is 0 but the nodes make 1"},
        {[](Circuit &c) { c.num_observables = 1; }, "node 15 line 0: observable counter is 1 but the nodes make 2"},
        {[](Circuit &c) { c.num_exp_vals = 0; }, "node 15 line 0: expectation-value counter is 0 but the nodes make 1"},
        {[](Circuit &c) { c.num_qubits = 2; }, "node 6 line 5: qubit 2 of CX is outside the circuit's 2 qubits"},
        {[](Circuit &c) { c.nodes[0].args = {0.5}; }, "node 0 line 1: H takes no arguments but was given 1"},
        {[](Circuit &c) { c.nodes[5].args = {1.5}; },
         "node 5 line 4: Probability of READOUT_NOISE must be between 0 and 1, got 1.5"},
        {[](Circuit &c) { c.nodes[5].args = {-0.5}; },
         "node 5 line 4: Probability of READOUT_NOISE must be between 0 and 1, got -0.5"},
        {[](Circuit &c) { c.nodes[6].targets[0] = Target{Target::kRecBit | 3}; },
         "node 6 line 5: record 3 of CX is not among the 1 records written before it"},
        {[](Circuit &c) { c.nodes[3].targets = {Target{0}, Target{0}}; },
         "node 3 line 3: Gate CX was applied to a target pair with the same qubit twice: 0"},
        {[](Circuit &c) { c.nodes[7].targets[1] = Target{(3u << Target::kPauliShift) | 0}; },
         "node 7 line 6: Duplicate qubit in MPP product"},
        {[](Circuit &c) { c.nodes[8].targets.push_back(Target{7}); }, "node 8 line 7: E takes Pauli targets, got 7"},
        {[](Circuit &c) { c.nodes[8].gate = GateType::H; }, "node 8 line 7: H takes no arguments but was given 1"},
        {[](Circuit &c) { std::swap(c.nodes[8], c.nodes[9]); },
         "node 8 line 8: ELSE_CORRELATED_ERROR must follow E or ELSE_CORRELATED_ERROR, with only Clifford gates "
         "and TICKs between"},
        {[](Circuit &c) { c.nodes[10].targets[0] = Target{Target::kRecBit | 4}; },
         "node 10 line 9: record 4 of DETECTOR is not among the 2 records written before it"},
        {[x2](Circuit &c) { c.nodes[11].targets.push_back(Target{x2}); },
         "node 11 line 10: Duplicate qubit in OBSERVABLE_INCLUDE product"},
        {[](Circuit &c) { c.nodes[11].args = {1.5}; },
         "node 11 line 10: OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got 1.5"},
        {[](Circuit &c) { c.nodes[12].targets.clear(); }, "node 12 line 11: EXP_VAL requires a Pauli product"},
        {[](Circuit &c) { c.nodes[14].targets[0] = Target{2}; }, "node 14 line 13: MPAD targets must be 0 or 1"},
        {[](Circuit &c) { c.nodes[0].gate = GateType::MXX; }, "node 0 line 1: MXX is never a node of a parsed circuit"},
        {[](Circuit &c) { c.nodes[0].gate = static_cast<GateType>(kNumGateTypes); },
         "node 0 line 1: unknown gate type 89"},
    };
    // The assert stops the test before any case indexes into a circuit that has fewer nodes than
    // the cases expect.
    const Circuit parsed = parse(kCircuit);
    ASSERT_EQ(parsed.nodes.size(), 15u);
    for (const Case &c : cases) {
        // Each case starts from a fresh copy, so mutations never add up across cases.
        Circuit tampered = parsed;
        c.tamper(tampered);
        EXPECT_EQ(problem_of(tampered), c.problem);
    }
}
