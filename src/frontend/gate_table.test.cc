#include "frontend/gate_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "frontend/circuit.h"

using namespace quarvo;

TEST(gate_table, every_canonical_name_round_trips) {
    std::set<std::string_view> names;
    for (size_t k = 0; k < static_cast<size_t>(GateType::UNKNOWN); ++k) {
        const GateInfo &info = kGateTable[k];
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
        EXPECT_EQ(parse_gate_name(info.name), static_cast<GateType>(k)) << info.name;
    }
    EXPECT_EQ(gate_info(GateType::UNKNOWN).name, "UNKNOWN");
    EXPECT_EQ(parse_gate_name("UNKNOWN"), GateType::UNKNOWN);
    EXPECT_EQ(parse_gate_name(""), GateType::UNKNOWN);
}

TEST(gate_table, aliases_resolve_and_never_shadow_a_canonical_name) {
    for (const GateAlias &alias : kGateAliases) {
        EXPECT_EQ(parse_gate_name(alias.name), alias.gate) << alias.name;
        for (size_t k = 0; k < kNumGateTypes; ++k) {
            EXPECT_NE(kGateTable[k].name, alias.name);
        }
    }
    EXPECT_EQ(parse_gate_name("RZ"), GateType::R);
    EXPECT_EQ(parse_gate_name("R_Z"), GateType::R_Z);
    EXPECT_EQ(parse_gate_name("rz"), GateType::UNKNOWN);
    EXPECT_EQ(parse_gate_name("U"), GateType::U3);
    EXPECT_EQ(static_cast<int>(parse_gate_name("MRZ")), 57);
}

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
    };
    size_t covered = 0;
    for (const Row &row : rows) {
        for (auto k = static_cast<size_t>(row.first); k <= static_cast<size_t>(row.last); ++k, ++covered) {
            const GateInfo &g = kGateTable[k];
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
    EXPECT_EQ(covered, kNumGateTypes);
}

TEST(target, accessors_decode_the_word) {
    Target rec{0x90000005u};
    EXPECT_TRUE(rec.is_rec());
    EXPECT_TRUE(rec.is_inverted());
    EXPECT_EQ(rec.value(), 5u);
    EXPECT_FALSE(rec.has_pauli());
    EXPECT_EQ(target_text(rec), "!rec[5]");

    Target y{0x40000007u};
    EXPECT_EQ(y.pauli_char(), 'Y');
    EXPECT_EQ(y.pauli(), 0x40000000u);
    EXPECT_EQ(target_text(y), "Y7");
    EXPECT_EQ(AstNode{}.arg(), 0.0);
}
