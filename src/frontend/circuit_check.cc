/*
 * Checks a parsed or decoded Circuit by replaying its nodes in order. CircuitChecker keeps running
 * counts of measurement records, detectors, expectation values, observables and the widest qubit,
 * and checks each node's gate family, arguments, targets and place in an error chain against them.
 * Afterwards the totals are compared with the circuit's stated counters. The first failure stops
 * the walk and is reported with its node index and source line. continues_error_chain decides
 * which nodes leave an open E chain open.
 */
#include "frontend/circuit_check.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quarvo {

namespace {

// One more than the largest value a target's value bits can hold; num_qubits may equal it but not
// exceed it.
constexpr uint64_t kMaxQubits = uint64_t{Target::kValueMask} + 1;

// Walks the nodes in order with the counts so far; each check returns the problem's message or "".
class CircuitChecker {
   public:
    explicit CircuitChecker(const Circuit &c) : c_(c) {}

    std::optional<CircuitProblem> run() {
        for (size_t k = 0; k < c_.nodes.size(); ++k) {
            const std::string message = check_node(c_.nodes[k]);
            if (!message.empty()) {
                return CircuitProblem{k, c_.nodes[k].source_line, message};
            }
        }
        const std::string message = check_counters();
        if (!message.empty()) {
            return CircuitProblem{c_.nodes.size(), 0, message};
        }
        return std::nullopt;
    }

   private:
    const Circuit &c_;
    uint64_t measurements_ = 0;
    uint64_t detectors_ = 0;
    uint64_t exp_vals_ = 0;
    uint64_t observables_ = 0;
    uint64_t qubits_ = 0;  // 1 + widest qubit target
    // True while every node since the last correlated-error node has been one
    // continues_error_chain lets through; only then is ELSE_CORRELATED_ERROR accepted.
    bool chain_open_ = false;

    // The checks stop at the first message, and count runs last and only on success, so a node's
    // own records are not yet visible to its record targets.
    std::string check_node(const AstNode &node) {
        if (static_cast<size_t>(node.gate) >= kNumGateTypes) {
            return "unknown gate type " + std::to_string(static_cast<size_t>(node.gate));
        }
        const GateInfo &info = gate_info(node.gate);
        const std::string name(info.name);
        switch (info.family) {
            case GateFamily::PAIR_MEASURE:  // rewritten as MPP
            case GateFamily::IDENTITY:      // dropped
            case GateFamily::UNKNOWN: return name + " is never a node of a parsed circuit";
            default: break;
        }
        std::string problem = argument_problem(info, node.args);
        if (problem.empty()) {
            problem = check_targets(node, info);
        }
        if (problem.empty()) {
            problem = check_chain(node);
        }
        if (problem.empty()) {
            count(node, info);
        }
        return problem;
    }

    std::string check_qubit(Target t, const std::string &name) {
        // Bounds against the stated num_qubits, while qubits_ collects the widest target for
        // check_counters.
        if (t.value() >= c_.num_qubits) {
            return "qubit " + std::to_string(t.value()) + " of " + name + " is outside the circuit's " +
                   std::to_string(c_.num_qubits) + " qubits";
        }
        qubits_ = std::max<uint64_t>(qubits_, t.value() + 1);
        return {};
    }

    std::string check_plain_qubit(Target t, const std::string &name) {
        if (t.is_rec() || t.has_pauli()) {
            return name + " takes qubit targets, got " + target_text(t);
        }
        return check_qubit(t, name);
    }

    std::string check_record(Target t, const std::string &name) const {
        // Records are numbered from 0 in write order: with 5 written so far, rec[4] passes and
        // rec[5] fails.
        if (t.value() >= measurements_) {
            return "record " + std::to_string(t.value()) + " of " + name + " is not among the " +
                   std::to_string(measurements_) + " records written before it";
        }
        return {};
    }

    // Pauli terms; `distinct` when no qubit may repeat.
    std::string check_pauli_terms(const std::vector<Target> &targets, const std::string &name, bool distinct) {
        std::vector<uint32_t> qubits;
        for (Target t : targets) {
            if (t.is_rec() || !t.has_pauli()) {
                return name + " takes Pauli targets, got " + target_text(t);
            }
            if (std::string p = check_qubit(t, name); !p.empty()) {
                return p;
            }
            qubits.push_back(t.value());
        }
        if (distinct) {
            // Sorting puts equal qubits side by side: X3 Z5 Y3 sorts to 3, 3, 5, and adjacent_find
            // reports the repeat whatever the Pauli letters.
            std::sort(qubits.begin(), qubits.end());
            if (std::adjacent_find(qubits.begin(), qubits.end()) != qubits.end()) {
                return "Duplicate qubit in " + name + " product";
            }
        }
        return {};
    }

    std::string check_pairs(const AstNode &node, const GateInfo &info, const std::string &name) {
        const std::vector<Target> &ts = node.targets;
        if (ts.empty() || ts.size() % 2 != 0) {
            return "Gate " + name + " requires pairs of targets";
        }
        for (size_t k = 0; k < ts.size(); k += 2) {
            // Only a gate whose info accepts a record control may take a record as the first
            // target of a pair; the second must always be a plain qubit.
            if (info.accepts_record_control && ts[k].is_rec() && !ts[k].has_pauli()) {
                if (std::string p = check_record(ts[k], name); !p.empty()) return p;
            } else if (std::string p = check_plain_qubit(ts[k], name); !p.empty()) {
                return p;
            }
            if (std::string p = check_plain_qubit(ts[k + 1], name); !p.empty()) return p;
            // A record control's value is a record index, not a qubit, so it is not compared with
            // the target qubit.
            if (!ts[k].is_rec() && ts[k].value() == ts[k + 1].value()) {
                return "Gate " + name + " was applied to a target pair with the same qubit twice: " +
                       std::to_string(ts[k].value());
            }
        }
        return {};
    }

    std::string check_targets(const AstNode &node, const GateInfo &info) {
        const std::string name(info.name);
        const std::vector<Target> &ts = node.targets;
        switch (info.family) {
            case GateFamily::CLIFFORD_2:
            case GateFamily::ROTATION_2:
            case GateFamily::DEPOLARIZE2:
            case GateFamily::PAULI_CHANNEL_2: return check_pairs(node, info, name);
            case GateFamily::PAULI_PRODUCT_CLIFFORD:
            case GateFamily::PAULI_ROTATION:
            case GateFamily::PRODUCT_MEASURE:
            case GateFamily::EXP_VAL:
                if (ts.empty()) return name + " requires a Pauli product";
                return check_pauli_terms(ts, name, true);
            // distinct is false here, so E may name a qubit twice, while the product gates and the
            // observable's Pauli terms may not.
            case GateFamily::CORRELATED_ERROR: return check_pauli_terms(ts, name, false);
            case GateFamily::PAD:
                if (ts.empty()) return "Gate " + name + " requires targets";
                for (Target t : ts) {
                    if (t.is_rec() || t.has_pauli() || t.value() > 1) return "MPAD targets must be 0 or 1";
                }
                return {};
            case GateFamily::READOUT_NOISE:
            case GateFamily::DETECTOR:
                // DETECTOR may have no targets, while the readout-noise family needs at least one;
                // both refuse Pauli targets and values not below the records written so far.
                if (info.family == GateFamily::READOUT_NOISE && ts.empty()) return "Gate " + name + " requires targets";
                for (Target t : ts) {
                    if (t.has_pauli()) return name + " takes record targets, got " + target_text(t);
                    if (std::string p = check_record(t, name); !p.empty()) return p;
                }
                return {};
            case GateFamily::OBSERVABLE: {
                std::vector<Target> paulis;
                for (Target t : ts) {
                    // Record targets are checked as records; every other target goes to
                    // check_pauli_terms, which refuses non-Pauli qubits and repeated qubits.
                    if (t.is_rec() && !t.has_pauli()) {
                        if (std::string p = check_record(t, name); !p.empty()) return p;
                    } else {
                        paulis.push_back(t);
                    }
                }
                return check_pauli_terms(paulis, name, true);
            }
            case GateFamily::TICK: return ts.empty() ? std::string{} : "TICK takes no targets";
            default:
                if (ts.empty()) return "Gate " + name + " requires targets";
                for (Target t : ts) {
                    if (std::string p = check_plain_qubit(t, name); !p.empty()) return p;
                }
                return {};
        }
    }

    std::string check_chain(const AstNode &node) {
        if (node.gate == GateType::ELSE_CORRELATED_ERROR && !chain_open_) {
            return "ELSE_CORRELATED_ERROR must follow E or ELSE_CORRELATED_ERROR, with only Clifford gates "
                   "and TICKs between";
        }
        // A correlated-error node opens or keeps the chain; any other node closes it unless
        // continues_error_chain lets it pass.
        if (gate_info(node.gate).family == GateFamily::CORRELATED_ERROR) {
            chain_open_ = true;
        } else if (!continues_error_chain(node)) {
            chain_open_ = false;
        }
        return {};
    }

    void count(const AstNode &node, const GateInfo &info) {
        switch (info.family) {
            case GateFamily::MEASURE:
            case GateFamily::MEASURE_RESET:
            // MPAD writes one record per target like a measurement, so three targets add three; a
            // product measurement adds one whatever its length.
            case GateFamily::PAD: measurements_ += node.targets.size(); break;
            case GateFamily::PRODUCT_MEASURE: ++measurements_; break;
            case GateFamily::DETECTOR: ++detectors_; break;
            case GateFamily::EXP_VAL: ++exp_vals_; break;
            case GateFamily::OBSERVABLE:
                // The counter is one past the largest observable index, so a single
                // OBSERVABLE_INCLUDE with argument 4 makes 5 even with no lower indices.
                observables_ = std::max<uint64_t>(observables_, static_cast<uint64_t>(node.args[0]) + 1);
                break;
            default: break;
        }
    }

    std::string check_counters() const {
        auto mismatch = [](const char *what, uint64_t stated, uint64_t counted) {
            return std::string(what) + " counter is " + std::to_string(stated) + " but the nodes make " +
                   std::to_string(counted);
        };
        if (c_.num_measurements != measurements_) return mismatch("measurement", c_.num_measurements, measurements_);
        if (c_.num_detectors != detectors_) return mismatch("detector", c_.num_detectors, detectors_);
        if (c_.num_observables != observables_) return mismatch("observable", c_.num_observables, observables_);
        if (c_.num_exp_vals != exp_vals_) return mismatch("expectation-value", c_.num_exp_vals, exp_vals_);
        // num_qubits may exceed the widest target but not fall below it, and it may not pass what
        // a target's value bits can address.
        if (c_.num_qubits < qubits_ || c_.num_qubits > kMaxQubits) {
            return "qubit counter " + std::to_string(c_.num_qubits) + " is outside the targets' range";
        }
        return {};
    }
};

}  // namespace

// TICK always continues; any other node continues only if its gate is Clifford, and not when the
// gate has a nonzero feedback_pauli and the first target is a record.
bool continues_error_chain(const AstNode &node) {
    const GateInfo &info = gate_info(node.gate);
    if (info.family == GateFamily::TICK) {
        return true;
    }
    const bool feedback = info.feedback_pauli != 0 && !node.targets.empty() && node.targets[0].is_rec();
    return info.is_clifford && !feedback;
}

// Each call builds a fresh checker, so no counts carry over between circuits.
std::optional<CircuitProblem> find_circuit_problem(const Circuit &circuit) { return CircuitChecker(circuit).run(); }

}  // namespace quarvo
