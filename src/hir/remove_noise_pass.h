#pragma once

#include "hir/hir_pass.h"

namespace quarvo {

// Strips NOISE and READOUT_NOISE operations and their tables, for noiseless reference shots. Not in the
// default pass list. The source map is emptied (not compacted); everything else stays.
class RemoveNoisePass : public HirPass {
   public:
    void run(HirModule &module) override;
};

}  // namespace quarvo
