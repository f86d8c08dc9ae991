#include "frontend/circuit.h"

namespace quarvo {

std::string target_text(Target t) {
    std::string out;
    if (t.is_inverted()) {
        out += '!';
    }
    if (t.is_rec()) {
        out += "rec[" + std::to_string(t.value()) + "]";
    } else {
        if (t.has_pauli()) {
            out += t.pauli_char();
        }
        out += std::to_string(t.value());
    }
    return out;
}

std::string node_text(const AstNode &node) {
    std::string out(gate_info(node.gate).name);
    for (Target t : node.targets) {
        out += ' ';
        out += target_text(t);
    }
    return out;
}

}  // namespace quarvo
