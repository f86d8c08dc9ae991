/*
 * Renders Pauli masks and HIR operations as one-line text. format_pauli_mask walks the set bits of
 * each word in ascending order and maps each qubit through optional labels. format_hir_op picks a
 * template per operation type and calls the mask formatter only for types that carry a Pauli.
 */
#include "hir/hir_text.h"

#include <sstream>

namespace quarvo {

std::string format_pauli_mask(ConstPauliMaskView mask, std::span<const uint32_t> qubit_labels) {
    const bool negative = *mask.sign != 0;
    // The identity short-circuits to "+I" or "-I", so a zero-qubit mask still shows its sign.
    if (is_identity(mask)) {
        return negative ? "-I" : "+I";
    }
    std::string out(1, negative ? '-' : '+');
    bool first = true;
    for (size_t w = 0; w < mask.num_words(); ++w) {
        // X or Z set marks every non-identity qubit; ctz takes the lowest set bit and bits &= bits
        // - 1 clears it, giving ascending order. Example: x=0b011, z=0b110 gives bits 0b111,
        // printed as X0, Y1, Z2.
        uint64_t bits = mask.x[w] | mask.z[w];
        while (bits != 0) {
            const unsigned b = static_cast<unsigned>(__builtin_ctzll(bits));
            bits &= bits - 1;
            const bool x = (mask.x[w] >> b) & 1;
            const bool z = (mask.z[w] >> b) & 1;
            if (!first) {
                out += '*';
            }
            first = false;
            // Both bits set is Y, x alone is X, and z alone is Z.
            out += x && z ? 'Y' : x ? 'X' : 'Z';
            const size_t q = w * 64 + b;
            // A mask qubit beyond the labels span prints as its own index, so the default empty
            // span prints raw mask indices.
            out += std::to_string(q < qubit_labels.size() ? qubit_labels[q] : q);
        }
    }
    return out;
}

std::string format_hir_op(const HeisenbergOp &op, std::optional<ConstPauliMaskView> mask,
                          std::span<const uint32_t> qubit_labels) {
    // A lambda, so operation types without a Pauli never touch `mask` and may be passed
    // std::nullopt.
    const auto pauli = [&] { return mask ? format_pauli_mask(*mask, qubit_labels) : std::string("(no mask)"); };
    const std::string index = std::to_string(op.index);
    switch (op.op_type) {
        case OpType::T_GATE: return (op.is_dagger() ? "T_DAG " : "T ") + pauli();
        case OpType::MEASURE:
            return "MEASURE " + pauli() + " -> rec[" + index + "]" + (op.is_hidden() ? " (hidden)" : "");
        case OpType::CONDITIONAL_PAULI: return "IF rec[" + index + "] THEN " + pauli();
        case OpType::NOISE: return "NOISE site=" + index;
        case OpType::READOUT_NOISE: return "READOUT_NOISE entry=" + index;
        case OpType::PHASE_ROTATION: {
            std::ostringstream out;
            // The stream's default precision prints six significant digits, for example
            // 0.7071067811865476 as 0.707107 and 1e-7 as 1e-07.
            out << "PHASE_ROTATION " << pauli() << " alpha=" << op.alpha;
            return out.str();
        }
        case OpType::DETECTOR: return "DETECTOR target_list=" + index;
        case OpType::OBSERVABLE: return "OBSERVABLE index=" + index + " target_list=" + std::to_string(op.aux);
        case OpType::EXP_VAL: return "EXP_VAL " + pauli() + " -> exp[" + index + "]";
    }
    // Reached for values outside the enum, such as a cast 9.
    return "";
}

}  // namespace quarvo
