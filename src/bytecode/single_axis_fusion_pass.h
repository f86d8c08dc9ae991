#pragma once

// Replaces a run of single-axis instructions on one axis by one OP_ARRAY_U2. The interpreter's
// single-axis opcodes depend on the axis's frame bits, so the entry holds one matrix, phase and outgoing
// frame state per incoming frame state (f = 2 * z + x), each computed by replaying the run exactly as the
// interpreter would. A run is fused only where the dense 2x2 sweep is no dearer than the run at its active
// rank (bytecode/fusion_cost.h): above a small rank two phase gates stay two.

#include <array>
#include <complex>

#include "bytecode/bytecode_pass.h"

namespace quarvo {

class SingleAxisFusionPass : public BytecodePass {
   public:
    void run(CompiledModule &program) override;
};

namespace internal {

// Frame bits of one axis and the phase collected so far while replaying a run.
struct AxisFrame {
    bool x = false;
    bool z = false;
    std::complex<double> phase{1.0, 0.0};
};

// The instructions a single-axis run is made of: the opcodes whose fusion column is ONE_AXIS (the array
// members also touch the array).
bool is_single_axis_member(const Instruction &ins);
bool is_single_axis_array_member(const Instruction &ins);

// Applies a single-axis member's frame and phase rule to `frame` and returns the 2x2 matrix (row-major
// m00, m01, m10, m11) it applies to the amplitude pair (lo, hi), chosen by the incoming x bit exactly as the
// interpreter chooses it. Frame members return the identity.
std::array<std::complex<double>, 4> replay_single_axis_member(const Instruction &ins, AxisFrame &frame);

}  // namespace internal

}  // namespace quarvo
