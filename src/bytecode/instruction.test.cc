/*
 * Checks that each builder writes exactly the bytes its operands name and nothing else, that the
 * named operand fields alias the two 32-bit payload words, that byte-wise equality follows from
 * the arguments, and that every opcode table row agrees with its operand shape, its forced twin
 * and the operand helpers of instruction_operands.h. Raw splits a record into its fixed fields,
 * its padding, the 8-byte operand slot and the trailing 8-byte word, so each builder row is
 * compared as plain integers rather than through the union.
 */
#include "bytecode/instruction.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "bytecode/instruction_operands.h"
#include "bytecode/instruction_text.h"

using namespace quarvo;

namespace {

// The record as raw parts: the operand slot as its 64-bit pattern, the two padding bytes separately.
struct Raw {
    uint8_t opcode, flags;
    // `padding` is bytes 6 and 7, between axis_2 (offset 4) and the 8-aligned operand union
    // (offset 8); builders must leave them 0 for byte-wise equality to hold.
    uint16_t axis_1, axis_2, padding;
    uint64_t slot;
    uint64_t weight_im_bits;
};

// Copies the padding, the operand slot and the trailing word out with memcpy at offsets 6, 8 and
// 16, the offsets the header's static_asserts fix, so the bytes are read whichever union member a
// builder set and doubles are compared as bit patterns.
Raw raw(const Instruction &ins) {
    Raw r;
    r.opcode = ins.opcode;
    r.flags = ins.flags;
    r.axis_1 = ins.axis_1;
    r.axis_2 = ins.axis_2;
    std::memcpy(&r.padding, reinterpret_cast<const char *>(&ins) + 6, 2);
    std::memcpy(&r.slot, reinterpret_cast<const char *>(&ins) + 8, 8);
    std::memcpy(&r.weight_im_bits, reinterpret_cast<const char *>(&ins) + 16, 8);
    return r;
}

// Packs two 32-bit payloads the way index_1 (offset 8) and index_2 (offset 12) read back as one
// 64-bit word on a little-endian host: indices(12, 0) is 12 and indices(2, 7) is 2 | 7 << 32.
constexpr uint64_t indices(uint32_t first, uint32_t second) { return first | (uint64_t{second} << 32); }
// Comparing bit patterns makes the weight_im check exact: 0.0 and -0.0 differ, and a stray nonzero
// byte cannot hide behind a floating-point compare.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

}  // namespace

// Each row gives the expected opcode byte (the table value, e.g. 0 for frame_cnot and 40 for
// exp_val), flags, axes, slot and trailing word; the loop checks all 24 bytes, so a builder that
// sets a stray field or leaves padding nonzero fails.
TEST(instruction, every_builder_sets_exactly_its_fields) {
    struct Row {
        const char *name;
        Instruction ins;
        uint8_t opcode, flags;
        uint16_t axis_1, axis_2;
        uint64_t slot;
        double weight_im;
    };
    // Edge values: axis 65535 is the top of the uint16 range, mask 1 << 63 the top mask bit and
    // detector 0xFFFFFFFF the full 32-bit index. Flags 1 is FLAG_SIGN (sign true) and flags 8 is
    // FLAG_EXPECT_ONE (1 << 3, ExpectedParity::One). array_rot(3, 0.0, 1.0) puts weight_re in the
    // slot, bits(0.0), and weight_im 1.0 in the trailing word.
    const Row rows[] = {
        {"frame_cnot", make_frame_cnot(3, 65535), 0, 0, 3, 65535, 0, 0.0},
        {"frame_cz", make_frame_cz(1, 2), 1, 0, 1, 2, 0, 0.0},
        {"frame_h", make_frame_h(7), 2, 0, 7, 0, 0, 0.0},
        {"frame_s", make_frame_s(8), 3, 0, 8, 0, 0, 0.0},
        {"frame_s_dag", make_frame_s_dag(9), 4, 0, 9, 0, 0, 0.0},
        {"frame_swap", make_frame_swap(4, 5), 5, 0, 4, 5, 0, 0.0},
        {"array_cnot", make_array_cnot(0, 1), 6, 0, 0, 1, 0, 0.0},
        {"array_cz", make_array_cz(2, 3), 7, 0, 2, 3, 0, 0.0},
        {"array_swap", make_array_swap(3, 2), 8, 0, 3, 2, 0, 0.0},
        {"array_multi_cnot", make_array_multi_cnot(2, 0xbULL), 9, 0, 2, 0, 0xb, 0.0},
        {"array_multi_cz", make_array_multi_cz(1, 1ULL << 63), 10, 0, 1, 0, 1ULL << 63, 0.0},
        {"array_h", make_array_h(4), 11, 0, 4, 0, 0, 0.0},
        {"array_s", make_array_s(4), 12, 0, 4, 0, 0, 0.0},
        {"array_s_dag", make_array_s_dag(4), 13, 0, 4, 0, 0, 0.0},
        {"array_t", make_array_t(4), 14, 0, 4, 0, 0, 0.0},
        {"array_t_dag", make_array_t_dag(4), 15, 0, 4, 0, 0, 0.0},
        {"array_rot", make_array_rot(3, 0.0, 1.0), 16, 0, 3, 0, bits(0.0), 1.0},
        {"array_rot_neg", make_array_rot(1, 0.5, -0.5), 16, 0, 1, 0, bits(0.5), -0.5},
        {"array_u2", make_array_u2(6, 12), 17, 0, 6, 0, indices(12, 0), 0.0},
        {"array_u4", make_array_u4(0, 1, 99), 18, 0, 0, 1, indices(99, 0), 0.0},
        {"expand", make_expand(5), 19, 0, 5, 0, 0, 0.0},
        {"expand_t", make_expand_t(5), 20, 0, 5, 0, 0, 0.0},
        {"expand_t_dag", make_expand_t_dag(5), 21, 0, 5, 0, 0, 0.0},
        {"expand_rot", make_expand_rot(2, -1.0, 0.25), 22, 0, 2, 0, bits(-1.0), 0.25},
        {"meas_static", make_meas(Opcode::OP_MEAS_DORMANT_STATIC, 9, 4, false), 23, 0, 9, 0, indices(4, 0), 0.0},
        {"meas_random", make_meas(Opcode::OP_MEAS_DORMANT_RANDOM, 9, 4, true), 24, 1, 9, 0, indices(4, 0), 0.0},
        {"meas_diag", make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, 5, 17, true), 25, 1, 5, 0, indices(17, 0), 0.0},
        {"meas_interfere", make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, 0, 1, false), 26, 0, 0, 0, indices(1, 0),
         0.0},
        {"swap_meas", make_swap_meas_interfere(0, 3, 5, true), 27, 1, 0, 3, indices(5, 0), 0.0},
        {"apply_pauli", make_apply_pauli(2, 7), 33, 0, 0, 0, indices(2, 7), 0.0},
        {"noise", make_noise(11), 34, 0, 0, 0, indices(11, 0), 0.0},
        {"noise_block", make_noise_block(3, 3), 35, 0, 0, 0, indices(3, 3), 0.0},
        {"readout_noise", make_readout_noise(6), 36, 0, 0, 0, indices(6, 0), 0.0},
        {"detector_zero", make_detector(1, 2, ExpectedParity::Zero), 37, 0, 0, 0, indices(1, 2), 0.0},
        {"detector_one", make_detector(1, 2, ExpectedParity::One), 37, 8, 0, 0, indices(1, 2), 0.0},
        {"postselect", make_postselect(4, 0xFFFFFFFFu, ExpectedParity::One), 38, 8, 0, 0,
         indices(4, 0xFFFFFFFFu), 0.0},
        {"observable", make_observable(3, 1), 39, 0, 0, 0, indices(3, 1), 0.0},
        {"exp_val", make_exp_val(0, 2), 40, 0, 0, 0, indices(0, 2), 0.0},
    };
    // SCOPED_TRACE tags every failure with the row name, since the rows share one loop.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Raw r = raw(row.ins);
        EXPECT_EQ(r.opcode, row.opcode);
        EXPECT_EQ(r.flags, row.flags);
        EXPECT_EQ(r.axis_1, row.axis_1);
        EXPECT_EQ(r.axis_2, row.axis_2);
        // Padding must be 0 in every row, not only where the builder sets few fields.
        EXPECT_EQ(r.padding, 0);
        EXPECT_EQ(r.slot, row.slot);
        EXPECT_EQ(r.weight_im_bits, bits(row.weight_im));
    }
}

// Reads the builders' arguments back through the named aliases rather than raw bytes. For rot,
// weight_re 0.0 has an all-zero bit pattern, so the index_1 and index_2 words it overlays both
// read 0.
TEST(instruction, named_operands_alias_the_two_payload_words) {
    const Instruction meas = make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, 5, 17, true);
    EXPECT_EQ(meas.classical_idx, 17u);
    EXPECT_EQ(meas.expected_val, 0u);
    EXPECT_EQ(meas.op(), Opcode::OP_MEAS_ACTIVE_DIAGONAL);

    const Instruction rot = make_array_rot(3, 0.0, 1.0);
    EXPECT_EQ(rot.weight_re, 0.0);
    EXPECT_EQ(rot.weight_im, 1.0);
    EXPECT_EQ(rot.index_1, 0u);
    EXPECT_EQ(rot.index_2, 0u);

    const Instruction obs = make_observable(3, 9);
    EXPECT_EQ(obs.target_list_index, 3u);
    EXPECT_EQ(obs.observable_index, 9u);
    const Instruction pauli = make_apply_pauli(2, 7);
    EXPECT_EQ(pauli.cp_mask_idx, 2u);
    EXPECT_EQ(pauli.condition_idx, 7u);
    const Instruction block = make_noise_block(3, 4);
    EXPECT_EQ(block.start_site, 3u);
    EXPECT_EQ(block.count, 4u);
    const Instruction probe = make_exp_val(1, 2);
    EXPECT_EQ(probe.cp_exp_val_idx, 1u);
    EXPECT_EQ(probe.exp_val_idx, 2u);
}

// Equality is byte-wise, so the expected parity shows up only in the flags byte (8 versus 0), and
// frame H and array H differ only in their opcode byte (2 versus 11).
TEST(instruction, equal_arguments_give_equal_records) {
    EXPECT_EQ(make_array_rot(1, 0.5, -0.5), make_array_rot(1, 0.5, -0.5));
    EXPECT_EQ(make_detector(1, 2, ExpectedParity::One), make_detector(1, 2, ExpectedParity::One));
    EXPECT_FALSE(make_detector(1, 2, ExpectedParity::One) == make_detector(1, 2, ExpectedParity::Zero));
    EXPECT_FALSE(make_frame_h(1) == make_array_h(1));
}

// For every opcode the twin maps to itself, so twins never chain; it keeps the operand shape, and
// a distinct twin's text name is the opcode's name plus "_FORCED". OP_NOISE has no twin and maps
// to itself.
TEST(instruction, forced_twins_pair_each_drawn_measurement_with_its_forced_form) {
    // Casting each k below kNumOpcodes to Opcode is sound because the header's static_assert makes
    // opcode values equal their table rows.
    for (size_t k = 0; k < kNumOpcodes; ++k) {
        const Opcode op = static_cast<Opcode>(k);
        const Opcode twin = forced_twin(op);
        EXPECT_EQ(forced_twin(twin), twin) << k;
        EXPECT_EQ(operand_shape(twin), operand_shape(op)) << k;
        if (twin != op) {
            EXPECT_EQ(opcode_to_str(twin), opcode_to_str(op) + "_FORCED");
        }
    }
    EXPECT_EQ(forced_twin(Opcode::OP_MEAS_DORMANT_STATIC), Opcode::OP_MEAS_DORMANT_STATIC_FORCED);
    EXPECT_EQ(forced_twin(Opcode::OP_SWAP_MEAS_INTERFERE), Opcode::OP_SWAP_MEAS_INTERFERE_FORCED);
    EXPECT_EQ(forced_twin(Opcode::OP_NOISE), Opcode::OP_NOISE);
}

// The named builders must be the layout builders with the opcode filled in, byte for byte.
TEST(instruction, layout_builders_match_the_named_builders) {
    EXPECT_EQ(make_axis_instruction(Opcode::OP_ARRAY_H, 4), make_array_h(4));
    EXPECT_EQ(make_axis_pair_instruction(Opcode::OP_FRAME_SWAP, 4, 5), make_frame_swap(4, 5));
    EXPECT_EQ(make_index_pair_instruction(Opcode::OP_NOISE_BLOCK, 3, 9), make_noise_block(3, 9));
}

// Every row states the facts other modules read from it, and the facts agree with each other and with the
// operand shape: a row missing one (a recording opcode without a record kind, a drawn outcome without a
// forced twin, a noise opcode without a site operand, ...) fails here rather than in the module that reads
// it.
TEST(instruction, every_opcode_row_states_consistent_facts) {
    // Membership test of `s` in a short list of shapes.
    auto is_shape = [](OperandShape s, std::initializer_list<OperandShape> shapes) {
        for (OperandShape t : shapes) {
            if (s == t) return true;
        }
        return false;
    };
    // Marks every opcode that some row names as its forced twin; the last loop requires this set
    // to equal the internal column exactly.
    bool is_twin[kNumOpcodes] = {};
    for (size_t k = 0; k < kNumOpcodes; ++k) {
        const Opcode op = static_cast<Opcode>(k);
        const OpcodeInfo &info = opcode_info(op);
        SCOPED_TRACE(opcode_to_str(op));
        // opcode_info must return the table row itself, not a copy, so its address is
        // kOpcodeInfo[k].
        EXPECT_EQ(&info, &kOpcodeInfo[k]);
        EXPECT_EQ(info.shape, operand_shape(op));
        // Forced twins: internal, their own twins, the same instruction but for the draw.
        const Opcode twin = info.forced_twin;
        if (twin != op) {
            const OpcodeInfo &t = opcode_info(twin);
            is_twin[static_cast<size_t>(twin)] = true;
            // The public side must be non-internal, and its twin must map to itself, so an
            // internal row that names a further twin fails here.
            EXPECT_FALSE(info.internal);
            EXPECT_TRUE(t.internal);
            EXPECT_EQ(t.forced_twin, twin);
            EXPECT_EQ(info.writes, RecordKind::MEASUREMENT);
            // The twin replays a prescribed outcome, so it draws nothing; every other column
            // checked below must match the public opcode.
            EXPECT_EQ(t.draws, Draws::NONE);
            EXPECT_EQ(t.shape, info.shape);
            EXPECT_EQ(t.writes, info.writes);
            EXPECT_EQ(t.array, info.array);
            EXPECT_EQ(t.rank_change, info.rank_change);
            EXPECT_EQ(t.axes, info.axes);
            EXPECT_EQ(t.reads_records, info.reads_records);
            EXPECT_EQ(t.discards, info.discards);
        }
        // record_probabilities forces every drawn outcome.
        if (info.draws == Draws::OUTCOME) {
            // A drawn outcome needs a twin to force it, and only measurement records have outcomes
            // to force.
            EXPECT_NE(twin, op);
            EXPECT_EQ(info.writes, RecordKind::MEASUREMENT);
        }
        // Where the record, noise and axis operands sit (instruction_operands.h) follows from the shape.
        const bool records_measurement =
            is_shape(info.shape, {OperandShape::MEASUREMENT, OperandShape::SWAP_MEASUREMENT,
                                  OperandShape::PARITY_MEASUREMENT, OperandShape::READOUT_ENTRY});
        // READOUT_ENTRY counts as writing a measurement although it has no classical_idx:
        // written_measurement_slot finds its slot through the readout_noise entry.
        EXPECT_EQ(info.writes == RecordKind::MEASUREMENT, records_measurement);
        EXPECT_EQ(info.writes == RecordKind::DETECTOR, info.shape == OperandShape::DETECTOR);
        EXPECT_EQ(info.writes == RecordKind::OBSERVABLE, info.shape == OperandShape::OBSERVABLE);
        EXPECT_EQ(info.writes == RecordKind::EXP_VAL, info.shape == OperandShape::EXP_VAL_PROBE);
        // reads_records holds exactly for the three shapes read_record_slots resolves, so that
        // helper never returns an empty span for an opcode whose row says it reads records.
        EXPECT_EQ(info.reads_records, is_shape(info.shape, {OperandShape::CONDITIONAL_PAULI, OperandShape::DETECTOR,
                                                            OperandShape::OBSERVABLE}));
        // Fault draws go with exactly the two noise-site shapes, the ones noise_site_range reads.
        EXPECT_EQ(info.draws == Draws::FAULT,
                  is_shape(info.shape, {OperandShape::NOISE_SITE, OperandShape::NOISE_SITE_RANGE}));
        EXPECT_EQ(info.draws == Draws::READOUT_FLIP, info.shape == OperandShape::READOUT_ENTRY);
        // Only a detector-writing opcode that reads its records may discard the shot.
        if (info.discards) {
            EXPECT_TRUE(info.reads_records);
            EXPECT_EQ(info.writes, RecordKind::DETECTOR);
        }
        // Axes and rank.
        EXPECT_EQ(info.axes == AxisRule::NO_AXES, axis_operand_count(info.shape) == 0);
        EXPECT_TRUE(info.rank_change >= -1 && info.rank_change <= 1);
        // Rank grows only for the NEXT rule, and such an opcode names exactly one axis: the axis k
        // it activates.
        EXPECT_EQ(info.rank_change > 0, info.axes == AxisRule::NEXT);
        if (info.axes == AxisRule::NEXT) {
            EXPECT_EQ(axis_operand_count(info.shape), 1u);
        }
        // Rank shrinks only for a measurement on active axes that needs the whole array.
        if (info.rank_change < 0) {
            EXPECT_EQ(info.axes, AxisRule::ACTIVE);
            EXPECT_EQ(info.writes, RecordKind::MEASUREMENT);
            EXPECT_EQ(info.array, ArrayUse::GENERAL);
        }
        if (info.axes == AxisRule::ACTIVE || info.rank_change != 0) {
            EXPECT_NE(info.array, ArrayUse::NONE);  // only array work needs active axes
        }
        // An expansion always adds one axis; the converse, rank +1 implying EXPANSION, is not
        // required here.
        if (info.array == ArrayUse::EXPANSION) {
            EXPECT_EQ(info.rank_change, 1);
        }
        // Fusion members are gates: no records, no draws, no rank change, the shapes the passes replay.
        if (info.fusion != FusionRole::NONE) {
            EXPECT_EQ(info.writes, RecordKind::NONE);
            EXPECT_EQ(info.draws, Draws::NONE);
            EXPECT_EQ(info.rank_change, 0);
        }
        // The single-axis fusion replays only plain one-axis gates and one-axis phase rotations.
        if (info.fusion == FusionRole::ONE_AXIS) {
            EXPECT_TRUE(is_shape(info.shape, {OperandShape::AXIS, OperandShape::AXIS_AND_WEIGHT}));
        }
        // The tile fusion replays only two-axis gates with no payload.
        if (info.fusion == FusionRole::AXIS_PAIR) {
            EXPECT_EQ(info.shape, OperandShape::AXIS_PAIR);
        }
        // The cost model prices every opcode; array-free ones have no per-amplitude term.
        EXPECT_GT(info.call_ns, 0.0);
        EXPECT_GE(info.amplitude_ns, 0.0);
        if (info.array == ArrayUse::NONE) {
            EXPECT_EQ(info.amplitude_ns, 0.0);
        }
    }
    // Every internal opcode is the forced twin of a public one.
    for (size_t k = 0; k < kNumOpcodes; ++k) {
        EXPECT_EQ(kOpcodeInfo[k].internal, is_twin[k]) << opcode_to_str(static_cast<Opcode>(k));
    }
}
