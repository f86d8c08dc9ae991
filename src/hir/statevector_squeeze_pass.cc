/*
 * Decides which adjacent pairs of operations may trade places, and uses that to reorder a module's
 * operation list. can_swap tries record dependencies, expectation-value probes and noise sites
 * before falling back to Pauli-mask commutation. run spends one shared budget of
 * kSqueezeSwapChecks checks, first bubbling measurements left and then T gates and rotations
 * right. It permutes the source map alongside the operations only when it has one entry per
 * operation.
 */
#include "hir/statevector_squeeze_pass.h"

#include <algorithm>
#include <utility>

#include "hir/mask_algebra.h"

namespace quarvo {

namespace {

bool contains(const std::vector<uint32_t> &records, uint32_t r) {
    return std::find(records.begin(), records.end(), r) != records.end();
}

// The observable's record list is found through aux, because its index holds the observable number
// rather than the list position.
bool refers_to(const HeisenbergOp &op, uint32_t r, const HirModule &m) {
    switch (op.op_type) {
        case OpType::MEASURE:
        case OpType::CONDITIONAL_PAULI:
            return op.index == r;
        case OpType::READOUT_NOISE:
            return m.readout_noise[op.index].meas_idx == r;
        case OpType::DETECTOR:
            return contains(m.detector_targets[op.index], r);
        case OpType::OBSERVABLE:
            return contains(m.observable_targets[op.aux], r);
        default:
            return false;
    }
}

bool writes_record(const HeisenbergOp &op) {
    return op.op_type == OpType::MEASURE || op.op_type == OpType::READOUT_NOISE;
}

// The record a MEASURE writes or a READOUT_NOISE flips.
uint32_t record_of(const HeisenbergOp &op, const HirModule &m) {
    return op.op_type == OpType::MEASURE ? op.index : m.readout_noise[op.index].meas_idx;
}

// True when the noise of `noise` may pass `other`; operations without a mask touch no qubit.
bool noise_passes(const HeisenbergOp &noise, const HeisenbergOp &other, const HirModule &m) {
    if (!other.has_mask()) {
        return true;
    }
    return !site_blocks(m, m.noise_sites[noise.index], m.pauli_masks.at(other.mask_idx));
}

bool is_non_clifford(const HeisenbergOp &op) {
    return op.op_type == OpType::T_GATE || op.op_type == OpType::PHASE_ROTATION;
}

bool is_classical(const HeisenbergOp &op) {
    return op.op_type == OpType::DETECTOR || op.op_type == OpType::OBSERVABLE ||
           op.op_type == OpType::READOUT_NOISE;
}

}  // namespace

bool can_swap(const HeisenbergOp &a, const HeisenbergOp &b, const HirModule &module) {
    // A record writer never passes a later reader of its record, for example M 0 followed by
    // DETECTOR rec[-1].
    if (writes_record(a) && refers_to(b, record_of(a, module), module)) {
        return false;
    }
    if (writes_record(b)) {
        // With the writer second, a reader before it stays before it. An EXP_VAL never moves in
        // any position, because this check and the one below refuse it.
        if (refers_to(a, record_of(b, module), module) || a.op_type == OpType::EXP_VAL) {
            return false;
        }
        if (a.op_type == OpType::NOISE) {
            return noise_passes(a, b, module);
        }
    } else {
        if (a.op_type == OpType::EXP_VAL || b.op_type == OpType::EXP_VAL) {
            return false;
        }
        const bool a_noise = a.op_type == OpType::NOISE;
        const bool b_noise = b.op_type == OpType::NOISE;
        // For example, X_ERROR(0.1) 0 then Z_ERROR(0.1) 0 is refused, while two X_ERROR sites on
        // qubit 0 may swap.
        if (a_noise && b_noise) {
            return !sites_anticommute(module, module.noise_sites[a.index], module.noise_sites[b.index]);
        }
        // Noise and a masked operation are judged by the same test in either order, always with
        // the noise site as its first argument.
        if (a_noise) {
            return noise_passes(a, b, module);
        }
        if (b_noise) {
            return noise_passes(b, a, module);
        }
    }
    // Detectors, observables and readout flips touch no qubit, and their record conflicts were
    // already refused above.
    if (is_classical(a) || is_classical(b)) {
        return true;
    }
    // For example, T 0 and M 0 both carry Z0 and swap, while T 0 before a measurement that maps to
    // X0 does not.
    return commutes(module.pauli_masks.at(a.mask_idx), module.pauli_masks.at(b.mask_idx));
}

void StatevectorSqueezePass::run(HirModule &module) {
    std::vector<HeisenbergOp> &ops = module.ops;
    const size_t n = ops.size();
    if (n < 2) {
        return;
    }
    // A source map of any other length, such as an emptied one, is left untouched rather than
    // permuted out of step.
    const bool follow_source_map = module.source_map.size() == n;
    auto exchange = [&](size_t i, size_t j) {
        std::swap(ops[i], ops[j]);
        if (follow_source_map) {
            std::swap(module.source_map[i], module.source_map[j]);
        }
    };
    // Once the budget is spent, swappable answers false, so every bubble stops where it stands and
    // the order reached is kept.
    uint64_t checks_left = kSqueezeSwapChecks;
    auto swappable = [&](size_t i, size_t j) {
        if (checks_left == 0) {
            return false;
        }
        --checks_left;
        return can_swap(ops[i], ops[j], module);
    };
    // Measurements leftward: a measured axis can leave the dense state sooner.
    for (size_t i = 1; i < n && checks_left > 0; ++i) {
        if (ops[i].op_type != OpType::MEASURE) {
            continue;
        }
        for (size_t k = i; k > 0 && swappable(k - 1, k); --k) {
            exchange(k - 1, k);
        }
    }
    // Non-Clifford operations rightward, keeping their relative order: an axis joins the dense state later.
    for (size_t j = n - 1; j-- > 0 && checks_left > 0;) {
        if (!is_non_clifford(ops[j])) {
            continue;
        }
        // The walk stops at the next T gate or rotation, which keeps their relative order. For
        // example, T 0, H 1, T 1, M 2 ends with both T gates last, in their original order.
        for (size_t k = j; k + 1 < n && !is_non_clifford(ops[k + 1]) && swappable(k, k + 1); ++k) {
            exchange(k, k + 1);
        }
    }
}

}  // namespace quarvo
