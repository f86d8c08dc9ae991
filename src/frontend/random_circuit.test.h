#pragma once

// The random-circuit generator of the native tests: flat circuit text over the gate families.

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/gate_table.h"

namespace quarvo::test_support {

struct RandomCircuitOptions {
    uint32_t num_qubits = 3;
    int num_ops = 20;
    // Beyond the unitary gates: measurements in every basis, MPP, resets, feedback, noise and probes.
    bool mixed = false;
    bool hadamard_layer = false;  // start with H on every qubit, away from the trivial frame
};

class RandomCircuitWriter {
   public:
    RandomCircuitWriter(std::mt19937_64 &rng, const RandomCircuitOptions &options) : rng_(rng), o_(options) {
        for (const GateInfo &info : gate_table()) {
            if (info.family == GateFamily::CLIFFORD_1) clifford_1_.push_back(info.name);
            if (info.family == GateFamily::CLIFFORD_2) clifford_2_.push_back(info.name);
        }
    }

    std::string text() {
        if (o_.hadamard_layer) {
            out_ << "H";
            for (uint32_t q = 0; q < o_.num_qubits; ++q) out_ << " " << q;
            out_ << "\n";
        }
        for (int i = 0; i < o_.num_ops; ++i) {
            write_op();
            out_ << "\n";
        }
        return out_.str();
    }

   private:
    enum Kind { CLIFFORD_1, CLIFFORD_2, T, ROTATION_1, U3, ROTATION_2, PAULI_ROTATION, SPP,
                MEASURE, MPP, RESET, FEEDBACK, NOISE, EXP_VAL, NUM_KINDS };
    static constexpr int kNumUnitaryKinds = MEASURE;

    std::mt19937_64 &rng_;
    RandomCircuitOptions o_;
    std::vector<std::string_view> clifford_1_, clifford_2_;
    std::ostringstream out_;
    int records_ = 0;

    uint32_t pick(size_t n) { return static_cast<uint32_t>(rng_() % n); }
    uint32_t qubit() { return pick(o_.num_qubits); }
    std::string angle() {
        std::ostringstream s;
        s << std::uniform_real_distribution<double>(-2, 2)(rng_);
        return s.str();
    }
    std::string pair() {
        const uint32_t a = qubit();
        const uint32_t b = (a + 1 + pick(o_.num_qubits - 1)) % o_.num_qubits;
        return std::to_string(a) + " " + std::to_string(b);
    }
    // A product on distinct qubits; with `inversions`, '!' before some terms (SPP).
    std::string product(bool inversions) {
        std::vector<uint32_t> qs(o_.num_qubits);
        for (uint32_t q = 0; q < o_.num_qubits; ++q) qs[q] = q;
        std::shuffle(qs.begin(), qs.end(), rng_);
        const uint32_t len = 1 + pick(o_.num_qubits);
        std::string s;
        for (uint32_t i = 0; i < len; ++i) {
            s += i ? "*" : "";
            s += inversions && rng_() % 3 == 0 ? "!" : "";
            s += std::string(1, "XYZ"[pick(3)]) + std::to_string(qs[i]);
        }
        return s;
    }

    Kind kind() {
        for (;;) {
            const Kind k = static_cast<Kind>(pick(o_.mixed ? NUM_KINDS : kNumUnitaryKinds));
            if (o_.num_qubits < 2 && (k == CLIFFORD_2 || k == ROTATION_2 || k == NOISE)) continue;
            return k;
        }
    }

    void write_op() {
        switch (kind()) {
            case CLIFFORD_1: out_ << clifford_1_[pick(clifford_1_.size())] << " " << qubit(); break;
            case CLIFFORD_2: out_ << clifford_2_[pick(clifford_2_.size())] << " " << pair(); break;
            case T: out_ << (rng_() & 1 ? "T " : "T_DAG ") << qubit(); break;
            case ROTATION_1: out_ << "R_" << "XYZ"[pick(3)] << "(" << angle() << ") " << qubit(); break;
            case U3: out_ << "U3(" << angle() << ", " << angle() << ", " << angle() << ") " << qubit(); break;
            case ROTATION_2: {
                const char axis = "XYZ"[pick(3)];
                out_ << "R_" << axis << axis << "(" << angle() << ") " << pair();
                break;
            }
            case PAULI_ROTATION: out_ << "R_PAULI(" << angle() << ") " << product(false); break;
            case SPP: out_ << (rng_() & 1 ? "SPP " : "SPP_DAG ") << product(true); break;
            case MEASURE: {
                static const char *measurements[] = {"M", "MX", "MY", "MR", "MRX", "MRY"};
                out_ << measurements[pick(6)] << (rng_() & 1 ? " !" : " ") << qubit();
                ++records_;
                break;
            }
            case MPP: out_ << "MPP " << product(false); ++records_; break;
            case RESET: out_ << "R" << std::string(pick(3) ? 1 : 0, "XY"[pick(2)]) << " " << qubit(); break;
            case FEEDBACK:
                if (records_ == 0) {
                    out_ << "M " << qubit();
                    ++records_;
                } else {
                    out_ << (rng_() & 1 ? "CX" : "CZ") << " rec[-" << 1 + pick(records_) << "] " << qubit();
                    out_ << "\nDETECTOR rec[-" << 1 + pick(records_) << "]";
                }
                break;
            case NOISE: {
                static const char *noise[] = {"X_ERROR(0.1)", "DEPOLARIZE1(0.2)", "Z_ERROR(0.05)",
                                              "PAULI_CHANNEL_1(0.1, 0, 0.2)"};
                out_ << noise[pick(4)] << " " << qubit() << "\nDEPOLARIZE2(0.1) " << pair();
                break;
            }
            case EXP_VAL: out_ << "EXP_VAL " << product(false); break;
            case NUM_KINDS: break;
        }
    }
};

// Flat circuit text: Clifford gates of every kind in the gate table, T gates, rotations, U3, pair and
// product rotations, SPP; with `mixed`, every non-unitary family as well.
inline std::string random_circuit_text(std::mt19937_64 &rng, const RandomCircuitOptions &options) {
    return RandomCircuitWriter(rng, options).text();
}

}  // namespace quarvo::test_support
