#pragma once

// Test support: a module's operations in their text forms, one string per operation, so tests compare
// whole operation lists at once.

#include <optional>
#include <string>
#include <vector>

#include "hir/hir_module.h"
#include "hir/hir_text.h"

namespace quarvo::test_support {

inline std::vector<std::string> op_texts(const HirModule &m) {
    std::vector<std::string> out;
    for (const HeisenbergOp &op : m.ops) {
        std::optional<ConstPauliMaskView> mask;
        if (op.has_mask()) {
            mask = m.pauli_masks.at(op.mask_idx);
        }
        out.push_back(format_hir_op(op, mask));
    }
    return out;
}

}  // namespace quarvo::test_support
