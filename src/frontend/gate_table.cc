#include "frontend/gate_table.h"

#include <stdexcept>
#include <string>

namespace quarvo {

namespace {

std::array<GateInfo, kNumGateTypes> build_gate_table() {
    std::array<GateInfo, kNumGateTypes> table{};
    std::array<bool, kNumGateTypes> filled{};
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
    for (size_t k = 0; k < kNumGateTypes; ++k) {
        if (!filled[k]) {
            throw std::logic_error("Gate table has no row for gate type " + std::to_string(k));
        }
    }
    return table;
}

}  // namespace

const std::array<GateInfo, kNumGateTypes> &gate_table() {
    static const std::array<GateInfo, kNumGateTypes> table = build_gate_table();
    return table;
}

const std::array<GateAlias, 15> kGateAliases = {{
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
}};

GateType parse_gate_name(std::string_view name) {
    for (const auto &alias : kGateAliases) {
        if (alias.name == name) {
            return alias.gate;
        }
    }
    for (const GateInfo &row : gate_table()) {
        if (row.id != GateType::UNKNOWN && row.name == name) {
            return row.id;
        }
    }
    return GateType::UNKNOWN;
}

}  // namespace quarvo
