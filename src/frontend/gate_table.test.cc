/*
 * Checks the gate table against the gate numbering and the parser. Each record must sit at the
 * index of its id, with a unique name that parses back to it, and aliases must resolve without
 * hiding a canonical name. Consecutive id ranges must carry the expected arity and family flags,
 * and one representative per family must carry the fields the trace and parser read.
 * argument_problem must return its exact messages, and the Target accessors must decode a packed
 * word. The tests reach the table only through gate_table(), gate_info() and parse_gate_name(), so
 * a renumbered or reordered GateType fails here.
 */
#include "frontend/gate_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "frontend/circuit.h"

using namespace quarvo;

// Walks the table by index. The id check means gate_table()[k] can be reached by casting a
// GateType to size_t, and the set insert fails on any second record with the same name. UNKNOWN is
// left out of the round trip and checked on its own below.
TEST(gate_table, every_canonical_name_round_trips) {
    std::set<std::string_view> names;
    for (size_t k = 0; k < kNumGateTypes; ++k) {
        const GateInfo &info = gate_table()[k];
        EXPECT_EQ(static_cast<size_t>(info.id), k) << info.name;
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
        if (info.id != GateType::UNKNOWN) {
            EXPECT_EQ(parse_gate_name(info.name), info.id) << info.name;
        }
    }
    // A name with an underscore suffix must resolve to itself rather than to SPP.
    EXPECT_EQ(parse_gate_name("SPP_DAG"), GateType::SPP_DAG);
    // Pins UNKNOWN's raw number, so inserting or removing a gate before it fails this line.
    EXPECT_EQ(static_cast<int>(GateType::UNKNOWN), 84);
    EXPECT_EQ(gate_info(GateType::UNKNOWN).name, "UNKNOWN");
    EXPECT_EQ(parse_gate_name("UNKNOWN"), GateType::UNKNOWN);
    // Both the literal name and an empty string give UNKNOWN, which lookup_gate in the parser
    // treats as an unrecognized name.
    EXPECT_EQ(parse_gate_name(""), GateType::UNKNOWN);
}

// Every alias must parse to its gate, and no alias string may equal a canonical name, so each name
// has one meaning.
TEST(gate_table, aliases_resolve_and_never_shadow_a_canonical_name) {
    for (const GateAlias &alias : kGateAliases) {
        EXPECT_EQ(parse_gate_name(alias.name), alias.gate) << alias.name;
        for (size_t k = 0; k < kNumGateTypes; ++k) {
            EXPECT_NE(gate_table()[k].name, alias.name);
        }
    }
    // RZ is an alias of the reset R, while R_Z is the rotation. The lookup is case-sensitive, so
    // lower-case rz is unknown.
    EXPECT_EQ(parse_gate_name("RZ"), GateType::R);
    EXPECT_EQ(parse_gate_name("R_Z"), GateType::R_Z);
    EXPECT_EQ(parse_gate_name("rz"), GateType::UNKNOWN);
    EXPECT_EQ(parse_gate_name("U"), GateType::U3);
    // Checks MRZ by raw number, so any shift of the enum around that value fails here.
    EXPECT_EQ(static_cast<int>(parse_gate_name("MRZ")), 57);
}

// Each row names an inclusive range of consecutive GateType values that share arity and flags, and
// the rows are listed in enum order.
TEST(gate_table, family_flags_match_the_numbering) {
    struct Row {
        GateType first, last;
        GateArity arity;
        bool clifford, measurement, reset, measure_reset, identity, noise;
    };
    const Row rows[] = {
        {GateType::H, GateType::C_ZYNX, GateArity::SINGLE, true, false, false, false, false, false},
        {GateType::T, GateType::U3, GateArity::SINGLE, false, false, false, false, false, false},
        {GateType::R_XX, GateType::R_ZZ, GateArity::PAIR, false, false, false, false, false, false},
        {GateType::R_PAULI, GateType::R_PAULI, GateArity::MULTI, false, false, false, false, false, false},
        {GateType::CX, GateType::YCZ, GateArity::PAIR, true, false, false, false, false, false},
        {GateType::M, GateType::MY, GateArity::SINGLE, false, true, false, false, false, false},
        {GateType::MR, GateType::MRX, GateArity::SINGLE, false, true, false, true, false, false},
        {GateType::MPP, GateType::MPP, GateArity::MULTI, false, true, false, false, false, false},
        {GateType::MXX, GateType::MZZ, GateArity::PAIR, false, true, false, false, false, false},
        {GateType::R, GateType::RY, GateArity::SINGLE, false, false, true, false, false, false},
        {GateType::MRY, GateType::MRY, GateArity::SINGLE, false, true, false, true, false, false},
        {GateType::MPAD, GateType::MPAD, GateArity::SINGLE, false, true, false, false, false, false},
        {GateType::I, GateType::I, GateArity::SINGLE, false, false, false, false, true, false},
        {GateType::II, GateType::II, GateArity::PAIR, false, false, false, false, true, false},
        {GateType::I_ERROR, GateType::I_ERROR, GateArity::SINGLE, false, false, false, false, true, false},
        {GateType::II_ERROR, GateType::II_ERROR, GateArity::PAIR, false, false, false, false, true, false},
        {GateType::X_ERROR, GateType::DEPOLARIZE1, GateArity::SINGLE, false, false, false, false, false, true},
        {GateType::DEPOLARIZE2, GateType::DEPOLARIZE2, GateArity::PAIR, false, false, false, false, false, true},
        {GateType::PAULI_CHANNEL_1, GateType::PAULI_CHANNEL_1, GateArity::SINGLE, false, false, false, false, false, true},
        {GateType::PAULI_CHANNEL_2, GateType::PAULI_CHANNEL_2, GateArity::PAIR, false, false, false, false, false, true},
        {GateType::READOUT_NOISE, GateType::READOUT_NOISE, GateArity::SINGLE, false, false, false, false, false, true},
        {GateType::DETECTOR, GateType::TICK, GateArity::ANNOTATION, false, false, false, false, false, false},
        {GateType::EXP_VAL, GateType::EXP_VAL, GateArity::MULTI, false, false, false, false, false, false},
        {GateType::UNKNOWN, GateType::UNKNOWN, GateArity::SINGLE, false, false, false, false, false, false},
        {GateType::SPP, GateType::SPP_DAG, GateArity::MULTI, true, false, false, false, false, false},
        {GateType::E, GateType::ELSE_CORRELATED_ERROR, GateArity::MULTI, false, false, false, false, false, true},
    };
    // covered counts the records visited so far. Because the rows are walked in order, it must
    // equal each record's index, which proves the ranges start at 0 with no gap or overlap. For
    // example, the first row must begin at index 0, so H is 0, and T must follow C_ZYNX directly.
    size_t covered = 0;
    for (const Row &row : rows) {
        for (auto k = static_cast<size_t>(row.first); k <= static_cast<size_t>(row.last); ++k, ++covered) {
            const GateInfo &g = gate_table()[k];
            SCOPED_TRACE(std::string(g.name));
            EXPECT_EQ(k, covered);
            EXPECT_EQ(g.arity, row.arity);
            EXPECT_EQ(g.is_clifford, row.clifford);
            EXPECT_EQ(g.is_measurement, row.measurement);
            EXPECT_EQ(g.is_reset, row.reset);
            EXPECT_EQ(g.is_measure_reset, row.measure_reset);
            EXPECT_EQ(g.is_identity, row.identity);
            EXPECT_EQ(g.is_noise, row.noise);
        }
    }
    // The ranges together reach the end of the table, so no gate lacks a row.
    EXPECT_EQ(covered, kNumGateTypes);
}

// What the trace and the parser read from the records, per family.
TEST(gate_table, family_fields) {
    // One representative per family, with the fields the trace and parser consult. A 0 in a char
    // column is the value for gates without a letter, such as H and SWAP.
    struct Row {
        GateType gate;
        GateFamily family;
        char pauli;
        uint8_t mask_slots, channel_slots;
        char feedback_pauli;
        bool record_control;
        uint8_t min_args, max_args;
    };
    // Of the controlled Paulis only CX and CZ accept a record control, though CY also has a
    // feedback letter. The two-qubit channels have 15 channel slots where the one-qubit ones have
    // 3.
    const Row rows[] = {
        {GateType::H, GateFamily::CLIFFORD_1, 0, 0, 0, 0, false, 0, 0},
        {GateType::CX, GateFamily::CLIFFORD_2, 0, 0, 0, 'X', true, 0, 0},
        {GateType::CY, GateFamily::CLIFFORD_2, 0, 0, 0, 'Y', false, 0, 0},
        {GateType::CZ, GateFamily::CLIFFORD_2, 0, 0, 0, 'Z', true, 0, 0},
        {GateType::SWAP, GateFamily::CLIFFORD_2, 0, 0, 0, 0, false, 0, 0},
        {GateType::SPP, GateFamily::PAULI_PRODUCT_CLIFFORD, 0, 0, 0, 0, false, 0, 0},
        {GateType::T_DAG, GateFamily::T_GATE, 'Z', 1, 0, 0, false, 0, 0},
        {GateType::R_Y, GateFamily::ROTATION_1, 'Y', 1, 0, 0, false, 1, 1},
        {GateType::U3, GateFamily::U3, 0, 3, 0, 0, false, 3, 3},
        {GateType::R_XX, GateFamily::ROTATION_2, 'X', 1, 0, 0, false, 1, 1},
        {GateType::R_PAULI, GateFamily::PAULI_ROTATION, 0, 1, 0, 0, false, 1, 1},
        {GateType::MX, GateFamily::MEASURE, 'X', 1, 0, 0, false, 0, 1},
        {GateType::MRY, GateFamily::MEASURE_RESET, 'Y', 2, 0, 0, false, 0, 1},
        {GateType::R, GateFamily::RESET, 'Z', 2, 0, 0, false, 0, 0},
        {GateType::MPP, GateFamily::PRODUCT_MEASURE, 0, 1, 0, 0, false, 0, 1},
        {GateType::MYY, GateFamily::PAIR_MEASURE, 'Y', 0, 0, 0, false, 0, 1},
        {GateType::MPAD, GateFamily::PAD, 0, 1, 0, 0, false, 0, 1},
        {GateType::Z_ERROR, GateFamily::PAULI_ERROR, 'Z', 0, 1, 0, false, 1, 1},
        {GateType::DEPOLARIZE1, GateFamily::DEPOLARIZE1, 0, 0, 3, 0, false, 1, 1},
        {GateType::DEPOLARIZE2, GateFamily::DEPOLARIZE2, 0, 0, 15, 0, false, 1, 1},
        {GateType::PAULI_CHANNEL_1, GateFamily::PAULI_CHANNEL_1, 0, 0, 3, 0, false, 3, 3},
        {GateType::PAULI_CHANNEL_2, GateFamily::PAULI_CHANNEL_2, 0, 0, 15, 0, false, 15, 15},
        {GateType::READOUT_NOISE, GateFamily::READOUT_NOISE, 0, 0, 0, 0, false, 1, 1},
        {GateType::II, GateFamily::IDENTITY, 0, 0, 0, 0, false, 0, 0},
        {GateType::OBSERVABLE_INCLUDE, GateFamily::OBSERVABLE, 0, 0, 0, 0, false, 1, 1},
        {GateType::EXP_VAL, GateFamily::EXP_VAL, 0, 1, 0, 0, false, 0, 0},
        {GateType::E, GateFamily::CORRELATED_ERROR, 0, 0, 1, 0, false, 1, 1},
        {GateType::ELSE_CORRELATED_ERROR, GateFamily::CORRELATED_ERROR, 0, 0, 1, 0, false, 1, 1},
    };
    for (const Row &row : rows) {
        const GateInfo &g = gate_info(row.gate);
        SCOPED_TRACE(std::string(g.name));
        EXPECT_EQ(g.family, row.family);
        EXPECT_EQ(g.pauli, row.pauli);
        EXPECT_EQ(g.mask_slots, row.mask_slots);
        EXPECT_EQ(g.channel_slots, row.channel_slots);
        EXPECT_EQ(g.feedback_pauli, row.feedback_pauli);
        EXPECT_EQ(g.accepts_record_control, row.record_control);
        EXPECT_EQ(g.min_args, row.min_args);
        EXPECT_EQ(g.max_args, row.max_args);
        // Ties arg_kind to the argument count: a gate takes arguments exactly when its arg_kind is
        // not NONE.
        EXPECT_EQ(g.max_args == 0, g.arg_kind == ArgKind::NONE);
    }
}

// The one argument rule: counts first, then each value against the gate's kind, values printed as given.
TEST(gate_table, argument_problem_names_gate_rule_and_value) {
    // Each case pairs a gate and argument list with the exact message argument_problem returns; an
    // empty string means no problem.
    struct Case {
        GateType gate;
        std::vector<double> args;
        std::string message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // H given 0.5 reports the count, not the value, because counts are checked before values. The
    // probability bounds are inclusive at 0 and 1, so 1.0000001 fails.
    const Case cases[] = {
        {GateType::H, {0.5}, "H takes no arguments but was given 1"},
        {GateType::T, {0.1}, "T takes no arguments but was given 1"},
        {GateType::X_ERROR, {}, "X_ERROR takes exactly 1 argument (p) but was given 0"},
        {GateType::DEPOLARIZE1, {0.1, 0.9}, "DEPOLARIZE1 takes exactly 1 argument (p) but was given 2"},
        {GateType::M, {0.1, 0.2}, "M takes 0 or 1 arguments (readout flip probability) but was given 2"},
        {GateType::U3, {1}, "U3 takes exactly 3 arguments (theta, phi, lambda) but was given 1"},
        {GateType::M, {nan}, "Probability of M must be between 0 and 1, got nan"},
        {GateType::MPAD, {-0.5}, "Probability of MPAD must be between 0 and 1, got -0.5"},
        {GateType::DEPOLARIZE1, {1.0000001}, "Probability of DEPOLARIZE1 must be between 0 and 1, got 1.0000001"},
        {GateType::PAULI_CHANNEL_1, {0.5, 0.5, 0.25}, "Probabilities of PAULI_CHANNEL_1 sum to more than 1: 1.25"},
        {GateType::R_X, {-INFINITY}, "Rotation angle of R_X must be finite, got -inf"},
        {GateType::OBSERVABLE_INCLUDE, {1.5},
         "OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got 1.5"},
        {GateType::OBSERVABLE_INCLUDE, {4294967295.0},
         "OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got 4294967295"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(argument_problem(gate_info(c.gate), c.args), c.message);
    }
    // DETECTOR's arguments are neither counted nor checked, so a thousand NaNs pass. 0.5+0.25+0.25
    // sums to exactly 1 and passes, where 1.25 failed. 4294967294 is the largest accepted
    // observable index, one below the rejected 4294967295.
    EXPECT_EQ(argument_problem(gate_info(GateType::DETECTOR), std::vector<double>(1000, nan)), "");
    EXPECT_EQ(argument_problem(gate_info(GateType::PAULI_CHANNEL_1), {{0.5, 0.25, 0.25}}), "");
    EXPECT_EQ(argument_problem(gate_info(GateType::OBSERVABLE_INCLUDE), {{4294967294.0}}), "");
}

// The expected results fix how a packed Target word decodes: this word is an inverted record
// reference to record 5, printed as !rec[5].
TEST(target, accessors_decode_the_word) {
    Target rec{0x90000005u};
    EXPECT_TRUE(rec.is_rec());
    EXPECT_TRUE(rec.is_inverted());
    EXPECT_EQ(rec.value(), 5u);
    EXPECT_FALSE(rec.has_pauli());
    EXPECT_EQ(target_text(rec), "!rec[5]");

    Target y{0x40000007u};
    EXPECT_EQ(y.pauli_char(), 'Y');
    // pauli() returns the Pauli field of the word, not the letter; pauli_char() gives the letter.
    EXPECT_EQ(y.pauli(), 0x40000000u);
    EXPECT_EQ(target_text(y), "Y7");
    // A default-constructed node has no arguments, and arg() reports 0.0 for it.
    EXPECT_EQ(AstNode{}.arg(), 0.0);
}
