/*
 * Assembles the GateType-indexed gate table from the five family lists the first time it is
 * needed. It also provides name lookup including aliases, and the argument check used for every
 * gate. build_gate_table throws std::logic_error when a row is out of range, defined twice or
 * missing, so an enum value added without a row fails at the first lookup. The argument messages
 * are built from each row's min_args, max_args, arg_kind and arg_names. number_text prints values
 * in those messages.
 */
#include "frontend/gate_table.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quarvo {

namespace {

std::array<GateInfo, kNumGateTypes> build_gate_table() {
    std::array<GateInfo, kNumGateTypes> table{};
    std::array<bool, kNumGateTypes> filled{};
    // The order of the families does not matter, because each row lands at the index of its own
    // id.
    for (auto family : {clifford_gate_data, rotation_gate_data, collapsing_gate_data, noise_gate_data,
                        annotation_gate_data}) {
        for (const GateInfo &row : family()) {
            const auto k = static_cast<size_t>(row.id);
            if (k >= kNumGateTypes || filled[k]) {
                throw std::logic_error("Gate table row defined twice or out of range: " + std::string(row.name));
            }
            table[k] = row;
            filled[k] = true;
        }
    }
    // Catches a GateType with no row, for example a new enum value whose family list was not
    // updated.
    for (size_t k = 0; k < kNumGateTypes; ++k) {
        if (!filled[k]) {
            throw std::logic_error("Gate table has no row for gate type " + std::to_string(k));
        }
    }
    return table;
}

}  // namespace

const std::array<GateInfo, kNumGateTypes> &gate_table() {
    // Built once, and thread-safe by the rules for function-local statics. If the build throws,
    // the next call tries again.
    static const std::array<GateInfo, kNumGateTypes> table = build_gate_table();
    return table;
}

// Alternate spellings. parse_gate_name checks these before canonical names.
const std::array<GateAlias, 16> kGateAliases = {{
    {"CNOT", GateType::CX},
    {"ZCX", GateType::CX},
    {"ZCY", GateType::CY},
    {"ZCZ", GateType::CZ},
    {"H_XZ", GateType::H},
    {"SQRT_Z", GateType::S},
    {"SQRT_Z_DAG", GateType::S_DAG},
    {"MZ", GateType::M},
    {"MRZ", GateType::MR},
    {"RZ", GateType::R},
    {"RXX", GateType::R_XX},
    {"RYY", GateType::R_YY},
    {"RZZ", GateType::R_ZZ},
    {"SWAPCZ", GateType::CZSWAP},
    {"U", GateType::U3},
    {"CORRELATED_ERROR", GateType::E},
}};

// std::to_chars without a precision gives the shortest text that reads back as v. 32 characters
// are enough for any double.
std::string number_text(double v) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

namespace {

// count_text(1, "argument") gives "1 argument"; count_text(2, "argument") gives "2 arguments".
std::string count_text(size_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

// "takes no arguments", "takes exactly 1 argument (alpha)", "takes 0 or 1 arguments (p)", ...
std::string argument_rule_text(const GateInfo &info) {
    if (info.max_args == 0) {
        return "takes no arguments";
    }
    std::string rule;
    if (info.min_args == info.max_args) {
        // R_X (1, 1) gives "takes exactly 1 argument (alpha)".
        rule = "takes exactly " + count_text(info.min_args, "argument");
    } else if (info.max_args == kAnyArgCount) {
        // DETECTOR (0, 255) gives "takes at least 0 arguments (coordinates)".
        rule = "takes at least " + count_text(info.min_args, "argument");
    } else if (info.max_args == info.min_args + 1) {
        // M (0, 1) gives "takes 0 or 1 arguments (readout flip probability)".
        rule = "takes " + std::to_string(info.min_args) + " or " + std::to_string(info.max_args) + " arguments";
    } else {
        rule = "takes " + std::to_string(info.min_args) + " to " + count_text(info.max_args, "argument");
    }
    if (!info.arg_names.empty()) {
        rule += " (" + std::string(info.arg_names) + ")";
    }
    return rule;
}

}  // namespace

// Checks the count first, then each value in order, and returns the first problem found.
std::string argument_problem(const GateInfo &info, std::span<const double> args) {
    const std::string name(info.name);
    const size_t n = args.size();
    // kAnyArgCount lifts the upper bound. For example, H given one argument gives "H takes no
    // arguments but was given 1".
    if (n < info.min_args || (info.max_args != kAnyArgCount && n > info.max_args)) {
        return name + " " + argument_rule_text(info) + " but was given " + std::to_string(n);
    }
    double sum = 0.0;
    for (double a : args) {
        switch (info.arg_kind) {
            case ArgKind::NONE:
            // NONE is reached only with zero arguments, since the count check already failed
            // otherwise.
            case ArgKind::NUMBER: break;
            case ArgKind::ANGLE:
                if (!std::isfinite(a)) {
                    return "Rotation angle of " + name + " must be finite, got " + number_text(a);
                }
                break;
            case ArgKind::PROBABILITY:
            case ArgKind::DISJOINT_PROBABILITIES:
                if (!(a >= 0.0 && a <= 1.0)) {  // NaN fails both comparisons
                    return "Probability of " + name + " must be between 0 and 1, got " + number_text(a);
                }
                // Summed for every probability but tested only for DISJOINT_PROBABILITIES.
                sum += a;
                break;
            case ArgKind::INDEX:
                // The observable count (index + 1) must fit 32 bits as well.
                if (!(a >= 0.0 && a <= static_cast<double>(std::numeric_limits<uint32_t>::max() - 1)) ||
                    a != std::trunc(a)) {
                    return name + " index must be an integer from 0 to 4294967294, got " + number_text(a);
                }
                break;
        }
    }
    // Rounding slack allowed when the probabilities of exclusive outcomes add up to 1.
    constexpr double kProbabilitySumSlack = 1e-12;
    // PAULI_CHANNEL_1(0.5, 0.5, 0.1) sums to 1.1 and is refused. Independent probabilities, such
    // as those of I_ERROR, may add up to more than 1.
    if (info.arg_kind == ArgKind::DISJOINT_PROBABILITIES && sum > 1.0 + kProbabilitySumSlack) {
        return "Probabilities of " + name + " sum to more than 1: " + number_text(sum);
    }
    return {};
}

// Linear searches with a case-sensitive match. An alias can shadow a canonical name, since aliases
// are checked first.
GateType parse_gate_name(std::string_view name) {
    for (const auto &alias : kGateAliases) {
        if (alias.name == name) {
            return alias.gate;
        }
    }
    for (const GateInfo &row : gate_table()) {
        // The UNKNOWN row is skipped, so the text "UNKNOWN" matches no row and falls through to
        // the UNKNOWN return.
        if (row.id != GateType::UNKNOWN && row.name == name) {
            return row.id;
        }
    }
    return GateType::UNKNOWN;
}

}  // namespace quarvo
