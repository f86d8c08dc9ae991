#pragma once

// The random-circuit generator of the native tests: flat circuit text over the gate families.

#include <algorithm>
#include <iterator>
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
    // Rotation angles from a short list of multiples of 1/8 and a few others, so that rotations on one
    // Pauli sum to T and Clifford angles (and cancel) instead of taking arbitrary values.
    bool fusing_angles = false;
    // Each operation is written twice with probability 1 / repeat_one_in (0: never), so that equal
    // Pauli masks meet.
    uint32_t repeat_one_in = 0;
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
            op_.str("");
            const int records_before = records_;
            write_op();
            out_ << op_.str() << "\n";
            if (o_.repeat_one_in != 0 && rng_() % o_.repeat_one_in == 0) {
                out_ << op_.str() << "\n";
                records_ += records_ - records_before;
            }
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
    std::ostringstream op_;  // the operation being written (one or more lines)
    int records_ = 0;

    uint32_t pick(size_t n) { return static_cast<uint32_t>(rng_() % n); }
    uint32_t qubit() { return pick(o_.num_qubits); }
    std::string angle() {
        static const double kFusingAngles[] = {0.25, -0.25, 0.5, 1.5, 0.125, 0.375, 0.1, 0.15, 1.75, 2.5, -0.75, 0.3};
        std::ostringstream s;
        if (o_.fusing_angles) {
            s << kFusingAngles[pick(std::size(kFusingAngles))];
            return s.str();
        }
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
            case CLIFFORD_1: op_ << clifford_1_[pick(clifford_1_.size())] << " " << qubit(); break;
            case CLIFFORD_2: op_ << clifford_2_[pick(clifford_2_.size())] << " " << pair(); break;
            case T: op_ << (rng_() & 1 ? "T " : "T_DAG ") << qubit(); break;
            case ROTATION_1: op_ << "R_" << "XYZ"[pick(3)] << "(" << angle() << ") " << qubit(); break;
            case U3: op_ << "U3(" << angle() << ", " << angle() << ", " << angle() << ") " << qubit(); break;
            case ROTATION_2: {
                const char axis = "XYZ"[pick(3)];
                op_ << "R_" << axis << axis << "(" << angle() << ") " << pair();
                break;
            }
            case PAULI_ROTATION: op_ << "R_PAULI(" << angle() << ") " << product(false); break;
            case SPP: op_ << (rng_() & 1 ? "SPP " : "SPP_DAG ") << product(true); break;
            case MEASURE: {
                static const char *measurements[] = {"M", "MX", "MY", "MR", "MRX", "MRY"};
                op_ << measurements[pick(6)] << (rng_() & 1 ? " !" : " ") << qubit();
                ++records_;
                break;
            }
            case MPP: op_ << "MPP " << product(false); ++records_; break;
            case RESET: op_ << "R" << std::string(pick(3) ? 1 : 0, "XY"[pick(2)]) << " " << qubit(); break;
            case FEEDBACK:
                if (records_ == 0) {
                    op_ << "M " << qubit();
                    ++records_;
                } else {
                    op_ << (rng_() & 1 ? "CX" : "CZ") << " rec[-" << 1 + pick(records_) << "] " << qubit();
                    op_ << "\nDETECTOR rec[-" << 1 + pick(records_) << "]";
                }
                break;
            case NOISE: {
                static const char *noise[] = {"X_ERROR(0.1)", "DEPOLARIZE1(0.2)", "Z_ERROR(0.05)",
                                              "PAULI_CHANNEL_1(0.1, 0, 0.2)"};
                op_ << noise[pick(4)] << " " << qubit() << "\nDEPOLARIZE2(0.1) " << pair();
                break;
            }
            case EXP_VAL: op_ << "EXP_VAL " << product(false); break;
            case NUM_KINDS: break;
        }
    }
};

// Flat circuit text: Clifford gates of every kind in the gate table, T gates, rotations, U3, pair and
// product rotations, SPP; with `mixed`, every non-unitary family as well.
inline std::string random_circuit_text(std::mt19937_64 &rng, const RandomCircuitOptions &options) {
    return RandomCircuitWriter(rng, options).text();
}

// Unitary circuits whose T gates and rotations meet on equal masks in several ways, for the HIR passes
// that cancel, fuse and reorder them: hand-picked cases, then random ones on 1 to 4 qubits with repeated
// operations and fusing angles.
inline std::vector<std::string> fusion_test_circuits() {
    std::vector<std::string> out = {
        "T 0\nCZ 0 1\nT_DAG 0",                       // a pair across a commuting Clifford
        "T 0\nCX 1 0\nCX 1 0\nT 0",                   // equal masks after a Clifford round trip
        "H 0\nT 0\nS 1\nH 0\nH 0\nT 0\nH 1\nT 1",     // T.T on X_0 with a later T conjugated by S
        "R_X(0.1) 0\nCX 0 1\nR_X(0.4) 0\nT 1\nH 1",   // rotations summing to 0.5 across CX's commuting side
        "R_Z(0.3) 0\nR_Z(0.45) 0\nH 0\nR_Z(0.2) 0",   // 0.75: S then a T
        "X 0\nR_Z(0.3) 0\nR_Z(1.45) 0\nT 0\nT 0",     // sign-flipped rotations, then T.T
        "R_PAULI(0.5) X0*Y1\nT 1\nH 1\nT 1\nR_PAULI(1.5) X0*Y1",
        "T 0\nT 0\nR_Z(0.3) 0\nH 0\nR_X(0.2) 0\nT 1\nCX 0 1\nT 1\nT 1",
        "R_ZZ(0.25) 0 1\nR_ZZ(0.25) 0 1\nR_X(0.3) 0\nR_YY(-0.125) 1 2\nR_YY(0.125) 1 2",
    };
    std::mt19937_64 rng(2024);
    for (int c = 0; c < 150; ++c) {
        RandomCircuitOptions options;
        options.num_qubits = 1 + static_cast<uint32_t>(rng() % 4);
        options.num_ops = 4 + static_cast<int>(rng() % 20);
        options.fusing_angles = true;
        options.repeat_one_in = 3;
        out.push_back(random_circuit_text(rng, options));
    }
    return out;
}

}  // namespace quarvo::test_support
