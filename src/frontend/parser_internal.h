#pragma once

// Routines shared by the line parser and the Pauli-product / annotation parsers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/circuit.h"
#include "frontend/parser.h"

namespace quarvo::internal {

inline constexpr size_t kMaxTargetsPerLine = 1'000'000;
inline constexpr uint32_t kMaxIndex = 0x0FFFFFFF;

inline bool is_token_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Calls f(token) for every maximal run of non-separator characters.
template <typename F>
void for_each_token(std::string_view text, F &&f) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_token_separator(text[i])) {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && !is_token_separator(text[i])) {
            ++i;
        }
        if (i > start) {
            f(text.substr(start, i - start));
        }
    }
}

inline bool starts_with_rec(std::string_view token) { return token.size() > 3 && token.substr(0, 4) == "rec["; }

// Converts one target token (qubit index or rec[-k], optionally with a leading '!').
Target parse_target(std::string_view token, uint32_t line, const Circuit &circuit);

// The instructions with dedicated grammar. `targets` is the trimmed target text, x the first
// argument (0.0 when there is none).
void parse_mpp(std::string_view targets, double x, uint32_t line, Circuit &circuit);
void parse_r_pauli(std::string_view targets, const std::vector<double> &args, uint32_t line, Circuit &circuit);
void parse_exp_val(std::string_view targets, uint32_t line, Circuit &circuit);
void parse_detector(std::string_view targets, uint32_t line, Circuit &circuit);
void parse_observable_include(std::string_view targets, double x, uint32_t line, Circuit &circuit);
// E / ELSE_CORRELATED_ERROR: one product of Pauli targets (a qubit may repeat, as in stim).
void parse_correlated_error(GateType gate, std::string_view targets, const std::vector<double> &args, uint32_t line,
                            Circuit &circuit);
void parse_tick(std::string_view targets, const std::vector<double> &args, uint32_t line, Circuit &circuit);
// SPP / SPP_DAG: one node per product; a '!' may precede any term and negates the product.
void parse_spp(GateType gate, std::string_view targets, uint32_t line, Circuit &circuit);

inline void raise_num_qubits(Circuit &circuit, uint32_t qubit) {
    if (qubit + 1 > circuit.num_qubits) {
        circuit.num_qubits = qubit + 1;
    }
}

inline void append_node(Circuit &circuit, GateType gate, std::vector<Target> targets, std::vector<double> args,
                        uint32_t line) {
    AstNode node;
    node.gate = gate;
    node.targets = std::move(targets);
    node.args = std::move(args);
    node.source_line = line;
    circuit.nodes.push_back(std::move(node));
}

// Appends the READOUT_NOISE node that follows a noisy measurement of the newest record.
inline void append_readout_noise(Circuit &circuit, double p, uint32_t line) {
    append_node(circuit, GateType::READOUT_NOISE, {Target{Target::kRecBit | (circuit.num_measurements - 1)}}, {p},
                line);
}

}  // namespace quarvo::internal
