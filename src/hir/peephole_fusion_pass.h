#pragma once

#include <cstdint>
#include <vector>

#include "hir/hir_pass.h"

namespace quarvo {

// Cancels and fuses T gates and phase rotations that act on the same Pauli (in the frame of the circuit's
// start) when every operation between them commutes with it. T.T-dagger and rotations summing to 0 vanish;
// T.T, T-dagger.T-dagger and rotations summing to a quarter turn become S_P or S_P-dagger, which is pushed to
// the end of the circuit (later operations conjugated, composed into final_tableau); other sums merge into
// one rotation or become a T gate. Sweeps repeat until nothing changes.
class PeepholeFusionPass : public HirPass {
   public:
    void run(HirModule &module) override;

    uint64_t cancellations = 0;  // pairs or single rotations removed as the identity in the last run
    uint64_t fusions = 0;        // fusions and conversions performed in the last run
};

// Moves G = S_P (S_P-dagger when `dagger`), sitting just before position `start`, to the end of the circuit:
// every alive operation from `start` on is conjugated by G and the final tableau C becomes C.G. Only the X and
// Z words of `p` are used; they are copied first, so `p` may view any slot.
void absorb_clifford(HirModule &module, size_t start, ConstPauliMaskView p, bool dagger,
                     const std::vector<bool> &dead);

}  // namespace quarvo
