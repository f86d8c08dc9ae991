/*
 * Computes each fault's and each rotation pick's signature by walking a Pauli frame forward
 * through the HIR. Propagator first compiles the ops into a compact step list indexed by op
 * position. fault_signatures then calls run once per fault row and once per rotation; each run
 * resets the frame and flipped records that the calls share. A crossed rotation sets a crossing
 * bit without changing the frame, and detectors and observables end as the parity of their
 * records.
 */
#include "hir/fault_signatures.h"

#include <stdexcept>

namespace quarvo {

namespace {

// Symplectic product over all words: frame X on qubit 0 (fx=1, fz=0) against mask Z on qubit 0
// (z=1) gives acc=1, odd parity, so they anticommute.
bool anticommute(const uint64_t *fx, const uint64_t *fz, ConstPauliMaskView m) {
    uint64_t acc = 0;
    for (size_t w = 0; w < m.num_words(); ++w) {
        acc ^= (fx[w] & m.z[w]) ^ (fz[w] & m.x[w]);
    }
    return __builtin_parityll(acc) != 0;
}

// Ops that matter for propagation, with what they need, so that each source walks a compact list.
struct Step {
    OpType type;
    uint32_t mask;    // slot in pauli_masks (MEASURE, CONDITIONAL_PAULI, rotations)
    uint32_t index;   // record (MEASURE), controlling record (CONDITIONAL_PAULI), rotation number
};

class Propagator {
   public:
    // step_of_op_ maps each op position to the first step at or after it, so an op with no step
    // shares the next step's index.
    explicit Propagator(const HirModule &hir) : hir_(hir), words_(hir.pauli_masks.num_words) {
        step_of_op_.resize(hir.ops.size() + 1);
        uint32_t rotation = 0;
        for (size_t i = 0; i < hir.ops.size(); ++i) {
            step_of_op_[i] = static_cast<uint32_t>(steps_.size());
            const HeisenbergOp &op = hir.ops[i];
            switch (op.op_type) {
                case OpType::MEASURE:
                case OpType::CONDITIONAL_PAULI:
                    steps_.push_back({op.op_type, op.mask_idx, op.index});
                    break;
                case OpType::T_GATE:
                case OpType::PHASE_ROTATION:
                    // Rotations are numbered 0, 1, ... in op order, and rotation_op_ keeps each
                    // one's op position for the pick rows.
                    steps_.push_back({op.op_type, op.mask_idx, rotation++});
                    rotation_op_.push_back(static_cast<uint32_t>(i));
                    break;
                default:
                    break;
            }
        }
        // The extra entry lets a start just past the last op give an empty walk.
        step_of_op_[hir.ops.size()] = static_cast<uint32_t>(steps_.size());
        num_rotations_ = rotation;
        // Records include hidden measurements; checking detectors once here lets run index
        // flipped_ unchecked.
        records_ = hir.num_measurements + hir.num_hidden_measurements;
        for (const auto &targets : hir.detector_targets) {
            for (uint32_t r : targets) {
                if (r >= records_) throw std::runtime_error("fault_signatures: detector reads a record out of range");
            }
        }
    }

    uint32_t num_rotations() const { return num_rotations_; }
    const std::vector<uint32_t> &rotation_op() const { return rotation_op_; }

    // Propagates frame (x, z) and the records flipped so far from op position `start` on; writes row `row`.
    void run(uint32_t start, const uint64_t *x0, const uint64_t *z0, int flipped_record, SignatureRows &out,
             size_t row) {
        // A null side starts as all zeros, as for readout faults.
        fx_.assign(x0 ? x0 : zeros(), (x0 ? x0 : zeros()) + words_);
        fz_.assign(z0 ? z0 : zeros(), (z0 ? z0 : zeros()) + words_);
        flipped_.assign(records_, 0);
        // A readout fault enters as an already flipped record, not as a frame Pauli.
        if (flipped_record >= 0) flipped_[flipped_record] = 1;
        for (uint32_t s = step_of_op_[start]; s < steps_.size(); ++s) {
            const Step &st = steps_[s];
            const ConstPauliMaskView m = hir_.pauli_masks.at(st.mask);
            switch (st.type) {
                case OpType::MEASURE:
                    if (anticommute(fx_.data(), fz_.data(), m)) flipped_[st.index] ^= 1;
                    break;
                case OpType::CONDITIONAL_PAULI:
                    // The correction joins the frame only when this fault flipped its controlling
                    // record, which is how a reset absorbs an earlier X.
                    if (flipped_[st.index]) {
                        for (size_t w = 0; w < words_; ++w) {
                            fx_[w] ^= m.x[w];
                            fz_[w] ^= m.z[w];
                        }
                    }
                    break;
                default:  // rotations
                    // Rotations are skipped, so crossing one records a bit and leaves the frame
                    // unchanged.
                    if (anticommute(fx_.data(), fz_.data(), m)) out.crossings.flip(row, st.index);
                    break;
            }
        }
        for (size_t d = 0; d < hir_.detector_targets.size(); ++d) {
            uint8_t parity = 0;
            for (uint32_t r : hir_.detector_targets[d]) parity ^= flipped_[r];
            if (parity) out.detectors.flip(row, static_cast<uint32_t>(d));
        }
        for (size_t o = 0; o < hir_.observable_targets.size(); ++o) {
            uint8_t parity = 0;
            for (uint32_t r : hir_.observable_targets[o]) parity ^= flipped_[r];
            if (parity) out.observables.flip(row, static_cast<uint32_t>(o));
        }
    }

   private:
    const uint64_t *zeros() {
        zeros_.assign(words_, 0);
        return zeros_.data();
    }

    const HirModule &hir_;
    size_t words_;
    std::vector<Step> steps_;
    std::vector<uint32_t> step_of_op_;
    std::vector<uint32_t> rotation_op_;
    uint32_t num_rotations_ = 0;
    uint32_t records_ = 0;
    std::vector<uint64_t> fx_, fz_, zeros_;
    std::vector<uint8_t> flipped_;
};

SignatureRows make_rows(const HirModule &hir, uint32_t rotations, size_t rows) {
    SignatureRows out;
    out.detectors = BitRows(static_cast<uint32_t>(hir.detector_targets.size()), rows);
    out.observables = BitRows(static_cast<uint32_t>(hir.observable_targets.size()), rows);
    out.crossings = BitRows(rotations, rows);
    return out;
}

}  // namespace

FaultSignatures fault_signatures(const HirModule &hir) {
    Propagator prop(hir);
    FaultSignatures out;
    out.num_detectors = static_cast<uint32_t>(hir.detector_targets.size());
    out.num_observables = static_cast<uint32_t>(hir.observable_targets.size());
    out.num_rotations = prop.num_rotations();
    out.rotation_op = prop.rotation_op();

    // Where each site and readout entry stands.
    const uint32_t num_sites = static_cast<uint32_t>(hir.noise_sites.size());
    // UINT32_MAX marks entries no op names; at() throws if an op's index is out of range.
    std::vector<uint32_t> site_op(num_sites, UINT32_MAX), readout_op(hir.readout_noise.size(), UINT32_MAX);
    for (size_t i = 0; i < hir.ops.size(); ++i) {
        const HeisenbergOp &op = hir.ops[i];
        if (op.op_type == OpType::NOISE) site_op.at(op.index) = static_cast<uint32_t>(i);
        if (op.op_type == OpType::READOUT_NOISE) readout_op.at(op.index) = static_cast<uint32_t>(i);
    }
    // Two one-channel sites and two readout entries give four rows.
    size_t rows = hir.readout_noise.size();
    for (const NoiseSite &site : hir.noise_sites) rows += site.channels.size();
    out.faults = make_rows(hir, out.num_rotations, rows);
    size_t row = 0;
    for (uint32_t s = 0; s < num_sites; ++s) {
        out.site_first_row.push_back(static_cast<uint32_t>(row));
        const auto &channels = hir.noise_sites[s].channels;
        for (uint32_t c = 0; c < channels.size(); ++c, ++row) {
            out.fault_site.push_back(s);
            out.fault_channel.push_back(c);
            if (site_op[s] == UINT32_MAX) continue;  // a site no op names (removed by a pass) does nothing
            const ConstPauliMaskView m = hir.noise_channel_masks.at(channels[c].channel_mask_idx);
            // The NOISE op is no step, so the walk starts at the next step after it.
            prop.run(site_op[s], m.x.ptr, m.z.ptr, -1, out.faults, row);
        }
    }
    for (uint32_t e = 0; e < hir.readout_noise.size(); ++e, ++row) {
        out.site_first_row.push_back(static_cast<uint32_t>(row));
        out.fault_site.push_back(num_sites + e);
        out.fault_channel.push_back(0);
        if (readout_op[e] == UINT32_MAX) continue;
        // READOUT_NOISE is no step either, so starting one past it reaches the same steps.
        prop.run(readout_op[e] + 1, nullptr, nullptr, static_cast<int>(hir.readout_noise[e].meas_idx), out.faults,
                 row);
    }
    // Each pick starts just after its rotation, so it can only cross later ones.
    out.picks = make_rows(hir, out.num_rotations, out.num_rotations);
    for (uint32_t r = 0; r < out.num_rotations; ++r) {
        const ConstPauliMaskView m = hir.pauli_masks.at(hir.ops[out.rotation_op[r]].mask_idx);
        prop.run(out.rotation_op[r] + 1, m.x.ptr, m.z.ptr, -1, out.picks, r);
    }
    return out;
}

}  // namespace quarvo
