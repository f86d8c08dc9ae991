#pragma once

// Measurement handlers whose outcome is prescribed by state.forced_outcomes[classical_idx] (the record
// bit); they accumulate the natural-log probability of that outcome in state.log_prob. Compiled once and
// shared by every interpreter build. Each returns false, with forced_possible cleared and the rest of the
// state as it was, when the prescribed outcome is impossible. None draws from the generator.
// Declarations only (svm/README.md).

#include <cstdint>

namespace quarvo {

struct SchrodingerState;

bool exec_meas_dormant_static_identity_forced(SchrodingerState &state, uint32_t classical_idx, bool invert);
bool exec_meas_dormant_static_forced(SchrodingerState &state, uint16_t axis, uint32_t classical_idx, bool invert);
bool exec_meas_dormant_random_forced(SchrodingerState &state, uint16_t axis, uint32_t classical_idx, bool invert);
bool exec_meas_active_diagonal_forced(SchrodingerState &state, uint16_t axis, uint32_t classical_idx, bool invert);
// OP_MEAS_ACTIVE_PARITY with the prescribed outcome: the product of `pivot` and `others`, retiring `top`.
bool exec_meas_active_parity_forced(SchrodingerState &state, uint16_t pivot, uint16_t top, uint64_t others,
                                    uint32_t classical_idx, bool invert);
bool exec_meas_active_interfere_forced(SchrodingerState &state, uint16_t axis, uint32_t classical_idx, bool invert);
bool exec_swap_meas_interfere_forced(SchrodingerState &state, uint16_t axis_1, uint16_t axis_2,
                                     uint32_t classical_idx, bool invert);

}  // namespace quarvo
