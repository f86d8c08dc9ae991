/*
 * Computes ln P of each measurement record. It first checks that the program holds only pure-state
 * evolution and measurements. It then rewrites a copy so every measurement is forced. Finally it
 * runs that copy once per record on one reused state, with the outcomes taken from the record's
 * bytes.
 */
#include "sampling/record_probabilities.h"

#include <stdexcept>

#include "bytecode/compiled_module.h"
#include "sampling/program_state.h"
#include "svm/dispatch.h"
#include "svm/state.h"

namespace quarvo {

namespace {

// Pure-state evolution with measurements: no noise, no detectors or observables, no internal opcode.
bool accepted_opcode(Opcode op) {
    // Accepts only non-internal opcodes that draw nothing or an outcome and write no record, a
    // measurement or an expectation value; noise draws and any other record kind fail here.
    const OpcodeInfo &info = opcode_info(op);
    return !info.internal && (info.draws == Draws::NONE || info.draws == Draws::OUTCOME) &&
           (info.writes == RecordKind::NONE || info.writes == RecordKind::MEASUREMENT ||
            info.writes == RecordKind::EXP_VAL);
}

void validate(const CompiledModule &program, std::span<const uint8_t> records, uint64_t num_records) {
    for (const Instruction &ins : program.bytecode) {
        // Unknown opcodes are rejected with their own message before accepted_opcode looks them
        // up.
        if (!is_known_opcode(ins.opcode)) {
            throw std::invalid_argument("record_probabilities() encountered an unknown bytecode opcode");
        }
        if (!accepted_opcode(ins.op())) {
            throw std::invalid_argument(
                "record_probabilities() requires pure-state evolution with measurements: noise, feedback-free "
                "detectors, observables, and post-selection are not supported. Forced-measurement opcodes are "
                "reserved for the internal rewrite and must not appear in user-compiled programs.");
        }
    }
    const uint64_t m = program.num_measurements;
    if (m == 0) {
        throw std::invalid_argument(
            "record_probabilities() requires a program with at least one measurement; use "
            "quarvo::basis_probabilities() for unitary circuits.");
    }
    // A row holds num_measurements bytes, so programs whose slot count exceeds that are refused.
    if (m != program.total_meas_slots) {
        throw std::invalid_argument(
            "record_probabilities() does not yet support programs with hidden measurement slots (e.g. R / reset "
            "gates). Compile without resets, or use sample() to marginalize.");
    }
    // Both tests are needed. With m = 2, five bytes fail the remainder test, and four bytes with
    // num_records 3 fail the quotient. An empty buffer with zero records passes.
    if (records.size() % m != 0 || records.size() / m != num_records) {
        throw std::invalid_argument(
            "record_probabilities() record buffer length must equal num_records * program.num_measurements");
    }
    for (uint8_t b : records) {
        if (b > 1) {
            throw std::invalid_argument(
                "record_probabilities() record bytes must be 0 or 1; each represents one measurement outcome.");
        }
    }
}

}  // namespace

// The whole module is copied and every opcode is mapped through forced_twin; the caller's module
// is left unchanged.
CompiledModule forced_copy(const CompiledModule &program) {
    CompiledModule copy = program;
    for (Instruction &ins : copy.bytecode) {
        ins.opcode = static_cast<uint8_t>(forced_twin(ins.op()));
    }
    return copy;
}

std::vector<double> record_probabilities(const CompiledModule &program, std::span<const uint8_t> records,
                                         uint64_t num_records) {
    validate(program, records, num_records);
    const uint64_t m = program.num_measurements;
    const CompiledModule forced = forced_copy(program);
    // The state is sized once from the forced copy and seeded with 0 rather than entropy, so
    // repeated calls start from the same generator.
    SchrodingerState state = state_for_program(forced, uint64_t{0});
    std::vector<double> out;
    out.reserve(num_records);
    for (uint64_t r = 0; r < num_records; ++r) {
        // Resetting before each row keeps log_prob and forced_possible from carrying over from the
        // previous record.
        state.reset();
        // Row r is bytes r*m through r*m+m-1; with m = 2, row 1 is bytes 2 and 3.
        state.forced_outcomes = records.subspan(r * m, m);
        execute(forced, state);
        // A record the forced run found impossible gets the sentinel rather than its accumulated
        // log_prob.
        out.push_back(state.forced_possible ? state.log_prob : kImpossibleLogProbability);
    }
    return out;
}

}  // namespace quarvo
