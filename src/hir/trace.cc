#include "hir/trace.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/allocation_check.h"
#include "hir/sparse_tableau_ops.h"
#include "stim/gates/gates.h"
#include "stim/stabilizers/pauli_string.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo {

namespace {

using Tableau = stim::Tableau<64>;
using PauliString = stim::PauliString<64>;
using PauliRef = stim::PauliStringRef<64>;

constexpr double kHalfPi = 1.5707963267948966;
// Rounding slack allowed when a channel set's probabilities add up to 1.
constexpr double kProbabilitySumSlack = 1e-12;

// Pauli letters of the two-qubit channels, in channel order: first letter on a, second on b.
constexpr std::array<const char *, 15> kTwoQubitChannels = {
    "IX", "IY", "IZ", "XI", "XX", "XY", "XZ", "YI", "YX", "YY", "YZ", "ZI", "ZX", "ZY", "ZZ"};

bool is_feedback(const AstNode &node) {
    return (node.gate == GateType::CX || node.gate == GateType::CY || node.gate == GateType::CZ) &&
           !node.targets.empty() && node.targets[0].is_rec();
}

// Tableaus of the inverses of the Clifford gates that have no dedicated prepend below, indexed by GateType.
const std::array<std::optional<Tableau>, kNumGateTypes> &inverse_gate_tableaus() {
    static const std::array<std::optional<Tableau>, kNumGateTypes> table = [] {
        std::array<std::optional<Tableau>, kNumGateTypes> out;
        for (size_t k = 0; k < kNumGateTypes; ++k) {
            const GateInfo &info = kGateTable[k];
            if (info.is_clifford) {
                out[k] = stim::GATE_DATA.at(info.name).inverse().tableau<64>();
            }
        }
        return out;
    }();
    return table;
}

// Mask slots the walk will claim: {pauli_masks, noise_channel_masks}. Exact upper bounds.
std::array<uint64_t, 2> pre_trace_counts(const Circuit &circuit) {
    uint64_t masks = 0;
    uint64_t channels = 0;
    for (const AstNode &node : circuit.nodes) {
        const uint64_t n = node.targets.size();
        switch (node.gate) {
            case GateType::T:
            case GateType::T_DAG:
            case GateType::R_X:
            case GateType::R_Y:
            case GateType::R_Z:
            case GateType::M:
            case GateType::MX:
            case GateType::MY:
            case GateType::MPAD: masks += n; break;
            case GateType::U3: masks += 3 * n; break;
            case GateType::R_XX:
            case GateType::R_YY:
            case GateType::R_ZZ: masks += n / 2; break;
            case GateType::R_PAULI:
            case GateType::MPP:
            case GateType::EXP_VAL: masks += 1; break;
            case GateType::CX:
            case GateType::CY:
            case GateType::CZ:
                if (is_feedback(node)) masks += n / 2;
                break;
            case GateType::MR:
            case GateType::MRX:
            case GateType::MRY:
            case GateType::R:
            case GateType::RX:
            case GateType::RY: masks += 2 * n; break;
            case GateType::X_ERROR:
            case GateType::Y_ERROR:
            case GateType::Z_ERROR: channels += n; break;
            case GateType::DEPOLARIZE1:
            case GateType::PAULI_CHANNEL_1: channels += 3 * n; break;
            case GateType::DEPOLARIZE2:
            case GateType::PAULI_CHANNEL_2: channels += 15 * (n / 2); break;
            default: break;
        }
    }
    return {masks, channels};
}

// Below this width a mask is one word whatever the labels, so compaction would save nothing.
constexpr uint32_t kCompactionMinQubits = 64;

// Whether the node's targets name qubits (rather than records, padding values or nothing).
bool acts_on_qubits(GateType g) {
    switch (g) {
        case GateType::MPAD:
        case GateType::DETECTOR:
        case GateType::OBSERVABLE_INCLUDE:
        case GateType::READOUT_NOISE:
        case GateType::TICK: return false;
        default: return true;
    }
}

// The circuit qubits some node acts on, ascending; empty when that is every qubit or compaction would not
// pay. Targets beyond the circuit's qubit count are left for the trace to refuse.
std::vector<uint32_t> touched_qubits(const Circuit &circuit) {
    if (circuit.num_qubits <= kCompactionMinQubits) {
        return {};
    }
    std::vector<bool> touched(circuit.num_qubits, false);
    for (const AstNode &node : circuit.nodes) {
        if (!acts_on_qubits(node.gate)) {
            continue;
        }
        for (Target t : node.targets) {
            if (!t.is_rec() && t.value() < circuit.num_qubits) {
                touched[t.value()] = true;
            }
        }
    }
    std::vector<uint32_t> labels;
    for (uint32_t q = 0; q < circuit.num_qubits; ++q) {
        if (touched[q]) {
            labels.push_back(q);
        }
    }
    if (labels.size() == circuit.num_qubits) {
        labels.clear();
    }
    return labels;
}

class Tracer {
   public:
    // `labels` lists the circuit qubits to trace (touched_qubits); empty traces all of them.
    Tracer(const Circuit &circuit, std::vector<uint32_t> labels)
        : circuit_(circuit),
          width_(labels.empty() ? circuit.num_qubits : static_cast<uint32_t>(labels.size())),
          t_(width_) {
        next_hidden_ = circuit.num_measurements;
        if (!labels.empty()) {
            compact_.assign(circuit.num_qubits, 0);
            for (uint32_t k = 0; k < labels.size(); ++k) {
                compact_[labels[k]] = k;
            }
        }
        m_.qubit_labels = std::move(labels);
    }

    HirModule run(uint64_t mask_slots, uint64_t channel_slots) {
        m_.pauli_masks = PauliMaskArena(width_, mask_slots);
        m_.noise_channel_masks = PauliMaskArena(width_, channel_slots);
        m_.num_qubits = width_;
        m_.num_circuit_qubits = circuit_.num_qubits;
        m_.num_measurements = circuit_.num_measurements;
        m_.num_detectors = circuit_.num_detectors;
        m_.num_observables = circuit_.num_observables;
        m_.num_exp_vals = circuit_.num_exp_vals;
        for (const AstNode &node : circuit_.nodes) {
            node_ = &node;
            const size_t ops_before = m_.ops.size();
            trace_node(node);
            for (size_t k = ops_before; k < m_.ops.size(); ++k) {
                m_.source_map.push_back({node.source_line});
            }
        }
        m_.num_hidden_measurements = static_cast<uint32_t>(next_hidden_ - circuit_.num_measurements);
        m_.final_tableau = sparse_inverse(t_);
        return std::move(m_);
    }

   private:
    const Circuit &circuit_;
    uint32_t width_;                  // traced qubits
    std::vector<uint32_t> compact_;   // circuit qubit -> traced qubit; empty when they are the same
    HirModule m_;
    Tableau t_;                       // inverse of the Cliffords seen so far: image of P is t_(P)
    const AstNode *node_ = nullptr;   // node being traced, for messages
    uint32_t next_visible_ = 0;       // next visible record
    uint64_t next_hidden_ = 0;        // next record made by a reset
    uint32_t next_exp_val_ = 0;       // next expectation-value probe

    std::string gate_name() const { return std::string(gate_info(node_->gate).name); }

    [[noreturn]] void fail(const std::string &message) const {
        throw std::runtime_error(message + " (line " + std::to_string(node_->source_line) + ")");
    }

    // The traced qubit of a target.
    uint32_t qubit(Target t) const {
        // A parsed circuit never trips this; it guards hand-built circuits against tableau overruns.
        if (t.value() >= circuit_.num_qubits) {
            fail("Qubit " + std::to_string(t.value()) + " of " + gate_name() + " is outside the circuit's " +
                 std::to_string(circuit_.num_qubits) + " qubits");
        }
        return compact_.empty() ? t.value() : compact_[t.value()];
    }

    // The circuit qubit of a traced qubit, for messages.
    uint32_t label(uint32_t traced) const {
        return m_.qubit_labels.empty() ? traced : m_.qubit_labels[traced];
    }

    std::array<uint32_t, 2> distinct_pair(size_t k) const {
        const uint32_t a = qubit(node_->targets[k]);
        const uint32_t b = qubit(node_->targets[k + 1]);
        if (a == b) {
            fail("Duplicate qubit in two-qubit gate " + gate_name() + ": q" + std::to_string(label(a)));
        }
        return {a, b};
    }

    static std::string number_text(double v) {
        std::ostringstream out;
        out << v;
        return out.str();
    }

    // A non-finite angle would fill the state with NaN.
    void check_angle(double angle) const {
        if (!std::isfinite(angle)) {
            fail("Rotation angle of " + gate_name() + " must be finite, got " + number_text(angle));
        }
    }

    // A negative or NaN probability would make the VM's cumulative hazard table decrease, after which
    // its gap skipping never ends.
    void check_probability(double p) const {
        if (!(p >= 0.0 && p <= 1.0)) {  // NaN fails both comparisons
            fail("Probability of " + gate_name() + " must be between 0 and 1, got " + number_text(p));
        }
    }

    void check_probability_sum(const std::vector<double> &probs) const {
        double sum = 0.0;
        for (double p : probs) {
            check_probability(p);
            sum += p;
        }
        if (sum > 1.0 + kProbabilitySumSlack) {
            fail("Probabilities of " + gate_name() + " sum to more than 1: " + number_text(sum));
        }
    }

    void push(HeisenbergOp op) { m_.ops.push_back(op); }

    // Claims a slot and writes the image with its sign XOR `extra_sign`.
    uint32_t write_image(const PauliRef &image, bool extra_sign) {
        const uint64_t slot = m_.claim_empty_pauli_mask();
        PauliMaskView view = m_.pauli_masks.at(slot);
        const size_t words = std::min(view.num_words(), image.xs.num_u64_padded());
        std::copy_n(image.xs.u64, words, view.x.begin());
        std::copy_n(image.zs.u64, words, view.z.begin());
        *view.sign = static_cast<uint8_t>(static_cast<bool>(image.sign) ^ extra_sign);
        return static_cast<uint32_t>(slot);
    }

    // Signed image of the single-qubit Pauli `letter` ('X', 'Y' or 'Z') on q.
    PauliString single_image(char letter, uint32_t q) const {
        switch (letter) {
            case 'X': return PauliString(t_.xs[q]);
            case 'Z': return PauliString(t_.zs[q]);
            default: return t_.eval_y_obs(q);
        }
    }

    // Image of a product of Pauli-tagged targets on distinct qubits, with sign +.
    PauliString product_image(const std::vector<Target> &terms) const {
        PauliString gathered(terms.size());
        std::vector<size_t> qubits;
        qubits.reserve(terms.size());
        for (size_t k = 0; k < terms.size(); ++k) {
            const char p = terms[k].pauli_char();
            gathered.xs[k] = p == 'X' || p == 'Y';
            gathered.zs[k] = p == 'Z' || p == 'Y';
            qubits.push_back(qubit(terms[k]));
        }
        return t_.scatter_eval(gathered.ref(), qubits);
    }

    void check_distinct(const std::vector<Target> &terms) const {
        std::vector<uint32_t> qubits;
        qubits.reserve(terms.size());
        for (Target t : terms) {
            qubits.push_back(qubit(t));
        }
        std::sort(qubits.begin(), qubits.end());
        const auto dup = std::adjacent_find(qubits.begin(), qubits.end());
        if (dup == qubits.end()) {
            return;
        }
        // MXX, MYY and MZZ reach the trace as two-term MPP products of one Pauli letter.
        std::string name = gate_name();
        if (node_->gate == GateType::MPP && terms.size() == 2 && terms[0].pauli() == terms[1].pauli()) {
            name = std::string("M") + terms[0].pauli_char() + terms[0].pauli_char();
        }
        fail("Duplicate qubit in " + name + " product: q" + std::to_string(label(*dup)));
    }

    void emit_rotation(const PauliRef &image, double alpha) {
        const uint32_t slot = write_image(image, false);
        HeisenbergOp op;
        op.mask_idx = slot;
        op.op_type = OpType::PHASE_ROTATION;
        op.alpha = alpha;
        push(op);
        const double theta = *m_.pauli_masks.at(slot).sign ? kHalfPi * alpha : -kHalfPi * alpha;
        m_.global_weight *= std::polar(1.0, theta);
    }

    void emit_masked(OpType type, uint32_t slot, uint32_t index, uint8_t flags = 0) {
        HeisenbergOp op;
        op.mask_idx = slot;
        op.op_type = type;
        op.flags = flags;
        op.index = index;
        push(op);
    }

    void emit_unmasked(OpType type, uint32_t index, uint32_t aux = 0) {
        HeisenbergOp op;
        op.op_type = type;
        op.index = index;
        op.aux = aux;
        push(op);
    }

    void emit_readout(uint32_t record, double prob) {
        m_.readout_noise.push_back({record, prob});
        emit_unmasked(OpType::READOUT_NOISE, static_cast<uint32_t>(m_.readout_noise.size() - 1));
    }

    // One noise site; each channel is a list of (letter, qubit) factors with a probability.
    struct ChannelFactors {
        std::array<std::pair<char, uint32_t>, 2> factors;
        size_t num_factors;
        double prob;
    };
    void emit_noise_site(const std::vector<ChannelFactors> &channels) {
        NoiseSite site;
        site.channels.reserve(channels.size());
        for (const ChannelFactors &c : channels) {
            const uint64_t slot = m_.claim_noise_channel_mask();
            PauliMaskView view = m_.noise_channel_masks.at(slot);
            for (size_t f = 0; f < c.num_factors; ++f) {
                const auto [letter, q] = c.factors[f];
                if (letter == 'X' || letter == 'Y') xor_row(view, t_.xs[q]);
                if (letter == 'Z' || letter == 'Y') xor_row(view, t_.zs[q]);
            }
            site.channels.push_back({static_cast<uint32_t>(slot), c.prob});
        }
        m_.noise_sites.push_back(std::move(site));
        emit_unmasked(OpType::NOISE, static_cast<uint32_t>(m_.noise_sites.size() - 1));
    }

    static void xor_row(PauliMaskView view, const PauliRef &row) {
        const size_t words = std::min(view.num_words(), row.xs.num_u64_padded());
        for (size_t k = 0; k < words; ++k) {
            view.x[k] ^= row.xs.u64[k];
            view.z[k] ^= row.zs.u64[k];
        }
    }

    void apply_clifford(GateType g, uint32_t a, uint32_t b) {
        switch (g) {
            case GateType::H: t_.prepend_H_XZ(a); return;
            case GateType::S: t_.prepend_SQRT_Z_DAG(a); return;
            case GateType::S_DAG:
                t_.prepend_SQRT_Z_DAG(a);
                t_.prepend_Z(a);
                return;
            case GateType::X: t_.prepend_X(a); return;
            case GateType::Y: t_.prepend_Y(a); return;
            case GateType::Z: t_.prepend_Z(a); return;
            case GateType::CX: t_.prepend_ZCX(a, b); return;
            case GateType::CY: t_.prepend_ZCY(a, b); return;
            case GateType::CZ: t_.prepend_ZCZ(a, b); return;
            case GateType::SWAP: t_.prepend_SWAP(a, b); return;
            default: break;
        }
        const Tableau &inverse = *inverse_gate_tableaus()[static_cast<size_t>(g)];
        if (inverse.num_qubits == 1) {
            t_.inplace_scatter_prepend(inverse, {a});
        } else {
            t_.inplace_scatter_prepend(inverse, {a, b});
        }
    }

    void trace_node(const AstNode &node) {
        const GateType g = node.gate;
        const GateInfo &info = gate_info(g);
        const std::vector<Target> &targets = node.targets;

        if (is_feedback(node)) {
            if (g == GateType::CY) {
                throw std::runtime_error("CY classical feedback not supported");
            }
            const uint32_t record = targets[0].value();
            // Every pair is (record, qubit); the parser only makes single pairs.
            for (size_t k = 1; k < targets.size(); k += 2) {
                const uint32_t q = qubit(targets[k]);
                const uint32_t slot = write_image(g == GateType::CX ? t_.xs[q] : t_.zs[q], false);
                emit_masked(OpType::CONDITIONAL_PAULI, slot, record);
            }
            return;
        }
        if (info.is_clifford) {
            if (info.arity == GateArity::PAIR) {
                for (size_t k = 0; k + 1 < targets.size(); k += 2) {
                    const auto [a, b] = distinct_pair(k);
                    apply_clifford(g, a, b);
                }
            } else {
                for (Target t : targets) {
                    apply_clifford(g, qubit(t), 0);
                }
            }
            return;
        }

        switch (g) {
            case GateType::T:
            case GateType::T_DAG:
                for (Target t : targets) {
                    const uint32_t slot = write_image(t_.zs[qubit(t)], false);
                    emit_masked(OpType::T_GATE, slot, 0, g == GateType::T_DAG ? kOpFlagDagger : 0);
                }
                return;
            case GateType::R_X:
            case GateType::R_Y:
            case GateType::R_Z: {
                const double alpha = node.arg();
                check_angle(alpha);
                const char letter = g == GateType::R_X ? 'X' : g == GateType::R_Y ? 'Y' : 'Z';
                for (Target t : targets) {
                    emit_rotation(single_image(letter, qubit(t)).ref(), alpha);
                }
                return;
            }
            case GateType::U3: {
                const double theta = node.args.size() > 0 ? node.args[0] : 0.0;
                const double phi = node.args.size() > 1 ? node.args[1] : 0.0;
                const double lambda = node.args.size() > 2 ? node.args[2] : 0.0;
                check_angle(theta);
                check_angle(phi);
                check_angle(lambda);
                // U3 = e^(i(pi/2)(phi + lambda)) R_Z(phi) R_Y(theta) R_Z(lambda).
                for (Target t : targets) {
                    const uint32_t q = qubit(t);
                    emit_rotation(t_.zs[q], lambda);
                    emit_rotation(t_.eval_y_obs(q).ref(), theta);
                    emit_rotation(t_.zs[q], phi);
                    m_.global_weight *= std::polar(1.0, kHalfPi * (phi + lambda));
                }
                return;
            }
            case GateType::R_XX:
            case GateType::R_YY:
            case GateType::R_ZZ: {
                const double alpha = node.arg();
                check_angle(alpha);
                const uint32_t code = g == GateType::R_XX ? 1u : g == GateType::R_YY ? 2u : 3u;
                for (size_t k = 0; k + 1 < targets.size(); k += 2) {
                    const uint32_t a = qubit(targets[k]);
                    const uint32_t b = qubit(targets[k + 1]);
                    if (a == b) {
                        throw std::runtime_error("Duplicate qubit in pair rotation: q" + std::to_string(label(a)));
                    }
                    const std::vector<Target> terms = {Target{(code << Target::kPauliShift) | targets[k].value()},
                                                       Target{(code << Target::kPauliShift) | targets[k + 1].value()}};
                    emit_rotation(product_image(terms).ref(), alpha);
                }
                return;
            }
            case GateType::R_PAULI: {
                const double alpha = node.arg();
                check_angle(alpha);
                check_distinct(targets);
                emit_rotation(product_image(targets).ref(), alpha);
                return;
            }
            case GateType::M:
            case GateType::MX:
            case GateType::MY: {
                const char letter = g == GateType::M ? 'Z' : g == GateType::MX ? 'X' : 'Y';
                for (Target t : targets) {
                    const uint32_t slot = write_image(single_image(letter, qubit(t)).ref(), t.is_inverted());
                    emit_masked(OpType::MEASURE, slot, next_visible_++);
                }
                return;
            }
            case GateType::MR:
            case GateType::MRX:
            case GateType::MRY: {
                const char letter = g == GateType::MR ? 'Z' : g == GateType::MRX ? 'X' : 'Y';
                const char correction = g == GateType::MR ? 'X' : 'Z';
                for (Target t : targets) {
                    const uint32_t q = qubit(t);
                    const uint32_t record = next_visible_++;
                    emit_masked(OpType::MEASURE, write_image(single_image(letter, q).ref(), false), record);
                    emit_masked(OpType::CONDITIONAL_PAULI, write_image(single_image(correction, q).ref(), false),
                                record);
                    if (t.is_inverted()) {
                        emit_readout(record, 1.0);
                    }
                }
                return;
            }
            case GateType::R:
            case GateType::RX:
            case GateType::RY: {
                const char letter = g == GateType::R ? 'Z' : g == GateType::RX ? 'X' : 'Y';
                const char correction = g == GateType::R ? 'X' : 'Z';
                for (Target t : targets) {
                    const uint32_t q = qubit(t);
                    if (next_hidden_ >= kNoMask) {
                        fail("Too many measurement records");
                    }
                    const uint32_t record = static_cast<uint32_t>(next_hidden_++);
                    emit_masked(OpType::MEASURE, write_image(single_image(letter, q).ref(), false), record,
                                kOpFlagHidden);
                    emit_masked(OpType::CONDITIONAL_PAULI, write_image(single_image(correction, q).ref(), false),
                                record);
                }
                return;
            }
            case GateType::MPP: {
                check_distinct(targets);
                bool parity = false;
                for (Target t : targets) parity ^= t.is_inverted();
                emit_masked(OpType::MEASURE, write_image(product_image(targets).ref(), parity), next_visible_++);
                return;
            }
            case GateType::MPAD:
                for (Target t : targets) {
                    const uint64_t slot = m_.claim_empty_pauli_mask();
                    *m_.pauli_masks.at(slot).sign = static_cast<uint8_t>((t.value() != 0) ^ t.is_inverted());
                    emit_masked(OpType::MEASURE, static_cast<uint32_t>(slot), next_visible_++);
                }
                return;
            case GateType::EXP_VAL: {
                check_distinct(targets);
                bool parity = false;
                for (Target t : targets) parity ^= t.is_inverted();
                emit_masked(OpType::EXP_VAL, write_image(product_image(targets).ref(), parity), next_exp_val_++);
                return;
            }
            case GateType::X_ERROR:
            case GateType::Y_ERROR:
            case GateType::Z_ERROR: {
                const double p = node.arg();
                check_probability(p);
                const char letter = g == GateType::X_ERROR ? 'X' : g == GateType::Y_ERROR ? 'Y' : 'Z';
                for (Target t : targets) {
                    emit_noise_site({ChannelFactors{{{{letter, qubit(t)}}}, 1, p}});
                }
                return;
            }
            case GateType::DEPOLARIZE1:
            case GateType::PAULI_CHANNEL_1: {
                std::array<double, 3> probs;
                if (g == GateType::DEPOLARIZE1) {
                    const double p = node.arg();
                    check_probability(p);
                    probs.fill(p * 0.3333333333333333);
                } else {
                    if (node.args.size() < 3) {
                        throw std::runtime_error("PAULI_CHANNEL_1 requires 3 arguments: P(X), P(Y), P(Z)");
                    }
                    check_probability_sum({node.args[0], node.args[1], node.args[2]});
                    std::copy_n(node.args.begin(), 3, probs.begin());
                }
                for (Target t : targets) {
                    const uint32_t q = qubit(t);
                    std::vector<ChannelFactors> channels;
                    for (size_t k = 0; k < 3; ++k) {
                        if (g == GateType::DEPOLARIZE1 || probs[k] > 0) {
                            channels.push_back({{{{"XYZ"[k], q}}}, 1, probs[k]});
                        }
                    }
                    emit_noise_site(channels);
                }
                return;
            }
            case GateType::DEPOLARIZE2:
            case GateType::PAULI_CHANNEL_2: {
                std::array<double, 15> probs;
                if (g == GateType::DEPOLARIZE2) {
                    const double p = node.arg();
                    check_probability(p);
                    probs.fill(p * 0.06666666666666667);
                } else {
                    if (node.args.size() < 15) {
                        throw std::runtime_error("PAULI_CHANNEL_2 requires 15 arguments");
                    }
                    check_probability_sum(std::vector<double>(node.args.begin(), node.args.begin() + 15));
                    std::copy_n(node.args.begin(), 15, probs.begin());
                }
                for (size_t k = 0; k + 1 < targets.size(); k += 2) {
                    const auto [a, b] = distinct_pair(k);
                    std::vector<ChannelFactors> channels;
                    for (size_t c = 0; c < 15; ++c) {
                        if (g == GateType::PAULI_CHANNEL_2 && !(probs[c] > 0)) {
                            continue;
                        }
                        ChannelFactors channel{{}, 0, probs[c]};
                        if (kTwoQubitChannels[c][0] != 'I') channel.factors[channel.num_factors++] = {kTwoQubitChannels[c][0], a};
                        if (kTwoQubitChannels[c][1] != 'I') channel.factors[channel.num_factors++] = {kTwoQubitChannels[c][1], b};
                        channels.push_back(channel);
                    }
                    emit_noise_site(channels);
                }
                return;
            }
            case GateType::READOUT_NOISE: {
                const double p = node.arg();
                check_probability(p);
                for (Target t : targets) {
                    const uint32_t record = t.value();
                    if (record >= next_visible_) {
                        fail("READOUT_NOISE record index " + std::to_string(record) + " is not below the " +
                             std::to_string(next_visible_) + " measurement records written before it");
                    }
                    emit_readout(record, p);
                }
                return;
            }
            case GateType::DETECTOR: {
                std::vector<uint32_t> records;
                records.reserve(targets.size());
                for (Target t : targets) records.push_back(t.value());
                m_.detector_targets.push_back(std::move(records));
                emit_unmasked(OpType::DETECTOR, static_cast<uint32_t>(m_.detector_targets.size() - 1));
                return;
            }
            case GateType::OBSERVABLE_INCLUDE: {
                const double x = node.arg();
                // The observable count (index + 1) must fit 32 bits as well.
                if (!(x >= 0.0 && x <= static_cast<double>(std::numeric_limits<uint32_t>::max() - 1))) {
                    fail("OBSERVABLE_INCLUDE index must be a finite integer below 4294967295, got " + number_text(x));
                }
                std::vector<uint32_t> records;
                records.reserve(targets.size());
                for (Target t : targets) records.push_back(t.value());
                m_.observable_targets.push_back(std::move(records));
                emit_unmasked(OpType::OBSERVABLE, static_cast<uint32_t>(x),
                              static_cast<uint32_t>(m_.observable_targets.size() - 1));
                return;
            }
            case GateType::TICK: return;
            default: break;
        }
        throw std::runtime_error("Unsupported gate type in Front-End: " + std::string(info.name));
    }
};

}  // namespace

HirModule trace(const Circuit &circuit) {
    if (circuit.num_qubits > kMaxTraceQubits) {
        throw std::runtime_error("Circuit exceeds 65536-qubit VM axis limit: " + std::to_string(circuit.num_qubits) +
                                 " qubits");
    }
    const auto [mask_slots, channel_slots] = pre_trace_counts(circuit);
    // Slot numbers are stored in 32 bits, with all ones reserved for kNoMask.
    if (mask_slots >= kNoMask || channel_slots >= kNoMask) {
        throw std::runtime_error("Circuit needs more than 4294967294 Pauli mask slots");
    }
    std::vector<uint32_t> labels = touched_qubits(circuit);
    const uint32_t width = labels.empty() ? circuit.num_qubits : static_cast<uint32_t>(labels.size());
    // The running tableau, its inverse and the inverse's scratch copy exist at once.
    check_allocation(saturating_mul(tableau_bytes(width), 3),
                     "the Clifford tableaus of " + std::to_string(width) + " qubits");
    Tracer tracer(circuit, std::move(labels));
    return tracer.run(mask_slots, channel_slots);
}

}  // namespace quarvo
