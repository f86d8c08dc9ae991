/*
 * Tests record_probabilities end to end on circuit text compiled by parse, trace and lower. It
 * checks log probabilities of tiny circuits, that forcing rewrites only a copy, and each
 * validation message word for word.
 */
#include "sampling/record_probabilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "hir/trace.h"

namespace quarvo {
namespace {

CompiledModule compile_text(const std::string &text) { return lower(trace(parse(text))); }

// Returns the invalid_argument message, or an empty string when the call succeeds; other
// exceptions propagate.
std::string error_of(const std::string &text, std::vector<uint8_t> records, uint64_t rows) {
    try {
        record_probabilities(compile_text(text), records, rows);
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "";
}

TEST(RecordProbabilities, SmallCircuits) {
    const std::vector<uint8_t> both = {0, 1};
    const std::vector<double> h = record_probabilities(compile_text("H 0\nM 0\n"), both, 2);
    // H then M makes each outcome equally likely, so both rows give ln 0.5 within 1e-15.
    EXPECT_NEAR(h[0], std::log(0.5), 1e-15);
    EXPECT_NEAR(h[1], std::log(0.5), 1e-15);
    const std::vector<double> z = record_probabilities(compile_text("M 0\n"), both, 2);
    // A fresh qubit measures 0 with certainty, so that row is exactly 0.0 and the other is the
    // impossible sentinel.
    EXPECT_EQ(z[0], 0.0);
    EXPECT_EQ(z[1], kImpossibleLogProbability);
    // Zero rows with an empty buffer pass validation and give an empty result.
    EXPECT_TRUE(record_probabilities(compile_text("M 0\n"), {}, 0).empty());

    // Forcing rewrites the copy only.
    const CompiledModule program = compile_text("H 0\nT 0\nH 0\nM 0\n");
    const CompiledModule forced = forced_copy(program);
    // The copy keeps the instruction count; only opcode bytes may change.
    ASSERT_EQ(forced.bytecode.size(), program.bytecode.size());
    for (size_t i = 0; i < program.bytecode.size(); ++i) {
        const uint8_t op = program.bytecode[i].opcode;
        EXPECT_LE(op, static_cast<uint8_t>(Opcode::OP_EXP_VAL));
        // Opcodes in this range, named meas, are expected to map to op + 5; every other opcode
        // must stay as it is.
        const bool meas = op >= 23 && op <= 27;
        EXPECT_EQ(forced.bytecode[i].opcode, meas ? op + 5 : op);
    }
}

TEST(RecordProbabilities, ValidationMessages) {
    const std::string pure =
        "record_probabilities() requires pure-state evolution with measurements: noise, feedback-free detectors, "
        "observables, and post-selection are not supported. Forced-measurement opcodes are reserved for the "
        "internal rewrite and must not appear in user-compiled programs.";
    struct Case {
        std::string text;
        std::vector<uint8_t> records;
        uint64_t rows;
        std::string message;
    };
    // The first three cases use a detector, a noise channel and a noisy measurement, all failing
    // the pure-state check. Then come no measurement, a reset's hidden slot, a buffer wrong by
    // remainder and by quotient, and a byte of 2. The last, feedback from a record, must succeed.
    const Case cases[] = {
        {"M 0\nDETECTOR rec[-1]\n", {0}, 1, pure},
        {"X_ERROR(0.1) 0\nM 0\n", {0}, 1, pure},
        {"M(0.1) 0\n", {0}, 1, pure},
        {"H 0\n", {}, 0,
         "record_probabilities() requires a program with at least one measurement; use "
         "quarvo::basis_probabilities() for unitary circuits."},
        {"M 0\nR 0\nM 0\n", {0, 0}, 1,
         "record_probabilities() does not yet support programs with hidden measurement slots (e.g. R / reset "
         "gates). Compile without resets, or use sample() to marginalize."},
        {"M 0 1\n", {0, 0, 0, 0, 0}, 2,
         "record_probabilities() record buffer length must equal num_records * program.num_measurements"},
        {"M 0 1\n", {0, 0, 0, 0}, 3,
         "record_probabilities() record buffer length must equal num_records * program.num_measurements"},
        {"M 0 1\n", {0, 2}, 1,
         "record_probabilities() record bytes must be 0 or 1; each represents one measurement outcome."},
        {"M 0\nCX rec[-1] 1\nM 1\n", {1, 1}, 1, ""},
    };
    for (const Case &c : cases) {
        // Streaming the circuit text names the failing case.
        EXPECT_EQ(error_of(c.text, c.records, c.rows), c.message) << c.text;
    }
}

}  // namespace
}  // namespace quarvo
