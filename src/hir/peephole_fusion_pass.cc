/*
 * Cancels and fuses T gates and phase rotations by repeated sweeps over the module's operations.
 * Each sweep marks removed operations in a dead bitmap rather than erasing them, so indices stay
 * stable. It pairs T gates, then pairs rotations, then rewrites lone rotations whose angle is a
 * multiple of a quarter turn, and finally compacts the list. Whenever a result is S_P or
 * S_P-dagger, absorb_clifford conjugates every later live operation, noise channel and the final
 * tableau. Phases dropped by sign changes accumulate in the module's global weight.
 */
#include "hir/peephole_fusion_pass.h"

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

#include "hir/mask_algebra.h"
#include "stim/stabilizers/pauli_string.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo {

namespace {

// Angles are in units where 2 is a full period, 0.5 is an S and 0.25 is a T; equality checks use
// this tolerance.
constexpr double kTolerance = 1e-12;
// This is cos(pi/4) = sin(pi/4), used to build e^(+-i pi/4).
constexpr double kHalfSqrt2 = 0.7071067811865476;

bool near(double x, double target) { return std::abs(x - target) < kTolerance; }

// x - 2 floor(x / 2), in [0, 2).
double mod2(double x) { return x - 2.0 * std::floor(x / 2.0); }

// The mask's sign is folded into the angle, so rotations written on +P and on -P can be summed
// directly.
double signed_alpha(const HirModule &m, const HeisenbergOp &op) {
    return *m.pauli_masks.at(op.mask_idx).sign ? -op.alpha : op.alpha;
}

// The sign is cleared because the caller's angle already includes it.
void become_t_gate(HirModule &m, HeisenbergOp &op, bool dagger) {
    op.op_type = OpType::T_GATE;
    op.flags = dagger ? kOpFlagDagger : 0;
    op.index = 0;
    op.aux = 0;
    *m.pauli_masks.at(op.mask_idx).sign = 0;
}

// A T on -P is e^(i pi/4) times a T-dagger on P, and conversely; leaves the sign 0.
void normalise_t_sign(HirModule &m, HeisenbergOp &op) {
    // Example: a T on -Z0 multiplies the weight by (1 + i)/sqrt 2 = e^(i pi/4) and turns into a
    // T-dagger on +Z0.
    uint8_t &sign = *m.pauli_masks.at(op.mask_idx).sign;
    if (sign == 0) {
        return;
    }
    // A T-dagger on -P instead contributes e^(-i pi/4) and becomes a T.
    const double im = op.is_dagger() ? -kHalfSqrt2 : kHalfSqrt2;
    m.global_weight *= std::complex<double>(kHalfSqrt2, im);
    op.flags ^= kOpFlagDagger;
    sign = 0;
}

bool anticommute(const HirModule &m, const HeisenbergOp &a, const HeisenbergOp &b) {
    return !commutes(m.pauli_masks.at(a.mask_idx), m.pauli_masks.at(b.mask_idx));
}

bool same_mask(const HirModule &m, const HeisenbergOp &a, const HeisenbergOp &b) {
    return same_pauli(m.pauli_masks.at(a.mask_idx), m.pauli_masks.at(b.mask_idx));
}

// noise.index selects the site in noise_sites whose channels are tested against op's mask.
bool noise_blocks(const HirModule &m, const HeisenbergOp &noise, const HeisenbergOp &op) {
    return site_blocks(m, m.noise_sites[noise.index], m.pauli_masks.at(op.mask_idx));
}

// Holds the state of one sweep: the dead bitmap, indexed like m.ops, and whether anything was
// rewritten. Counters go straight to the pass.
struct Sweep {
    HirModule &m;
    PeepholeFusionPass &pass;
    std::vector<bool> dead;
    bool changed = false;

    // Whether `wop`, met after `vop`, ends the search for vop's partner: an anticommuting unitary or
    // measurement, a noise site that does not commute with vop, or an operation the pass never looks past.
    bool blocks(const HeisenbergOp &vop, const HeisenbergOp &wop) const {
        // A wop that has no case here, for example EXP_VAL, always stops the search.
        switch (wop.op_type) {
            case OpType::T_GATE:
            case OpType::MEASURE:
            case OpType::CONDITIONAL_PAULI:
            case OpType::PHASE_ROTATION:
                return anticommute(m, vop, wop);
            case OpType::NOISE:
                return noise_blocks(m, wop, vop);
            case OpType::READOUT_NOISE:
            case OpType::DETECTOR:
            case OpType::OBSERVABLE:
                return false;
            default:
                return true;
        }
    }

    // Position of the next live operation of type `kind` on the same Pauli as the operation at v (T gates
    // are sign-normalised on the way), or ops.size() when something blocks first.
    size_t partner(size_t v, OpType kind) {
        const HeisenbergOp &vop = m.ops[v];
        // Dead operations are skipped, because they no longer exist in the circuit.
        for (size_t w = v + 1; w < m.ops.size(); ++w) {
            if (dead[w]) {
                continue;
            }
            HeisenbergOp &wop = m.ops[w];
            if (wop.op_type == kind) {
                if (kind == OpType::T_GATE) {
                    // Every same-kind T met is normalised, even if it turns out not to match, so
                    // the global weight may change without any pairing.
                    normalise_t_sign(m, wop);
                }
                // same_mask ignores signs; for T gates both signs are already 0 here.
                if (same_mask(m, vop, wop)) {
                    return w;
                }
            }
            // A same-kind operation on a different Pauli can still stop the search.
            if (blocks(vop, wop)) {
                return m.ops.size();
            }
        }
        return m.ops.size();
    }

    void absorb(size_t start, const HeisenbergOp &op, bool dagger) {
        absorb_clifford(m, start, m.pauli_masks.at(op.mask_idx), dagger, dead);
    }

    // Each live T is normalised first, so after pairing only the dagger flags differ. Opposite
    // flags cancel; equal flags give S or S-dagger. The Clifford sits where w was, so absorption
    // starts at w + 1.
    void t_pairs() {
        for (size_t v = 0; v < m.ops.size(); ++v) {
            if (dead[v] || m.ops[v].op_type != OpType::T_GATE) {
                continue;
            }
            normalise_t_sign(m, m.ops[v]);
            const size_t w = partner(v, OpType::T_GATE);
            if (w == m.ops.size()) {
                continue;
            }
            // The operations between v and w commute with P, so both T gates can be treated as
            // meeting at w.
            dead[v] = dead[w] = true;
            changed = true;
            const bool dagger = m.ops[v].is_dagger();
            if (dagger != m.ops[w].is_dagger()) {
                ++pass.cancellations;
            } else {
                absorb(w + 1, m.ops[v], dagger);  // T.T = S_P, T-dagger.T-dagger = S_P-dagger
                ++pass.fusions;
            }
        }
    }

    void rotation_pairs(bool follow_source_map) {
        for (size_t v = 0; v < m.ops.size(); ++v) {
            if (dead[v] || m.ops[v].op_type != OpType::PHASE_ROTATION) {
                continue;
            }
            const size_t w = partner(v, OpType::PHASE_ROTATION);
            if (w == m.ops.size()) {
                continue;
            }
            HeisenbergOp &vop = m.ops[v];
            // Examples: 0.3 + 1.7 wraps to 0, which cancels; 0.1 + 0.15 = 0.25 becomes a T; 0.3 +
            // 0.1 = 0.4 stays a rotation.
            const double x = mod2(signed_alpha(m, vop) + signed_alpha(m, m.ops[w]));
            changed = true;
            // The partner always dies; any surviving result lives at v.
            dead[w] = true;
            if (near(x, 0.0) || near(x, 2.0)) {
                dead[v] = true;
                ++pass.cancellations;
                continue;
            }
            ++pass.fusions;
            if (near(x, 0.5) || near(x, 1.5)) {
                dead[v] = true;
                // 0.5 gives S_P and 1.5 gives S_P-dagger, placed where w was.
                absorb(w + 1, vop, near(x, 1.5));
                continue;
            }
            if (near(x, 0.25) || near(x, 1.75)) {
                become_t_gate(m, vop, near(x, 1.75));
            } else {
                // x already includes both signs, so the stored sign is reset to +.
                vop.alpha = x;
                *m.pauli_masks.at(vop.mask_idx).sign = 0;
            }
            // The merged rotation keeps w's source lines after v's own, as {1, 3} in the tests.
            // Cancelled or absorbed results need no entry.
            if (follow_source_map) {
                const std::vector<uint32_t> &from = m.source_map[w];
                m.source_map[v].insert(m.source_map[v].end(), from.begin(), from.end());
            }
        }
    }

    void single_rotations() {
        for (size_t v = 0; v < m.ops.size(); ++v) {
            HeisenbergOp &vop = m.ops[v];
            if (dead[v] || vop.op_type != OpType::PHASE_ROTATION) {
                continue;
            }
            // mod2 wraps negative angles: -0.5 - 2 * floor(-0.25) = 1.5, which becomes an
            // S-dagger. An angle of 2.5 wraps to 0.5, which becomes an S.
            const double x = mod2(signed_alpha(m, vop));
            if (near(x, 0.0) || near(x, 2.0)) {
                dead[v] = true;
                ++pass.cancellations;
            } else if (near(x, 0.5) || near(x, 1.5)) {
                dead[v] = true;
                absorb(v + 1, vop, near(x, 1.5));
                ++pass.fusions;
            } else if (near(x, 0.25) || near(x, 1.75)) {
                become_t_gate(m, vop, near(x, 1.75));
                ++pass.fusions;
            } else {
                // Other angles change nothing and leave changed as it was.
                continue;
            }
            changed = true;
        }
    }

    // Stable compaction: live operations keep their order, and their source-map entries move with
    // them when the map is followed.
    void remove_dead(bool follow_source_map) {
        size_t kept = 0;
        for (size_t i = 0; i < m.ops.size(); ++i) {
            if (dead[i]) {
                continue;
            }
            if (kept != i) {  // a self-move would empty the entry
                m.ops[kept] = m.ops[i];
                if (follow_source_map) {
                    m.source_map[kept] = std::move(m.source_map[i]);
                }
            }
            ++kept;
        }
        // Everything from kept onward held dead or moved-from entries.
        m.ops.resize(kept);
        if (follow_source_map) {
            m.source_map.resize(kept);
        }
    }
};

// Conjugates the signed Pauli of `mask` by G (G^-1 Q G = i P Q for S_P, -i P Q for S_P-dagger) when it
// anticommutes with P; returns true when its sign bit flipped.
bool conjugate_mask(PauliMaskView mask, ConstPauliMaskView p, bool dagger) {
    // A commuting P leaves the mask as it is under conjugation by S_P.
    if (commutes(mask, p)) {
        return false;
    }
    const uint8_t old_sign = *mask.sign;
    // A factor of i^1 corresponds to S_P and i^3 = -i to S_P-dagger, matching the rule stated
    // above.
    left_multiply(mask, p, dagger ? 3 : 1);
    return *mask.sign != old_sign;
}

// Conjugates every row of `tableau` by S_{P'} (S_{P'}-dagger when `dagger`), with P' = C(P), so that the
// tableau C becomes C.G.
void compose_into_tableau(stim::Tableau<64> &tableau, ConstPauliMaskView p, bool dagger) {
    const size_t n = tableau.num_qubits;
    stim::PauliString<64> unsigned_p(n);
    for (size_t k = 0; k < p.num_words(); ++k) {
        unsigned_p.xs.u64[k] = p.x[k];
        unsigned_p.zs.u64[k] = p.z[k];
    }
    // image is P' = C(P), the unsigned P mapped through the current tableau.
    const stim::PauliString<64> image = tableau(unsigned_p.ref());
    // A row R anticommuting with P' becomes -i P' R (i P' R for the dagger).
    const uint8_t factor = dagger ? 1 : 3;
    stim::PauliString<64> product(n);
    for (size_t q = 0; q < n; ++q) {
        // Both the X and Z rows of each qubit are updated.
        for (stim::TableauHalf<64> *half : {&tableau.xs, &tableau.zs}) {
            stim::PauliStringRef<64> row = (*half)[q];
            if (row.commutes(image.ref())) {
                continue;
            }
            product = image;
            // An anticommuting P' and R give an odd log_i, and adding the odd factor makes it
            // even. Bit 2 is then the -1 sign; for example 1 + 1 = 2 flips the sign and 1 + 3 = 4
            // does not. Wraparound of the uint8_t does not affect bit 2.
            const uint8_t log_i = product.ref().inplace_right_mul_returning_log_i_scalar(row) + factor;
            product.sign ^= (log_i & 2) != 0;
            // Assigning to the reference writes the product into the tableau row.
            row = product.ref();
        }
    }
}

}  // namespace

// The local copy has sign 0, so conjugation depends only on the unsigned P.
void absorb_clifford(HirModule &module, size_t start, ConstPauliMaskView p, bool dagger,
                     const std::vector<bool> &dead) {
    // The caller's view may alias an arena slot; keep a private copy of P.
    std::vector<uint64_t> words(p.x.begin(), p.x.end());
    words.insert(words.end(), p.z.begin(), p.z.end());
    uint8_t no_sign = 0;
    const size_t nw = p.num_words();
    const ConstPauliMaskView pc{{words.data(), nw}, {words.data() + nw, nw}, &no_sign};

    // Operations before start and dead ones are left as they are.
    for (size_t i = start; i < module.ops.size(); ++i) {
        if (dead[i]) {
            continue;
        }
        const HeisenbergOp &op = module.ops[i];
        switch (op.op_type) {
            case OpType::T_GATE:
            case OpType::MEASURE:
            case OpType::CONDITIONAL_PAULI:
            case OpType::EXP_VAL:
                // Sign flips stay in the mask; a T that ends up on -P is normalised when t_pairs
                // next reaches it.
                conjugate_mask(module.pauli_masks.at(op.mask_idx), pc, dagger);
                break;
            case OpType::PHASE_ROTATION: {
                // The rotation's diagonal form depends on its sign: a flip costs a phase e^(+-i pi alpha).
                PauliMaskView mask = module.pauli_masks.at(op.mask_idx);
                const bool was_negative = *mask.sign != 0;
                if (conjugate_mask(mask, pc, dagger)) {
                    // The rotation stays on the same unsigned Pauli with a new sign, so the phase
                    // difference is moved into the weight. The flip's direction depends on whether
                    // the sign was set before.
                    module.global_weight *= std::polar(1.0, (was_negative ? -std::numbers::pi : std::numbers::pi) * op.alpha);
                }
                break;
            }
            case OpType::NOISE:
                // Channels are updated by XOR, the unsigned product, so their signs are not
                // tracked. An X0 channel under S_Z0 becomes Y0.
                for (const NoiseChannel &channel : module.noise_sites[op.index].channels) {
                    PauliMaskView mask = module.noise_channel_masks.at(channel.channel_mask_idx);
                    if (!commutes(mask, pc)) {
                        for (size_t k = 0; k < nw; ++k) {
                            mask.x[k] ^= pc.x[k];
                            mask.z[k] ^= pc.z[k];
                        }
                    }
                }
                break;
            // Readout noise, detectors, observables and any other kinds are not conjugated.
            default:
                break;
        }
    }
    // A module without a final tableau skips composing it.
    if (module.final_tableau.has_value()) {
        compose_into_tableau(*module.final_tableau, pc, dagger);
    }
}

void PeepholeFusionPass::run(HirModule &module) {
    cancellations = 0;
    fusions = 0;
    // A source map of any other size is neither compacted nor extended.
    const bool follow_source_map = module.source_map.size() == module.ops.size();
    while (!module.ops.empty()) {
        // Each sweep gets a fresh bitmap sized to the current, already compacted, operations.
        Sweep sweep{module, *this, std::vector<bool>(module.ops.size(), false)};
        // A rotation turned into a T during this sweep pairs only in the next sweep. "R_Z(0.25) 0"
        // followed by "T 0" therefore counts 2 fusions.
        sweep.t_pairs();
        sweep.rotation_pairs(follow_source_map);
        sweep.single_rotations();
        // The loop ends on the first sweep that rewrites nothing, or when no operations remain.
        if (!sweep.changed) {
            return;
        }
        sweep.remove_dead(follow_source_map);
    }
}

}  // namespace quarvo
