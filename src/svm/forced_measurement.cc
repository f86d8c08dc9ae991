#include "svm/forced_measurement.h"

#include <math.h>
#include <omp.h>
#include <stdint.h>
#include <string.h>

#include "svm/state.h"
#include "svm/parallel_for.h"

namespace quarvo {

namespace {

#include "svm/kernel_support.inc"
#include "svm/measure_kernels.inc"

MeasTarget target_of(SchrodingerState &state) {
    return {state.frame_x.data(), state.frame_z.data(), reinterpret_cast<double *>(&state.gamma),
            reinterpret_cast<Amp *>(state.amplitudes), &state.active_k, state.meas_record.data()};
}

bool fail(SchrodingerState &state) {
    state.forced_possible = false;
    return false;
}

// The prescribed physical outcome: the record bit with the sign flag undone.
bool forced_outcome(const SchrodingerState &state, uint32_t classical_idx, bool invert) {
    return (state.forced_outcomes[classical_idx] != 0) != invert;
}

// Branch of an active measurement whose outcome is fixed: `needed` is the branch the outcome implies.
// Dust-clamped branches count exactly as in the drawn measurements; a clamped branch that the outcome
// needs makes it impossible (-1). Undecided branches add ln(W_b / T) to log_prob.
int forced_branch(SchrodingerState &state, const double *w, int needed) {
    const int decided = dust_branch(w[0], w[1], &state.dust_clamps);
    if (decided >= 0) {
        return decided == needed ? decided : -1;
    }
    state.log_prob += log(w[needed] / (w[0] + w[1]));
    return needed;
}

}  // namespace

bool exec_meas_dormant_static_identity_forced(SchrodingerState &state, uint32_t classical_idx, bool invert) {
    const uint8_t m = state.forced_outcomes[classical_idx] != 0;
    if (m != static_cast<uint8_t>(invert)) {
        return fail(state);
    }
    state.meas_record[classical_idx] = m;
    return true;
}

bool exec_meas_dormant_static_forced(SchrodingerState &state, uint16_t axis, uint32_t classical_idx, bool invert) {
    const bool r = forced_outcome(state, classical_idx, invert);
    if (frame_bit(state.frame_x.data(), axis) != r) {
        return fail(state);
    }
    state.meas_record[classical_idx] = state.forced_outcomes[classical_idx] != 0;
    return true;
}

bool exec_meas_dormant_random_forced(SchrodingerState &state, uint16_t axis, uint32_t classical_idx, bool invert) {
    const bool r = forced_outcome(state, classical_idx, invert);
    state.log_prob -= kLn2;
    MeasTarget m = target_of(state);
    if (r && frame_bit(m.frame_x, axis)) {
        negate_gamma(m.gamma);
    }
    settle_axis(m, axis, r, invert, classical_idx);
    return true;
}

bool exec_meas_active_diagonal_forced(SchrodingerState &state, uint16_t axis, uint32_t classical_idx, bool invert) {
    const bool r = forced_outcome(state, classical_idx, invert);
    MeasTarget m = target_of(state);
    const uint32_t k = state.active_k;
    double w[2];
    diagonal_weights(m.v, uint64_t{1} << (k - 1), runs_parallel(k), w);
    const int branch = forced_branch(state, w, frame_bit(m.frame_x, axis) != r ? 1 : 0);
    if (branch < 0) {
        return fail(state);
    }
    finish_diagonal(m, axis, branch, w, invert, classical_idx);
    return true;
}

bool exec_meas_active_interfere_forced(SchrodingerState &state, uint16_t axis, uint32_t classical_idx,
                                       bool invert) {
    const bool r = forced_outcome(state, classical_idx, invert);
    MeasTarget m = target_of(state);
    const uint32_t k = state.active_k;
    double w[2];
    interfere_weights(m.v, uint64_t{1} << (k - 1), runs_parallel(k), w);
    const int branch = forced_branch(state, w, frame_bit(m.frame_z, axis) != r ? 1 : 0);
    if (branch < 0) {
        return fail(state);
    }
    finish_interfere(m, axis, branch, w, invert, classical_idx);
    return true;
}

bool exec_swap_meas_interfere_forced(SchrodingerState &state, uint16_t axis_1, uint16_t axis_2,
                                     uint32_t classical_idx, bool invert) {
    if (axis_1 == axis_2) {
        return exec_meas_active_interfere_forced(state, axis_2, classical_idx, invert);
    }
    const bool r = forced_outcome(state, classical_idx, invert);
    MeasTarget m = target_of(state);
    const uint32_t k = state.active_k;
    double w[2];
    swap_interfere_weights(m.v, uint64_t{1} << (k - 1), axis_1, axis_2, runs_parallel(k), w);
    // After the frame swap axis_2 carries axis_1's z bit; swap only once the outcome is known possible.
    const int branch = forced_branch(state, w, frame_bit(m.frame_z, axis_1) != r ? 1 : 0);
    if (branch < 0) {
        return fail(state);
    }
    swap_frame_bits(m, axis_1, axis_2);
    finish_swap_interfere(m, axis_1, axis_2, branch, w, invert, classical_idx);
    return true;
}

bool exec_meas_active_parity_forced(SchrodingerState &state, uint16_t pivot, uint16_t top, uint64_t others,
                                    uint32_t classical_idx, bool invert) {
    const bool r = forced_outcome(state, classical_idx, invert);
    MeasTarget m = target_of(state);
    const uint32_t k = state.active_k;
    const uint64_t axes = others | (uint64_t{1} << pivot);
    double w[2];
    parity_weights(m.v, k, axes, runs_parallel(k), w);
    // After the fan and the swap the top axis carries the frame's X parity over the product; the frame
    // changes only once the outcome is known possible.
    const int branch = forced_branch(state, w, odd_bits(m.frame_x[0] & axes) != r ? 1 : 0);
    if (branch < 0) {
        return fail(state);
    }
    parity_frame_rules(m, pivot, top, others);
    finish_parity(m, pivot, top, others, branch, w, invert, classical_idx);
    return true;
}

}  // namespace quarvo
