#pragma once

// The one way the samplers and analysis functions size a VM state from a program.

#include <cstdint>
#include <optional>

#include "svm/state.h"

namespace quarvo {

struct CompiledModule;

// A state sized from the program's counters (all measurement slots, hidden ones included), seeded from
// `seed`, or from system entropy when it is absent.
SchrodingerState state_for_program(const CompiledModule &program, std::optional<uint64_t> seed);

}  // namespace quarvo
