/*
 * Renders circuit pieces as stim-style text: target_text spells one target word, escape_tag makes
 * a tag fit inside brackets, and node_text joins a node's gate name, escaped tag and targets.
 */
#include "frontend/circuit.h"

namespace quarvo {

std::string target_text(Target t) {
    std::string out;
    if (t.is_inverted()) {
        out += '!';
    }
    // A record target prints only its absolute index, so its Pauli bits do not appear.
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

std::string escape_tag(std::string_view tag) {
    std::string out;
    for (char c : tag) {
        switch (c) {
            // Because every backslash becomes \B, a tag's own backslash followed by n comes out as
            // \Bn and cannot be mistaken for an escaped newline.
            case '\\': out += "\\B"; break;
            case ']': out += "\\C"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string node_text(const AstNode &node) {
    std::string out(gate_info(node.gate).name);
    if (!node.tag.empty()) {
        out += '[' + escape_tag(node.tag.str()) + ']';
    }
    for (Target t : node.targets) {
        out += ' ';
        out += target_text(t);
    }
    return out;
}

}  // namespace quarvo
