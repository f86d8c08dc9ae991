/*
 * Checks the text and payload forms against fixed expectations. Opcode names are checked at chosen
 * values and past the table. Exact text is checked for every operand shape, including forced and
 * flag variants. Every table opcode is checked to print its own name and at most two payload
 * fields. Payload names and values are checked per shape. Two helpers copy a built instruction and
 * overwrite one byte, to reach opcode and flag combinations the constructors do not give directly.
 */
#include "bytecode/instruction_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace quarvo;

namespace {

// Keeps the operands built for one opcode but prints them under another name; the FORCED rows rely
// on this.
Instruction with_opcode(Instruction ins, Opcode op) {
    ins.opcode = static_cast<uint8_t>(op);  // forced twins arise only by rewriting the opcode byte
    return ins;
}

// Replaces the whole flag byte, so the row wanting both SIGN and IDENTITY gets exactly those two
// bits.
Instruction with_flags(Instruction ins, uint8_t flags) {
    ins.flags = flags;
    return ins;
}

}  // namespace

TEST(instruction_text, opcode_names) {
    struct Row {
        int value;
        const char *name;
    };
    // kNumOpcodes is the first value past the table and 255 the largest byte, and both must print
    // "UNKNOWN".
    const Row rows[] = {
        {0, "OP_FRAME_CNOT"},         {5, "OP_FRAME_SWAP"},
        {9, "OP_ARRAY_MULTI_CNOT"},   {18, "OP_ARRAY_U4"},
        {22, "OP_EXPAND_ROT"},        {27, "OP_SWAP_MEAS_INTERFERE"},
        {32, "OP_SWAP_MEAS_INTERFERE_FORCED"}, {35, "OP_NOISE_BLOCK"},
        {40, "OP_EXP_VAL"},           {static_cast<int>(kNumOpcodes), "UNKNOWN"},
        {255, "UNKNOWN"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(opcode_to_str(static_cast<Opcode>(row.value)), row.name) << row.value;
    }
}

TEST(instruction_text, every_operand_form) {
    // Starts from a valid noise instruction so that only the opcode byte, set to 200, makes it
    // unknown.
    Instruction unknown = make_noise(0);
    unknown.opcode = 200;
    struct Row {
        Instruction ins;
        const char *text;
    };
    // In the two 0x13 rows, the expected mask lacks the pivot's bit: pivot 0 gives 0x12, and pivot
    // 1 gives 0x11.
    const Row rows[] = {
        {make_frame_cnot(0, 4), "OP_FRAME_CNOT 0, 4"},
        {make_array_swap(3, 1), "OP_ARRAY_SWAP 3, 1"},
        {make_frame_h(65535), "OP_FRAME_H 65535"},
        {make_expand_t_dag(2), "OP_EXPAND_T_DAG 2"},
        {make_array_multi_cnot(2, 0xb), "OP_ARRAY_MULTI_CNOT target=2 ctrl_mask=0xb"},
        {make_array_multi_cz(1, 0xFFFFFFFFFFFFFFFFull), "OP_ARRAY_MULTI_CZ ctrl=1 target_mask=0xffffffffffffffff"},
        {make_array_rot(1, 0.5, -0.5), "OP_ARRAY_ROT 1 z=(0.5, -0.5)"},
        {make_array_parity_t_dag(0, 0x13), "OP_ARRAY_PARITY_T_DAG 0 parity_mask=0x12"},
        {make_array_pauli_t(1, 0x6, 0x9), "OP_ARRAY_PAULI_T 1 x_mask=0x6 z_mask=0x9"},
        {make_meas_active_parity(1, 4, 0x13, 2, true), "OP_MEAS_ACTIVE_PARITY pivot=1 top=4 parity_mask=0x11 -> rec[2] (invert)"},
        {make_expand_rot(0, 0.7071067811865476, 1e-20), "OP_EXPAND_ROT 0 z=(0.707107, 1e-20)"},
        {make_array_u2(3, 12), "OP_ARRAY_U2 3 cp_idx=12"},
        {make_array_u4(0, 1, 7), "OP_ARRAY_U4 0, 1 cp_idx=7"},
        {make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, 2, 7, true), "OP_MEAS_ACTIVE_DIAGONAL 2 -> rec[7] (invert)"},
        {with_flags(make_meas(Opcode::OP_MEAS_DORMANT_STATIC, 0, 3, true), FLAG_SIGN | FLAG_IDENTITY),
         "OP_MEAS_DORMANT_STATIC 0 -> rec[3] (invert) (identity)"},
        {with_opcode(make_meas(Opcode::OP_MEAS_DORMANT_RANDOM, 4, 1, false), Opcode::OP_MEAS_DORMANT_RANDOM_FORCED),
         "OP_MEAS_DORMANT_RANDOM_FORCED 4 -> rec[1]"},
        {make_swap_meas_interfere(0, 3, 5, true), "OP_SWAP_MEAS_INTERFERE swap(0,3) meas_idx=5 (sign)"},
        {with_opcode(make_swap_meas_interfere(1, 2, 0, false), Opcode::OP_SWAP_MEAS_INTERFERE_FORCED),
         "OP_SWAP_MEAS_INTERFERE_FORCED swap(1,2) meas_idx=0"},
        {make_apply_pauli(2, 9), "OP_APPLY_PAULI cp_mask=2 if rec[9]"},
        {make_noise(4), "OP_NOISE cp_site=4"},
        {make_noise_block(3, 3), "OP_NOISE_BLOCK sites=[3..6)"},
        {make_readout_noise(1), "OP_READOUT_NOISE cp_entry=1"},
        {make_detector(0, 2, ExpectedParity::One), "OP_DETECTOR cp_targets=0 -> det[2]"},
        {make_postselect(1, 3, ExpectedParity::Zero), "OP_POSTSELECT cp_targets=1 -> det[3]"},
        {make_observable(4, 0), "OP_OBSERVABLE cp_targets=4 -> obs[0]"},
        {make_exp_val(1, 4294967295u), "OP_EXP_VAL cp=1 -> exp[4294967295]"},
        {unknown, "UNKNOWN "},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(format_instruction(row.ins), row.text);
    }
}

TEST(instruction_text, every_table_opcode_prints_its_name_and_its_shapes_payload) {
    for (size_t k = 0; k < kNumOpcodes; ++k) {
        const Opcode op = static_cast<Opcode>(k);
        // Every opcode is built with the same index pair 3, 4. The rfind at position 0 is a prefix
        // test for the name plus a space.
        const Instruction ins = make_index_pair_instruction(op, 3, 4);
        const std::string name = opcode_to_str(op);
        EXPECT_EQ(format_instruction(ins).rfind(name + " ", 0), 0u) << name;
        EXPECT_LE(payload_fields(ins).size(), 2u) << name;
    }
    Instruction unknown = make_noise(0);
    // The first value past the table must give an empty field list.
    unknown.opcode = static_cast<uint8_t>(kNumOpcodes);
    EXPECT_TRUE(payload_fields(unknown).empty());
}

TEST(instruction_text, payload_fields_follow_the_shape) {
    struct Row {
        Instruction ins;
        // Values are held as double so integer and real fields can share one column.
        std::vector<std::pair<std::string, double>> fields;  // name and value
    };
    const Row rows[] = {
        {make_frame_h(2), {}},
        {make_array_u4(0, 1, 7), {}},
        {make_array_u2(3, 12), {{"cp_idx", 12}}},
        {make_array_multi_cz(1, 0xb), {{"mask", 11}}},
        {make_array_rot(1, 0.5, -0.25), {{"weight_re", 0.5}, {"weight_im", -0.25}}},
        {make_meas(Opcode::OP_MEAS_DORMANT_RANDOM, 1, 6, true), {{"classical_idx", 6}, {"expected_val", 0}}},
        {make_swap_meas_interfere(0, 3, 5, true), {{"classical_idx", 5}, {"expected_val", 0}}},
        {make_apply_pauli(2, 9), {{"cp_mask_idx", 2}, {"condition_idx", 9}}},
        {make_noise(4), {{"noise_site_idx", 4}}},
        {make_noise_block(3, 3), {{"start_site", 3}, {"count", 3}}},
        {make_readout_noise(1), {{"readout_noise_idx", 1}}},
        {make_postselect(1, 3, ExpectedParity::Zero), {{"target_list_index", 1}, {"detector_index", 3}}},
        {make_observable(4, 2), {{"target_list_index", 4}, {"observable_index", 2}}},
        {make_exp_val(1, 5), {{"cp_exp_val_idx", 1}, {"exp_val_idx", 5}}},
    };
    for (const Row &row : rows) {
        const std::vector<PayloadField> got = payload_fields(row.ins);
        // ASSERT stops this test before the loop below could index past a shorter result.
        ASSERT_EQ(got.size(), row.fields.size()) << format_instruction(row.ins);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, row.fields[i].first) << format_instruction(row.ins);
            // Integer fields are converted to double before comparing, and the small indexes and
            // masks in these rows convert exactly.
            EXPECT_EQ(got[i].is_real ? got[i].real : static_cast<double>(got[i].integer), row.fields[i].second)
                << format_instruction(row.ins) << " " << got[i].name;
        }
    }
}
