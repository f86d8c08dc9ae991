#pragma once

// The out-of-line step of OP_GROUP_FOCUS that the interpreter builds call (declaration only, as the builds
// require: svm/README.md).

#include <cstdint>

namespace quarvo {

struct SchrodingerState;

// SchrodingerState::focus_group(slot); returns the new array as (re, im) pairs for the build's context.
double *exec_group_focus(SchrodingerState &state, uint32_t slot);

}  // namespace quarvo
