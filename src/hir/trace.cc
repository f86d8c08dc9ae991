#include "hir/trace.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/allocation_check.h"
#include "frontend/circuit_check.h"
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

// An angle in half-turns brought into (-2, 2]: R_P(a) has period 4 in a, and fmod by 4 is exact, so a huge
// angle keeps its meaning (scaling by pi/2 first would round away every bit of it below 2^-52 a). The
// subtraction of 4 is exact too (Sterbenz).
double reduced_half_turns(double a) {
    a = std::fmod(a, 4.0);
    if (a > 2.0) {
        a -= 4.0;
    } else if (a <= -2.0) {
        a += 4.0;
    }
    return a;
}

// Pauli letters of the two-qubit channels, in channel order: first letter on a, second on b.
constexpr std::array<const char *, 15> kTwoQubitChannels = {
    "IX", "IY", "IZ", "XI", "XX", "XY", "XZ", "YI", "YX", "YY", "YZ", "ZI", "ZX", "ZY", "ZZ"};

// A CX, CY or CZ whose first target is a record: a Pauli applied when that record is 1.
bool is_feedback(const AstNode &node) {
    return gate_info(node.gate).feedback_pauli != 0 && !node.targets.empty() && node.targets[0].is_rec();
}

// Tableaus of the inverses of the one- and two-qubit Clifford gates that have no dedicated prepend below,
// indexed by GateType.
const std::array<std::optional<Tableau>, kNumGateTypes> &inverse_gate_tableaus() {
    static const std::array<std::optional<Tableau>, kNumGateTypes> table = [] {
        std::array<std::optional<Tableau>, kNumGateTypes> out;
        for (const GateInfo &info : gate_table()) {
            if (info.family == GateFamily::CLIFFORD_1 || info.family == GateFamily::CLIFFORD_2) {
                out[static_cast<size_t>(info.id)] = stim::GATE_DATA.at(info.name).inverse().tableau<64>();
            }
        }
        return out;
    }();
    return table;
}

bool has_pauli_targets(const AstNode &node) {
    return std::any_of(node.targets.begin(), node.targets.end(), [](Target t) { return t.has_pauli(); });
}

// How often a node applies its gate: per target, per target pair, or once for a product (an observable
// with Pauli targets measures their product once, without a record of its own).
uint64_t applications(const AstNode &node) {
    if (gate_info(node.gate).family == GateFamily::OBSERVABLE) {
        return has_pauli_targets(node) ? 1 : 0;
    }
    switch (gate_info(node.gate).arity) {
        case GateArity::SINGLE: return node.targets.size();
        case GateArity::PAIR: return node.targets.size() / 2;
        case GateArity::MULTI: return 1;
        case GateArity::ANNOTATION: return 0;
    }
    return 0;
}

// Mask slots the walk will claim: {pauli_masks, noise_channel_masks}. Exact upper bounds.
std::array<uint64_t, 2> pre_trace_counts(const Circuit &circuit) {
    uint64_t masks = 0;
    uint64_t channels = 0;
    for (const AstNode &node : circuit.nodes) {
        const GateInfo &info = gate_info(node.gate);
        const uint64_t k = applications(node);
        const uint64_t slots = is_feedback(node) || info.family == GateFamily::OBSERVABLE ? 1 : info.mask_slots;
        masks += k * slots;
        channels += k * info.channel_slots;
    }
    return {masks, channels};
}

// Below this width a mask is one word whatever the labels, so compaction would save nothing.
constexpr uint32_t kCompactionMinQubits = 64;

// Whether the target of the node names a qubit (rather than a record, a padding value or nothing).
bool names_qubit(GateType g, Target t) {
    switch (gate_info(g).family) {
        case GateFamily::PAD:
        case GateFamily::READOUT_NOISE:
        case GateFamily::DETECTOR:
        case GateFamily::TICK: return false;
        case GateFamily::OBSERVABLE: return t.has_pauli();
        default: return !t.is_rec();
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
        for (Target t : node.targets) {
            if (names_qubit(node.gate, t) && t.value() < circuit.num_qubits) {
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
    // The open chain of E / ELSE_CORRELATED_ERROR: its site and the probability that no member fired.
    std::optional<size_t> chain_site_;
    double chain_quiet_ = 1.0;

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

    // The gate record's argument rule, as the parser checks it: a non-finite angle would fill the state
    // with NaN, and a negative or NaN probability would make the VM's cumulative hazard table decrease,
    // after which its gap skipping never ends.
    void check_arguments(const AstNode &node) const {
        const std::string problem = argument_problem(gate_info(node.gate), node.args);
        if (!problem.empty()) {
            fail(problem);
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
        m_.readout_noise.push_back({record, prob, node_->source_line, node_->gate});
        emit_unmasked(OpType::READOUT_NOISE, static_cast<uint32_t>(m_.readout_noise.size() - 1));
    }

    // One noise site; each channel is a list of (letter, qubit) factors with a probability.
    struct ChannelFactors {
        std::array<std::pair<char, uint32_t>, 2> factors;
        size_t num_factors;
        double prob;
    };
    void emit_noise_site(const std::vector<ChannelFactors> &channels, std::vector<uint32_t> targets) {
        NoiseSite site;
        site.channels.reserve(channels.size());
        site.origin = {node_->source_line, node_->gate, std::move(targets), {}};
        for (const ChannelFactors &c : channels) {
            std::string pauli;
            for (size_t f = 0; f < c.num_factors; ++f) {
                append_factor(pauli, c.factors[f].first, label(c.factors[f].second));
            }
            site.origin.paulis.push_back(std::move(pauli));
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

    // "X0 Z3": factors on circuit qubits, space-separated.
    static void append_factor(std::string &pauli, char letter, uint32_t circuit_qubit) {
        if (!pauli.empty()) {
            pauli += ' ';
        }
        pauli += letter;
        pauli += std::to_string(circuit_qubit);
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

    // One handler per gate family; each reads what differs between the family's gates from the record.
    void trace_node(const AstNode &node) {
        const GateInfo &info = gate_info(node.gate);
        check_arguments(node);
        if (info.family != GateFamily::CORRELATED_ERROR && !continues_error_chain(node)) {
            chain_site_.reset();
        }
        switch (info.family) {
            case GateFamily::CLIFFORD_1: return do_clifford_1(node);
            case GateFamily::CLIFFORD_2: return is_feedback(node) ? do_feedback(node) : do_clifford_2(node);
            case GateFamily::PAULI_PRODUCT_CLIFFORD: return do_pauli_product_clifford(node);
            case GateFamily::T_GATE: return do_t_gate(node);
            case GateFamily::ROTATION_1: return do_rotation_1(node, info.pauli);
            case GateFamily::U3: return do_u3(node);
            case GateFamily::ROTATION_2: return do_rotation_2(node, info.pauli);
            case GateFamily::PAULI_ROTATION: return do_pauli_rotation(node);
            case GateFamily::MEASURE: return do_measure(node, info.pauli);
            case GateFamily::MEASURE_RESET: return do_measure_reset(node, info.pauli);
            case GateFamily::RESET: return do_reset(node, info.pauli);
            case GateFamily::PRODUCT_MEASURE: return do_product_measure(node);
            case GateFamily::PAD: return do_pad(node);
            case GateFamily::EXP_VAL: return do_exp_val(node);
            case GateFamily::PAULI_ERROR: return do_pauli_error(node, info.pauli);
            case GateFamily::DEPOLARIZE1: return do_depolarize1(node);
            case GateFamily::PAULI_CHANNEL_1: return do_pauli_channel_1(node);
            case GateFamily::DEPOLARIZE2: return do_depolarize2(node);
            case GateFamily::PAULI_CHANNEL_2: return do_pauli_channel_2(node);
            case GateFamily::CORRELATED_ERROR: return do_correlated_error(node);
            case GateFamily::READOUT_NOISE: return do_readout_noise(node);
            case GateFamily::DETECTOR: return do_detector(node);
            case GateFamily::OBSERVABLE: return do_observable(node);
            case GateFamily::TICK: return;
            case GateFamily::PAIR_MEASURE:  // rewritten as MPP by the parser
            case GateFamily::IDENTITY:      // dropped by the parser
            case GateFamily::UNKNOWN: break;
        }
        throw std::runtime_error("Unsupported gate type in Front-End: " + std::string(info.name));
    }

    // ---- Cliffords: update the tableau only ----

    void do_clifford_1(const AstNode &node) {
        for (Target t : node.targets) {
            apply_clifford(node.gate, qubit(t), 0);
        }
    }

    void do_clifford_2(const AstNode &node) {
        for (size_t k = 0; k + 1 < node.targets.size(); k += 2) {
            const auto [a, b] = distinct_pair(k);
            apply_clifford(node.gate, a, b);
        }
    }

    // exp(-/+ i (pi/4) P) for the signed product P (inverted terms negate it), as a basis change onto
    // the product's last qubit, S or S_DAG there, and the basis change undone.
    void do_pauli_product_clifford(const AstNode &node) {
        const std::vector<Target> &terms = node.targets;
        check_distinct(terms);
        for (Target t : terms) {
            if (!t.has_pauli()) {  // the parser only makes Pauli-tagged products
                fail(gate_name() + " needs Pauli-product targets");
            }
        }
        if (terms.empty()) {
            return;
        }
        bool negative = node.gate == GateType::SPP_DAG;
        for (Target t : terms) negative ^= t.is_inverted();
        auto to_z_basis = [&](Target t) {
            if (t.pauli_char() == 'X') apply_clifford(GateType::H, qubit(t), 0);
            if (t.pauli_char() == 'Y') apply_clifford(GateType::H_YZ, qubit(t), 0);
        };
        const uint32_t last = qubit(terms.back());
        for (Target t : terms) to_z_basis(t);
        for (size_t k = 0; k + 1 < terms.size(); ++k) apply_clifford(GateType::CX, qubit(terms[k]), last);
        apply_clifford(negative ? GateType::S_DAG : GateType::S, last, 0);
        for (size_t k = terms.size() - 1; k-- > 0;) apply_clifford(GateType::CX, qubit(terms[k]), last);
        for (Target t : terms) to_z_basis(t);  // H and H_YZ are their own inverses
    }

    // (record, qubit) pairs: the gate's Pauli on the qubit when the record is 1; the tableau is unchanged.
    void do_feedback(const AstNode &node) {
        const char pauli = gate_info(node.gate).feedback_pauli;
        if (pauli == 'Y') {
            throw std::runtime_error("CY classical feedback not supported");
        }
        const uint32_t record = node.targets[0].value();
        // Every pair is (record, qubit); the parser only makes single pairs.
        for (size_t k = 1; k < node.targets.size(); k += 2) {
            const uint32_t q = qubit(node.targets[k]);
            const uint32_t slot = write_image(pauli == 'X' ? t_.xs[q] : t_.zs[q], false);
            emit_masked(OpType::CONDITIONAL_PAULI, slot, record);
        }
    }

    // ---- Non-Clifford unitaries ----

    void do_t_gate(const AstNode &node) {
        const uint8_t flags = node.gate == GateType::T_DAG ? kOpFlagDagger : 0;
        for (Target t : node.targets) {
            const uint32_t slot = write_image(t_.zs[qubit(t)], false);
            emit_masked(OpType::T_GATE, slot, 0, flags);
        }
    }

    void do_rotation_1(const AstNode &node, char axis) {
        const double alpha = reduced_half_turns(node.arg());
        for (Target t : node.targets) {
            emit_rotation(single_image(axis, qubit(t)).ref(), alpha);
        }
    }

    // U3 = e^(i(pi/2)(phi + lambda)) R_Z(phi) R_Y(theta) R_Z(lambda).
    void do_u3(const AstNode &node) {
        const double theta = reduced_half_turns(node.args[0]);
        const double phi = reduced_half_turns(node.args[1]);
        const double lambda = reduced_half_turns(node.args[2]);
        for (Target t : node.targets) {
            const uint32_t q = qubit(t);
            emit_rotation(t_.zs[q], lambda);
            emit_rotation(t_.eval_y_obs(q).ref(), theta);
            emit_rotation(t_.zs[q], phi);
            m_.global_weight *= std::polar(1.0, kHalfPi * (phi + lambda));
        }
    }

    void do_rotation_2(const AstNode &node, char axis) {
        const double alpha = reduced_half_turns(node.arg());
        const uint32_t code = static_cast<uint32_t>(axis - 'X' + 1);
        for (size_t k = 0; k + 1 < node.targets.size(); k += 2) {
            const uint32_t a = qubit(node.targets[k]);
            const uint32_t b = qubit(node.targets[k + 1]);
            if (a == b) {
                throw std::runtime_error("Duplicate qubit in pair rotation: q" + std::to_string(label(a)));
            }
            // Circuit qubits: product_image maps them to traced qubits.
            const std::vector<Target> terms = {Target{(code << Target::kPauliShift) | node.targets[k].value()},
                                               Target{(code << Target::kPauliShift) | node.targets[k + 1].value()}};
            emit_rotation(product_image(terms).ref(), alpha);
        }
    }

    void do_pauli_rotation(const AstNode &node) {
        const double alpha = reduced_half_turns(node.arg());
        check_distinct(node.targets);
        emit_rotation(product_image(node.targets).ref(), alpha);
    }

    // ---- Measurements and resets ----

    void do_measure(const AstNode &node, char basis) {
        for (Target t : node.targets) {
            const uint32_t slot = write_image(single_image(basis, qubit(t)).ref(), t.is_inverted());
            emit_masked(OpType::MEASURE, slot, next_visible_++);
        }
    }

    // The correction after a collapse flips the outcome of `basis`: X for Z, Z for X and Y.
    static char correction_of(char basis) { return basis == 'Z' ? 'X' : 'Z'; }

    void do_measure_reset(const AstNode &node, char basis) {
        for (Target t : node.targets) {
            const uint32_t q = qubit(t);
            const uint32_t record = next_visible_++;
            emit_masked(OpType::MEASURE, write_image(single_image(basis, q).ref(), false), record);
            emit_masked(OpType::CONDITIONAL_PAULI, write_image(single_image(correction_of(basis), q).ref(), false),
                        record);
            if (t.is_inverted()) {
                emit_readout(record, 1.0);
            }
        }
    }

    void do_reset(const AstNode &node, char basis) {
        for (Target t : node.targets) {
            const uint32_t q = qubit(t);
            if (next_hidden_ >= kNoMask) {
                fail("Too many measurement records");
            }
            const uint32_t record = static_cast<uint32_t>(next_hidden_++);
            emit_masked(OpType::MEASURE, write_image(single_image(basis, q).ref(), false), record, kOpFlagHidden);
            emit_masked(OpType::CONDITIONAL_PAULI, write_image(single_image(correction_of(basis), q).ref(), false),
                        record);
        }
    }

    static bool inversion_parity(const std::vector<Target> &targets) {
        bool parity = false;
        for (Target t : targets) parity ^= t.is_inverted();
        return parity;
    }

    void do_product_measure(const AstNode &node) {
        check_distinct(node.targets);
        const uint32_t slot = write_image(product_image(node.targets).ref(), inversion_parity(node.targets));
        emit_masked(OpType::MEASURE, slot, next_visible_++);
    }

    void do_pad(const AstNode &node) {
        for (Target t : node.targets) {
            const uint64_t slot = m_.claim_empty_pauli_mask();
            *m_.pauli_masks.at(slot).sign = static_cast<uint8_t>((t.value() != 0) ^ t.is_inverted());
            emit_masked(OpType::MEASURE, static_cast<uint32_t>(slot), next_visible_++);
        }
    }

    void do_exp_val(const AstNode &node) {
        check_distinct(node.targets);
        const uint32_t slot = write_image(product_image(node.targets).ref(), inversion_parity(node.targets));
        emit_masked(OpType::EXP_VAL, slot, next_exp_val_++);
    }

    // ---- Noise ----

    void do_pauli_error(const AstNode &node, char pauli) {
        const double p = node.arg();
        for (Target t : node.targets) {
            emit_noise_site({ChannelFactors{{{{pauli, qubit(t)}}}, 1, p}}, {t.value()});
        }
    }

    // One site per target with the X, Y, Z channels; `keep_zero` keeps channels of probability 0.
    void emit_single_qubit_sites(const AstNode &node, const std::array<double, 3> &probs, bool keep_zero) {
        for (Target t : node.targets) {
            const uint32_t q = qubit(t);
            std::vector<ChannelFactors> channels;
            for (size_t k = 0; k < 3; ++k) {
                if (keep_zero || probs[k] > 0) {
                    channels.push_back({{{{"XYZ"[k], q}}}, 1, probs[k]});
                }
            }
            emit_noise_site(channels, {t.value()});
        }
    }

    void do_depolarize1(const AstNode &node) {
        const double p = node.arg();
        std::array<double, 3> probs;
        probs.fill(p * 0.3333333333333333);
        emit_single_qubit_sites(node, probs, true);
    }

    void do_pauli_channel_1(const AstNode &node) {
        std::array<double, 3> probs;
        std::copy_n(node.args.begin(), 3, probs.begin());
        emit_single_qubit_sites(node, probs, false);
    }

    // One site per pair with the 15 two-qubit channels in kTwoQubitChannels order.
    void emit_two_qubit_sites(const AstNode &node, const std::array<double, 15> &probs, bool keep_zero) {
        for (size_t k = 0; k + 1 < node.targets.size(); k += 2) {
            const auto [a, b] = distinct_pair(k);
            std::vector<ChannelFactors> channels;
            for (size_t c = 0; c < 15; ++c) {
                if (!keep_zero && !(probs[c] > 0)) {
                    continue;
                }
                ChannelFactors channel{{}, 0, probs[c]};
                if (kTwoQubitChannels[c][0] != 'I') channel.factors[channel.num_factors++] = {kTwoQubitChannels[c][0], a};
                if (kTwoQubitChannels[c][1] != 'I') channel.factors[channel.num_factors++] = {kTwoQubitChannels[c][1], b};
                channels.push_back(channel);
            }
            emit_noise_site(channels, {label(a), label(b)});
        }
    }

    void do_depolarize2(const AstNode &node) {
        const double p = node.arg();
        std::array<double, 15> probs;
        probs.fill(p * 0.06666666666666667);
        emit_two_qubit_sites(node, probs, true);
    }

    void do_pauli_channel_2(const AstNode &node) {
        std::array<double, 15> probs;
        std::copy_n(node.args.begin(), 15, probs.begin());
        emit_two_qubit_sites(node, probs, false);
    }

    // E(p) P starts a chain: one site whose first channel is the product P. Each ELSE_CORRELATED_ERROR(q) Q
    // of the chain adds Q with q times the probability that no earlier member fired, so the outcomes stay
    // exclusive (the parser allows only Cliffords, which add no operation, between members).
    void do_correlated_error(const AstNode &node) {
        const double p = node.arg();
        const bool extends = node.gate == GateType::ELSE_CORRELATED_ERROR;
        if (extends && !chain_site_.has_value()) {
            fail("ELSE_CORRELATED_ERROR must follow E or ELSE_CORRELATED_ERROR, with only Clifford gates and "
                 "TICKs between");
        }
        const uint64_t slot = m_.claim_noise_channel_mask();
        PauliMaskView view = m_.noise_channel_masks.at(slot);
        std::string pauli;
        for (Target t : node.targets) {
            const uint32_t q = qubit(t);
            const char letter = t.pauli_char();
            if (letter == 'X' || letter == 'Y') xor_row(view, t_.xs[q]);
            if (letter == 'Z' || letter == 'Y') xor_row(view, t_.zs[q]);
            append_factor(pauli, letter, t.value());
        }
        if (!extends) {
            m_.noise_sites.push_back(NoiseSite{});
            m_.noise_sites.back().origin.line = node.source_line;
            m_.noise_sites.back().origin.gate = node.gate;
            emit_unmasked(OpType::NOISE, static_cast<uint32_t>(m_.noise_sites.size() - 1));
            chain_site_ = m_.noise_sites.size() - 1;
            chain_quiet_ = 1.0;
        }
        NoiseSite &site = m_.noise_sites[*chain_site_];
        site.channels.push_back({static_cast<uint32_t>(slot), chain_quiet_ * p});
        site.origin.paulis.push_back(std::move(pauli));
        for (Target t : node.targets) {
            if (std::find(site.origin.targets.begin(), site.origin.targets.end(), t.value()) ==
                site.origin.targets.end()) {
                site.origin.targets.push_back(t.value());
            }
        }
        chain_quiet_ *= 1.0 - p;
    }

    void do_readout_noise(const AstNode &node) {
        const double p = node.arg();
        for (Target t : node.targets) {
            const uint32_t record = t.value();
            if (record >= next_visible_) {
                fail("READOUT_NOISE record index " + std::to_string(record) + " is not below the " +
                     std::to_string(next_visible_) + " measurement records written before it");
            }
            emit_readout(record, p);
        }
    }

    // ---- Annotations ----

    static std::vector<uint32_t> record_indices(const std::vector<Target> &targets) {
        std::vector<uint32_t> records;
        records.reserve(targets.size());
        for (Target t : targets) records.push_back(t.value());
        return records;
    }

    void do_detector(const AstNode &node) {
        m_.detector_targets.push_back(record_indices(node.targets));
        emit_unmasked(OpType::DETECTOR, static_cast<uint32_t>(m_.detector_targets.size() - 1));
    }

    // Pauli targets: the observable includes their product's value here, read by a hidden measurement
    // (which leaves the state alone when the product is deterministic, as an observable's must be).
    void do_observable(const AstNode &node) {
        const double x = node.args.at(0);  // the argument check made it an integer below 2^32 - 1
        std::vector<uint32_t> records;
        std::vector<Target> terms;
        for (Target t : node.targets) {
            if (t.has_pauli()) {
                terms.push_back(t);
            } else {
                records.push_back(t.value());
            }
        }
        if (!terms.empty()) {
            check_distinct(terms);
            if (next_hidden_ >= kNoMask) {
                fail("Too many measurement records");
            }
            const uint32_t record = static_cast<uint32_t>(next_hidden_++);
            const uint32_t slot = write_image(product_image(terms).ref(), inversion_parity(terms));
            emit_masked(OpType::MEASURE, slot, record, kOpFlagHidden);
            records.push_back(record);
        }
        m_.observable_targets.push_back(std::move(records));
        emit_unmasked(OpType::OBSERVABLE, static_cast<uint32_t>(x),
                      static_cast<uint32_t>(m_.observable_targets.size() - 1));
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
